/*
 * Builds and runs the info window. The constructor lays out every control at fixed coordinates
 * inside a fixed-size navy dialog, wires the click panels to their handlers, then takes the logger
 * and version services in FormCreate. Each program-initiated show re-centres the window over its
 * main form (or the screen) and rebuilds the caption from the executable's version. TClickPanel is
 * a framed label that emits Clicked on a left-button release, and the mail and home-page handlers
 * read the clicked panel's own text. TShape paints a one-pixel outline around a filled interior.
 */
#include "ui/uFormInfo.h"
#include "ui/uEventHandler.h"
#include "ui/uOpenDocument.h"
#include "ui/uShowWindow.h"

#include "engine/uDialogs.h"
#include "engine/uGlobals.h"
#include "engine/uProgrammVersion.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uSysUtils.h"

#include <QApplication>
#include <QGroupBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

// A QPointer, so it becomes null by itself when the window is destroyed.
QPointer<TFormInfo> FormInfo;

namespace {

// The people and addresses that the window names.
const QString cAuthorName = QStringLiteral("Tarvik Simulationssoftware, Jens Varnhorst");
const QString cAuthorStreet = QStringLiteral("Am Lindenhof 7");
const QString cAuthorTown = QStringLiteral("49808 Lingen (Ems)");
const QString cDistributorName = QStringLiteral("Tarvik Vertrieb GmbH");
const QString cDistributorStreet = QStringLiteral("Hafenstraße 21");
const QString cDistributorTown = QStringLiteral("26789 Leer (Ostfriesland)");
const QString cSupportMail = QStringLiteral("support@tarvik.example");
const QString cContactMail = QStringLiteral("info@tarvik.example");
const QString cHomePage = QStringLiteral("www.tarvik.example");
const QString cImplementer = QStringLiteral("Tarvik Entwicklung");

const QColor cNavy(0, 0, 128);

// The default of 8 points, not bold, is the font of every label and click panel.
QFont TextFont(int aPointSize = 8, bool aBold = false)
{
    QFont font(QStringLiteral("Arial"), aPointSize);
    font.setBold(aBold);
    return font;
}

QLabel* AddLabel(QWidget* aParent, const QString& aName, const QString& aText, int aLeft, int aTop)
{
    auto* label = new QLabel(aText, aParent);
    label->setObjectName(aName);
    label->setFont(TextFont());
    // The width mirrors the left margin on the right: in a group box 305 pixels wide with aLeft 8,
    // the label is 289 pixels wide.
    label->setGeometry(aLeft, aTop, aParent->width() - 2 * aLeft, 16);
    return label;
}

QGroupBox* AddGroupBox(QWidget* aParent, const QString& aName, const QString& aTitle, const QRect& aPlace)
{
    auto* box = new QGroupBox(aTitle, aParent);
    box->setObjectName(aName);
    box->setFont(TextFont(8, true));
    box->setGeometry(aPlace);
    return box;
}

TClickPanel* AddClickPanel(QGroupBox* aParent, const QString& aName, const QString& aCaption, int aTop)
{
    auto* panel = new TClickPanel(aParent);
    panel->setObjectName(aName);
    panel->setText(aCaption);
    panel->setFont(TextFont());
    // Every panel is 291 pixels wide from x = 8, so in the 305-pixel group boxes it ends at 299
    // and leaves a 6-pixel margin on the right.
    panel->setGeometry(8, aTop, 291, 23);
    return panel;
}

} // namespace

TClickPanel::TClickPanel(QWidget* aParent) : QLabel(aParent)
{
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setLineWidth(2);
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setTextFormat(Qt::PlainText);
}

void TClickPanel::mouseReleaseEvent(QMouseEvent* aEvent)
{
    QLabel::mouseReleaseEvent(aEvent);
    // The click counts only when the button is released over the panel: pressing and then dragging
    // out of it cancels the click.
    if (aEvent->button() == Qt::LeftButton && rect().contains(aEvent->position().toPoint()))
        Q_EMIT Clicked(this);
}

TShape::TShape(const QColor& aBrush, const QColor& aPen, QWidget* aParent)
    : QWidget(aParent),
      FBrush(aBrush),
      FPen(aPen)
{
}

void TShape::paintEvent(QPaintEvent* /*aEvent*/)
{
    QPainter painter(this);
    // The pen colour fills the whole rectangle, and the brush then covers all of it except a
    // 1-pixel border, which stays as the outline.
    painter.fillRect(rect(), FPen);
    // At two pixels or less in either direction no inside is left: Shape3, 2 pixels high, shows
    // only its pen colour.
    if (width() > 2 && height() > 2)
        painter.fillRect(rect().adjusted(1, 1, -1, -1), FBrush);
}

TFormInfo::TFormInfo(QWidget* aMainForm)
    : QDialog(aMainForm, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("FormInfo"));
    setWindowTitle(QStringLiteral("VarnUpdateAll"));
    setModal(false);
    setFixedSize(337, 451);
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    // The navy colour shows only because autoFillBackground is set; without it the dialog's
    // background would not be painted with this palette.
    QPalette navy = palette();
    navy.setColor(QPalette::Window, cNavy);
    setPalette(navy);
    setAutoFillBackground(true);
    // The controls exist before FormCreate runs, and FormCreate's Guarded reports to this window.
    BuildControls();
    FormCreate(this);
}

TFormInfo::~TFormInfo() = default;

void TFormInfo::BuildControls()
{
    // The logo in the lower left corner.
    Shape2 = new TShape(Qt::black, Qt::black, this);
    Shape2->setObjectName(QStringLiteral("Shape2"));
    Shape2->setGeometry(8, 408, 177, 41);
    Label7 = new QLabel(QStringLiteral("Varn"), this);
    Label7->setObjectName(QStringLiteral("Label7"));
    Label7->setFont(TextFont(12, true));
    QPalette blueText = Label7->palette();
    blueText.setColor(QPalette::WindowText, Qt::blue);
    Label7->setPalette(blueText);
    Label7->setGeometry(10, 411, 47, 19);
    Shape3 = new TShape(Qt::blue, Qt::blue, this);
    Shape3->setObjectName(QStringLiteral("Shape3"));
    Shape3->setGeometry(10, 430, 92, 2);
    LabelSimulationen = new QLabel(QStringLiteral("Simulationen"), this);
    LabelSimulationen->setObjectName(QStringLiteral("LabelSimulationen"));
    QFont black(QStringLiteral("Arial Black"), 8);
    black.setBold(true);
    black.setItalic(true);
    LabelSimulationen->setFont(black);
    QPalette greyText = LabelSimulationen->palette();
    greyText.setColor(QPalette::WindowText, Qt::gray);
    LabelSimulationen->setPalette(greyText);
    LabelSimulationen->setGeometry(12, 433, 90, 15);

    // The panel with the addresses, in the colours of an ordinary window.
    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(8, 8, 321, 385);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(3);
    QPalette plain = Panel1->palette();
    // Takes the application's window colour rather than the navy of its parent, so the address
    // area looks like an ordinary window.
    plain.setColor(QPalette::Window, QApplication::palette().color(QPalette::Window));
    Panel1->setPalette(plain);
    Panel1->setAutoFillBackground(true);

    GroupBox2 = AddGroupBox(Panel1, QStringLiteral("GroupBox2"), QStringLiteral("Programm und Copyright:"),
                            QRect(8, 8, 305, 81));
    Label5 = AddLabel(GroupBox2, QStringLiteral("Label5"), cAuthorName, 8, 24);
    Label6 = AddLabel(GroupBox2, QStringLiteral("Label6"), cAuthorStreet, 8, 40);
    Label2 = AddLabel(GroupBox2, QStringLiteral("Label2"), cAuthorTown, 8, 56);

    GroupBox3 = AddGroupBox(Panel1, QStringLiteral("GroupBox3"), QStringLiteral("techn. Support per Email:"),
                            QRect(8, 95, 305, 49));
    Panel4 = AddClickPanel(GroupBox3, QStringLiteral("Panel4"), cSupportMail, 19);

    Shape1 = new TShape(Qt::white, Qt::black, Panel1);
    Shape1->setObjectName(QStringLiteral("Shape1"));
    Shape1->setGeometry(8, 152, 305, 9);

    GroupBox4 = AddGroupBox(Panel1, QStringLiteral("GroupBox4"), QStringLiteral("Vertrieb und Kontakt:"),
                            QRect(8, 168, 305, 81));
    Label8 = AddLabel(GroupBox4, QStringLiteral("Label8"), cDistributorName, 8, 24);
    Label9 = AddLabel(GroupBox4, QStringLiteral("Label9"), cDistributorStreet, 8, 40);
    Label3 = AddLabel(GroupBox4, QStringLiteral("Label3"), cDistributorTown, 8, 56);

    GroupBox5 = AddGroupBox(Panel1, QStringLiteral("GroupBox5"), QStringLiteral("Info und Kontakt per Email:"),
                            QRect(8, 256, 305, 49));
    Panel2 = AddClickPanel(GroupBox5, QStringLiteral("Panel2"), cContactMail, 21);

    Shape4 = new TShape(Qt::white, Qt::black, Panel1);
    Shape4->setObjectName(QStringLiteral("Shape4"));
    Shape4->setGeometry(8, 312, 305, 9);

    GroupBox1 = AddGroupBox(Panel1, QStringLiteral("GroupBox1"), QStringLiteral("Homepage und Forum:"),
                            QRect(8, 327, 305, 49));
    Panel3 = AddClickPanel(GroupBox1, QStringLiteral("Panel3"), cHomePage, 21);

    ButtonEnde = new QPushButton(QStringLiteral("OK"), this);
    ButtonEnde->setObjectName(QStringLiteral("ButtonEnde"));
    ButtonEnde->setGeometry(200, 416, 129, 25);
    ButtonEnde->setDefault(true);

    // A spot in the background's colour in the lower right corner.
    Panel_Entw = new TClickPanel(this);
    Panel_Entw->setObjectName(QStringLiteral("Panel_Entw"));
    Panel_Entw->setFrameStyle(QFrame::NoFrame);
    Panel_Entw->setCursor(Qt::ArrowCursor);
    Panel_Entw->setToolTip(QStringLiteral("Advanced Info"));
    Panel_Entw->setGeometry(330, 444, 7, 7);

    // The support and contact panels share one handler, which tells them apart only by the text of
    // the sender.
    connect(Panel2, &TClickPanel::Clicked, this, [this](QObject* aSender) { Panel2Click(aSender); });
    connect(Panel4, &TClickPanel::Clicked, this, [this](QObject* aSender) { Panel2Click(aSender); });
    connect(Panel3, &TClickPanel::Clicked, this, [this](QObject* aSender) { Panel3Click(aSender); });
    connect(Panel_Entw, &TClickPanel::Clicked, this, [this](QObject* aSender) { Panel_EntwClick(aSender); });
    // The OK button closes the window the same way as the close button in the title bar.
    connect(ButtonEnde, &QPushButton::clicked, this, [this] { ButtonEndeClick(ButtonEnde); });

    // Only the button takes the focus; the panels are reached with the mouse.
    ButtonEnde->setFocus();
}

void TFormInfo::Show()
{
    ShowInFront(this);
}

void TFormInfo::FormCreate(QObject* /*aSender*/)
{
    // The window's services, taken once from the program's container.
    Guarded(this, FLogger, [this] {
        FLogger = TServiceLocator::GetService<ILogger>();
        FProgrammVersion = TServiceLocator::GetService<IProgrammVersion>();
    });
}

QString TFormInfo::CaptionForVersion(const QString& aVersion)
{
    QStringList parts = aVersion.split(QLatin1Char('.'));
    while (parts.size() < 4)
        parts << QStringLiteral("0");
    return QStringLiteral("VarnUpdateAll ") + parts.mid(0, 3).join(QLatin1Char('.')) + QStringLiteral(" (Build ")
           + parts[3] + QStringLiteral(")");
}

void TFormInfo::FormShow(QObject* /*aSender*/)
{
    Guarded(this, FLogger, [this] {
        // Without the version service the caption keeps its current text.
        if (FProgrammVersion)
            setWindowTitle(CaptionForVersion(FProgrammVersion->GetCurrentVersion(ApplicationExeName())));
    });
}

void TFormInfo::Panel2Click(QObject* aSender)
{
    // Any TClickPanel passes this cast, since it is a QLabel. Senders of other types do nothing.
    if (auto* panel = qobject_cast<QLabel*>(aSender))
        OpenTarget(QStringLiteral("mailto: ") + panel->text(), this);
}

void TFormInfo::Panel3Click(QObject* aSender)
{
    if (auto* panel = qobject_cast<QLabel*>(aSender))
        OpenTarget(QStringLiteral("https://") + panel->text(), this);
}

void TFormInfo::Panel_EntwClick(QObject* /*aSender*/)
{
    Dialogs()->ShowMessage(QStringLiteral("Änderungsdatum: ") + cFixedProgramDate + cCRLF
                           + QStringLiteral("Implemenetierung: ") + cImplementer);
}

void TFormInfo::ButtonEndeClick(QObject* /*aSender*/)
{
    close();
}

void TFormInfo::PlaceOverMainForm()
{
    QRect area;
    // Centred over the visible main window's frame, else over the screen's free area. For a frame
    // at (100,100) of size 800x600 the centre is (499,399), and with half of 337x451 subtracted
    // the window moves to (331,174). With neither, the area is invalid and the position stays
    // unchanged.
    if (QWidget* mainForm = parentWidget() ? parentWidget()->window() : nullptr; mainForm && mainForm->isVisible())
        area = mainForm->frameGeometry();
    else if (QScreen* screen = this->screen())
        area = screen->availableGeometry();
    if (area.isValid())
        move(area.center() - QPoint(width() / 2, height() / 2));
}

void TFormInfo::showEvent(QShowEvent* aEvent)
{
    QDialog::showEvent(aEvent);
    // Show events from the window system, such as restoring a minimised window, neither move the
    // window nor rebuild the caption; only shows started by the program do both.
    if (aEvent->spontaneous())
        return;
    PlaceOverMainForm();
    FormShow(this);
}

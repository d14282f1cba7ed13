#include "ui/uFormMain.h"

#include "engine/uGlobals.h"
#include "engine/uProgrammVersion.h"
#include "engine/uTexte.h"
#include "engine/uThreadUpdateCheck.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "platform/uSysUtils.h"
#include "ui/uEventHandler.h"
#include "ui/uFormInfo.h"
#include "ui/uFormUpdateList.h"
#include "ui/uLogger.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

const QString cManualName = QStringLiteral("Tarvik - VarnUpdateAll-Bedienungsanleitung.pdf");

// The client area as the layout gives it.
constexpr int cClientWidth = 638;
constexpr int cClientHeight = 489;
constexpr int cPanelShownTop = 92;
// How long the start waits for the window manager to put the new window on the screen.
constexpr int cDrawWaitMs = 3000;

const QColor cNavy(0, 0, 128);

// The navy client area. It paints its own background, so that the controls on it keep
// the standard colours (list header, scroll bars, check-box squares).
class TClientArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* aEvent) override
    {
        QPainter painter(this);
        painter.fillRect(aEvent->rect(), cNavy);
    }
};

// A check box with a white caption on the navy area; greyed only when disabled. The
// square and its tick keep the standard colours.
QCheckBox* MakeCheckBox(QWidget* aParent, const QString& aText)
{
    auto* box = new QCheckBox(aText, aParent);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Inactive, QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(150, 150, 170));
    box->setPalette(palette);
    return box;
}

QFont LayoutFont(const QString& aFamily, int aPointSize, bool aBold = false, bool aItalic = false)
{
    QFont font;
    // The layout's fonts where installed, else fonts of the same width class.
    font.setFamilies({aFamily, QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(aPointSize);
    font.setBold(aBold);
    font.setItalic(aItalic);
    return font;
}

QFont Tahoma(int aPointSize, bool aBold = false)
{
    return LayoutFont(QStringLiteral("Tahoma"), aPointSize, aBold);
}

// A label whose text does not fit its place with the font at hand gets a smaller font.
void FitLabel(QLabel* aLabel)
{
    QFont font = aLabel->font();
    while (font.pointSize() > 6
           && QFontMetrics(font).horizontalAdvance(aLabel->text()) > aLabel->width() - aLabel->margin() * 2)
        font.setPointSize(font.pointSize() - 1);
    aLabel->setFont(font);
}

QLabel* MakeLabel(QWidget* aParent, const QString& aText, const QFont& aFont, const QString& aColor,
                  const QString& aBackground = QString())
{
    auto* label = new QLabel(aText, aParent);
    label->setFont(aFont);
    QString style = QStringLiteral("color: %1;").arg(aColor);
    if (!aBackground.isEmpty())
        style += QStringLiteral(" background-color: %1;").arg(aBackground);
    label->setStyleSheet(style);
    return label;
}

// A button whose caption wraps onto several lines, drawn in the colours of the layout.
QPushButton* MakeWrapButton(QWidget* aParent, const QString& aText, const QString& aColor,
                            const QString& aBackground)
{
    auto* button = new QPushButton(aParent);
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 2px outset %1; }"
                                         "QPushButton:pressed { border-style: inset; }"
                                         "QPushButton:focus { border-color: %2; }")
                              .arg(aBackground, aColor));
    auto* caption = new QLabel(aText, button);
    caption->setObjectName(QStringLiteral("Caption"));
    caption->setWordWrap(true);
    caption->setAlignment(Qt::AlignCenter);
    caption->setFont(Tahoma(8, true));
    caption->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(aColor));
    caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(caption);
    return button;
}

// The caption of a wrapping button gets a smaller font when its lines do not fit.
void FitWrapButton(QPushButton* aButton)
{
    auto* caption = aButton->findChild<QLabel*>(QStringLiteral("Caption"));
    if (!caption)
        return;
    const QMargins margins = aButton->layout()->contentsMargins();
    const int width = aButton->width() - margins.left() - margins.right();
    const int height = aButton->height() - margins.top() - margins.bottom();
    QFont font = caption->font();
    while (font.pointSize() > 6) {
        const QRect needed = QFontMetrics(font).boundingRect(QRect(0, 0, width, 10000),
                                                             Qt::AlignCenter | Qt::TextWordWrap, caption->text());
        if (needed.height() <= height)
            break;
        font.setPointSize(font.pointSize() - 1);
    }
    caption->setFont(font);
}

QFrame* MakePanel(QWidget* aParent, const QString& aBackground)
{
    auto* panel = new QFrame(aParent);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);
    panel->setLineWidth(3);
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, QColor(aBackground));
    panel->setPalette(palette);
    panel->setAccessibleName(QStringLiteral("PanelServerUpdate"));
    return panel;
}

void PrintLine(const QString& aLine)
{
    std::fprintf(stderr, "%s\n", aLine.toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

QString BatchUsageText()
{
    return QStringLiteral("Aufruf: VarnUpdateAll batch -silent|-verbose|-output <Serververzeichnis|nil> "
                          "<Installationsverzeichnis>");
}

// A widget that follows the right or bottom edge of the client area.
struct TFormMain::TAnchored {
    QPointer<QWidget> Widget;
    QRect Design;
    bool Right;
    bool Bottom;
    bool StretchX;
    bool StretchY;
};

// Marks a run on the UI thread (update run, self-update, server calls of the start-up)
// during which a close waits.
class TFormMain::TRunGuard {
public:
    explicit TRunGuard(TFormMain& aForm) : FForm(aForm)
    {
        if (++FForm.FRunDepth == 1)
            FForm.UpdateRunControls();
    }
    ~TRunGuard()
    {
        if (--FForm.FRunDepth == 0)
            FForm.UpdateRunControls();
    }
    TRunGuard(const TRunGuard&) = delete;
    TRunGuard& operator=(const TRunGuard&) = delete;

private:
    TFormMain& FForm;
};

TFormMain::TFormMain(const TFormMainOptions& aOptions, QWidget* aParent)
    : QMainWindow(aParent), FOptions(aOptions)
{
    FArguments = aOptions.Arguments ? *aOptions.Arguments : QCoreApplication::arguments();
    FProgramDir = aOptions.ProgramDir.isEmpty() ? QCoreApplication::applicationDirPath() : aOptions.ProgramDir;
    FProgramDir = IncludeTrailingPathDelimiter(QDir::toNativeSeparators(FProgramDir));

    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("VarnUpdateAll"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    setFont(Tahoma(8));
    CreateControls();
    CreateMenu();
    // The width is fixed; the height may grow from the layout's height.
    setFixedWidth(cClientWidth);
    setMinimumHeight(cClientHeight + menuBar()->sizeHint().height());
    resize(cClientWidth, minimumHeight());
    Guarded([this] { FormCreate(); });
}

TFormMain::~TFormMain()
{
    if (FSearchTimer)
        FSearchTimer->stop();
    // A search still running is stopped and awaited before its lists go.
    FThreadUpdateCheck.reset();
    SetBusyCursor(false);
}

void TFormMain::SetFormInfo(TFormInfo* aFormInfo)
{
    FFormInfo = aFormInfo;
}

void TFormMain::SetFormUpdateList(TFormUpdateList* aFormUpdateList)
{
    FFormUpdateList = aFormUpdateList;
}

// ---------------------------------------------------------------------------------
// Layout

void TFormMain::CreateControls()
{
    auto* client = new TClientArea(this);
    client->setObjectName(QStringLiteral("Client"));
    client->setFixedWidth(cClientWidth);
    client->setMinimumHeight(cClientHeight);
    client->installEventFilter(this);
    setCentralWidget(client);
    FDesignSize = QSize(cClientWidth, cClientHeight);

    const QString white = QStringLiteral("white");

    LabelHintergrund = new QLabel(client);
    LabelHintergrund->setStyleSheet(QStringLiteral("background-color: black;"));
    LabelHintergrund->setGeometry(10, 441, 97, 39);
    Anchor(LabelHintergrund, false, true, false, false);

    LabelSimulationen = MakeLabel(client, QStringLiteral("Simulationen"),
                                  LayoutFont(QStringLiteral("Arial Black"), 8, true, true), QStringLiteral("grey"),
                                  QStringLiteral("black"));
    LabelSimulationen->setGeometry(14, 465, 78, 15);
    FitLabel(LabelSimulationen);
    Anchor(LabelSimulationen, false, true, false, false);

    LabelVarn = MakeLabel(client, QStringLiteral("Varn"), LayoutFont(QStringLiteral("Arial"), 16, true),
                          QStringLiteral("#3050ff"), QStringLiteral("black"));
    LabelVarn->setGeometry(12, 443, 62, 24);
    FitLabel(LabelVarn);
    Anchor(LabelVarn, false, true, false, false);

    LabelQOR = MakeLabel(client, QStringLiteral("QOR"), LayoutFont(QStringLiteral("Arial"), 12, true),
                         QStringLiteral("#3050ff"), QStringLiteral("black"));
    LabelQOR->setGeometry(75, 447, 28, 19);
    FitLabel(LabelQOR);
    Anchor(LabelQOR, false, true, false, false);

    LabelTest = MakeLabel(client, QStringLiteral("Beta-Version"), LayoutFont(QStringLiteral("Arial Unicode MS"), 10),
                          QStringLiteral("red"));
    LabelTest->setGeometry(112, 459, 74, 16);
    FitLabel(LabelTest);
    Anchor(LabelTest, false, true, false, false);

    LabelMeldungen = MakeLabel(client, QStringLiteral("Meldungen:"), Tahoma(10), white);
    LabelMeldungen->setGeometry(8, 259, 69, 18);
    FitLabel(LabelMeldungen);

    LabelUpdates = MakeLabel(client, QStringLiteral("Updates:"), Tahoma(10), white);
    LabelUpdates->setGeometry(8, 46, 53, 18);
    FitLabel(LabelUpdates);

    LabelFortschritt = MakeLabel(client, QStringLiteral("Fortschritt:"), Tahoma(10), white);
    LabelFortschritt->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Wider than the layout's 63 pixels to the left, so that "Fortschritt: 12/345" fits.
    LabelFortschritt->setGeometry(626 - 160, 259, 160, 18);
    LabelFortschritt->hide();
    Anchor(LabelFortschritt, true, false, false, false);

    MemoLog = new QPlainTextEdit(client);
    MemoLog->setReadOnly(true);
    // A read-only pane needs no undo history of its many edits.
    MemoLog->setUndoRedoEnabled(false);
    MemoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoLog->setFocusPolicy(Qt::ClickFocus);
    MemoLog->setGeometry(8, 281, 622, 154);
    Anchor(MemoLog, true, true, true, true);

    LabelRootDir = MakeLabel(client, QStringLiteral("Stammverzeichnis:"), Tahoma(10), white);
    LabelRootDir->setGeometry(8, 8, 111, 21);
    FitLabel(LabelRootDir);
    EditRootDir = new QLineEdit(client);
    EditRootDir->setGeometry(122, 8, 469, 21);
    EditRootDir->installEventFilter(this);
    LabelRootDir->setBuddy(EditRootDir);
    Anchor(EditRootDir, true, false, true, false);

    ButtonAuswahlRootDir = new QPushButton(QStringLiteral("..."), client);
    ButtonAuswahlRootDir->setGeometry(597, 6, 33, 25);
    Anchor(ButtonAuswahlRootDir, true, false, false, false);

    ButtonSuchen = new QPushButton(QStringLiteral("Updates suchen"), client);
    ButtonSuchen->setGeometry(122, 35, 124, 25);
    ButtonSuchen->setEnabled(false);

    CheckBoxDetails = MakeCheckBox(client, QStringLiteral("Alles anzeigen"));
    CheckBoxDetails->setGeometry(289, 43, 110, 17);
    CheckBoxDetails->hide();

    ButtonAbbruch = new QPushButton(QStringLiteral("Abbrechen"), client);
    ButtonAbbruch->setGeometry(400, 35, 89, 25);
    ButtonAbbruch->hide();

    ButtonUpdate = new QPushButton(QStringLiteral("Updates starten"), client);
    ButtonUpdate->setGeometry(506, 35, 124, 25);
    ButtonUpdate->setEnabled(false);
    Anchor(ButtonUpdate, true, false, false, false);

    ListViewUpdates = new QTableWidget(0, 6, client);
    ListViewUpdates->setGeometry(8, 66, 622, 181);
    ListViewUpdates->setHorizontalHeaderLabels({QStringLiteral("Nr"), QString(37, u' ') + QStringLiteral("Name"),
                                                QStringLiteral("Status"), QStringLiteral("Version"),
                                                QStringLiteral("Protokoll"), QStringLiteral("Readme")});
    ListViewUpdates->horizontalHeaderItem(1)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int c = 2; c < 6; ++c)
        ListViewUpdates->horizontalHeaderItem(c)->setTextAlignment(Qt::AlignCenter);
    ListViewUpdates->setColumnHidden(0, true);
    const int widths[] = {0, 276, 100, 64, 80, 80};
    for (int c = 1; c < 6; ++c) {
        ListViewUpdates->setColumnWidth(c, widths[c]);
        ListViewUpdates->horizontalHeader()->setSectionResizeMode(c, QHeaderView::Fixed);
    }
    ListViewUpdates->horizontalHeader()->setSectionsClickable(false);
    ListViewUpdates->horizontalHeader()->setHighlightSections(false);
    ListViewUpdates->verticalHeader()->hide();
    ListViewUpdates->verticalHeader()->setDefaultSectionSize(20);
    ListViewUpdates->setShowGrid(true);
    ListViewUpdates->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListViewUpdates->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewUpdates->setSelectionMode(QAbstractItemView::SingleSelection);
    ListViewUpdates->setWordWrap(false);
    ListViewUpdates->setFocusPolicy(Qt::ClickFocus);
    Anchor(ListViewUpdates, true, false, true, false);

    CheckBoxVerbose = MakeCheckBox(client, QStringLiteral("Detaillierte Meldungen"));
    CheckBoxVerbose->setToolTip(QStringLiteral("Jede einzelne Meldung anzeigen"));
    CheckBoxVerbose->adjustSize();
    CheckBoxVerbose->move(122, 258);
    CheckBoxVerbose->hide();

    ButtonNewVersion = MakeWrapButton(
        client, QStringLiteral("Neue VarnUpdateAll-Version vorhanden!\nKlicken zum Installieren"),
        QStringLiteral("#800000"), QStringLiteral("red"));
    ButtonNewVersion->setGeometry(196, 445, 249, 33);
    FitWrapButton(ButtonNewVersion);
    ButtonNewVersion->setEnabled(false);
    ButtonNewVersion->hide();
    Anchor(ButtonNewVersion, false, true, false, false);

    ButtonEnde = new QPushButton(QStringLiteral("Beenden"), client);
    ButtonEnde->setGeometry(506, 449, 124, 25);
    Anchor(ButtonEnde, true, true, false, false);

    PanelNewServerUpdates = MakePanel(client, QStringLiteral("yellow"));
    PanelNewServerUpdates->setGeometry(176, 74, 289, 167);
    PanelNewServerUpdates->hide();
    LMDButtonNewServerUpdates = MakeWrapButton(
        PanelNewServerUpdates,
        QStringLiteral("Auf dem Server wurden neue Updates zum Download bereitgestellt\r\n\r\n"
                       "Dieser Hinweis erfolgt unabhängig von den hier installierten Simulationen\r\n\r\n"
                       "Über \"Update suchen\" kann geprüft werden ob tatsächlich ein Update notwendig ist"),
        QStringLiteral("blue"), QStringLiteral("red"));
    LMDButtonNewServerUpdates->setGeometry(18, 10, 251, 121);
    FitWrapButton(LMDButtonNewServerUpdates);
    ButtonUpdateList = new QPushButton(QStringLiteral("Verfügbare Updates"), PanelNewServerUpdates);
    ButtonUpdateList->setGeometry(80, 131, 117, 25);

    PanelNoNewServerUpdates = MakePanel(client, QStringLiteral("#3daaeb"));
    PanelNoNewServerUpdates->setGeometry(176, 284, 289, 141);
    PanelNoNewServerUpdates->hide();
    LMDButtonNoNewServerUpdates = MakeWrapButton(
        PanelNoNewServerUpdates,
        QStringLiteral("Seit dem letzten Programmstart wurden keine neuen Updates auf dem Server bereitgestellt\r\n\r\n"
                       "Über \"Update suchen\" kann jederzeit geprüft werden, ob trotzdem ein Update notwendig ist"),
        QStringLiteral("blue"), QStringLiteral("red"));
    LMDButtonNoNewServerUpdates->setGeometry(8, 24, 269, 85);
    FitWrapButton(LMDButtonNoNewServerUpdates);

    // Tab order as the layout gives it.
    QWidget::setTabOrder(EditRootDir, ButtonAuswahlRootDir);
    QWidget::setTabOrder(ButtonAuswahlRootDir, ButtonSuchen);
    QWidget::setTabOrder(ButtonSuchen, CheckBoxDetails);
    QWidget::setTabOrder(CheckBoxDetails, ButtonUpdate);
    QWidget::setTabOrder(ButtonUpdate, CheckBoxVerbose);
    QWidget::setTabOrder(CheckBoxVerbose, ButtonNewVersion);
    QWidget::setTabOrder(ButtonNewVersion, ButtonEnde);
    QWidget::setTabOrder(ButtonEnde, ButtonAbbruch);

    connect(ButtonEnde, &QPushButton::clicked, this, [this] { ButtonEndeClick(); });
    connect(ButtonSuchen, &QPushButton::clicked, this, [this] { ButtonSearchClick(); });
    connect(LMDButtonNewServerUpdates, &QPushButton::clicked, this, [this] { ButtonSearchClick(); });
    connect(LMDButtonNoNewServerUpdates, &QPushButton::clicked, this, [this] { ButtonSearchClick(); });
    connect(ButtonUpdate, &QPushButton::clicked, this, [this] { ButtonUpdateClick(); });
    connect(ButtonAbbruch, &QPushButton::clicked, this, [this] { ButtonAbbruchClick(); });
    connect(CheckBoxDetails, &QCheckBox::clicked, this, [this] { CheckBoxDetailsClick(); });
    connect(CheckBoxVerbose, &QCheckBox::clicked, this, [this] { CheckBoxVerboseClick(); });
    connect(ButtonAuswahlRootDir, &QPushButton::clicked, this, [this] { ButtonAuswahlRootDirClick(); });
    connect(ButtonNewVersion, &QPushButton::clicked, this, [this] { ButtonNewVersionClick(); });
    connect(ButtonUpdateList, &QPushButton::clicked, this, [this] { MenuItemServerUpdateListClick(); });
}

void TFormMain::CreateMenu()
{
    // The two images of the menu items: the server list and info, and the history.
    const QIcon infoIcon = style()->standardIcon(QStyle::SP_MessageBoxInformation);
    const QIcon historyIcon = style()->standardIcon(QStyle::SP_FileDialogDetailedView);

    QMenuBar* bar = menuBar();
    MenuItemDatei = bar->addMenu(QStringLiteral("&Datei"));
    MenuItemBeenden = MenuItemDatei->addAction(QStringLiteral("&Beenden"));
    connect(MenuItemBeenden, &QAction::triggered, this, [this] { MenuItemBeendenClick(); });

    MenuItemProtokoll = bar->addMenu(QStringLiteral("&Protokoll"));
    MenuItemProtokoll->setToolTipsVisible(true);
    MenuItemProtokoll->menuAction()->setStatusTip(QStringLiteral("Anzeige der Protokolle"));
    MenuItemProtokoll->setEnabled(false);

    MenuItemReadme = bar->addMenu(QStringLiteral("&Readme"));
    MenuItemReadme->setToolTipsVisible(true);
    MenuItemReadme->setEnabled(false);

    MenuItemHilfe = bar->addMenu(QStringLiteral("&Hilfe"));
    MenuItemBedienungsanleitung = MenuItemHilfe->addAction(QStringLiteral("Bedienungsanleitung"));
    connect(MenuItemBedienungsanleitung, &QAction::triggered, this, [this] { MenuItemBedienungsanleitungClick(); });

    MenuItemInfo = bar->addMenu(QStringLiteral("&Info"));
    MenuItemServerUpdateList = MenuItemInfo->addAction(infoIcon, QStringLiteral("Updates auf dem Server"));
    MenuItemHistory = MenuItemInfo->addAction(historyIcon, QStringLiteral("Historie"));
    MenuItemHistory->setEnabled(false);
    MenuItemInfoVarnUpdateAll = MenuItemInfo->addAction(infoIcon, QStringLiteral("Info über VarnUpdate"));
    connect(MenuItemServerUpdateList, &QAction::triggered, this, [this] { MenuItemServerUpdateListClick(); });
    connect(MenuItemHistory, &QAction::triggered, this, [this] { MenuItemHistoryClick(); });
    connect(MenuItemInfoVarnUpdateAll, &QAction::triggered, this, [this] { MenuItemInfoVarnUpdateAllClick(); });
}

void TFormMain::Anchor(QWidget* aWidget, bool aRight, bool aBottom, bool aStretchX, bool aStretchY)
{
    FAnchored.push_back({aWidget, aWidget->geometry(), aRight, aBottom, aStretchX, aStretchY});
}

bool TFormMain::eventFilter(QObject* aWatched, QEvent* aEvent)
{
    if (aWatched == centralWidget() && aEvent->type() == QEvent::Paint) {
        if (windowHandle() && windowHandle()->isExposed())
            FDrawn = true;
    } else if (aWatched == centralWidget() && aEvent->type() == QEvent::Resize) {
        const int dx = centralWidget()->width() - FDesignSize.width();
        const int dy = centralWidget()->height() - FDesignSize.height();
        for (const TAnchored& a : FAnchored) {
            if (!a.Widget)
                continue;
            QRect r = a.Design;
            if (a.StretchX)
                r.setWidth(r.width() + dx);
            else if (a.Right)
                r.moveLeft(r.left() + dx);
            if (a.StretchY)
                r.setHeight(r.height() + dy);
            else if (a.Bottom)
                r.moveTop(r.top() + dy);
            a.Widget->setGeometry(r);
        }
    } else if (aWatched == EditRootDir) {
        if (aEvent->type() == QEvent::MouseButtonDblClick) {
            Guarded([this] { EditRootDirDblClick(); });
            return true;
        }
        if (aEvent->type() == QEvent::FocusOut)
            Guarded([this] { EditRootDirExit(); });
    }
    return QMainWindow::eventFilter(aWatched, aEvent);
}

// ---------------------------------------------------------------------------------
// Creation and start-up

void TFormMain::FormCreate()
{
    LabelTest->hide();
    CheckBoxDetails->show();
    CheckBoxVerbose->show();
    FirstActivate = true;

    FSearchTimer = new QTimer(this);
    FSearchTimer->setInterval(200);
    connect(FSearchTimer, &QTimer::timeout, this, [this] { Guarded([this] { SearchTimerTimer(); }); });

    FUtilities = TServiceLocator::GetService<IUtilities>();
    FLogger = TServiceLocator::GetService<ILogger>();
    FLogger->Init(MemoLog);
    // Without a display nobody reads the pane: its lines go to the terminal instead, and
    // which of them are shown there is decided by the batch run.
    if (!FOptions.HasDisplay) {
        if (TLogger* logger = PaneLogger())
            logger->UseTerminal(nullptr);
    }

    FProgrammVersion = TServiceLocator::GetService<IProgrammVersion>();
    setWindowTitle(QStringLiteral("VarnUpdateAll ")
                   + FProgrammVersion->SetProgramVersion(FProgrammVersion->GetCurrentVersion(ApplicationExeName())));

    FDirectoryList = std::make_shared<TStringList>();

    FConfig = TServiceLocator::GetService<IConfig>();
    FConfig->Init(FProgramDir + cConfigFile);

    // The one server access of the whole run. A failure leaves the program without a
    // server: nothing can be searched or updated, but the window stays usable.
    try {
        gFTPClient = TServiceLocator::GetService<IFTPClient>(
            FConfig->GetURL().isEmpty() ? cServiceSFTP : cServiceLocalAccess);
    } catch (const EVarnError& e) {
        gFTPClient = nullptr;
        ShowError(e.Message());
    } catch (const std::exception& e) {
        gFTPClient = nullptr;
        ShowError(QString::fromLocal8Bit(e.what()));
    }

    FDataList = TServiceLocator::GetService<IDataList>();
    FHistory = TServiceLocator::GetService<IHistory>();
    FHistoryFilename = FProgramDir + cHistoryFile;
    // A history that cannot be read is not bound (nothing would be saved into it); the
    // window comes up all the same.
    try {
        FHistory->Init(FHistoryFilename);
    } catch (const EVarnError& e) {
        FHistoryError = e.Message();
        ShowError(FHistoryError);
    }
    MenuItemHistory->setEnabled(FHistory->Exists());

    FMenuItems = TServiceLocator::GetService<IMenuItems>();
    FMenuItems->Init(MenuItemProtokoll, MenuItemReadme);

    FRegistryFunctions = TServiceLocator::GetService<IRegistryFunctions>();
    FServerUpdateList = TServiceLocator::GetService<IServerUpdateList>();

    FShowProgress = TServiceLocator::GetService<IShowProgress>();
    FShowProgress->Init(qApp, LabelFortschritt, nullptr);

    FUpdateProcess = TServiceLocator::GetService<IUpdateProcess>();

    FUpdatesListView = TServiceLocator::GetService<IUpdateList>(cServiceListView);
    FUpdatesListView->Init(ListViewUpdates, nullptr);

    gProgramDir = FProgramDir;
    FRootDir = gProgramDir;

    if (FRegistryFunctions->ValueExists(cRegistryKey, cRegRootDir))
        EditRootDir->setText(FRegistryFunctions->ReadStringValue(cRegistryKey, cRegRootDir));
    else
        EditRootDir->setText(FRootDir);

    FRegistryFunctions->WriteStringValue(cRegistryKey, cRegProgramDate, cFixedProgramDate);
    FRegistryFunctions->WriteStringValue(cRegistryKey, cRegVersion, cFixedRegistryVersion);

    AppendLogLine(QStringLiteral("Start: ") + DateTimeToStr(TDateTime::Now()));
    // The root-folder field is the active control: leaving it takes its folder over.
    EditRootDir->setFocus();
}

void TFormMain::showEvent(QShowEvent* aEvent)
{
    QMainWindow::showEvent(aEvent);
    // Not every platform activates a window when it is shown (offscreen, some desktops);
    // the first activation runs once the event loop has drawn the window.
    if (FirstActivate)
        QTimer::singleShot(0, this, [this] { FormActivate(); });
}

void TFormMain::changeEvent(QEvent* aEvent)
{
    QMainWindow::changeEvent(aEvent);
    if (aEvent->type() == QEvent::ActivationChange && isActiveWindow() && FirstActivate)
        QTimer::singleShot(0, this, [this] { FormActivate(); });
    // The window has no maximise. Window managers that offer it all the same (openbox
    // shows its button on every window that can be resized) get it undone.
    if (aEvent->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized))
        QTimer::singleShot(0, this, [this] { setWindowState(windowState() & ~Qt::WindowMaximized); });
}

void TFormMain::FormActivate()
{
    if (!FirstActivate || FActivating || FClosed)
        return;
    FActivating = true;
    const bool busy = FBusyCursor;
    Guarded([&] {
        SetBusyCursor(true);
        ReadCommandLine();
        if (gBatchMode) {
            RunSingleUpdate(busy);
        } else {
            InitInteractive();
            SetBusyCursor(busy);
        }
    });
    if (!gBatchMode) {
        SetBusyCursor(busy);
    } else if (!FClosed) {
        // An error ended the batch run early: without a display nobody can read the
        // window, so it ends; with one it stays open with the normal cursor.
        BatchStayOpen();
        if (!FClosed)
            SetBusyCursor(busy);
    }
    FirstActivate = false;
    FActivating = false;
}

void TFormMain::InitInteractive()
{
    // The window stands on the screen before the server is contacted.
    DrawWindow();
    if (FClosed)
        return;
    FSelfUpdate = TServiceLocator::GetService<ISelfUpdate>();

    int check = 0;
    if (gFTPClient) {
        TRunGuard run(*this);
        check = FSelfUpdate->Check(gProgramDir);
    }
    // Closed, or agreed to close while the check ran: the start-up ends here.
    if (FClosed || FCloseAfterRun)
        return;

    switch (check) {
    case -1:
        if (Close())
            return;
        break;
    case 0:
        FNewVersionAllowed = false;
        ButtonNewVersion->hide();
        break;
    case 1:
        if (FSelfUpdate->ShowMessage(this)) {
            {
                TRunGuard run(*this);
                FSelfUpdate->Execute(gProgramDir);
            }
            if (FClosed || Close())
                return;
        } else {
            FNewVersionAllowed = true;
            ButtonNewVersion->show();
        }
        break;
    default:
        break;
    }

    CheckServerUpdateList();
    if (FClosed)
        return;
    FLogger->EnableLogging(true);
    if (gConnected)
        FSearchAllowed = true;
    UpdateRunControls();
}

void TFormMain::CheckServerUpdateList()
{
    bool listRead = false;
    if (gFTPClient) {
        TRunGuard run(*this);
        listRead = FServerUpdateList->CreateUpdateList();
    }
    if (FClosed)
        return;
    if (!listRead) {
        MenuItemServerUpdateList->setEnabled(false);
    } else {
        FServerUpdateDate = FServerUpdateList->GetServerUpdateDate();
        const int compared = FServerUpdateList->CompareUpdateDateWithLastRunDate();
        bool showNew = false;
        bool showNoNew = false;
        if (compared == -1) {
            showNoNew = true;
        } else if (compared == 1) {
            if (!FRegistryFunctions->ValueExists(cRegistryKey, cRegLastUpdateDate)) {
                showNew = true;
            } else {
                TDateTime lastUpdate;
                if (FUtilities->ConvertStringToDateTime(
                        FRegistryFunctions->ReadStringValue(cRegistryKey, cRegLastUpdateDate),
                        lastUpdate)) {
                    if (FServerUpdateDate.DateOf() > lastUpdate.DateOf())
                        showNew = true;
                    else
                        showNoNew = true;
                }
            }
        }
        if (showNew) {
            PanelNewServerUpdates->show();
            PanelNewServerUpdates->raise();
        } else if (showNoNew) {
            PanelNoNewServerUpdates->move(PanelNoNewServerUpdates->x(), cPanelShownTop);
            PanelNoNewServerUpdates->show();
            PanelNoNewServerUpdates->raise();
        }
    }
    FRegistryFunctions->WriteStringValue(cRegistryKey, cRegLastRunDate,
                                         FUtilities->ConvertDateTimeToString(TDateTime::Now()));
}

// ---------------------------------------------------------------------------------
// Command line and batch run

void TFormMain::ReadCommandLine()
{
    if (FArguments.size() <= 1) {
        gBatchMode = false;
        gBatchOutput = true;
        gBatchSilent = false;
        return;
    }
    gBatchMode = SameText(FArguments.at(1), QStringLiteral("batch"));
    if (gBatchMode)
        ReadBatchParameters();
}

void TFormMain::ReadBatchParameters()
{
    const qsizetype count = FArguments.size() - 1;
    if (count < 2)
        return;
    const QString mode = FArguments.at(2);
    gBatchSilent = SameText(mode, QStringLiteral("-silent"));
    gBatchVerbose = SameText(mode, QStringLiteral("-verbose"));
    gBatchOutput = mode.startsWith(QStringLiteral("-output"));
    gBatchParamsComplete = count >= 4;
    if (!gBatchParamsComplete)
        return;
    const QString serverDir = FArguments.at(3);
    gBatchServerDirGiven = !SameText(serverDir, QStringLiteral("nil"));
    if (gBatchServerDirGiven) {
        QString dir = serverDir;
        if (!dir.startsWith(u'/'))
            dir.prepend(u'/');
        if (!dir.endsWith(u'/'))
            dir.append(u'/');
        gBatchServerDir = dir;
    } else {
        gBatchServerDir.clear();
    }
    gBatchLocalDir = IncludeTrailingPathDelimiter(FArguments.at(4));
}

void TFormMain::RunSingleUpdate(bool aRestoreBusyCursor)
{
    FExitCode = 1;
    const bool logged = gBatchVerbose || gBatchOutput;
    FLogger->EnableLogging(logged);
    if (!gBatchParamsComplete) {
        FExitCode = 2;
        if (!FOptions.HasDisplay)
            PrintLine(BatchUsageText());
        Close();
        return;
    }
    // Without a display a verbose or output run shows its pane lines on standard output.
    if (!FOptions.HasDisplay && logged) {
        if (TLogger* logger = PaneLogger())
            logger->UseTerminal(stdout);
    }
    MemoLog->repaint();

    if (!FileExists(gBatchLocalDir + cUpdateScriptFile)) {
        ReportBatchFailure(QStringLiteral("Update nicht vorhanden!"), gBatchVerbose);
        if (gBatchVerbose) {
            ProcessMessages();
            BatchStayOpen();
        } else {
            Close();
        }
    } else {
        if (logged) {
            gVerbose = true;
            EditRootDir->setText(gBatchLocalDir);
            CheckBoxVerbose->setChecked(true);
        }
        DrawWindow();
        // Closed meanwhile: the server access is released, nothing runs any more.
        if (FClosed)
            return;

        auto singleUpdate = TServiceLocator::GetService<ISingleUpdate>();
        FDataList->Clear();
        bool ok = singleUpdate->Prepare(gBatchLocalDir, FDataList);
        if (ok) {
            TRunGuard run(*this);
            ok = FUpdateProcess->DoSingleUpdate();
        }
        if (FClosed)
            return;
        if (ok) {
            FExitCode = 0;
            if (logged) {
                // Nobody reads the pane without a display: nothing waits, and nothing
                // says that it would.
                if (FOptions.HasDisplay) {
                    AppendLogLine(QStringLiteral("VarnUpdateAll wird in 5 Sekunden beendet..."));
                    ProcessMessages();
                    if (FOptions.BatchCloseDelayMs > 0)
                        QThread::msleep(static_cast<unsigned long>(FOptions.BatchCloseDelayMs));
                }
                Close();
            } else if (gBatchSilent) {
                Close();
            } else {
                BatchStayOpen();
            }
        } else {
            ReportBatchFailure(QStringLiteral("Update nicht erfolgreich!"), true);
            BatchStayOpen();
        }
    }
    if (!FClosed)
        SetBusyCursor(aRestoreBusyCursor);
}

void TFormMain::BatchStayOpen()
{
    if (!FOptions.HasDisplay)
        Close();
}

void TFormMain::ReportBatchFailure(const QString& aText, bool aInPane)
{
    if (aInPane)
        AppendLogLine(aText);
    if (FOptions.HasDisplay)
        return;
    QStringList report;
    if (TLogger* logger = PaneLogger()) {
        logger->Flush();
        report = logger->TakeFailureLines();
    }
    // The text itself comes last, once, after the lines that tell why.
    if (report.isEmpty() || report.last() != aText)
        report << aText;
    for (const QString& line : std::as_const(report))
        PrintLine(line);
}

void TFormMain::SaveHistory()
{
    if (!FHistory)
        return;
    // The run's lines that do not reach the history make a batch run one that failed.
    if (!FHistoryError.isEmpty() && gBatchMode) {
        FExitCode = 1;
        ShowError(FHistoryError);
    }
    try {
        FHistory->Save();
    } catch (const EVarnError& e) {
        if (gBatchMode)
            FExitCode = 1;
        ShowError(e.Message());
    }
    if (TLogger* logger = PaneLogger())
        logger->Flush();
}

// ---------------------------------------------------------------------------------
// Search

void TFormMain::ButtonSearchClick()
{
    Guarded([this] {
        // A click leaves the root-folder field on every desktop; where the click takes no
        // focus (no window manager), the field's folder is taken over here all the same.
        if (EditRootDir->hasFocus() || RootDirOfField() != FRootDir)
            EditRootDirExit();
        PanelNewServerUpdates->hide();
        PanelNoNewServerUpdates->hide();
        if (!DirectoryExists(FRootDir)) {
            LogMissingRootDir();
            SetUpdateAllowed(false);
            return;
        }
        if (!gConnected || FThreadUpdateCheck || FRunDepth > 0)
            return;
        SetBusyCursor(true);
        if (FServerUpdateDate.Value > 0) {
            FRegistryFunctions->WriteStringValue(cRegistryKey, cRegLastUpdateDate,
                                                 FUtilities->ConvertDateTimeToString(FServerUpdateDate));
        } else {
            FRegistryFunctions->DeleteValue(cRegistryKey, cRegLastUpdateDate);
        }
        FUpdatesListView->Clear();
        FDataList->Clear();
        ButtonAbbruch->setEnabled(true);
        ButtonAbbruch->show();
        FThreadUpdateCheck =
            std::make_unique<TThreadUpdateCheck>(FLogger, FShowProgress, FRootDir, FDirectoryList, true);
        UpdateRunControls();
        FThreadUpdateCheck->Start();
        FSearchTimer->start();
    });
}

void TFormMain::SearchTimerTimer()
{
    if (!FThreadUpdateCheck) {
        FSearchTimer->stop();
        return;
    }
    if (!FThreadUpdateCheck->Finished())
        return;
    FSearchTimer->stop();
    const int result = FThreadUpdateCheck->WaitFor();
    FThreadUpdateCheck.reset();
    ButtonAbbruch->hide();
    UpdateRunControls();

    if (result < 0) {
        LogMissingRootDir();
        SetUpdateAllowed(false);
    } else {
        const int count = FDataList->GetUpdateCount();
        if (count == 0) {
            FLogger->Write(QStringLiteral("Keine Updates gefunden"));
            ButtonUpdate->setText(QStringLiteral("Updates starten"));
            SetUpdateAllowed(false);
            SetBusyCursor(false);
            FUtilities->MessageDlgPosCenter(QStringLiteral("Keine Updates gefunden"), TMsgDlgType::mtInformation,
                                            mbOK, this, -1, QString());
        } else if (count == 1) {
            FLogger->Write(QStringLiteral("1 Update gefunden"));
            ButtonUpdate->setText(QStringLiteral("Update starten"));
            SetUpdateAllowed(true);
        } else {
            FLogger->Write(QString::number(count) + QStringLiteral(" Updates gefunden"));
            ButtonUpdate->setText(QStringLiteral("Updates starten"));
            SetUpdateAllowed(true);
        }
    }
    SetBusyCursor(false);
}

void TFormMain::ButtonAbbruchClick()
{
    Guarded([this] {
        if (!FThreadUpdateCheck || FThreadUpdateCheck->Finished()) {
            ButtonAbbruch->hide();
            return;
        }
        FThreadUpdateCheck->Terminate();
        FLogger->Write(QStringLiteral("Vorgang wird abgebrochen - Bitte warten"));
        ButtonAbbruch->setEnabled(false);
    });
}

void TFormMain::WaitForSearch()
{
    if (!FThreadUpdateCheck)
        return;
    // WaitFor keeps serving the search's calls to this thread; the timer must not
    // report and free the thread meanwhile.
    FSearchTimer->stop();
    FThreadUpdateCheck->WaitFor();
    Guarded([this] { SearchTimerTimer(); });
}

void TFormMain::StopSearch()
{
    if (FSearchTimer)
        FSearchTimer->stop();
    if (!FThreadUpdateCheck)
        return;
    FThreadUpdateCheck->Terminate();
    FThreadUpdateCheck->WaitFor();
    FThreadUpdateCheck.reset();
    ButtonAbbruch->hide();
    SetBusyCursor(false);
}

void TFormMain::LogMissingRootDir()
{
    FLogger->Write(QStringLiteral("Pfad \"") + FRootDir + QStringLiteral("\" existiert nicht"));
}

// ---------------------------------------------------------------------------------
// Update run, check boxes, root folder

void TFormMain::ButtonUpdateClick()
{
    Guarded([this] {
        if (!gConnected || FThreadUpdateCheck || FRunDepth > 0)
            return;
        const bool busy = FBusyCursor;
        int updated = 0;
        {
            TRunGuard run(*this);
            updated = FUpdateProcess->DoUpdate();
        }
        if (FClosed)
            return;
        FLogger->Write(updated == 1 ? QStringLiteral("1 Objekt aktualisiert")
                                    : QString::number(updated) + QStringLiteral(" Objekte aktualisiert"));
        SetUpdateAllowed(FDataList->GetUpdateCount() > 0);
        MenuItemHistory->setEnabled(FHistory->Exists());
        SetBusyCursor(busy);
    });
}

void TFormMain::CheckBoxDetailsClick()
{
    Guarded([this] {
        gShowAll = CheckBoxDetails->isChecked();
        // Also during a search: the search adds each record and its row together on
        // this thread, so the rebuilt list and the rows still to come fit together.
        FUpdatesListView->Repaint(FDataList->GetDataList());
    });
}

void TFormMain::CheckBoxVerboseClick()
{
    gVerbose = CheckBoxVerbose->isChecked();
}

void TFormMain::EditRootDirExit()
{
    const QString text = EditRootDir->text();
    const QString withDelimiter = RootDirOfField();
    if (withDelimiter == FRootDir)
        return;
    FRootDir = withDelimiter;
    if (!FirstActivate)
        FRegistryFunctions->WriteStringValue(cRegistryKey, cRegRootDir, text);
}

QString TFormMain::RootDirOfField() const
{
    // An empty field names no folder; it must never become the file system's root.
    const QString text = EditRootDir->text();
    return text.isEmpty() ? QString() : IncludeTrailingPathDelimiter(text);
}

void TFormMain::EditRootDirDblClick()
{
    EditRootDir->setText(gProgramDir);
    EditRootDirExit();
}

void TFormMain::ButtonAuswahlRootDirClick()
{
    Guarded([this] {
        if (!FOptions.HasDisplay)
            return;
        const QString current = EditRootDir->text();
        QFileDialog dialog(this, QStringLiteral("Auswahl des Stammverzeichnisses"),
                           DirectoryExists(current) ? current : QString());
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // No button for new folders.
        dialog.setOption(QFileDialog::ReadOnly, true);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return;
        EditRootDir->setText(QDir::toNativeSeparators(dialog.selectedFiles().constFirst()));
        EditRootDirExit();
    });
}

void TFormMain::ButtonNewVersionClick()
{
    Guarded([this] {
        if (FThreadUpdateCheck || FRunDepth > 0)
            return;
        const int answer = FUtilities->MessageDlgPosCenter(
            QStringLiteral("Soll das Setup-Programm aus dem Internet heruntergeladen und gestartet werden?"),
            TMsgDlgType::mtConfirmation, mbYes | mbNo | mbCancel, this, -1, QString());
        if (answer != mrYes)
            return;
        if (!FSelfUpdate)
            FSelfUpdate = TServiceLocator::GetService<ISelfUpdate>();
        {
            TRunGuard run(*this);
            FSelfUpdate->Execute(gProgramDir);
        }
        if (!FClosed)
            Close();
    });
}

// ---------------------------------------------------------------------------------
// Menus

void TFormMain::MenuItemBedienungsanleitungClick()
{
    Guarded([this] {
        const QString inProgramDir = gProgramDir + cManualName;
        const QString inDocumentation = gProgramDir + QStringLiteral("Dokumentation") + QDir::separator() + cManualName;
        if (FileExists(inProgramDir))
            OpenDocument(inProgramDir);
        else if (FileExists(inDocumentation))
            OpenDocument(inDocumentation);
        else
            FUtilities->MessageDlgPosCenter(QStringLiteral("Datei nicht vorhanden"), TMsgDlgType::mtInformation, mbOK,
                                            this, -1, QString());
    });
}

void TFormMain::MenuItemHistoryClick()
{
    Guarded([this] {
        if (FileExists(FHistoryFilename))
            OpenDocument(FHistoryFilename);
    });
}

void TFormMain::MenuItemInfoVarnUpdateAllClick()
{
    Guarded([this] {
        if (FFormInfo)
            FFormInfo->Show();
    });
}

void TFormMain::MenuItemServerUpdateListClick()
{
    Guarded([this] {
        if (FServerUpdateList->GetListCount() > 0 && FFormUpdateList)
            FFormUpdateList->Show();
    });
}

void TFormMain::OpenDocument(const QString& aFilename)
{
    // A failed start is not reported, as the shell's own opener reports its failures.
    ShellExecute(ResolvePath(aFilename));
}

// ---------------------------------------------------------------------------------
// Closing

void TFormMain::ButtonEndeClick()
{
    Close();
}

void TFormMain::MenuItemBeendenClick()
{
    Close();
}

bool TFormMain::Close()
{
    QMainWindow::close();
    return FClosed;
}

bool TFormMain::FormCloseQuery()
{
    if (gBatchMode)
        return true;
    return FUtilities->MessageDlgPosCenter(QStringLiteral("Wollen Sie VarnUpdateAll beenden?"),
                                           TMsgDlgType::mtConfirmation, mbYes | mbNo, this, -1, QString())
           == mrYes;
}

void TFormMain::closeEvent(QCloseEvent* aEvent)
{
    if (FClosed) {
        aEvent->accept();
        return;
    }
    bool canClose = FCloseConfirmed;
    if (!canClose) {
        Guarded([&] { canClose = FormCloseQuery(); });
    }
    if (!canClose) {
        aEvent->ignore();
        return;
    }
    if (FRunDepth > 0) {
        // A run on this thread is still using the services: the window closes when it
        // has ended.
        FCloseConfirmed = true;
        FCloseAfterRun = true;
        aEvent->ignore();
        return;
    }
    Guarded([this] { FormClose(); });
    FClosed = true;
    aEvent->accept();
    Q_EMIT FormClosed();
}

void TFormMain::FormClose()
{
    // The search is stopped and awaited first: it uses the directory list and the
    // server access until it has ended.
    StopSearch();
    SaveHistory();
    if (gFTPClient) {
        gFTPClient->Disconnect();
        gFTPClient = nullptr;
    }
    FDirectoryList.reset();
}

// ---------------------------------------------------------------------------------
// Helpers

template <class F>
void TFormMain::Guarded(F&& aHandler)
{
    RunGuarded(aHandler, [this](const QString& aMessage) { ShowError(aMessage); });
    if (FCloseAfterRun && FRunDepth == 0 && !FClosed) {
        FCloseAfterRun = false;
        QMainWindow::close();
    }
}

void TFormMain::ShowError(const QString& aMessage)
{
    try {
        if (FLogger)
            FLogger->Write(aMessage);
        Dialogs()->MessageDlg(aMessage, TMsgDlgType::mtError, mbOK, this);
    } catch (...) {
        PrintLine(aMessage);
    }
}

void TFormMain::AppendLogLine(const QString& aLine)
{
    if (TLogger* logger = PaneLogger())
        logger->AppendLine(aLine);
    else if (FOptions.HasDisplay)
        MemoLog->appendPlainText(aLine);
}

TLogger* TFormMain::PaneLogger() const
{
    return dynamic_cast<TLogger*>(FLogger.get());
}

void TFormMain::DrawWindow()
{
    ProcessMessages();
    if (!FOptions.HasDisplay || FClosed || !isVisible())
        return;
    // A window manager that frames its windows shows a new one only a while after it
    // was asked to; until then nothing of it can be drawn.
    QElapsedTimer waited;
    waited.start();
    while (!FDrawn && !FClosed && waited.elapsed() < cDrawWaitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!FDrawn)
            QThread::msleep(5);
    }
    if (FClosed)
        return;
    // What has been painted reaches the screen before the UI thread gets busy.
    ProcessMessages();
    QGuiApplication::sync();
}

void TFormMain::ProcessMessages()
{
    QCoreApplication::processEvents();
}

void TFormMain::SetBusyCursor(bool aBusy)
{
    if (aBusy == FBusyCursor || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    FBusyCursor = aBusy;
    if (aBusy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TFormMain::UpdateRunControls()
{
    // The controls keep the state that the start-up and the last result gave them;
    // while a run is active those that would start another one are disabled as well.
    const bool running = FThreadUpdateCheck != nullptr || FRunDepth > 0;
    ButtonSuchen->setEnabled(FSearchAllowed && !running);
    ButtonUpdate->setEnabled(FUpdateAllowed && !running);
    ButtonNewVersion->setEnabled(FNewVersionAllowed && !running);
    LMDButtonNewServerUpdates->setEnabled(!running);
    LMDButtonNoNewServerUpdates->setEnabled(!running);
}

void TFormMain::SetUpdateAllowed(bool aAllowed)
{
    FUpdateAllowed = aAllowed;
    UpdateRunControls();
}

/*
 * Builds the main window's fixed-pixel look: a navy client area with labels, the root-folder
 * field, the update list, the log pane, buttons, two hidden server-update panels and the menu bar.
 * SetupLayout is the entry point; it creates the controls, then the menu, and only then fixes the
 * window size, because the minimum height needs the menu bar's height. Each control gets its
 * geometry before FitLabel or FitWrapButton runs and before it is handed to TAnchors, since those
 * read the widget's current size. TAnchors then moves or stretches the registered widgets whenever
 * the client area is resized.
 */
#include "ui/uFormMainLayout.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>

#include <vector>

namespace {

// The client area as the layout gives it.
constexpr int cClientWidth = 638;
constexpr int cClientHeight = 489;
// Top edge given to PanelNoNewServerUpdates when it is shown: with its height of 141 it spans 92
// to 233, inside the list's 66 to 247.
constexpr int cPanelShownTop = 92;

// Background colour of the client area; TClientArea paints it itself instead of through the
// palette.
const QColor cNavy(0, 0, 128);

// The navy client area. It paints its own background, so that the controls on it keep
// the standard colours (list header, scroll bars, check-box squares).
class TClientArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Fills only the rectangle that needs repainting; the child controls paint over it with their
    // own palettes.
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
    // The caption colour is set for the Active, Inactive and Disabled groups separately, so the
    // text stays white when the window loses focus and turns grey only when the box is disabled.
    QPalette palette = box->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Inactive, QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(150, 150, 170));
    box->setPalette(palette);
    return box;
}

// setFamilies gives a fallback chain: the first family in the list that is installed is used. When
// called through Tahoma, that name simply appears twice.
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
    // The single-line width of the text is compared with the label's width minus both margins, and
    // the point size drops by one until it fits or reaches 6. For example, LabelVarn is 62 pixels
    // wide with no margin, so "Varn" at 16 pt bold shrinks only if its advance exceeds 62. The
    // geometry must already be set, or the default width is used.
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
    // Without a background colour, only the text colour is set and the navy client area shows
    // through.
    QString style = QStringLiteral("color: %1;").arg(aColor);
    if (!aBackground.isEmpty())
        style += QStringLiteral(" background-color: %1;").arg(aBackground);
    label->setStyleSheet(style);
    return label;
}

// A button whose caption wraps onto several lines, drawn in the colours of the layout.
QPushButton* MakeWrapButton(QWidget* aParent, const QString& aText, const QString& aColor, const QString& aBackground)
{
    auto* button = new QPushButton(aParent);
    // The first argument fills %1 and the second fills %2, so the background colour is used for
    // both fill and border, and the text colour marks the border while the button has focus.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 2px outset %1; }"
                                         "QPushButton:pressed { border-style: inset; }"
                                         "QPushButton:focus { border-color: %2; }")
                              .arg(aBackground, aColor));
    // The caption is a word-wrapping child label because a push button's own text does not wrap.
    // Its object name lets FitWrapButton find it, and being transparent for mouse events lets
    // clicks reach the button.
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
    // Buttons not made by MakeWrapButton have no such caption and are left unchanged.
    auto* caption = aButton->findChild<QLabel*>(QStringLiteral("Caption"));
    if (!caption)
        return;
    // The usable area is the button minus the layout margins (4, 2, 4, 2): for ButtonNewVersion,
    // 249 by 33 gives 241 by 29. The text is laid out into an almost unbounded height at that
    // width, and the font shrinks one point at a time until the wrapped height is at most 29. At 6
    // pt it stops even if the text still does not fit.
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
    // A raised panel with a 3-pixel frame. Auto-filling the background lets the palette's Window
    // colour show as the panel colour. Both panels made here get the same accessible name.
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

// The widgets of the client area that follow its right or bottom edge when it grows:
// each one keeps its place in the layout's size and moves or stretches by the growth.
class TAnchors : public QObject {
public:
    // Parented to the client, so it is deleted with it. The filter sees the client's own events.
    TAnchors(QWidget* aClient, const QSize& aDesignSize) : QObject(aClient), FDesignSize(aDesignSize)
    {
        aClient->installEventFilter(this);
    }

    // aRight/aBottom: the widget moves with that edge; aStretchX/aStretchY: it grows
    // with it instead (a stretched side ignores the move).
    void Add(QWidget* aWidget, bool aRight, bool aBottom, bool aStretchX, bool aStretchY)
    {
        // The widget's current geometry is stored as its design geometry. It must therefore be
        // added after its setGeometry and while the client still has its design size.
        FAnchored.push_back({aWidget, aWidget->geometry(), aRight, aBottom, aStretchX, aStretchY});
    }

protected:
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override
    {
        // Only resize events of the client are handled. The event is always passed on to the base
        // filter, so the client still receives it.
        if (aWatched == parent() && aEvent->type() == QEvent::Resize) {
            const auto* client = static_cast<QWidget*>(aWatched);
            // Growth is measured from the design size, not from the previous size, and each widget
            // is rebuilt from its stored geometry, so repeated resizes do not add up. For example,
            // a client height of 529 gives dy = 40: ButtonEnde moves from top 449 to 489, and
            // MemoLog grows from 154 to 194 high. Since the client's width is fixed, dx stays 0.
            const int dx = client->width() - FDesignSize.width();
            const int dy = client->height() - FDesignSize.height();
            for (const TAnchored& a : FAnchored) {
                // The QPointer is null once the widget has been deleted; such entries are skipped
                // rather than removed.
                if (!a.Widget)
                    continue;
                QRect r = a.Design;
                // Stretching takes priority over moving on the same axis, so a widget flagged for
                // both only grows.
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
        }
        return QObject::eventFilter(aWatched, aEvent);
    }

private:
    // One registered widget with its design geometry and the edges it follows.
    struct TAnchored {
        QPointer<QWidget> Widget;
        QRect Design;
        bool Right;
        bool Bottom;
        bool StretchX;
        bool StretchY;
    };

    QSize FDesignSize;
    std::vector<TAnchored> FAnchored;
};

} // namespace

// The window flags leave out a maximize button, and the window font is set before the controls so
// that every control without its own font inherits Tahoma 8.
void TFormMainLayout::SetupLayout(QMainWindow* aWindow)
{
    aWindow->setObjectName(QStringLiteral("FormMain"));
    aWindow->setWindowTitle(QStringLiteral("VarnUpdateAll"));
    aWindow->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                            | Qt::WindowCloseButtonHint);
    aWindow->setFont(Tahoma(8));
    CreateControls(aWindow);
    CreateMenu(aWindow);
    // The width is fixed; the height may grow from the layout's height.
    aWindow->setFixedWidth(cClientWidth);
    // The menu bar's height is added so that the client area below it keeps at least its 489
    // pixels. The window starts at exactly that minimum.
    aWindow->setMinimumHeight(cClientHeight + aWindow->menuBar()->sizeHint().height());
    aWindow->resize(cClientWidth, aWindow->minimumHeight());
}

// raise puts the panel above its siblings, here over the update list.
void TFormMainLayout::ShowPanelNewServerUpdates()
{
    PanelNewServerUpdates->show();
    PanelNewServerUpdates->raise();
}

void TFormMainLayout::ShowPanelNoNewServerUpdates()
{
    // Its place in the layout is below the list; shown, it moves up over the list.
    PanelNoNewServerUpdates->move(PanelNoNewServerUpdates->x(), cPanelShownTop);
    PanelNoNewServerUpdates->show();
    PanelNoNewServerUpdates->raise();
}

void TFormMainLayout::CreateControls(QMainWindow* aWindow)
{
    // The client area has the same fixed width as the window and can only grow in height. The
    // anchors are created first so that every control below can be registered.
    auto* client = new TClientArea(aWindow);
    client->setObjectName(QStringLiteral("Client"));
    client->setFixedWidth(cClientWidth);
    client->setMinimumHeight(cClientHeight);
    aWindow->setCentralWidget(client);
    auto* anchors = new TAnchors(client, QSize(cClientWidth, cClientHeight));

    const QString white = QStringLiteral("white");

    // A black block behind the logo labels. It is created before them, so they stack above it as
    // later siblings.
    LabelHintergrund = new QLabel(client);
    LabelHintergrund->setStyleSheet(QStringLiteral("background-color: black;"));
    LabelHintergrund->setGeometry(10, 441, 97, 39);
    // The logo group keeps its left position and moves down by the height growth, staying at the
    // bottom edge.
    anchors->Add(LabelHintergrund, false, true, false, false);

    LabelSimulationen = MakeLabel(client, QStringLiteral("Simulationen"),
                                  LayoutFont(QStringLiteral("Arial Black"), 8, true, true), QStringLiteral("grey"),
                                  QStringLiteral("black"));
    LabelSimulationen->setGeometry(14, 465, 78, 15);
    FitLabel(LabelSimulationen);
    anchors->Add(LabelSimulationen, false, true, false, false);

    LabelVarn = MakeLabel(client, QStringLiteral("Varn"), LayoutFont(QStringLiteral("Arial"), 16, true),
                          QStringLiteral("#3050ff"), QStringLiteral("black"));
    LabelVarn->setGeometry(12, 443, 62, 24);
    FitLabel(LabelVarn);
    anchors->Add(LabelVarn, false, true, false, false);

    LabelQOR = MakeLabel(client, QStringLiteral("QOR"), LayoutFont(QStringLiteral("Arial"), 12, true),
                         QStringLiteral("#3050ff"), QStringLiteral("black"));
    LabelQOR->setGeometry(75, 447, 28, 19);
    FitLabel(LabelQOR);
    anchors->Add(LabelQOR, false, true, false, false);

    LabelTest = MakeLabel(client, QStringLiteral("Beta-Version"), LayoutFont(QStringLiteral("Arial Unicode MS"), 10),
                          QStringLiteral("red"));
    LabelTest->setGeometry(112, 459, 74, 16);
    FitLabel(LabelTest);
    anchors->Add(LabelTest, false, true, false, false);

    LabelMeldungen = MakeLabel(client, QStringLiteral("Meldungen:"), Tahoma(10), white);
    LabelMeldungen->setGeometry(8, 259, 69, 18);
    FitLabel(LabelMeldungen);

    LabelUpdates = MakeLabel(client, QStringLiteral("Updates:"), Tahoma(10), white);
    LabelUpdates->setGeometry(8, 46, 53, 18);
    FitLabel(LabelUpdates);

    LabelFortschritt = MakeLabel(client, QStringLiteral("Fortschritt:"), Tahoma(10), white);
    // Right alignment keeps the text ending at x = 626 even though the label was widened leftward
    // to 466.
    LabelFortschritt->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Wider than the layout's 63 pixels to the left, so that "Fortschritt: 12/345" fits.
    LabelFortschritt->setGeometry(626 - 160, 259, 160, 18);
    LabelFortschritt->hide();
    anchors->Add(LabelFortschritt, true, false, false, false);

    MemoLog = new QPlainTextEdit(client);
    MemoLog->setReadOnly(true);
    // A read-only pane needs no undo history of its many edits.
    MemoLog->setUndoRedoEnabled(false);
    // No wrapping, with both scroll bars always shown, so long log lines scroll sideways instead
    // of breaking.
    MemoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoLog->setFocusPolicy(Qt::ClickFocus);
    MemoLog->setGeometry(8, 281, 622, 154);
    // The log pane is flagged on every side and stretches in both directions. The stretch flags
    // override the move flags.
    anchors->Add(MemoLog, true, true, true, true);

    LabelRootDir = MakeLabel(client, QStringLiteral("Stammverzeichnis:"), Tahoma(10), white);
    LabelRootDir->setGeometry(8, 8, 111, 21);
    FitLabel(LabelRootDir);
    EditRootDir = new QLineEdit(client);
    EditRootDir->setGeometry(122, 8, 469, 21);
    LabelRootDir->setBuddy(EditRootDir);
    // The root-folder field stretches in width, and the "..." button next to it follows the right
    // edge.
    anchors->Add(EditRootDir, true, false, true, false);

    ButtonAuswahlRootDir = new QPushButton(QStringLiteral("..."), client);
    ButtonAuswahlRootDir->setGeometry(597, 6, 33, 25);
    anchors->Add(ButtonAuswahlRootDir, true, false, false, false);

    ButtonSuchen = new QPushButton(QStringLiteral("Updates suchen"), client);
    ButtonSuchen->setGeometry(122, 35, 124, 25);
    // Starts disabled; the search button is enabled from outside this layout.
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
    anchors->Add(ButtonUpdate, true, false, false, false);

    // Six columns. The "Nr" column is hidden and has width 0.
    ListViewUpdates = new QTableWidget(0, 6, client);
    ListViewUpdates->setGeometry(8, 66, 622, 181);
    ListViewUpdates->setHorizontalHeaderLabels({QStringLiteral("Nr"), QString(37, u' ') + QStringLiteral("Name"),
                                                QStringLiteral("Status"), QStringLiteral("Version"),
                                                QStringLiteral("Protokoll"), QStringLiteral("Readme")});
    ListViewUpdates->horizontalHeaderItem(1)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int c = 2; c < 6; ++c)
        ListViewUpdates->horizontalHeaderItem(c)->setTextAlignment(Qt::AlignCenter);
    ListViewUpdates->setColumnHidden(0, true);
    // The visible widths add up to 600 of the list's 622 pixels, leaving the rest for the frame
    // and the vertical scroll bar.
    const int widths[] = {0, 276, 100, 64, 80, 80};
    for (int c = 1; c < 6; ++c) {
        ListViewUpdates->setColumnWidth(c, widths[c]);
        ListViewUpdates->horizontalHeader()->setSectionResizeMode(c, QHeaderView::Fixed);
    }
    // Headers cannot be clicked or highlighted, so clicking a column header triggers nothing in
    // the list.
    ListViewUpdates->horizontalHeader()->setSectionsClickable(false);
    ListViewUpdates->horizontalHeader()->setHighlightSections(false);
    ListViewUpdates->verticalHeader()->hide();
    ListViewUpdates->verticalHeader()->setDefaultSectionSize(20);
    ListViewUpdates->setShowGrid(true);
    // The list is read-only and selects one whole row at a time.
    ListViewUpdates->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListViewUpdates->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewUpdates->setSelectionMode(QAbstractItemView::SingleSelection);
    ListViewUpdates->setWordWrap(false);
    ListViewUpdates->setFocusPolicy(Qt::ClickFocus);
    anchors->Add(ListViewUpdates, true, false, true, false);

    CheckBoxVerbose = MakeCheckBox(client, QStringLiteral("Detaillierte Meldungen"));
    CheckBoxVerbose->setToolTip(QStringLiteral("Jede einzelne Meldung anzeigen"));
    // The box takes its natural size from its text and is only moved, so it needs no font fitting.
    CheckBoxVerbose->adjustSize();
    CheckBoxVerbose->move(122, 258);
    CheckBoxVerbose->hide();

    // The "\n" gives a two-line caption, which FitWrapButton then fits into 241 by 29 pixels.
    ButtonNewVersion = MakeWrapButton(client,
                                      QStringLiteral("Neue VarnUpdateAll-Version vorhanden!\nKlicken zum Installieren"),
                                      QStringLiteral("#800000"), QStringLiteral("red"));
    ButtonNewVersion->setGeometry(196, 445, 249, 33);
    FitWrapButton(ButtonNewVersion);
    ButtonNewVersion->setEnabled(false);
    ButtonNewVersion->hide();
    anchors->Add(ButtonNewVersion, false, true, false, false);

    ButtonEnde = new QPushButton(QStringLiteral("Beenden"), client);
    ButtonEnde->setGeometry(506, 449, 124, 25);
    anchors->Add(ButtonEnde, true, true, false, false);

    // Placed over the upper part of the update list and hidden until ShowPanelNewServerUpdates.
    PanelNewServerUpdates = MakePanel(client, QStringLiteral("yellow"));
    PanelNewServerUpdates->setGeometry(176, 74, 289, 167);
    PanelNewServerUpdates->hide();
    // A child of the panel, so its geometry is relative to the panel.
    LMDButtonNewServerUpdates = MakeWrapButton(
        PanelNewServerUpdates,
        QStringLiteral("Auf dem Server wurden neue Updates zum Download bereitgestellt\r\n\r\n"
                       "Dieser Hinweis erfolgt unabhängig von den hier installierten Simulationen\r\n\r\n"
                       "Über \"Update suchen\" kann geprüft werden ob tatsächlich ein Update notwendig ist"),
        QStringLiteral("blue"), QStringLiteral("red"));
    LMDButtonNewServerUpdates->setGeometry(18, 10, 251, 121);
    FitWrapButton(LMDButtonNewServerUpdates);
    // Its top at 131 equals 10 + 121, so it starts exactly at the caption button's bottom edge.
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
    // Abbrechen comes last in the tab chain.
    QWidget::setTabOrder(ButtonAuswahlRootDir, ButtonSuchen);
    QWidget::setTabOrder(ButtonSuchen, CheckBoxDetails);
    QWidget::setTabOrder(CheckBoxDetails, ButtonUpdate);
    QWidget::setTabOrder(ButtonUpdate, CheckBoxVerbose);
    QWidget::setTabOrder(CheckBoxVerbose, ButtonNewVersion);
    QWidget::setTabOrder(ButtonNewVersion, ButtonEnde);
    QWidget::setTabOrder(ButtonEnde, ButtonAbbruch);
}

void TFormMainLayout::CreateMenu(QMainWindow* aWindow)
{
    // The two images of the menu items: the server list and info, and the history.
    const QIcon infoIcon = aWindow->style()->standardIcon(QStyle::SP_MessageBoxInformation);
    const QIcon historyIcon = aWindow->style()->standardIcon(QStyle::SP_FileDialogDetailedView);

    QMenuBar* bar = aWindow->menuBar();
    // The ampersands set the Alt-key mnemonics of the menu titles.
    MenuItemDatei = bar->addMenu(QStringLiteral("&Datei"));
    MenuItemBeenden = MenuItemDatei->addAction(QStringLiteral("&Beenden"));

    MenuItemProtokoll = bar->addMenu(QStringLiteral("&Protokoll"));
    MenuItemProtokoll->setToolTipsVisible(true);
    MenuItemProtokoll->menuAction()->setStatusTip(QStringLiteral("Anzeige der Protokolle"));
    // The Protokoll and Readme menus are created empty and disabled; nothing here fills or enables
    // them.
    MenuItemProtokoll->setEnabled(false);

    MenuItemReadme = bar->addMenu(QStringLiteral("&Readme"));
    MenuItemReadme->setToolTipsVisible(true);
    MenuItemReadme->setEnabled(false);

    MenuItemHilfe = bar->addMenu(QStringLiteral("&Hilfe"));
    MenuItemBedienungsanleitung = MenuItemHilfe->addAction(QStringLiteral("Bedienungsanleitung"));

    MenuItemInfo = bar->addMenu(QStringLiteral("&Info"));
    MenuItemServerUpdateList = MenuItemInfo->addAction(infoIcon, QStringLiteral("Updates auf dem Server"));
    MenuItemHistory = MenuItemInfo->addAction(historyIcon, QStringLiteral("Historie"));
    // The history entry starts disabled; nothing here enables it.
    MenuItemHistory->setEnabled(false);
    MenuItemInfoVarnUpdateAll = MenuItemInfo->addAction(infoIcon, QStringLiteral("Info über VarnUpdate"));
}

/*
 * Checks the message boxes that TDialogsQt builds: caption, icon, buttons, default and escape
 * button, the window each box belongs to, where it appears on the screen and what Enter and Escape
 * answer. Tests that only inspect a box use CreateMessageDialog and never show it. Tests that show
 * a box through MessageDlg, MessageDlgWithDefault or ShowMessage must first call
 * PressInNextDialog, because those calls block in the dialog's own event loop. The timer armed
 * there fires inside that loop, finds the box and answers it, and only then does the call return
 * its result.
 */
#include "support/TestSupport.h"

#include "ui/uDialogsQt.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace {

// Presses a key in the next modal dialog as soon as it is shown; aShown and aParent,
// when given, learn the dialog's geometry and the window it belongs to first.
void PressInNextDialog(int aKey, QRect* aShown = nullptr, QWidget** aParent = nullptr)
{
    // Parented to qApp so the timer outlives this function; once it has found a dialog it removes
    // itself with deleteLater.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, aKey, aShown, aParent] {
        QWidget* dialog = QApplication::activeModalWidget();
        // With an interval of 0 the timer fires on each pass of the event loop, so until the
        // dialog is up each pass returns and tries again.
        if (!dialog)
            return;
        // Stopping at the first dialog means one key press per call; a later dialog is left for
        // the next PressInNextDialog.
        timer->stop();
        timer->deleteLater();
        // Geometry and parent are read before the key press, because the press closes the dialog.
        if (aShown)
            *aShown = dialog->frameGeometry();
        if (aParent)
            *aParent = dialog->parentWidget();
        QKeyEvent press(QEvent::KeyPress, aKey, Qt::NoModifier);
        // sendEvent delivers at once; Return picks the box's default button and Escape its escape
        // button.
        QCoreApplication::sendEvent(dialog, &press);
    });
    timer->start(0);
}

QStringList ButtonTexts(const QMessageBox& aBox)
{
    QStringList texts;
    for (QAbstractButton* b : aBox.buttons())
        texts << b->text();
    // The platform style decides the order of a box's buttons, so the texts are sorted and every
    // expected list below is given in sorted order: '&' sorts before letters, and "Abbrechen"
    // sorts before "OK".
    texts.sort();
    return texts;
}

TEST(DialogsQtTest, BoxCaptionButtonsAndDefaults)
{
    // One row per type and button set. The escape button depends on the set: with Yes, No and
    // Cancel it is Cancel, with only Yes and No it falls to No.
    const struct {
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
        const char* Caption;
        QMessageBox::Icon Icon;
        QStringList Texts;
        QMessageBox::StandardButton Default;
        QMessageBox::StandardButton Escape;
    } cases[] = {
        {TMsgDlgType::mtConfirmation,
         mbYes | mbNo | mbCancel,
         "Bestätigen",
         QMessageBox::Question,
         {QStringLiteral("&Ja"), QStringLiteral("&Nein"), QStringLiteral("Abbrechen")},
         QMessageBox::Yes,
         QMessageBox::Cancel},
        {TMsgDlgType::mtConfirmation,
         mbYes | mbNo,
         "Bestätigen",
         QMessageBox::Question,
         {QStringLiteral("&Ja"), QStringLiteral("&Nein")},
         QMessageBox::Yes,
         QMessageBox::No},
        {TMsgDlgType::mtError,
         mbOK,
         "Fehler",
         QMessageBox::Critical,
         {QStringLiteral("OK")},
         QMessageBox::Ok,
         QMessageBox::Ok},
        {TMsgDlgType::mtWarning,
         mbOK | mbCancel,
         "Warnung",
         QMessageBox::Warning,
         {QStringLiteral("Abbrechen"), QStringLiteral("OK")},
         QMessageBox::Ok,
         QMessageBox::Cancel},
        {TMsgDlgType::mtInformation,
         mbOK,
         "Informationen",
         QMessageBox::Information,
         {QStringLiteral("OK")},
         QMessageBox::Ok,
         QMessageBox::Ok},
    };
    for (const auto& c : cases) {
        const auto box = TDialogsQt::CreateMessageDialog(QStringLiteral("Frage"), c.Type, c.Buttons, nullptr);
        EXPECT_EQ(box->windowTitle(), QString::fromUtf8(c.Caption));
        EXPECT_EQ(box->icon(), c.Icon) << c.Caption;
        EXPECT_EQ(box->text(), QStringLiteral("Frage"));
        EXPECT_EQ(ButtonTexts(*box), c.Texts) << c.Caption;
        EXPECT_EQ(box->defaultButton(), box->button(c.Default)) << c.Caption;
        EXPECT_EQ(box->escapeButton(), box->button(c.Escape)) << c.Caption;
        // With no form passed and no window of the program shown, the box has no parent.
        EXPECT_EQ(box->parentWidget(), nullptr);
    }
}

// Makes aWindow the active window, as a click into it does.
bool Activate(QWidget& aWindow)
{
    aWindow.activateWindow();
    QCoreApplication::processEvents();
    // activateWindow is only a request to the window system; processEvents lets it take effect,
    // and the return value lets the caller stop if the platform refused.
    return QApplication::activeWindow() == &aWindow;
}

TEST(DialogsQtTest, TheBoxBelongsToTheActiveWindowAndStandsInFront)
{
    QMainWindow mainWindow;
    mainWindow.show();
    // A smaller window that stays in front of the main window, as the info window does.
    QDialog info(&mainWindow, Qt::Dialog | Qt::WindowStaysOnTopHint);
    // otherForm is never shown.
    QWidget otherForm;

    // No window of the program active: the form's window when it is shown, else the
    // main window.
    EXPECT_EQ(TDialogsQt::OwnerWindowFor(&otherForm), &mainWindow);
    EXPECT_EQ(TDialogsQt::OwnerWindowFor(nullptr), &mainWindow);

    info.show();
    ASSERT_TRUE(Activate(info));
    // Covers the main window, a hidden form and no form at all; in each case the owner is the
    // active info window.
    for (QObject* form : {static_cast<QObject*>(&mainWindow), static_cast<QObject*>(&otherForm), (QObject*)nullptr}) {
        const auto box = TDialogsQt::CreateMessageDialog(QStringLiteral("x"), TMsgDlgType::mtInformation, mbOK, form);
        EXPECT_EQ(box->parentWidget(), &info) << "the active window, whoever asked";
        EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint) << "in front of the window that stays on top";
    }

    // The main window active, the info window still on the screen: the box belongs to
    // the main window and still stands in front of the info window.
    ASSERT_TRUE(Activate(mainWindow));
    const auto box = TDialogsQt::CreateMessageDialog(QStringLiteral("Wollen Sie VarnUpdateAll beenden?"),
                                                     TMsgDlgType::mtConfirmation, mbYes | mbNo, &mainWindow);
    EXPECT_EQ(box->parentWidget(), &mainWindow);
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);

    // Once the window that stays on top is hidden, a new box no longer gets the hint.
    info.hide();
    const auto plain = TDialogsQt::CreateMessageDialog(QStringLiteral("x"), TMsgDlgType::mtInformation, mbOK, nullptr);
    EXPECT_FALSE(plain->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST(DialogsQtTest, WithoutAParentFormTheBoxIsCentredOnTheScreen)
{
    QMainWindow mainWindow;
    mainWindow.setGeometry(40, 60, 500, 400);
    mainWindow.show();
    QRect shown;
    QWidget* parent = nullptr;
    PressInNextDialog(Qt::Key_Return, &shown, &parent);
    // ShowMessage takes no form, so its box is centred on the screen's available area even though
    // it is parented to the main window.
    TDialogsQt().ShowMessage(QStringLiteral("Änderungsdatum: 28.05.2025"));
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(parent, &mainWindow) << "it belongs to the window all the same";
    const QPoint offset = shown.center() - mainWindow.screen()->availableGeometry().center();
    // A Manhattan distance of up to 4 allows for rounding in frame sizes; an offset of (2,-1)
    // gives 3 and passes.
    EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
}

TEST(DialogsQtTest, WithAParentFormTheBoxStandsCentredOverTheMainWindow)
{
    QMainWindow mainWindow;
    mainWindow.setGeometry(40, 60, 900, 700);
    mainWindow.show();
    QRect shown;
    PressInNextDialog(Qt::Key_Return, &shown);
    TDialogsQt().MessageDlg(QStringLiteral("Wollen Sie VarnUpdateAll beenden?"), TMsgDlgType::mtConfirmation,
                            mbYes | mbNo, &mainWindow);
    ASSERT_FALSE(shown.isEmpty());
    // Measured against the main window's frame centre, not against the screen.
    const QPoint offset = shown.center() - mainWindow.frameGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
}

TEST(DialogsQtTest, EnterTakesTheDefaultAndEscapeTheSafeAnswer)
{
    TDialogsQt dialogs;
    PressInNextDialog(Qt::Key_Return);
    // Return takes the default Yes. Escape gives mrNo when only Yes and No are offered, and
    // mrCancel once Cancel is offered.
    EXPECT_EQ(dialogs.MessageDlg(QStringLiteral("Weiter?"), TMsgDlgType::mtConfirmation, mbYes | mbNo, nullptr), mrYes);
    PressInNextDialog(Qt::Key_Escape);
    EXPECT_EQ(dialogs.MessageDlg(QStringLiteral("Weiter?"), TMsgDlgType::mtConfirmation, mbYes | mbNo, nullptr), mrNo);
    PressInNextDialog(Qt::Key_Escape);
    EXPECT_EQ(
        dialogs.MessageDlg(QStringLiteral("Weiter?"), TMsgDlgType::mtConfirmation, mbYes | mbNo | mbCancel, nullptr),
        mrCancel);
}

TEST(DialogsQtTest, AQuestionWithTheSafeAnswerAsDefaultTakesItOnEnter)
{
    TDialogsQt dialogs;
    PressInNextDialog(Qt::Key_Return);
    // Naming mbCancel as the default makes Return answer mrCancel instead of the usual Yes or OK.
    EXPECT_EQ(dialogs.MessageDlgWithDefault(QStringLiteral("Weiter?"), TMsgDlgType::mtConfirmation, mbOK | mbCancel,
                                            nullptr, mbCancel),
              mrCancel);
    // A default that the box does not offer leaves the usual one.
    PressInNextDialog(Qt::Key_Return);
    EXPECT_EQ(dialogs.MessageDlgWithDefault(QStringLiteral("Weiter?"), TMsgDlgType::mtConfirmation, mbYes | mbNo,
                                            nullptr, mbCancel),
              mrYes);
}

TEST(DialogsQtTest, AQuestionFromAWorkerIsAskedOnTheUiThread)
{
    TDialogsQt dialogs;
    int answer = mrNone;
    PressInNextDialog(Qt::Key_Return);
    // The answering timer runs on the UI thread, so it can only find the box if the box is shown
    // there; the worker's MessageDlg must then hand mrYes back to this variable.
    RunOnWorkerThread([&] {
        answer = dialogs.MessageDlg(QStringLiteral("Schlüssel annehmen?"), TMsgDlgType::mtConfirmation,
                                    mbYes | mbNo | mbCancel, nullptr);
    });
    EXPECT_EQ(answer, mrYes);
}

} // namespace

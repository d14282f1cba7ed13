#include "support/TestSupport.h"

#include "ui/uDialogsQt.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

// Presses a key in the next modal dialog as soon as it is shown; aShown, when given,
// learns the dialog's geometry first.
void PressInNextDialog(int aKey, QRect* aShown = nullptr)
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, aKey, aShown] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog)
            return;
        timer->stop();
        timer->deleteLater();
        if (aShown)
            *aShown = dialog->frameGeometry();
        QKeyEvent press(QEvent::KeyPress, aKey, Qt::NoModifier);
        QCoreApplication::sendEvent(dialog, &press);
    });
    timer->start(0);
}

QStringList ButtonTexts(const QMessageBox& aBox)
{
    QStringList texts;
    for (QAbstractButton* b : aBox.buttons())
        texts << b->text();
    texts.sort();
    return texts;
}

TEST(DialogsQtTest, BoxCaptionButtonsAndDefaults)
{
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
        EXPECT_EQ(box->parentWidget(), nullptr);
    }
}

TEST(DialogsQtTest, WithAParentFormTheBoxBelongsToTheMainWindow)
{
    QMainWindow mainWindow;
    mainWindow.show();
    QWidget otherForm;
    const auto box = TDialogsQt::CreateMessageDialog(QStringLiteral("x"), TMsgDlgType::mtInformation, mbOK, &otherForm);
    EXPECT_EQ(box->parentWidget(), &mainWindow);
    EXPECT_EQ(TDialogsQt::MainWindowFor(nullptr), nullptr);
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
    const QPoint offset = shown.center() - mainWindow.frameGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
}

TEST(DialogsQtTest, EnterTakesTheDefaultAndEscapeTheSafeAnswer)
{
    TDialogsQt dialogs;
    PressInNextDialog(Qt::Key_Return);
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
    RunOnWorkerThread([&] {
        answer = dialogs.MessageDlg(QStringLiteral("Schlüssel annehmen?"), TMsgDlgType::mtConfirmation,
                                    mbYes | mbNo | mbCancel, nullptr);
    });
    EXPECT_EQ(answer, mrYes);
}

} // namespace

// The window when a stop signal comes while a box, a dialog or a question from another
// thread is open: each closes with its safe answer, no box opens any more, and the
// window closes without asking. The signal is raised in this process: its handler and
// the thread that serves the stop actions run as in the program.

#include "support/TestSupport.h"

#include "engine/uSession.h"
#include "platform/uSignals.h"
#include "ui/uDialogsQt.h"
#include "ui/uFormMain.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>

namespace {

const QString cQuestion = QStringLiteral("Wollen Sie VarnUpdateAll beenden?");

// The texts of the message boxes that reach the screen.
class TShownBoxes : public QObject {
public:
    TShownBoxes() { qApp->installEventFilter(this); }
    QStringList Texts;

protected:
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override
    {
        if (aEvent->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(aWatched))
                Texts << box->text();
        }
        return QObject::eventFilter(aWatched, aEvent);
    }
};

// Runs aAction (on this thread, inside the dialog's loop) once a modal dialog that
// aMatches is on the screen.
void WhenShown(const std::function<bool(QWidget*)>& aMatches, const std::function<void()>& aAction)
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, aMatches, aAction] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || !aMatches(modal))
            return;
        timer->stop();
        timer->deleteLater();
        aAction();
    });
    timer->start(1);
}

bool IsBox(QWidget* aWidget, const QString& aText)
{
    const auto* box = qobject_cast<QMessageBox*>(aWidget);
    return box && box->text() == aText;
}

// Sees what the window's handling of the stop left. Made after the window, its stop
// action runs after the window's, and its call to this thread comes after the
// window's; its second call comes after what the window's call posted in turn.
class TStopWitness {
public:
    TStopWitness()
        : FAction([this] {
              QMetaObject::invokeMethod(
                  &FContext, [this] { Look(); }, Qt::QueuedConnection);
          })
    {
    }
    // Serves this thread's events until the stop's calls have run; False when they
    // did not within a bound far beyond their need.
    bool WaitUntilSettled()
    {
        if (FSettled)
            return true;
        QEventLoop loop;
        FLoop = &loop;
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        loop.exec();
        FLoop = nullptr;
        return FSettled;
    }
    // The titles of the dialogs that were still open once the window had handled the stop.
    std::string LeftOpen() const { return FLeftOpen.join(QStringLiteral(", ")).toStdString(); }

private:
    void Look()
    {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(window);
            if (!dialog || !dialog->isVisible() || !dialog->isModal())
                continue;
            FLeftOpen << dialog->windowTitle();
            // Closed here, so that the test goes on to report.
            dialog->reject();
        }
        QMetaObject::invokeMethod(
            &FContext,
            [this] {
                FSettled = true;
                if (FLoop)
                    FLoop->quit();
            },
            Qt::QueuedConnection);
    }

    bool FSettled = false;
    QEventLoop* FLoop = nullptr;
    QStringList FLeftOpen;
    // The calls to this thread go with the witness.
    QObject FContext;
    TStopAction FAction;
};

class StopSignalTest : public TServiceTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        QApplication::setQuitOnLastWindowClosed(false);
        QDir().mkpath(FTemp.File(QStringLiteral("mirror/UPDATES")));
        FTemp.Write(QStringLiteral("programm/VarnUpdateAll.cfg"),
                    "LocalURL=" + FTemp.File(QStringLiteral("mirror")).toUtf8() + "\r\n");
        SetDialogs(std::make_shared<TDialogsQt>());
        // This process takes the stop signals as the program does.
        InstallStopSignals();
    }
    void TearDown() override
    {
        FForm.reset();
        ResetStopRequest();
        TServiceTest::TearDown();
    }

    // The window as the program shows it, after its start-up.
    TFormMain& Start()
    {
        Session().Open(FTemp.File(QStringLiteral("programm/")));
        TFormMainOptions options;
        options.Arguments = QStringList{QStringLiteral("VarnUpdateAll")};
        FForm = std::make_unique<TFormMain>(options);
        QObject::connect(FForm.get(), &TFormMain::FormClosed, [this] { ++FClosedSignals; });
        FForm->show();
        FForm->FormActivate();
        return *FForm;
    }
    // The window has closed as an agreed close closes it, once.
    void ExpectClosed(TFormMain& aForm)
    {
        EXPECT_TRUE(aForm.IsClosed());
        EXPECT_FALSE(aForm.isVisible());
        EXPECT_EQ(FClosedSignals, 1);
        EXPECT_FALSE(Session().Server) << "the close releases the server access";
        EXPECT_EQ(aForm.ExitCode(), 0);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(StopSignal(), GetParam());
    }

    // The boxes that reached the screen, one a line.
    std::string Shown() const { return FBoxes.Texts.join(u'\n').toStdString(); }

    TShownBoxes FBoxes;
    std::unique_ptr<TFormMain> FForm;
    int FClosedSignals = 0;
};

TEST_P(StopSignalTest, TheOpenCloseQuestionClosesAndTheWindowClosesWithoutAskingAgain)
{
    TFormMain& form = Start();
    TStopWitness stop;
    const int signal = GetParam();
    WhenShown([](QWidget* aModal) { return IsBox(aModal, cQuestion); }, [signal] { ::raise(signal); });

    // Returns once the question has closed.
    form.ButtonEnde->click();

    ASSERT_TRUE(stop.WaitUntilSettled());
    EXPECT_EQ(stop.LeftOpen(), "");
    ExpectClosed(form);
    EXPECT_EQ(Shown(), cQuestion.toStdString());
}

TEST_P(StopSignalTest, TheOpenFolderDialogClosesWithoutChoosingAndTheWindowCloses)
{
    TFormMain& form = Start();
    const QString rootDir = form.EditRootDir->text();
    TStopWitness stop;
    const int signal = GetParam();
    WhenShown([](QWidget* aModal) { return qobject_cast<QFileDialog*>(aModal) != nullptr; },
              [signal] { ::raise(signal); });

    form.ButtonAuswahlRootDir->click();

    ASSERT_TRUE(stop.WaitUntilSettled());
    EXPECT_EQ(stop.LeftOpen(), "");
    ExpectClosed(form);
    EXPECT_EQ(form.EditRootDir->text(), rootDir);
    EXPECT_EQ(Shown(), "");
}

TEST_P(StopSignalTest, AQuestionFromAnotherThreadGetsItsSafeAnswerAndNoBoxOpensAfterTheStop)
{
    TFormMain& form = Start();
    TStopWitness stop;
    const QString keyQuestion = QStringLiteral("Den Schlüssel des Servers annehmen?");
    const int signal = GetParam();
    WhenShown([&](QWidget* aModal) { return IsBox(aModal, keyQuestion); }, [signal] { ::raise(signal); });

    // The worker waits for the answer as the search thread waits for one.
    int answer = mrNone;
    RunOnWorkerThread([&] {
        answer = Dialogs()->MessageDlg(keyQuestion, TMsgDlgType::mtConfirmation, mbYes | mbNo | mbCancel, nullptr);
    });

    ASSERT_TRUE(stop.WaitUntilSettled());
    EXPECT_EQ(stop.LeftOpen(), "");
    EXPECT_EQ(answer, mrNo);
    ExpectClosed(form);

    // From now on nobody is asked: the dialogs answer at once without a box, and a
    // dialog that opens all the same closes as soon as it is shown. Should one stay, it
    // is answered "Ja" after a long while, which the test reports.
    EXPECT_EQ(Dialogs()->MessageDlg(cQuestion, TMsgDlgType::mtConfirmation, mbYes | mbNo, &form), mrNo);
    EXPECT_FALSE(Dialogs()->CanAsk());
    EXPECT_EQ(Shown(), keyQuestion.toStdString());
    QMessageBox other(QMessageBox::Question, QStringLiteral("Bestätigen"), QStringLiteral("Weiter?"),
                      QMessageBox::Yes | QMessageBox::No);
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&other] { other.button(QMessageBox::Yes)->click(); });
    rescue.start(120000);
    other.exec();
    EXPECT_EQ(other.clickedButton(), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& aInfo) {
                             return std::string(sigabbrev_np(aInfo.param));
                         });

} // namespace

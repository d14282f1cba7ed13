#include "ui/uFormMain.h"

#include "engine/uBatchRun.h"
#include "engine/uGlobals.h"
#include "engine/uProgrammVersion.h"
#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "engine/uThreadUpdateCheck.h"
#include "platform/uContainer.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "platform/uSysUtils.h"
#include "platform/uTextCodec.h"
#include "server/uSFTPClient.h"
#include "ui/uDialogsQt.h"
#include "ui/uEventHandler.h"
#include "ui/uFormInfo.h"
#include "ui/uFormUpdateList.h"
#include "ui/uLogger.h"
#include "ui/uOpenDocument.h"
#include "ui/uWindowEventPump.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>

namespace {

const QString cManualName = QStringLiteral("Tarvik - VarnUpdateAll-Bedienungsanleitung.pdf");

// Why "Updates suchen" stays disabled after a start without the server.
const QString cServerUnavailableText = QStringLiteral(
    "Keine Verbindung zum Update-Server: Updates suchen ist nicht möglich. Bitte später erneut starten.");

// While the start-up connects: in the pane, and on the disabled search button.
QString ConnectingLine(const QString& aServer)
{
    return QStringLiteral("Verbinde mit Server ") + aServer + QStringLiteral(" ...");
}
QString ConnectingToolTip(const QString& aServer)
{
    return QStringLiteral("Die Verbindung zum Update-Server ") + aServer
           + QStringLiteral(" wird aufgebaut ...\nUpdates suchen ist möglich, sobald sie steht.");
}

// How long the start waits for the window manager to put the new window on the screen.
constexpr int cDrawWaitMs = 3000;

void PrintLine(const QString& aLine)
{
    std::fprintf(stderr, "%s\n", EncodeFileName(aLine).constData());
    std::fflush(stderr);
}

} // namespace

// Marks a run on the UI thread (update run, self-update, server calls of the start-up)
// during which a close waits. A run inside a run, or one on a closing window, leaves the
// state as it is.
class TFormMain::TRunGuard {
public:
    explicit TRunGuard(TFormMain& aForm) : FForm(aForm), FEntered(AfterRunBegins(aForm.FState) != aForm.FState)
    {
        if (!FEntered)
            return;
        FForm.SetState(AfterRunBegins(FForm.FState));
        FForm.UpdateRunControls();
    }
    ~TRunGuard()
    {
        if (!FEntered)
            return;
        FForm.SetState(AfterRunEnds(FForm.FState));
        FForm.UpdateRunControls();
    }
    TRunGuard(const TRunGuard&) = delete;
    TRunGuard& operator=(const TRunGuard&) = delete;

private:
    TFormMain& FForm;
    const bool FEntered;
};

TFormMain::TFormMain(const TFormMainOptions& aOptions, QWidget* aParent) : QMainWindow(aParent), FOptions(aOptions)
{
    FArguments = aOptions.Arguments ? *aOptions.Arguments : QCoreApplication::arguments();

    SetupLayout(this);
    // The start waits for the client area's first paint; leaving the root-folder field
    // takes its folder over.
    centralWidget()->installEventFilter(this);
    EditRootDir->installEventFilter(this);
    ConnectControls();
    Guarded([this] { FormCreate(); });
    // The stop request comes on the thread that serves the signals, or on this one.
    FStopAction = std::make_unique<TStopAction>([this] {
        QMetaObject::invokeMethod(
            this, [this] { CloseOnStop(); }, Qt::QueuedConnection);
    });
}

TFormMain::~TFormMain()
{
    FStopAction.reset();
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
// Controls

void TFormMain::ConnectControls()
{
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
    connect(MenuItemBeenden, &QAction::triggered, this, [this] { MenuItemBeendenClick(); });
    connect(MenuItemBedienungsanleitung, &QAction::triggered, this, [this] { MenuItemBedienungsanleitungClick(); });
    connect(MenuItemServerUpdateList, &QAction::triggered, this, [this] { MenuItemServerUpdateListClick(); });
    connect(MenuItemHistory, &QAction::triggered, this, [this] { MenuItemHistoryClick(); });
    connect(MenuItemInfoVarnUpdateAll, &QAction::triggered, this, [this] { MenuItemInfoVarnUpdateAllClick(); });
}

bool TFormMain::eventFilter(QObject* aWatched, QEvent* aEvent)
{
    if (aWatched == centralWidget() && aEvent->type() == QEvent::Paint) {
        if (windowHandle() && windowHandle()->isExposed())
            FDrawn = true;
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
    // The window's services, all taken here from the program's container.
    FSession = TServiceLocator::GetService<TSession>();
    FBatchRunner = TServiceLocator::GetService<TBatchRunner>();
    FSearchServices = TServiceLocator::GetService<TUpdateSearchServices>();
    FSelfUpdate = TServiceLocator::GetService<ISelfUpdate>();

    LabelTest->hide();
    CheckBoxDetails->show();
    CheckBoxVerbose->show();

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

    // The program start has opened the session: the configuration is read, the server
    // access of the whole run chosen and the history bound. What failed there is shown
    // now; a run without a server or history still gets its window.
    if (!FSession->ConfigError.isEmpty())
        ShowError(FSession->ConfigError);
    if (!FSession->ServerError.isEmpty())
        ShowError(FSession->ServerError);
    if (FSession->Server) {
        if (const QString mirror = FSession->FConfig->GetURL(); !mirror.isEmpty()) {
            FServerName = mirror;
        } else {
            const std::shared_ptr<ILoginDaten> login = TServiceLocator::GetService<ILoginDaten>();
            FServerName = login->GetHost(false) + u':' + QString::number(login->GetPort(false));
        }
        // The search button is disabled until the start-up has reached the server; from
        // the first moment its tooltip says so.
        if (!ParseCommandLine(FArguments).Batch)
            ButtonSuchen->setToolTip(ConnectingToolTip(FServerName));
    }
    FDataList = TServiceLocator::GetService<IDataList>();
    FHistory = TServiceLocator::GetService<IHistory>();
    FHistoryFilename = FSession->ProgramDir + cHistoryFile;
    if (!FSession->HistoryError.isEmpty())
        ShowError(FSession->HistoryError);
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

    FRootDir = FSession->ProgramDir;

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
    if (!StateStartUpBegun(FState))
        QTimer::singleShot(0, this, [this] { FormActivate(); });
}

void TFormMain::changeEvent(QEvent* aEvent)
{
    QMainWindow::changeEvent(aEvent);
    if (aEvent->type() == QEvent::ActivationChange && isActiveWindow() && !StateStartUpBegun(FState))
        QTimer::singleShot(0, this, [this] { FormActivate(); });
    // The window has no maximise. Window managers that offer it all the same (openbox
    // shows its button on every window that can be resized) get it undone.
    if (aEvent->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized))
        QTimer::singleShot(0, this, [this] { setWindowState(windowState() & ~Qt::WindowMaximized); });
}

void TFormMain::FormActivate()
{
    // Once only; a second activation meanwhile finds the first one running.
    if (StateStartUpBegun(FState))
        return;
    SetState(AfterStartUpBegins(FState));
    const bool busy = FBusyCursor;
    Guarded([&] {
        SetBusyCursor(true);
        // The mode is decided once, here.
        FSession->Batch = ParseCommandLine(FArguments);
        if (FSession->Batch.Batch) {
            RunSingleUpdate(busy);
        } else {
            InitInteractive();
            SetBusyCursor(busy);
        }
    });
    CloseWhenDue();
    if (!FSession->Batch.Batch) {
        SetBusyCursor(busy);
    } else if (!IsClosed()) {
        // An error ended the batch run early: without a display nobody can read the
        // window, so it ends; with one it stays open with the normal cursor.
        BatchStayOpen();
        if (!IsClosed())
            SetBusyCursor(busy);
    }
    SetState(AfterStartUpEnds(FState));
}

void TFormMain::InitInteractive()
{
    // The window stands on the screen, saying which server it waits for, before the
    // server is contacted.
    if (FSession->Server)
        AppendLogLine(ConnectingLine(FServerName));
    if (!DrawWindow())
        return;

    int check = 0;
    if (FSession->Server) {
        TRunGuard run(*this);
        check = FSelfUpdate->Check(FSession->ProgramDir);
    }
    // One connection attempt per start: a server that the check could not reach (no
    // answer, a refused login or key) is not contacted again for the list.
    const bool reached = FSession->Connected;
    // Closed, or agreed to close while the check ran: the start-up ends here.
    if (IsClosed() || CloseAgreed())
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
                FSelfUpdate->Execute(FSession->ProgramDir);
            }
            if (IsClosed() || Close())
                return;
        } else {
            FNewVersionAllowed = true;
            ButtonNewVersion->show();
        }
        break;
    default:
        break;
    }

    CheckServerUpdateList(reached);
    if (IsClosed())
        return;
    // The lines that the server contact wrote while logging was still off: the reasons
    // why the server cannot be used, should that be so.
    QStringList reasons;
    if (TLogger* logger = PaneLogger())
        reasons = logger->TakeFailureLines();
    FLogger->EnableLogging(true);
    if (FSession->Connected) {
        FSearchAllowed = true;
        ButtonSuchen->setToolTip(QString());
    } else {
        ShowServerUnavailable(reasons);
    }
    UpdateRunControls();
}

void TFormMain::ShowServerUnavailable(const QStringList& aReasons)
{
    FSearchAllowed = false;
    QStringList lines;
    for (const QString& line : aReasons) {
        if (!lines.contains(line))
            lines << line;
    }
    if (lines.isEmpty() && !FSession->Server)
        lines << QStringLiteral("Es ist kein Zugang zum Update-Server eingerichtet.");
    lines << cServerUnavailableText;
    for (const QString& line : std::as_const(lines))
        FLogger->Write(line);
    ButtonSuchen->setToolTip(lines.join(u'\n'));
}

void TFormMain::CheckServerUpdateList(bool aServerReached)
{
    bool listRead = false;
    if (FSession->Server && aServerReached) {
        TRunGuard run(*this);
        listRead = FServerUpdateList->CreateUpdateList();
    }
    if (IsClosed())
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
                        FRegistryFunctions->ReadStringValue(cRegistryKey, cRegLastUpdateDate), lastUpdate)) {
                    if (FServerUpdateDate.DateOf() > lastUpdate.DateOf())
                        showNew = true;
                    else
                        showNoNew = true;
                }
            }
        }
        if (showNew)
            ShowPanelNewServerUpdates();
        else if (showNoNew)
            ShowPanelNoNewServerUpdates();
    }
    FRegistryFunctions->WriteStringValue(cRegistryKey, cRegLastRunDate,
                                         FUtilities->ConvertDateTimeToString(TDateTime::Now()));
}

// ---------------------------------------------------------------------------------
// Command line and batch run

// The window as the batch run's host: the log pane shows the run, and a result that
// waits for its reader keeps the window open.
class TFormMain::TBatchHost : public IBatchHost {
public:
    explicit TBatchHost(TFormMain& aForm) : FForm(aForm) {}

    void AppendLine(const QString& aLine) override { FForm.AppendLogLine(aLine); }
    void ReportFailure(const QString& aText, bool aShown) override { FForm.ReportBatchFailure(aText, aShown); }
    void ReportError(const QString& aReason) override { FForm.ShowError(aReason); }
    void ShowUsage() override { FForm.ShowBatchUsage(); }
    void BeginRun(const TBatchOptions& aOptions) override
    {
        // Without a display a verbose or output run shows its pane lines on standard output.
        if (!FForm.FOptions.HasDisplay && aOptions.Logged()) {
            if (TLogger* logger = FForm.PaneLogger())
                logger->UseTerminal(stdout);
        }
        FForm.MemoLog->repaint();
    }
    bool ShowRun(const TBatchOptions& aOptions) override
    {
        if (aOptions.Logged()) {
            FForm.EditRootDir->setText(aOptions.LocalDir);
            FForm.CheckBoxVerbose->setChecked(true);
        }
        // Closed meanwhile: the server access is released, nothing runs any more.
        return FForm.DrawWindow();
    }
    bool Breathe() override { return FForm.ProcessMessages(); }
    bool RunUpdate(const std::function<bool()>& aUpdate) override
    {
        TRunGuard run(FForm);
        return aUpdate();
    }
    bool Gone() const override { return FForm.IsClosed(); }

private:
    TFormMain& FForm;
};

void TFormMain::RunSingleUpdate(bool aRestoreBusyCursor)
{
    FExitCode = 1;
    TBatchHost host(*this);
    const TBatchOutcome outcome = FBatchRunner->Run(FSession->Batch, host);
    FExitCode = outcome.ExitCode;
    switch (outcome.End) {
    case TBatchEnd::Gone:
        return;
    case TBatchEnd::Close:
        Close();
        break;
    case TBatchEnd::CloseAfterPause:
        // Nobody reads the pane without a display: nothing waits, and nothing says
        // that it would.
        if (FOptions.HasDisplay) {
            AppendLogLine(QStringLiteral("VarnUpdateAll wird in 5 Sekunden beendet..."));
            // The pause and the close follow also when the window was closed
            // meanwhile: then they change nothing on it.
            static_cast<void>(ProcessMessages());
            // In slices: the program's stop request (a signal, the session's end)
            // cuts the pause short.
            for (QDeadlineTimer pause(FOptions.BatchCloseDelayMs); !pause.hasExpired() && !StopRequested();)
                QThread::msleep(static_cast<unsigned long>(std::min<qint64>(50, pause.remainingTime())));
        }
        Close();
        break;
    case TBatchEnd::StayOpen:
        BatchStayOpen();
        break;
    }
    if (!IsClosed())
        SetBusyCursor(aRestoreBusyCursor);
}

void TFormMain::ShowBatchUsage()
{
    const QString incomplete = QStringLiteral("Der Aufruf im Batch-Modus ist unvollständig.");
    // The caller reads standard error; with a display the user sees it in a box too.
    PrintLine(incomplete);
    PrintLine(BatchUsageText());
    // The box stands over the window once that is on the screen.
    if (FOptions.HasDisplay && DrawWindow()) {
        FUtilities->MessageDlgPosCenter(incomplete + cCRLF + BatchUsageText(), TMsgDlgType::mtError, mbOK, this, -1,
                                        QString());
    }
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
    QStringList kept;
    if (TLogger* logger = PaneLogger()) {
        logger->Flush();
        kept = logger->TakeFailureLines();
    }
    // Each line once; the text itself comes last, after the lines that tell why.
    QStringList report;
    for (const QString& line : std::as_const(kept)) {
        if (line != aText && !report.contains(line))
            report << line;
    }
    report << aText;
    for (const QString& line : std::as_const(report))
        PrintLine(line);
}

void TFormMain::SaveHistory()
{
    if (!FHistory)
        return;
    // The run's lines that do not reach the history make a batch run one that failed.
    if (!FSession->HistoryError.isEmpty() && FSession->Batch.Batch) {
        FExitCode = 1;
        ShowError(FSession->HistoryError);
    }
    try {
        FHistory->Save();
    } catch (const EVarnError& e) {
        if (FSession->Batch.Batch)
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
        // Not beside another search or a run, nor on a window that is closing.
        if (!FSession->Connected || AfterSearchBegins(FState) == FState)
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
        // The progress of the last search or run is no longer true; the search shows its
        // own once it knows how many folders it checks.
        FShowProgress->Hide();
        ButtonAbbruch->setEnabled(true);
        ButtonAbbruch->show();
        FThreadUpdateCheck = std::make_unique<TThreadUpdateCheck>(*FSearchServices, FLogger, FShowProgress, FRootDir,
                                                                  FDirectoryList, true);
        SetState(AfterSearchBegins(FState));
        UpdateRunControls();
        FThreadUpdateCheck->Start();
        FSearchTimer->start();
    });
}

void TFormMain::SearchTimerTimer()
{
    if (!SearchRunning()) {
        FSearchTimer->stop();
        return;
    }
    // While the question whether to close is open, the search's result waits: after
    // "Ja" it is not shown at all, after "Nein" it follows the question.
    if (FCloseQuestionOpen || !FThreadUpdateCheck->Finished())
        return;
    FSearchTimer->stop();
    const int result = FThreadUpdateCheck->WaitFor();
    const bool failed = FThreadUpdateCheck->Failed();
    FThreadUpdateCheck.reset();
    SetState(AfterSearchEnds(FState));
    ButtonAbbruch->hide();
    UpdateRunControls();

    if (result < 0) {
        LogMissingRootDir();
        SetUpdateAllowed(false);
    } else {
        const int count = FDataList->GetUpdateCount();
        if (count == 0 && failed) {
            // The search ended with its error (shown and logged): it found nothing, which
            // does not say that there is nothing to update.
            ButtonUpdate->setText(QStringLiteral("Updates starten"));
            SetUpdateAllowed(false);
        } else if (count == 0) {
            FLogger->Write(QStringLiteral("Keine Updates gefunden"));
            ButtonUpdate->setText(QStringLiteral("Updates starten"));
            SetUpdateAllowed(false);
            SetBusyCursor(false);
            FUtilities->MessageDlgPosCenter(QStringLiteral("Keine Updates gefunden"), TMsgDlgType::mtInformation, mbOK,
                                            this, -1, QString());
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
        if (!SearchRunning() || FThreadUpdateCheck->Finished()) {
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
    if (!SearchRunning())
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
    if (!SearchRunning())
        return;
    FThreadUpdateCheck->Terminate();
    // The search may wait for a server that does not answer: that wait ends now.
    EndServerWaits();
    FThreadUpdateCheck->WaitFor();
    FThreadUpdateCheck.reset();
    SetState(AfterSearchEnds(FState));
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
        if (!FSession->Connected || SearchRunning() || RunActive())
            return;
        const bool busy = FBusyCursor;
        int updated = 0;
        {
            TRunGuard run(*this);
            updated = FUpdateProcess->DoUpdate();
        }
        if (IsClosed())
            return;
        FLogger->Write(updated == 1 ? QStringLiteral("1 Objekt aktualisiert")
                                    : QString::number(updated) + QStringLiteral(" Objekte aktualisiert"));
        SetUpdateAllowed(FDataList->GetUpdateCount() > 0);
        MenuItemHistory->setEnabled(FHistory->Exists());
        SetBusyCursor(busy);
    });
    CloseWhenDue();
}

void TFormMain::CheckBoxDetailsClick()
{
    Guarded([this] {
        FSession->ShowAll = CheckBoxDetails->isChecked();
        // Also during a search: the search adds each record and its row together on
        // this thread, so the rebuilt list and the rows still to come fit together.
        FUpdatesListView->Repaint(FDataList->GetDataList());
    });
}

void TFormMain::CheckBoxVerboseClick()
{
    FSession->Verbose = CheckBoxVerbose->isChecked();
}

void TFormMain::EditRootDirExit()
{
    const QString text = EditRootDir->text();
    const QString withDelimiter = RootDirOfField();
    if (withDelimiter == FRootDir)
        return;
    FRootDir = withDelimiter;
    if (StartUpEnded())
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
    EditRootDir->setText(FSession->ProgramDir);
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
        if (SearchRunning() || RunActive())
            return;
        const int answer = FUtilities->MessageDlgPosCenter(
            QStringLiteral("Soll das Setup-Programm aus dem Internet heruntergeladen und gestartet werden?"),
            TMsgDlgType::mtConfirmation, mbYes | mbNo | mbCancel, this, -1, QString());
        if (answer != mrYes)
            return;
        {
            TRunGuard run(*this);
            FSelfUpdate->Execute(FSession->ProgramDir);
        }
        if (!IsClosed())
            Close();
    });
    CloseWhenDue();
}

// ---------------------------------------------------------------------------------
// Menus

void TFormMain::MenuItemBedienungsanleitungClick()
{
    Guarded([this] {
        const QString inProgramDir = FSession->ProgramDir + cManualName;
        const QString inDocumentation = FSession->ProgramDir + QStringLiteral("Dokumentation") + QDir::separator()
                                        + cManualName;
        if (FileExists(inProgramDir))
            OpenDocument(inProgramDir, this);
        else if (FileExists(inDocumentation))
            OpenDocument(inDocumentation, this);
        else
            // Which file, and where it was looked for: the user can put it there.
            FUtilities->MessageDlgPosCenter(QStringLiteral("Datei nicht vorhanden: \"") + cManualName
                                                + QStringLiteral("\"\r\nGesucht in \"") + ExtractFilePath(inProgramDir)
                                                + QStringLiteral("\" und in \"") + ExtractFilePath(inDocumentation)
                                                + QStringLiteral("\"."),
                                            TMsgDlgType::mtInformation, mbOK, this, -1, QString());
    });
}

void TFormMain::MenuItemHistoryClick()
{
    // A history that is gone, or that the desktop cannot open, gets a message.
    Guarded([this] { OpenDocument(FHistoryFilename, this); });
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
    return IsClosed();
}

bool TFormMain::FormCloseQuery()
{
    // Nobody is asked when the program is asked to end.
    if (FSession->Batch.Batch || StopRequested())
        return true;
    return FUtilities->MessageDlgPosCenter(QStringLiteral("Wollen Sie VarnUpdateAll beenden?"),
                                           TMsgDlgType::mtConfirmation, mbYes | mbNo, this, -1, QString())
           == mrYes;
}

void TFormMain::closeEvent(QCloseEvent* aEvent)
{
    if (IsClosed()) {
        aEvent->accept();
        return;
    }
    bool canClose = CloseAgreed();
    if (!canClose) {
        FCloseQuestionOpen = true;
        Guarded([&] { canClose = FormCloseQuery(); });
        FCloseQuestionOpen = false;
        // The program was asked to end while the question was open: the stop closed the
        // question, and this close goes on unasked, also where the program asked for it
        // itself and would go on after a "Nein". (A close asked for meanwhile found this
        // one running and did nothing.)
        canClose = canClose || StopRequested();
    }
    if (!canClose) {
        aEvent->ignore();
        return;
    }
    // The field's folder is taken over as leaving the field would do it: once the close
    // is agreed, the start-up no longer counts.
    if (StartUpEnded() && EditRootDir->hasFocus())
        Guarded([this] { EditRootDirExit(); });
    SetState(AfterCloseAgreed(FState));
    if (RunActive()) {
        // A run on this thread is still using the services: the window closes when it
        // has ended, which it does at once when it waits for the server.
        EndServerWaits();
        aEvent->ignore();
        return;
    }
    Guarded([this] { FormClose(); });
    SetState(AfterClosed(FState));
    aEvent->accept();
    Q_EMIT FormClosed();
}

void TFormMain::FormClose()
{
    // The search is stopped and awaited first: it uses the directory list and the
    // server access until it has ended.
    StopSearch();
    // What the close ended is over; the closing window's own errors are shown again.
    FQuietDialogs.reset();
    SaveHistory();
    FSession->ReleaseServer();
    FDirectoryList.reset();
}

// ---------------------------------------------------------------------------------
// Helpers

template <class F>
void TFormMain::Guarded(F&& aHandler)
{
    RunGuarded(aHandler, [this](const QString& aMessage) { ShowError(aMessage); });
}

void TFormMain::CloseWhenDue()
{
    if (StateCloseDue(FState))
        QMainWindow::close();
}

void TFormMain::SetState(TFormState aState)
{
    if (aState == FState)
        return;
    const TFormState from = FState;
    if (!FormStateChangeAllowed(from, aState)) {
        qCritical("Der Zustand des Hauptfensters wechselt unerwartet von %s zu %s", qPrintable(FormStateName(from)),
                  qPrintable(FormStateName(aState)));
    }
    FState = aState;
    Q_EMIT StateChanged(from, aState);
}

void TFormMain::CloseOnStop()
{
    TDialogsQt::CloseAllOnStop();
    // Queued: the execs of the closed dialogs return first, and the code that opened
    // them goes on (a question of the search thread gets its answer, a close question
    // lets its close go on). Only then is the window closed, unasked.
    QMetaObject::invokeMethod(
        this, [this] { QMainWindow::close(); }, Qt::QueuedConnection);
}

void TFormMain::EndServerWaits()
{
    // The user has agreed to close: no box of the work that this ends holds the window
    // up (their texts go to standard error), and a request that waits for the server
    // ends now, as does every later one, so that the work ends at once.
    if (!FQuietDialogs)
        FQuietDialogs.emplace();
    if (auto* sftp = dynamic_cast<TSFTPClient*>(FSession->Server.get()))
        sftp->Stop();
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

bool TFormMain::DrawWindow()
{
    if (!ProcessMessages())
        return false;
    if (!FOptions.HasDisplay || !isVisible())
        return true;
    // A window manager that frames its windows shows a new one only a while after it
    // was asked to; until then nothing of it can be drawn.
    QElapsedTimer waited;
    waited.start();
    while (!FDrawn && waited.elapsed() < cDrawWaitMs) {
        if (!ProcessMessages(20))
            return false;
        if (!FDrawn)
            QThread::msleep(5);
    }
    // What has been painted reaches the screen before the UI thread gets busy.
    if (!ProcessMessages())
        return false;
    QGuiApplication::sync();
    return true;
}

bool TFormMain::ProcessMessages(int aMaxTimeMs)
{
    PumpEvents(aMaxTimeMs);
    return !IsClosed();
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
    const bool running = SearchRunning() || RunActive();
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

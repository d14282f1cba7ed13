#pragma once
// The main window: the root folder, the search for installations and its result list,
// the update run, the log pane, the menus, the interactive start-up (offer of a newer
// program version, hint on new updates on the server) and the batch run of one
// installation folder's prepared "update.txt" given on the command line.
//
// Everything here runs on the UI thread; only the search runs on its own thread. While
// a search or an update run is active, the controls that would start another one are
// disabled, and closing the window waits until it has ended. No error leaves a handler:
// it is logged and shown as the "Fehler" dialog.
//
// Where the window is in its life and what runs in it is one value (TFormState, in
// ui/uFormMainState), changed by SetState alone along the table of allowed changes. A
// handler that lets events be processed does so through ProcessMessages, the window's
// one pump, and looks at its answer: the window may have closed meanwhile. The pixel
// layout lives in ui/uFormMainLayout.

#include "engine/uCommandLine.h"
#include "engine/uDialogs.h"
#include "engine/uInterfaces.h"
#include "engine/uSession.h"
#include "platform/uStringList.h"
#include "ui/uFormMainLayout.h"
#include "ui/uFormMainState.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

class QTimer;
class TBatchRunner;
class TFormInfo;
class TFormUpdateList;
class TLogger;
class TStopAction;
class TThreadUpdateCheck;
class TUpdateSearchServices;

// How the program block starts the window; tests set the program folder, the command
// line and the display.
struct TFormMainOptions {
    // The command line with the program file at position 0; unset: the process's own.
    std::optional<QStringList> Arguments;
    // False without a display: a batch run ends instead of leaving the window open, and
    // nothing waits for a reader.
    bool HasDisplay = true;
    // The pause before a successful verbose or output batch run closes the window.
    int BatchCloseDelayMs = 5000;
};

// The controls come from the layout (ui/uFormMainLayout.h); this class gives them their work.
class TFormMain : public QMainWindow, public TFormMainLayout {
    Q_OBJECT

public:
    explicit TFormMain(const TFormMainOptions& aOptions = TFormMainOptions(), QWidget* aParent = nullptr);
    ~TFormMain() override;

    // The smaller windows that the menus show (created by the program block after this one).
    void SetFormInfo(TFormInfo* aFormInfo);
    void SetFormUpdateList(TFormUpdateList* aFormUpdateList);

    // The process exit code: 0, or for a batch run that did not succeed 1 (2 when the
    // command line was incomplete).
    int ExitCode() const { return FExitCode; }
    // Where the window is in its life and what runs in it.
    TFormState State() const { return FState; }
    // True once the window has agreed to close.
    bool IsClosed() const { return FState == TFormState::Closed; }
    // True while the search runs.
    bool SearchRunning() const { return StateSearching(FState); }
    // Waits (serving the search's calls to this thread) until a running search has
    // ended and its result has been reported.
    void WaitForSearch();

    // Event handlers.
    void FormActivate();
    void ButtonSearchClick();
    void SearchTimerTimer();
    void ButtonAbbruchClick();
    void ButtonUpdateClick();
    void CheckBoxDetailsClick();
    void CheckBoxVerboseClick();
    void EditRootDirDblClick();
    void EditRootDirExit();
    void ButtonAuswahlRootDirClick();
    void ButtonNewVersionClick();
    void ButtonEndeClick();
    void MenuItemBeendenClick();
    void MenuItemBedienungsanleitungClick();
    void MenuItemHistoryClick();
    void MenuItemInfoVarnUpdateAllClick();
    void MenuItemServerUpdateListClick();

Q_SIGNALS:
    // The window has agreed to close; the program ends.
    void FormClosed();
    // The window's state has changed (SetState).
    void StateChanged(TFormState aFrom, TFormState aTo);

protected:
    void closeEvent(QCloseEvent* aEvent) override;
    void changeEvent(QEvent* aEvent) override;
    void showEvent(QShowEvent* aEvent) override;
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

private:
    class TRunGuard;
    class TBatchHost;

    // The one place where the state changes. A change that the table does not hold is
    // reported as an error of the program (and made all the same).
    void SetState(TFormState aState);
    // A run on this thread is active (a close waits for it).
    bool RunActive() const { return StateRunning(FState); }
    // The close has been agreed and is waiting, due or running.
    bool CloseAgreed() const { return StateCloseAgreed(FState); }
    // The first activation has ended (and no close has been agreed).
    bool StartUpEnded() const { return StateStartedUp(FState); }
    // A run that a close waited for has ended: the window closes now, as the handler
    // that ran it returns.
    void CloseWhenDue();

    void ConnectControls();

    void FormCreate();
    void InitInteractive();
    // aServerReached: the start-up's connection stood; without it the server is not
    // contacted a second time.
    void CheckServerUpdateList(bool aServerReached);
    // The start-up could not use the server: the reasons and what it means for the
    // search, in the pane and on the search button.
    void ShowServerUnavailable(const QStringList& aReasons);
    void RunSingleUpdate(bool aRestoreBusyCursor);
    bool FormCloseQuery();
    void FormClose();

    // Asks the window to close, as the platform's Close; True when it has closed.
    bool Close();
    // An incomplete batch call: its form on standard error, with a display also in a box.
    void ShowBatchUsage();
    // The program is asked to end (a signal, the end of the desktop session): every box
    // and dialog that is open closes, none opens any more, and the window closes
    // without asking once their loops have returned. A run in progress fails and ends
    // first.
    void CloseOnStop();
    // The close has been agreed while work goes on: a request waiting for the server
    // ends, every later one fails at once, and the work's boxes are not shown.
    void EndServerWaits();
    // The batch run would leave the window open: without a display it closes instead.
    void BatchStayOpen();
    // A batch run that did not succeed: aText in the pane when aInPane; without a
    // display also on standard error, after the lines that gave the reason.
    void ReportBatchFailure(const QString& aText, bool aInPane);
    // Saves the history; a batch run whose history cannot be saved has not succeeded.
    void SaveHistory();
    // A line written into the log pane directly, whether logging is on or not.
    void AppendLogLine(const QString& aLine);
    // The log pane's own logger, or null when another one is registered.
    TLogger* PaneLogger() const;
    // Lets the window be drawn: waits, boundedly, until it is on the screen and painted.
    // False when the window closed meanwhile.
    [[nodiscard]] bool DrawWindow();
    // The one event pump inside handlers: serves the pending events (up to aMaxTimeMs
    // when given) and tells whether the window still stands. Whatever a caller does
    // afterwards has to reckon with a window that was closed meanwhile.
    [[nodiscard]] bool ProcessMessages(int aMaxTimeMs = 0);
    void SetBusyCursor(bool aBusy);
    void SetUpdateAllowed(bool aAllowed);
    void UpdateRunControls();
    void StopSearch();
    void LogMissingRootDir();
    // The root folder that the field names: its text with a trailing separator, or
    // empty for an empty field.
    QString RootDirOfField() const;

    // Runs a handler; an error is logged and shown as the "Fehler" dialog. It reports,
    // and does nothing else.
    template <class F>
    void Guarded(F&& aHandler);
    void ShowError(const QString& aMessage);

    TFormMainOptions FOptions;
    QStringList FArguments;

    std::shared_ptr<TSession> FSession;
    std::shared_ptr<TBatchRunner> FBatchRunner;
    std::shared_ptr<IDataList> FDataList;
    std::shared_ptr<TStringList> FDirectoryList;
    std::shared_ptr<IHistory> FHistory;
    QString FHistoryFilename;
    std::shared_ptr<ILogger> FLogger;
    std::shared_ptr<IMenuItems> FMenuItems;
    std::shared_ptr<IProgrammVersion> FProgrammVersion;
    std::shared_ptr<IRegistryFunctions> FRegistryFunctions;
    QString FRootDir;
    // The server that the run's access contacts, as the pane and the tooltips name it:
    // host and port, or the mirror folder; empty without an access.
    QString FServerName;
    // The question whether to close the window is on the screen.
    bool FCloseQuestionOpen = false;
    QTimer* FSearchTimer = nullptr;
    std::shared_ptr<ISelfUpdate> FSelfUpdate;
    TDateTime FServerUpdateDate;
    std::shared_ptr<IServerUpdateList> FServerUpdateList;
    std::shared_ptr<IShowProgress> FShowProgress;
    std::unique_ptr<TThreadUpdateCheck> FThreadUpdateCheck;
    std::shared_ptr<TUpdateSearchServices> FSearchServices;
    std::shared_ptr<IUpdateList> FUpdatesListView;
    std::shared_ptr<IUpdateProcess> FUpdateProcess;
    std::shared_ptr<IUtilities> FUtilities;

    QPointer<TFormInfo> FFormInfo;
    QPointer<TFormUpdateList> FFormUpdateList;

    // Changed by SetState alone.
    TFormState FState = TFormState::Created;
    // This window has put the busy cursor over the application. The handlers set it and
    // give it back around their work, apart from the state: it shows before a search
    // starts, and goes before a message box on the search's result.
    bool FBusyCursor = false;
    // What the start-up and the last result allow, apart from a run being active; facts
    // of the server and of the list, independent of the window's state.
    bool FSearchAllowed = false;
    bool FUpdateAllowed = false;
    bool FNewVersionAllowed = false;
    int FExitCode = 0;
    // Set once the close was agreed while work went on, until that work has ended.
    std::optional<TQuietDialogs> FQuietDialogs;
    // The client area has been painted on an exposed window.
    bool FDrawn = false;
    // Runs CloseOnStop on this window's thread once the program is asked to end.
    std::unique_ptr<TStopAction> FStopAction;
};

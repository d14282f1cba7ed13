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

#include "engine/uInterfaces.h"
#include "platform/uStringList.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTimer;
class TFormInfo;
class TFormUpdateList;
class TLogger;
class TThreadUpdateCheck;

// How the batch mode is called, for a caller who got it wrong.
QString BatchUsageText();

// How the program block starts the window; tests set the program folder, the command
// line and the display.
struct TFormMainOptions {
    // The program folder; empty: the folder of the running program file.
    QString ProgramDir;
    // The command line with the program file at position 0; unset: the process's own.
    std::optional<QStringList> Arguments;
    // False without a display: a batch run ends instead of leaving the window open, and
    // nothing waits for a reader.
    bool HasDisplay = true;
    // The pause before a successful verbose or output batch run closes the window.
    int BatchCloseDelayMs = 5000;
};

class TFormMain : public QMainWindow {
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
    // True once the window has agreed to close.
    bool IsClosed() const { return FClosed; }
    // True while a search thread exists.
    bool SearchRunning() const { return FThreadUpdateCheck != nullptr; }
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

    // The controls (tests and the program block look at them).
    QLabel* LabelHintergrund = nullptr;
    QLabel* LabelSimulationen = nullptr;
    QLabel* LabelVarn = nullptr;
    QLabel* LabelQOR = nullptr;
    QLabel* LabelTest = nullptr;
    QLabel* LabelMeldungen = nullptr;
    QLabel* LabelUpdates = nullptr;
    QLabel* LabelFortschritt = nullptr;
    QPushButton* ButtonEnde = nullptr;
    QPlainTextEdit* MemoLog = nullptr;
    QLabel* LabelRootDir = nullptr;
    QLineEdit* EditRootDir = nullptr;
    QPushButton* ButtonSuchen = nullptr;
    QPushButton* ButtonUpdate = nullptr;
    QCheckBox* CheckBoxDetails = nullptr;
    QPushButton* ButtonNewVersion = nullptr;
    QPushButton* ButtonAuswahlRootDir = nullptr;
    QCheckBox* CheckBoxVerbose = nullptr;
    QTableWidget* ListViewUpdates = nullptr;
    QPushButton* ButtonAbbruch = nullptr;
    QFrame* PanelNewServerUpdates = nullptr;
    QPushButton* LMDButtonNewServerUpdates = nullptr;
    QPushButton* ButtonUpdateList = nullptr;
    QFrame* PanelNoNewServerUpdates = nullptr;
    QPushButton* LMDButtonNoNewServerUpdates = nullptr;

    QMenu* MenuItemDatei = nullptr;
    QAction* MenuItemBeenden = nullptr;
    QMenu* MenuItemProtokoll = nullptr;
    QMenu* MenuItemReadme = nullptr;
    QMenu* MenuItemHilfe = nullptr;
    QAction* MenuItemBedienungsanleitung = nullptr;
    QMenu* MenuItemInfo = nullptr;
    QAction* MenuItemServerUpdateList = nullptr;
    QAction* MenuItemHistory = nullptr;
    QAction* MenuItemInfoVarnUpdateAll = nullptr;

Q_SIGNALS:
    // The window has agreed to close; the program ends.
    void FormClosed();

protected:
    void closeEvent(QCloseEvent* aEvent) override;
    void changeEvent(QEvent* aEvent) override;
    void showEvent(QShowEvent* aEvent) override;
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

private:
    class TRunGuard;
    struct TAnchored;

    void CreateControls();
    void CreateMenu();
    void Anchor(QWidget* aWidget, bool aRight, bool aBottom, bool aStretchX, bool aStretchY);

    void FormCreate();
    void InitInteractive();
    void CheckServerUpdateList();
    void ReadCommandLine();
    void ReadBatchParameters();
    void RunSingleUpdate(bool aRestoreBusyCursor);
    bool FormCloseQuery();
    void FormClose();

    // Asks the window to close, as the platform's Close; True when it has closed.
    bool Close();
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
    void DrawWindow();
    void ProcessMessages();
    void SetBusyCursor(bool aBusy);
    void SetUpdateAllowed(bool aAllowed);
    void UpdateRunControls();
    void StopSearch();
    void LogMissingRootDir();
    // The root folder that the field names: its text with a trailing separator, or
    // empty for an empty field.
    QString RootDirOfField() const;
    void OpenDocument(const QString& aFilename);

    // Runs a handler; an error is logged and shown as the "Fehler" dialog.
    template <class F>
    void Guarded(F&& aHandler);
    void ShowError(const QString& aMessage);

    TFormMainOptions FOptions;
    QStringList FArguments;
    QString FProgramDir;

    std::shared_ptr<IConfig> FConfig;
    std::shared_ptr<IDataList> FDataList;
    std::shared_ptr<TStringList> FDirectoryList;
    std::shared_ptr<IHistory> FHistory;
    QString FHistoryFilename;
    // Why the history file could not be read at creation; empty when it could.
    QString FHistoryError;
    bool FirstActivate = true;
    std::shared_ptr<ILogger> FLogger;
    std::shared_ptr<IMenuItems> FMenuItems;
    std::shared_ptr<IProgrammVersion> FProgrammVersion;
    std::shared_ptr<IRegistryFunctions> FRegistryFunctions;
    QString FRootDir;
    QTimer* FSearchTimer = nullptr;
    std::shared_ptr<ISelfUpdate> FSelfUpdate;
    TDateTime FServerUpdateDate;
    std::shared_ptr<IServerUpdateList> FServerUpdateList;
    std::shared_ptr<IShowProgress> FShowProgress;
    std::unique_ptr<TThreadUpdateCheck> FThreadUpdateCheck;
    std::shared_ptr<IUpdateList> FUpdatesListView;
    std::shared_ptr<IUpdateProcess> FUpdateProcess;
    std::shared_ptr<IUtilities> FUtilities;

    QPointer<TFormInfo> FFormInfo;
    QPointer<TFormUpdateList> FFormUpdateList;

    // The first activation is running (guards against a second one meanwhile).
    bool FActivating = false;
    // Depth of the runs on this thread (update run, self-update, start-up server calls)
    // during which a close has to wait.
    int FRunDepth = 0;
    bool FCloseAfterRun = false;
    bool FCloseConfirmed = false;
    bool FClosed = false;
    bool FBusyCursor = false;
    // What the start-up and the last result allow, apart from a run being active.
    bool FSearchAllowed = false;
    bool FUpdateAllowed = false;
    bool FNewVersionAllowed = false;
    int FExitCode = 0;
    // The client area has been painted on an exposed window.
    bool FDrawn = false;
    std::vector<TAnchored> FAnchored;
    QSize FDesignSize;
};

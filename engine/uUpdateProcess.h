#pragma once
// The update run: brings every installation marked for updating to the server's
// content version, one version script after the other, and the batch run of the
// "update.txt" prepared in one installation folder.

#include "engine/uEventPump.h"
#include "engine/uInterfaces.h"
#include "platform/uPaths.h"

class TSession;
class TContainer;

class TUpdateProcess : public IUpdateProcess {
public:
    // The batch run: the installation folder's own "update.txt", once; True when at
    // least one selected installation's script ran successfully.
    bool DoSingleUpdate() override;
    // The interactive run; the number of installations updated successfully.
    int DoUpdate() override;

    // Injected.
    // What the run shares (program folder, server access, connection, check boxes).
    std::shared_ptr<TSession> FSession;
    std::shared_ptr<IDataList> FDataList;
    // Lets the window breathe between installations.
    std::shared_ptr<IEventPump> FEventPump;
    std::shared_ptr<IFileFunctions> FFileFunctions;
    std::shared_ptr<IHistory> FHistory;
    std::shared_ptr<ILogger> FLogger;
    std::shared_ptr<IMenuItems> FMenuItems;
    std::shared_ptr<IShowProgress> FShowProgress;
    std::shared_ptr<IUpdateList> FUpdateList;
    std::shared_ptr<IUpdateExecute> FUpdateExecute;
    std::shared_ptr<IUtilities> FUtilities;

    // How long a run waits for another process's update of the same installation
    // before it gives up on that installation, in milliseconds.
    int FLockWait = 5000;

    // The server folder of a content version: "01" ... "09", then "10", "11" ...
    static QString VersionName(qint64 aVersion);
    // "/UPDATES/" followed by the installation's name without hyphens and trailing blanks.
    static QString ServerBaseDirectory(const QString& aName);
    // The installation folder's own name: the last part of the path.
    static QString ShortName(const QString& aPath);

private:
    using TRecord = std::shared_ptr<IDataRecord>;

    bool ConnectAndChangeDir(const QString& aServerDirectory);
    // Takes the installation's lock (one update of an installation at a time, also
    // across processes), waiting up to FLockWait; False, after telling the user, when
    // another run keeps it.
    bool LockInstallation(const TRecord& aRecord, TFolderLock& aLock);
    // The version walk; its protocol goes to aProtokoll.
    bool UpdateFromServer(const TRecord& aRecord, TStringList& aProtokoll);
    bool RunVersionStep(const TRecord& aRecord, TStringList& aProtokoll, qint64 aVersion,
                        const QString& aLocalDirectory, const QString& aServerDirectory, const QString& aVersionName,
                        const QString& aScriptFile, bool& aScriptRun);
    // aReported: set when an error's reason has been written; aScriptDeleted: whether the
    // script was read and deleted before it ran.
    bool RunLocalScript(const TRecord& aRecord, bool& aReported, bool& aScriptDeleted);
    // An error that ended an installation's run: its reason in the log (and in the
    // protocol when given) and the failed run in the history.
    void ReportRunError(const QString& aReason, TStringList* aProtokoll);
    void DeleteLocalScript(const TRecord& aRecord);
    void UpdateOneInstallation(const TRecord& aRecord, int& aAnzahl, int& aAktuell, const QString& aDirListMax);
    void SaveProtokoll(const QString& aLocalDirectory, const TStringList& aProtokoll);
    // After an error: the server access is closed and the history saved, so that no
    // line of the run is lost; errors of the clean-up itself give way to the first one.
    void CleanUpAfterError(bool aDisconnect);
    bool IsSelected(const TRecord& aRecord) const;

    IDataRecordList FList;
};

void Register_uUpdateProcess(TContainer& aContainer);

#include "engine/uUpdateCheck.h"

#include "engine/uDataList.h"
#include "engine/uGlobals.h"
#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "engine/uThreads.h"
#include "platform/uContainer.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSysErrors.h"
#include "platform/uSysUtils.h"

namespace {

// The comparison's code for a local version file that gives no version.
constexpr int cUnreadableVersionFile = 104;

} // namespace

QString TUpdateCheck::ServerFolder(const QString& aName)
{
    QString name = aName;
    name.remove(u'-');
    return QStringLiteral("/UPDATES/") + TrimRight(name);
}

bool TUpdateCheck::IsExcluded(const QString& aName)
{
    return aName.contains(QStringLiteral("Vesko")) || aName.contains(QStringLiteral("Dunra"))
           || aName.contains(QStringLiteral("Ödrath"));
}

void TUpdateCheck::CheckObjectForUpdate(int aDirCountMax, int aIndex, TStringList& aDirList,
                                        const std::shared_ptr<IDataList>& aDataList, const TLogWrite& aLogWrite)
{
    // A failure line of the check. The next installation's progress line replaces the
    // last line of the log, so a further line goes after it and the failure stays.
    // A marker or version file that cannot be read (no file, a read error) costs this
    // installation alone: its line names the file and why, and the search goes on.
    const auto reportFailure = [&](const QString& aReason) {
        aLogWrite(aReason);
        if (aIndex < aDirCountMax - 1)
            aLogWrite(QStringLiteral("Prüfe Verzeichnisse"));
    };
    const QString marker = aDirList[aIndex];
    // A marker file that cannot be reached by now (removed, or its folder moved since
    // the search listed it) names no installation: it is told with the reason, and
    // nothing is listed for it.
    QString why;
    if (!FileExists(marker, &why)) {
        reportFailure(FileOpenErrorText(marker, why));
        return;
    }
    QString name;
    try {
        name = FFileFunctions->ReadFirstLine(marker);
    } catch (const EVarnError& e) {
        reportFailure(e.Message());
        return;
    }
    if (IsExcluded(name))
        return;

    const std::shared_ptr<IDataRecord> record = FCreator->CreateDataRecord();
    record->SetName(name);
    record->SetPath(ExtractFilePath(marker));
    record->SetStatus(RecordStatus::Found);
    record->SetUpdate(false);

    // Without a server access no server folder can be reached.
    const std::shared_ptr<IFTPClient> server = FSession->Server;
    if (!server || !server->ChangeServerDir(ServerFolder(name)))
        return;

    // The server's copy goes to a folder of the check's own, never beside the user's
    // files; it goes with the folder when the check ends, however it ends.
    const TPrivateFolder folder;
    if (!folder.IsOpen())
        throw EVarnError(folder.Error());
    const QString serverCopy = folder.File(cVersionFile);
    if (server->GetFile(cVersionFile, serverCopy)) {
        record->SetStatus(RecordStatus::CheckPossible);
        int code = 0;
        try {
            code = FCheckVersion->CompareVersion(record, serverCopy);
        } catch (const EVarnError& e) {
            // The installation's version file cannot be read: no comparison.
            code = cUnreadableVersionFile;
            reportFailure(e.Message());
        }
        if (code == -1 || code == 0) {
            record->SetStatus(RecordStatus::Current);
        } else if (code == 1) {
            record->SetStatus(RecordStatus::Available);
            record->SetUpdate(true);
            record->SetProtokoll(QString());
            record->SetReadme(QString());
        } else {
            record->SetStatus(RecordStatus::Error);
        }
    } else {
        record->SetStatus(RecordStatus::NoUpdatePossible);
        reportFailure(QStringLiteral("Version-File für ") + name + QStringLiteral(" konnte nicht geladen werden"));
    }

    // Record and row in one step on the UI thread: a rebuild of the list view
    // ("Alles anzeigen") between the two would show the record twice.
    RunOnUiThread([&] {
        aDataList->Append(record);
        FUpdateList->Append(record);
    });
}

bool TUpdateCheck::GetUpdateDirectories(const QString& aRoot, TStringList& aOutputList)
{
    return FDirectoryList->GetLocalDirectoryList(aRoot, cMarkerFileName, aOutputList, true);
}

void Register_uUpdateCheck(TContainer& aContainer)
{
    aContainer.RegisterType<TUpdateCheck>()
        .Implements<IUpdateCheck>()
        .Inject(&TUpdateCheck::FCheckVersion)
        .Inject(&TUpdateCheck::FCreator)
        .Inject(&TUpdateCheck::FDirectoryList)
        .Inject(&TUpdateCheck::FFileFunctions)
        .Inject(&TUpdateCheck::FUpdateList, cServiceListView)
        .Inject(&TUpdateCheck::FSession);
}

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
    const QString marker = aDirList[aIndex];
    // A marker file that cannot be reached by now (removed, or its folder moved since
    // the search listed it) names no installation: it is told with the reason, and
    // nothing is listed for it.
    QString why;
    if (!FileExists(marker, &why)) {
        aLogWrite(FileOpenErrorText(marker, why));
        if (aIndex < aDirCountMax - 1)
            aLogWrite(QStringLiteral("Prüfe Verzeichnisse"));
        return;
    }
    const QString name = FFileFunctions->ReadFirstLine(marker);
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
        const int code = FCheckVersion->CompareVersion(record, serverCopy);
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
        aLogWrite(QStringLiteral("Version-File für ") + name + QStringLiteral(" konnte nicht geladen werden"));
        // The next installation's progress line replaces this one and leaves the
        // failure line standing.
        if (aIndex < aDirCountMax - 1)
            aLogWrite(QStringLiteral("Prüfe Verzeichnisse"));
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

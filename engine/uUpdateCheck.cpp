#include "engine/uUpdateCheck.h"

#include "engine/uDataList.h"
#include "engine/uGlobals.h"
#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"
#include "platform/uThreads.h"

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

    try {
        const QString serverCopy = record->GetPath() + cVersionFile + cTmpExtension;
        if (server->GetFile(cVersionFile, serverCopy)) {
            record->SetStatus(RecordStatus::CheckPossible);
            const int code = FCheckVersion->CompareVersion(record);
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
    } catch (...) {
        // The server copy never outlives its check.
        try {
            DeleteTmpVersionFile(record);
        } catch (...) {
        }
        throw;
    }
    DeleteTmpVersionFile(record);
}

bool TUpdateCheck::GetUpdateDirectories(const QString& aRoot, TStringList& aOutputList)
{
    return FDirectoryList->GetLocalDirectoryList(aRoot, cMarkerFileName, aOutputList, true);
}

void TUpdateCheck::DeleteTmpVersionFile(const std::shared_ptr<IDataRecord>& aDataRecord)
{
    TStringList files;
    files.Add(aDataRecord->GetPath() + cVersionFile + cTmpExtension);
    FFileFunctions->DeleteFiles(files);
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

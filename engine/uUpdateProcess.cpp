#include "engine/uUpdateProcess.h"

#include "engine/uDataList.h"
#include "engine/uFileFunctions.h"
#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "platform/uAtomicWrite.h"
#include "platform/uContainer.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"

#include <QCoreApplication>

namespace {

const QString cVorhanden = QStringLiteral("vorhanden");

QString InstallationBusyText(const QString& aPath)
{
    return QStringLiteral("Das Verzeichnis \"") + ExcludeTrailingPathDelimiter(aPath)
           + QStringLiteral(
               "\" wird gerade von einem anderen Update bearbeitet. Bitte versuchen Sie es später erneut.");
}

} // namespace

QString TUpdateProcess::VersionName(qint64 aVersion)
{
    if (aVersion <= 9)
        return (QStringLiteral("0") + QString::number(aVersion)).right(2);
    return QString::number(aVersion);
}

QString TUpdateProcess::ServerBaseDirectory(const QString& aName)
{
    QString name = aName;
    name.remove(QLatin1Char('-'));
    return QStringLiteral("/UPDATES/") + TrimRight(name);
}

QString TUpdateProcess::ShortName(const QString& aPath)
{
    QString path = aPath;
    if (!path.isEmpty() && IsPathDelimiter(path.back()))
        path.chop(1);
    qsizetype i = path.size();
    while (i > 0 && !IsPathDelimiter(path.at(i - 1)))
        --i;
    return path.mid(i);
}

bool TUpdateProcess::IsSelected(const TRecord& aRecord) const
{
    return aRecord->GetUpdate() && aRecord->GetStatus() == RecordStatus::Available;
}

void TUpdateProcess::CleanUpAfterError(bool aDisconnect)
{
    if (aDisconnect && FSession->Server) {
        try {
            FSession->Server->Disconnect();
        } catch (...) {
        }
    }
    try {
        FHistory->Save();
    } catch (...) {
    }
}

int TUpdateProcess::DoUpdate()
{
    if (!FList)
        FList = FDataList->GetDataList();
    if (FList->Count() == 0)
        return 0;

    int anzahl = 0;
    try {
        FMenuItems->ResetSubmenus();
        FHistory->Write(DateTimeToStr(TDateTime::Now()));
        // The run goes on without a connection: every version folder is then passed over.
        if (FSession->Server)
            FSession->Server->Connect();
        int aktuell = 0;
        const int n = FDataList->GetUpdateCount();
        const QString dirListMax = QString::number(n);
        FShowProgress->Reset(n);
        // The list is read live: a record is tested just before it is processed.
        // A program that is asked to end begins no further installation.
        for (int k = 0; k < FList->Count() && !StopRequested(); ++k) {
            const TRecord record = FList->Items(k);
            if (record && IsSelected(record))
                UpdateOneInstallation(record, anzahl, aktuell, dirListMax);
        }
        FShowProgress->Actualize(aktuell);
        if (FSession->Server)
            FSession->Server->Disconnect();
    } catch (...) {
        CleanUpAfterError(true);
        throw;
    }

    FHistory->Write(QStringLiteral("------------------- "));
    FHistory->Write(QString());
    FHistory->Save();
    return anzahl;
}

void TUpdateProcess::UpdateOneInstallation(const TRecord& aRecord, int& aAnzahl, int& aAktuell,
                                           const QString& aDirListMax)
{
    FShowProgress->Actualize(aAktuell);
    ++aAktuell;
    FLogger->Write(QStringLiteral("Update ") + QString::number(aAktuell) + QLatin1Char('/') + aDirListMax);
    const QString shortName = ShortName(aRecord->GetPath());
    const QString textUpdateStart = QStringLiteral("Start Update für ") + shortName;
    FLogger->Write(textUpdateStart);
    FHistory->Write(textUpdateStart);

    const QString path = aRecord->GetPath();
    // Held until the installation is done with, its script deleted included.
    TFolderLock lock;
    if (!LockInstallation(aRecord, lock)) {
        aRecord->SetStatus(RecordStatus::UpdateFailed);
        FLogger->Write(QStringLiteral("Fehler bei der Aktualisierung von ") + aRecord->GetName()
                       + QStringLiteral(" aufgetreten"));
        FUpdateList->SetRow(aRecord);
        return;
    }
    // Leftovers of interrupted writes go from each folder the run writes into, the
    // protocol's included.
    const TLeftoverSweep sweep;
    TStringList protokoll;
    bool updated = false;
    bool reported = false;
    RunGuarded([&] { updated = UpdateFromServer(aRecord, protokoll); },
               [&](const QString& aReason) {
                   ReportRunError(aReason, &protokoll);
                   reported = true;
               });
    // The protocol of the walk, also of one that an error ended (a folder that is gone
    // gets none).
    if (DirectoryExists(path)) {
        RunGuarded([&] { SaveProtokoll(path, protokoll); },
                   [&](const QString& aReason) {
                       if (!reported)
                           ReportRunError(aReason, nullptr);
                       reported = true;
                       updated = false;
                   });
    }
    // A script that stays would run again: that is no success either.
    RunGuarded([&] { DeleteLocalScript(aRecord); },
               [&](const QString& aReason) {
                   if (!reported)
                       ReportRunError(aReason, nullptr);
                   updated = false;
               });
    if (updated) {
        aRecord->SetStatus(RecordStatus::Updated);
        FLogger->Write(shortName + QStringLiteral(" aktualisiert"));
        if (FileExists(path + cReadmeFile)) {
            aRecord->SetReadme(cVorhanden);
            FMenuItems->AddSubItemToReadmeMenuItem(path + cReadmeFile);
        }
        FEventPump->ProcessMessages();
        ++aAnzahl;
    } else {
        aRecord->SetStatus(RecordStatus::UpdateFailed);
        FLogger->Write(QStringLiteral("Fehler bei der Aktualisierung von ") + aRecord->GetName()
                       + QStringLiteral(" aufgetreten"));
    }
    if (FileExists(path + cProtokollFile)) {
        aRecord->SetProtokoll(cVorhanden);
        FMenuItems->AddSubItemToProtokollMenuItem(path + cProtokollFile);
    }
    FUpdateList->SetRow(aRecord);
}

void TUpdateProcess::ReportRunError(const QString& aReason, TStringList* aProtokoll)
{
    // The reason, and the result that a script run gives when it fails.
    const QString line = QStringLiteral("Fehlermeldung: ") + aReason;
    FLogger->Write(line);
    if (aProtokoll)
        aProtokoll->Add(line);
    FHistory->Write(QStringLiteral("Update nicht erfolgreich!"));
}

bool TUpdateProcess::UpdateFromServer(const TRecord& aRecord, TStringList& aProtokoll)
{
    const QString base = ServerBaseDirectory(aRecord->GetName());
    const QString path = aRecord->GetPath();
    if (!DirectoryExists(path)) {
        // A parent is given, so the dialog stands over the main window.
        FUtilities->MessageDlgPosCenter(QStringLiteral("Das lokale Verzeichnis \"") + path
                                            + QStringLiteral("\" existiert nicht (mehr)!"),
                                        TMsgDlgType::mtError, mbOK, QCoreApplication::instance(), -1, QString());
        return false;
    }

    // Each version's script is fetched into the run's own folder, never into the
    // folder the program was started from.
    TPrivateFolder scripts;
    if (!scripts.IsOpen())
        throw EVarnError(scripts.Error());
    const QString script = scripts.File(cUpdateScriptFile);

    TStringList& protokoll = aProtokoll;
    bool result = true;
    bool scriptRun = false;
    // 64-bit, so that a server version at the top of the integer range ends the walk.
    const qint64 localVersion = aRecord->GetLocalVersion();
    const qint64 serverVersion = aRecord->GetServerVersion();
    for (qint64 i = localVersion + 1; result && i <= serverVersion; ++i) {
        // A program that is asked to end installs no further version: the walk fails.
        if (StopRequested()) {
            ReportRunError(StopReason(), &protokoll);
            result = false;
            break;
        }
        const QString nn = VersionName(i);
        const QString versionDir = base + QLatin1Char('/') + nn + QLatin1Char('/');
        // A version folder or script that cannot be reached is passed over.
        if (FSession->Server && FSession->Server->ChangeServerDir(versionDir)
            && FSession->Server->GetFile(cUpdateScriptFile, script))
            result = RunVersionStep(aRecord, protokoll, i, path, versionDir, nn, script, scriptRun);
    }
    // No version script reached although the server has newer versions: that is no success.
    if (result && !scriptRun && serverVersion > localVersion)
        result = false;
    return result;
}

bool TUpdateProcess::RunVersionStep(const TRecord& aRecord, TStringList& aProtokoll, qint64 aVersion,
                                    const QString& aLocalDirectory, const QString& aServerDirectory,
                                    const QString& aVersionName, const QString& aScriptFile, bool& aScriptRun)
{
    // The script was fetched into the run's own folder.
    TStringList script;
    if (!FFileFunctions->ReadFileIntoStringList(aScriptFile, script))
        return true;
    // An empty script has nothing to do: it counts as run, though no version is recorded.
    aScriptRun = true;
    if (script.IsEmpty())
        return true;
    FHistory->Write(QStringLiteral("- Version: ") + aVersionName);
    FFileFunctions->Delete(aScriptFile);
    const bool ok = FUpdateExecute->Execute(aServerDirectory, aLocalDirectory, script, aProtokoll);
    if (ok) {
        TStringList version;
        version.Add(aVersionName);
        SaveTextList(aLocalDirectory + cVersionFile, version);
        aRecord->SetLocalVersion(static_cast<int>(aVersion));
    }
    return ok;
}

bool TUpdateProcess::LockInstallation(const TRecord& aRecord, TFolderLock& aLock)
{
    // The window stays responsive while the other update may finish.
    if (aLock.Lock(aRecord->GetPath(), FLockWait, [this] {
            if (FEventPump)
                FEventPump->ProcessMessages();
        }))
        return true;
    // The wait ended at the program's stop request: that is the reason, not the other run.
    FUtilities->MessageDlgPosCenter(StopRequested() ? StopReason() : InstallationBusyText(aRecord->GetPath()),
                                    TMsgDlgType::mtError, mbOK, QCoreApplication::instance(), -1, QString());
    return false;
}

bool TUpdateProcess::ConnectAndChangeDir(const QString& aServerDirectory)
{
    if (!FSession->Server)
        return false;
    if (FSession->Server->Connect() && FSession->Connected)
        return FSession->Server->ChangeServerDir(aServerDirectory);
    return false;
}

bool TUpdateProcess::DoSingleUpdate()
{
    bool result = false;
    if (!FList)
        FList = FDataList->GetDataList();
    try {
        if (FList->Count() > 0) {
            FHistory->Write(DateTimeToStr(TDateTime::Now()));
            // A server that fails while the run connects or changes into its folder
            // (no answer, the program's stop request) fails the run with that reason,
            // as a folder that cannot be entered does.
            bool entered = !FSession->Batch.ServerDirGiven;
            if (!entered) {
                RunGuarded(
                    [&] {
                        entered = ConnectAndChangeDir(FSession->Batch.ServerDir);
                        // The history records the failed run as it records every other.
                        if (!entered)
                            FHistory->Write(QStringLiteral("Update nicht erfolgreich!"));
                    },
                    [&](const QString& aReason) { ReportRunError(aReason, nullptr); });
            }
            if (entered) {
                FMenuItems->ResetSubmenus();
                FHistory->Write(DateTimeToStr(TDateTime::Now()));
                for (int k = 0; k < FList->Count() && !StopRequested(); ++k) {
                    const TRecord record = FList->Items(k);
                    if (!record || !IsSelected(record))
                        continue;
                    // The script of an installation that another run holds stays for
                    // a later run.
                    TFolderLock lock;
                    if (!LockInstallation(record, lock)) {
                        record->SetStatus(RecordStatus::UpdateFailed);
                        FLogger->Write(QStringLiteral("Fehler bei der Ausführung von ") + record->GetName()
                                       + QStringLiteral(" aufgetreten"));
                        continue;
                    }
                    bool reported = false;
                    bool scriptDeleted = false;
                    bool ok = RunLocalScript(record, reported, scriptDeleted);
                    // A script that was not run goes; one put there while this one ran is
                    // the next run's. A script that stays would run again: no success.
                    if (!scriptDeleted) {
                        RunGuarded([&] { DeleteLocalScript(record); },
                                   [&](const QString& aReason) {
                                       if (!reported)
                                           ReportRunError(aReason, nullptr);
                                       ok = false;
                                   });
                    }
                    if (ok) {
                        record->SetStatus(RecordStatus::Updated);
                        FEventPump->ProcessMessages();
                        result = true;
                    } else {
                        record->SetStatus(RecordStatus::UpdateFailed);
                        FLogger->Write(QStringLiteral("Fehler bei der Ausführung von ") + record->GetName()
                                       + QStringLiteral(" aufgetreten"));
                    }
                }
            }
        }
    } catch (...) {
        CleanUpAfterError(FSession->Batch.ServerDirGiven);
        throw;
    }
    if (FSession->Batch.ServerDirGiven && FSession->Server)
        FSession->Server->Disconnect();
    return result;
}

bool TUpdateProcess::RunLocalScript(const TRecord& aRecord, bool& aReported, bool& aScriptDeleted)
{
    const QString path = aRecord->GetPath();
    TStringList script;
    TStringList protokoll;
    bool result = false;
    const TLeftoverSweep sweep;
    RunGuarded(
        [&] {
            if (FFileFunctions->ReadFileIntoStringList(path + cUpdateScriptFile, script) && !script.IsEmpty()) {
                // The script goes before it runs: one that cannot be deleted would run
                // again with the next call, so it does not run at all.
                FFileFunctions->Delete(path + cUpdateScriptFile);
                aScriptDeleted = true;
                result = FUpdateExecute->Execute(FSession->Batch.ServerDir, path, script, protokoll);
            }
        },
        [&](const QString& aReason) {
            ReportRunError(aReason, &protokoll);
            aReported = true;
            result = false;
        });
    if (FSession->Batch.SavesProtokoll()) {
        RunGuarded([&] { SaveProtokoll(path, protokoll); },
                   [&](const QString& aReason) {
                       if (!aReported)
                           ReportRunError(aReason, nullptr);
                       aReported = true;
                       result = false;
                   });
    }
    return result;
}

void TUpdateProcess::SaveProtokoll(const QString& aLocalDirectory, const TStringList& aProtokoll)
{
    // Replaced in one step: the old protocol stays until the new one is complete.
    SaveTextList(aLocalDirectory + cProtokollFile, aProtokoll);
}

void TUpdateProcess::DeleteLocalScript(const TRecord& aRecord)
{
    TStringList files;
    files.Add(aRecord->GetPath() + cUpdateScriptFile);
    FFileFunctions->DeleteFiles(files);
}

void Register_uUpdateProcess(TContainer& aContainer)
{
    aContainer.RegisterType<TUpdateProcess>()
        .Implements<IUpdateProcess>()
        .Inject(&TUpdateProcess::FDataList)
        .Inject(&TUpdateProcess::FEventPump)
        .Inject(&TUpdateProcess::FFileFunctions)
        .Inject(&TUpdateProcess::FHistory)
        .Inject(&TUpdateProcess::FLogger)
        .Inject(&TUpdateProcess::FMenuItems)
        .Inject(&TUpdateProcess::FShowProgress)
        .Inject(&TUpdateProcess::FUpdateList, cServiceListView)
        .Inject(&TUpdateProcess::FUpdateExecute)
        .Inject(&TUpdateProcess::FUtilities)
        .Inject(&TUpdateProcess::FSession);
}

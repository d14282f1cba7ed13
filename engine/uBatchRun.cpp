#include "engine/uBatchRun.h"

#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSysErrors.h"
#include "platform/uSysUtils.h"

namespace {

const QString cNotSuccessful = QStringLiteral("Update nicht erfolgreich!");

// Why an installation folder that cannot be read cannot be run; empty when it can.
QString FolderProblem(const QString& aLocalDir)
{
    QString folderError;
    if (FolderReadable(aLocalDir, &folderError))
        return QString();
    const QString folder = ExcludeTrailingPathDelimiter(aLocalDir);
    if (!PathExists(folder))
        return QStringLiteral("Das Installationsverzeichnis \"") + folder + QStringLiteral("\" existiert nicht.");
    if (!DirectoryExists(folder))
        return QStringLiteral("\"") + folder + QStringLiteral("\" ist kein Verzeichnis.");
    return QStringLiteral("Das Installationsverzeichnis \"") + folder + QStringLiteral("\" kann nicht gelesen werden. ")
           + folderError;
}

} // namespace

TBatchOutcome TBatchRunner::Run(const TBatchOptions& aOptions, IBatchHost& aHost)
{
    FLogger->EnableLogging(aOptions.Logged());
    if (!aOptions.Complete) {
        aHost.ShowUsage();
        return {cBatchUsageExitCode, TBatchEnd::Close};
    }
    aHost.BeginRun(aOptions);

    // An installation folder that is missing or cannot be read is named with its
    // cause: it is no folder without a script.
    if (const QString problem = FolderProblem(aOptions.LocalDir); !problem.isEmpty()) {
        aHost.AppendLine(problem);
        aHost.ReportFailure(cNotSuccessful, true);
        return {1, TBatchEnd::StayOpen};
    }
    // A script that is no file (a pipe, a folder) is not there to run; the run says so.
    const QString script = aOptions.LocalDir + cUpdateScriptFile;
    const bool noFile = ExistsAsNoFile(script);
    if (noFile || !FileExists(script)) {
        const bool verbose = aOptions.Mode == TBatchMode::Verbose;
        if (noFile)
            aHost.AppendLine(NotAFileText(script));
        aHost.ReportFailure(QStringLiteral("Update nicht vorhanden!"), verbose);
        if (!verbose)
            return {1, TBatchEnd::Close};
        return {1, aHost.Breathe() ? TBatchEnd::StayOpen : TBatchEnd::Gone};
    }

    if (aOptions.Logged())
        FSession->Verbose = true;
    if (!aHost.ShowRun(aOptions))
        return {1, TBatchEnd::Gone};

    FDataList->Clear();
    bool ok = FSingleUpdate->Prepare(aOptions.LocalDir, FDataList);
    if (ok) {
        // An error that ends the update is the run's failure: its reason, then the
        // run's own last line.
        RunGuarded([&] { ok = aHost.RunUpdate([this] { return FUpdateProcess->DoSingleUpdate(); }); },
                   [&](const QString& aReason) {
                       ok = false;
                       if (!aHost.Gone())
                           aHost.ReportError(aReason);
                   });
    }
    if (aHost.Gone())
        return {1, TBatchEnd::Gone};
    if (!ok) {
        aHost.ReportFailure(cNotSuccessful, true);
        return {1, TBatchEnd::StayOpen};
    }
    if (aOptions.Logged())
        return {0, TBatchEnd::CloseAfterPause};
    if (aOptions.Mode == TBatchMode::Silent)
        return {0, TBatchEnd::Close};
    return {0, TBatchEnd::StayOpen};
}

void Register_uBatchRun(TContainer& aContainer)
{
    aContainer.RegisterType<TBatchRunner>()
        .Inject(&TBatchRunner::FSession)
        .Inject(&TBatchRunner::FLogger)
        .Inject(&TBatchRunner::FDataList)
        .Inject(&TBatchRunner::FUpdateProcess)
        .Inject(&TBatchRunner::FSingleUpdate);
}

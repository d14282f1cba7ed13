/*
 * Runs the installation search on a worker thread. It takes its own update check from the services
 * factory, collects the marker files, connects the session's server access and checks each entry.
 * It then disconnects and asks the data list for its update count. run wraps Execute so that an
 * error goes to ReportError, which closes a held connection and reports the error. The worker
 * keeps its result in FReturnValue and its error state in FFailed for the owner to read.
 */
#include "engine/uThreadUpdateCheck.h"

#include "engine/uDialogs.h"
#include "engine/uEventPump.h"
#include "engine/uSession.h"
#include "engine/uThreads.h"
#include "platform/uPaths.h"

#include <QCoreApplication>

TThreadUpdateCheck::TThreadUpdateCheck(const TUpdateSearchServices& aServices, std::shared_ptr<ILogger> aLogger,
                                       std::shared_ptr<IShowProgress> aShowProgress, const QString& aRootDir,
                                       std::shared_ptr<TStringList> aDirectoryList, bool CreateSuspended)
    : FDataList(aServices.FDataList),
      FDirectoryList(std::move(aDirectoryList)),
      FLogger(std::move(aLogger)),
      FRootDir(aRootDir),
      FShowProgress(std::move(aShowProgress)),
      FUpdateCheck(aServices.FUpdateChecks()),
      FSession(aServices.FSession),
      FEventPump(aServices.FEventPump)
{
    // A null list is replaced by a private one so Execute can always use it; the owner then sees
    // no marker files.
    if (!FDirectoryList)
        FDirectoryList = std::make_shared<TStringList>();
    // Started only after every member is set, since run reads them at once.
    if (!CreateSuspended)
        Start();
}

TThreadUpdateCheck::~TThreadUpdateCheck()
{
    if (isRunning()) {
        Terminate();
        WaitFor();
    }
    // The plain wait also covers a thread that has just ended or never ran, where it returns at
    // once.
    wait();
}

void TThreadUpdateCheck::Start()
{
    start();
}

void TThreadUpdateCheck::Terminate()
{
    requestInterruption();
}

bool TThreadUpdateCheck::Terminated() const
{
    return isInterruptionRequested();
}

bool TThreadUpdateCheck::Finished() const
{
    return isFinished();
}

int TThreadUpdateCheck::WaitFor()
{
    // Waiting on itself could never end, so the worker only gets the current value.
    if (QThread::currentThread() == this)
        return FReturnValue;
    // The worker may be waiting for one of its calls on this thread: they are served
    // until it has ended.
    if (IsUiThread() && QCoreApplication::instance() && isRunning())
        FEventPump->WaitForThread(*this);
    wait();
    return FReturnValue;
}

void TThreadUpdateCheck::run()
{
    RunGuarded([this] { Execute(); }, [this](const QString& aMessage) { ReportError(aMessage); });
}

void TThreadUpdateCheck::Execute()
{
    // -1 is set before any log line is written.
    if (!DirectoryExists(FRootDir)) {
        FReturnValue = -1;
        return;
    }
    LogWrite(QStringLiteral("Suche Verzeichnisse für Updates; das kann einige Zeit dauern"));
    FUpdateCheck->GetUpdateDirectories(FRootDir, *FDirectoryList);
    LogWrite(QString::number(FDirectoryList->Count()) + QStringLiteral(" Verzeichnisse für Updates gefunden"));
    // A stop during the collection gives 0 and skips the checks; the found list stays filled.
    if (Terminated()) {
        FReturnValue = 0;
        return;
    }
    // With no marker files the result stays at its initial 0 and no connection is made.
    if (FDirectoryList->IsEmpty())
        return;

    LogWrite(QStringLiteral("Prüfe Verzeichnisse"));
    const int n = FDirectoryList->Count();
    const QString max = QString::number(n);
    ShowProgressReset(n);

    // The check reaches the server through the same global access.
    const std::shared_ptr<IFTPClient> server = FSession->Server;
    // The local copy keeps the access alive even if the session drops it. FConnectedServer lets
    // ReportError disconnect it after an error. Without an access the checks still run
    // unconnected.
    if (server) {
        FConnectedServer = server;
        server->Connect();
    }
    // Each pass overwrites this line, so with n = 3 the log ends on "Prüfe Verzeichnis 3/3".
    LogWrite(QStringLiteral("Prüfe Verzeichnis 0/") + max);
    const TLogWrite logWrite = [this](const QString& aLogText) { LogWrite(aLogText); };
    // A stop is seen only between entries; the current check always finishes.
    for (int i = 0; !Terminated() && i < n; ++i) {
        LogOverwrite(QStringLiteral("Prüfe Verzeichnis ") + QString::number(i + 1) + QStringLiteral("/") + max);
        ShowProgressActualize(i + 1);
        FUpdateCheck->CheckObjectForUpdate(n, i, *FDirectoryList, FDataList, logWrite);
    }
    if (Terminated())
        LogWrite(QStringLiteral("Update-Suche wurde abgebrochen"));
    if (server) {
        // Cleared before Disconnect, so an error thrown there does not make ReportError disconnect
        // a second time.
        FConnectedServer.reset();
        server->Disconnect();
    }
    int count = 0;
    // The count is read on the UI thread; capturing by reference holds because the worker waits
    // for the call.
    RunOnUiThread([&] { count = FDataList->GetUpdateCount(); });
    FReturnValue = count;
    // The worker stops holding the data list once it has its count.
    FDataList.reset();
}

void TThreadUpdateCheck::ReportError(const QString& aMessage)
{
    FFailed = true;
    // Nothing may leave the thread body, not even an error of the clean-up.
    if (const std::shared_ptr<IFTPClient> server = std::move(FConnectedServer)) {
        try {
            server->Disconnect();
        } catch (...) {
        }
    }
    // FReturnValue keeps whatever was set before the error, normally 0.
    FDataList.reset();
    try {
        LogWrite(aMessage);
    } catch (...) {
    }
    try {
        Dialogs()->MessageDlg(aMessage, TMsgDlgType::mtError, mbOK, nullptr);
    } catch (...) {
    }
}

void TThreadUpdateCheck::LogWrite(const QString& aLogtext)
{
    // A missing logger drops the line; the reference capture holds because the worker waits for
    // the call.
    if (FLogger)
        RunOnUiThread([&] { FLogger->Write(aLogtext); });
}

void TThreadUpdateCheck::LogOverwrite(const QString& aLogtext)
{
    if (FLogger)
        RunOnUiThread([&] { FLogger->OverwriteLastLine(aLogtext); });
}

void TThreadUpdateCheck::ShowProgressActualize(int aValue)
{
    // The display hands the call to the UI thread itself and waits for it; called
    // from here it knows that the report comes from the worker.
    if (FShowProgress)
        FShowProgress->Actualize(aValue);
}

void TThreadUpdateCheck::ShowProgressReset(int aDirMax)
{
    if (FShowProgress)
        RunOnUiThread([&] { FShowProgress->Reset(aDirMax); });
}

void Register_uThreadUpdateCheck(TContainer& aContainer)
{
    // Each thread calls FUpdateChecks once in its constructor, so each search gets its own update
    // check.
    aContainer.RegisterType<TUpdateSearchServices>()
        .InjectFactory(&TUpdateSearchServices::FUpdateChecks)
        .Inject(&TUpdateSearchServices::FDataList)
        .Inject(&TUpdateSearchServices::FSession)
        .Inject(&TUpdateSearchServices::FEventPump);
}

#include "engine/uSession.h"

#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSysErrors.h"

#include <exception>

void TSession::Open(const QString& aProgramDir)
{
    FOpen = true;
    ProgramDir = IncludeTrailingPathDelimiter(aProgramDir);
    ServerError.clear();
    HistoryError.clear();
    ConfigError.clear();

    // A missing configuration file is an empty one; so is one that is no file (a pipe
    // is never read), which the run names.
    const QString config = ProgramDir + cConfigFile;
    if (!FConfig->Init(config) && ExistsAsNoFile(config))
        ConfigError = NotAFileText(config);

    // The one server access of the whole run. A failure leaves the program without a
    // server: nothing can be searched or updated.
    try {
        Server = FConfig->GetURL().isEmpty() ? FSFTPAccess() : FMirrorAccess();
    } catch (const EVarnError& e) {
        Server = nullptr;
        ServerError = e.Message();
    } catch (const std::exception& e) {
        Server = nullptr;
        ServerError = QString::fromLocal8Bit(e.what());
    }

    // A history that cannot be read is not bound (nothing would be saved into it).
    try {
        FHistory->Init(ProgramDir + cHistoryFile);
    } catch (const EVarnError& e) {
        HistoryError = e.Message();
    }
}

void TSession::ReleaseServer()
{
    if (const std::shared_ptr<IFTPClient> server = std::move(Server))
        server->Disconnect();
}

void Register_uSession(TContainer& aContainer)
{
    aContainer.RegisterType<TSession>()
        .AsSingleton()
        .Inject(&TSession::FConfig)
        .Inject(&TSession::FHistory)
        .InjectFactory(&TSession::FSFTPAccess, cServiceSFTP)
        .InjectFactory(&TSession::FMirrorAccess, cServiceLocalAccess);
}

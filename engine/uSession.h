#pragma once
// What one run of the program shares, handed down to the services that need it (an
// injected field FSession; one shared object in the service container): the program
// folder, the one server access chosen for the run and whether it has connected, the
// window's two check boxes, and the batch options of the command line.
//
// The program start opens the session before any window or batch run exists: it reads
// the configuration beside the program, chooses the server access and binds the
// history file.

#include "engine/uCommandLine.h"
#include "engine/uInterfaces.h"
#include "platform/uContainer.h"

#include <QString>

#include <atomic>
#include <memory>

class TSession {
public:
    // Reads "VarnUpdateAll.cfg" in aProgramDir, chooses the server access for the whole
    // run (the mirror folder when "LocalURL" names one, else SFTP; no connection is
    // made) and binds the history "VarnUpdateAll.log". A configuration that is no file
    // counts as missing, a server access that cannot be made leaves the run without
    // one, a history that cannot be read stays unbound: their reasons are kept in
    // ConfigError, ServerError and HistoryError.
    void Open(const QString& aProgramDir);
    bool IsOpen() const { return FOpen; }
    // Disconnects and releases the server access (the end of the run).
    void ReleaseServer();

    // The program folder with a trailing separator.
    QString ProgramDir;
    // The one shared server access; empty when none could be made.
    std::shared_ptr<IFTPClient> Server;
    // Set by a server access once a connection stands (also on the search thread);
    // never cleared during the run.
    std::atomic<bool> Connected{false};
    // Detailed messages: the check box "Detaillierte Meldungen", or a verbose or output
    // batch run. Read by the interpreter and the server accesses, also on the search thread.
    std::atomic<bool> Verbose{false};
    // The check box "Alles anzeigen": the update list shows every record.
    bool ShowAll = false;
    // The command line.
    TBatchOptions Batch;
    // Why the configuration file, which is there, was not read at Open (it is no
    // file); empty otherwise.
    QString ConfigError;
    // Why no server access could be made at Open; empty when it could.
    QString ServerError;
    // Why the history could not be read at Open; empty when it could.
    QString HistoryError;

    // Injected.
    std::shared_ptr<IConfig> FConfig;
    std::shared_ptr<IHistory> FHistory;
    // The two server accesses that Open chooses between; only the chosen one is made.
    TServiceFactory<IFTPClient> FSFTPAccess;
    TServiceFactory<IFTPClient> FMirrorAccess;

private:
    bool FOpen = false;
};

void Register_uSession(TContainer& aContainer);

#pragma once
// The background search for installations: collects the marker files below the root
// folder, connects the shared server access, checks each installation in turn and
// disconnects. The main window creates the thread, starts it, may ask it to stop,
// polls Finished, then takes the result from WaitFor and frees the object.
//
// Log lines and progress reports are handed to the UI thread and the worker waits
// until they have run there. WaitFor and the destructor, called on the UI thread,
// keep serving those calls while they wait, through the event pump (no user input is
// handled meanwhile; with a window, a timer of the caller may fire, so the caller stops
// its polling timer before it frees a running thread). The session's server access
// has to stay set until the thread has ended.

#include "engine/uEventPump.h"
#include "engine/uInterfaces.h"
#include "platform/uContainer.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

class TSession;

// What the searches work with besides their arguments; the container makes it.
class TUpdateSearchServices {
public:
    // Injected.
    // Each search checks with an update check of its own.
    TServiceFactory<IUpdateCheck> FUpdateChecks;
    // Receives the checked installations.
    std::shared_ptr<IDataList> FDataList;
    std::shared_ptr<TSession> FSession;
    std::shared_ptr<IEventPump> FEventPump;
};

class TThreadUpdateCheck final : public QThread {
public:
    // aDirectoryList receives the marker files found; the thread shares it with its
    // owner. With CreateSuspended False the thread starts at once.
    TThreadUpdateCheck(const TUpdateSearchServices& aServices, std::shared_ptr<ILogger> aLogger,
                       std::shared_ptr<IShowProgress> aShowProgress, const QString& aRootDir,
                       std::shared_ptr<TStringList> aDirectoryList, bool CreateSuspended);
    // A running search is asked to stop and awaited first.
    ~TThreadUpdateCheck() override;

    void Start();
    // Asks the search to stop; it does so before the next installation.
    void Terminate();
    bool Terminated() const;
    bool Finished() const;
    // Waits until the thread has ended and returns its result: -1 when the root folder
    // does not exist; 0 when the search stopped before the checks or found no marker
    // file; otherwise the data list's number of available updates.
    int WaitFor();
    int ReturnValue() const { return FReturnValue; }
    // An error ended the search (a server that could not be used, say): what it found
    // before stands, but it is no complete search. Read after the thread has ended.
    bool Failed() const { return FFailed; }

protected:
    // The thread body; no error leaves it. An error ends the search: it is logged and
    // shown as an error dialog, and a connection that the search opened is closed.
    void run() override;

private:
    void Execute();
    void ReportError(const QString& aMessage);

    // Handed to the UI thread; the worker waits until they have run.
    void LogWrite(const QString& aLogtext);
    void LogOverwrite(const QString& aLogtext);
    void ShowProgressActualize(int aValue);
    void ShowProgressReset(int aDirMax);

    std::shared_ptr<IDataList> FDataList;
    std::shared_ptr<TStringList> FDirectoryList;
    std::shared_ptr<ILogger> FLogger;
    QString FRootDir;
    std::shared_ptr<IShowProgress> FShowProgress;
    std::shared_ptr<IUpdateCheck> FUpdateCheck;
    std::shared_ptr<TSession> FSession;
    // Serves the worker's calls while the UI thread waits for it.
    std::shared_ptr<IEventPump> FEventPump;

    std::atomic<int> FReturnValue{0};
    std::atomic<bool> FFailed{false};
    // The shared server access while the search holds it connected.
    std::shared_ptr<IFTPClient> FConnectedServer;
};

void Register_uThreadUpdateCheck(TContainer& aContainer);

#pragma once
// The program's stop request. SIGTERM, SIGINT and SIGHUP do not end the program on the
// spot: they ask the work in progress to stop, so that a run ends as a failed run ends
// (the step in progress fails, its temporaries and the run's private folder go, the
// history keeps its lines), and the program then ends with the signal that stopped it.
// Long work looks at StopRequested between its entries; work that waits for another
// party (a server) registers a stop action that ends the wait. A wait that cannot be
// broken off (a name lookup inside a library, a write to a pipe that nobody reads)
// holds the stop up; a second stop signal then ends the program at once, with that
// signal, as its default action would.
//
// The handler only notes the signal and writes a byte into a pipe; a thread of its own
// reads the pipe and runs the stop actions, outside the handler.

#include <QString>

#include <functional>

// Installs the handlers of SIGTERM, SIGINT and SIGHUP and starts the thread that runs
// the stop actions; once per program, before other threads start. A signal that the
// program was started with ignored (nohup) stays ignored.
void InstallStopSignals();

// Whether a stop was asked for (by a signal or by RequestStop).
bool StopRequested();
// The signal that asked for the stop; 0 without one.
int StopSignal();
// Asks for the stop without a signal (the desktop session ends): the program then
// ends with its usual exit code. The stop actions run on the calling thread.
void RequestStop();
// Why the work stopped, in the words of a failure's reason.
QString StopReason();

// Ends the program with the signal that asked for the stop, as its default action
// would have: the caller of the program sees that signal. Returns when no signal
// asked for the stop.
void EndWithStopSignal();

// Runs aAction once a stop is asked for (on the thread that serves the signals), or at
// once on the calling thread when it has been, for as long as the object lives. The
// action must not wait for the thread that does the work. Once the destructor has returned, the
// action is neither running nor run any more.
class TStopAction {
public:
    explicit TStopAction(std::function<void()> aAction);
    ~TStopAction();
    TStopAction(const TStopAction&) = delete;
    TStopAction& operator=(const TStopAction&) = delete;

private:
    int FId = 0;
};

// Tests: forgets the stop request and the signals that came (the handlers stay).
void ResetStopRequest();

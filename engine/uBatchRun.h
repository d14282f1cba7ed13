#pragma once
// The batch run: the prepared "update.txt" of one installation folder, run without a
// search, as the command line asks (engine/uCommandLine.h). It needs no window: the
// one who hosts it (the main window, or the terminal when there is no display) shows
// what the run reports and decides what its end means for itself.
//
// Outcomes: 2 for an incomplete call; 1 when the installation folder cannot be read,
// holds no "update.txt", or the update did not succeed; 0 after a successful update.

#include "engine/uCommandLine.h"
#include "engine/uInterfaces.h"

#include <functional>
#include <memory>

class TContainer;
class TSession;

// What the run asks of its host.
class IBatchHost {
public:
    virtual ~IBatchHost() = default;
    // A line of the run's own ("Update nicht erfolgreich!", the folder's problem),
    // shown whether logging is on or not.
    virtual void AppendLine(const QString& aLine) = 0;
    // The run has not succeeded: aText (also among the shown lines when aShown), after
    // the lines that told why.
    virtual void ReportFailure(const QString& aText, bool aShown) = 0;
    // An error ended the update (aReason, its message): shown as the host shows the
    // program's errors. The failure itself follows (ReportFailure).
    virtual void ReportError(const QString& aReason) = 0;
    // The call is incomplete: its form (BatchUsageText) for the caller.
    virtual void ShowUsage() = 0;
    // The call is complete: the run's own lines are shown from now on (logging is
    // switched as the mode asks).
    virtual void BeginRun(const TBatchOptions& aOptions) = 0;
    // The installation folder can be run: the host shows that the run begins. False
    // when the host has gone meanwhile; then nothing runs.
    virtual bool ShowRun(const TBatchOptions& aOptions) = 0;
    // Lets pending events be served; False when the host has gone meanwhile.
    virtual bool Breathe() = 0;
    // Runs the update (aUpdate) and gives its result; the host knows that a run is on.
    virtual bool RunUpdate(const std::function<bool()>& aUpdate) = 0;
    // The host has gone (the window was closed) during the run.
    virtual bool Gone() const = 0;
};

// What the host does once the run has ended.
enum class TBatchEnd {
    // End now.
    Close,
    // A successful run that was shown: end after the reader's pause.
    CloseAfterPause,
    // Leave the result for the reader (a host without a reader ends).
    StayOpen,
    // The host went during the run: nothing more to do.
    Gone,
};

struct TBatchOutcome {
    int ExitCode = 1;
    TBatchEnd End = TBatchEnd::Close;
};

// Made by the container.
class TBatchRunner {
public:
    // Runs aOptions' batch job. An error that ends the update fails the run: the host
    // shows it (ReportError), then the failure.
    TBatchOutcome Run(const TBatchOptions& aOptions, IBatchHost& aHost);

    // Injected.
    std::shared_ptr<TSession> FSession;
    std::shared_ptr<ILogger> FLogger;
    std::shared_ptr<IDataList> FDataList;
    std::shared_ptr<IUpdateProcess> FUpdateProcess;
    // Reads the prepared script into the data list.
    std::shared_ptr<ISingleUpdate> FSingleUpdate;
};

void Register_uBatchRun(TContainer& aContainer);

// The exit code of the incomplete call.
constexpr int cBatchUsageExitCode = 2;

#pragma once
// Helper programs and test servers started with posix_spawn. QProcess cannot be used
// where the tests run under ThreadSanitizer, whose runtime stops the process when
// QProcess starts a child.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <string>

class TTestProcess {
public:
    TTestProcess() = default;
    ~TTestProcess();
    TTestProcess(const TTestProcess&) = delete;
    TTestProcess& operator=(const TTestProcess&) = delete;

    // Starts the program with a pipe to its standard input and one from its standard
    // output; its error output goes to aErrorFile (the standard output too when
    // aMergeOutput). The program ends with the test process (SIGTERM when the test
    // process dies). False with the reason in aError when it cannot be started.
    bool Start(const QString& aProgram, const QStringList& aArgs, const QString& aErrorFile, QString& aError,
               bool aMergeOutput = false);

    int Pid() const { return FPid; }
    bool Running();
    bool Write(const QByteArray& aBytes);
    void CloseInput();
    // One line of the standard output without its line break; false when none came
    // within aTimeoutMs or the output ended.
    bool ReadLine(QByteArray& aLine, int aTimeoutMs);
    // Sends the signal, then waits up to aTimeoutMs for the end, then kills.
    void Stop(int aSignal, int aTimeoutMs);
    // Waits for the end; the exit code, or -1 when the program did not exit by itself.
    int Finish();

private:
    void Reap(bool aBlock);

    int FPid = -1;
    int FExitCode = -1;
    int FInput = -1;
    int FOutput = -1;
    QByteArray FBuffer;
};

// A program started as a caller without a display starts it: no display in its
// environment, standard input from /dev/null, the stop signals at their defaults and
// none blocked (as a shell started in a terminal leaves them). Killed when the object
// goes while it still runs.
class TProgramRun {
public:
    struct TOptions {
        // The folder it starts in; empty: the test's own.
        QString WorkDir;
        // Standard error goes to this file; standard output to OutputFile, or to the
        // same file when OutputFile is empty, or to OutputDescriptor when that is given.
        QString ErrorFile;
        QString OutputFile;
        int OutputDescriptor = -1;
        // Variables set in place of the test's own of that name; a null value removes it.
        std::map<QByteArray, QByteArray> Environment;
    };

    TProgramRun() = default;
    ~TProgramRun();
    TProgramRun(const TProgramRun&) = delete;
    TProgramRun& operator=(const TProgramRun&) = delete;

    bool Start(const QString& aProgram, const QStringList& aArgs, const TOptions& aOptions);

    // Only to the program while it runs and has not been waited for: a process id of
    // -1 or 0 would reach every process or the whole group, and an old one another's.
    void Signal(int aSignal) const;
    bool Running();
    // The wait status; -1 when the program has not ended within aBoundMs (a bound far
    // beyond any run, so that a run that hangs fails the test instead of holding it).
    int Wait(int aBoundMs);

    // Whether the program holds a file open below aFolder (a download's file, which may
    // have no name until it is complete).
    bool HoldsFileIn(const QString& aFolder) const;
    // The first line of the program's file aFile in /proc that begins with aStart;
    // empty once the program has gone.
    QByteArray ProcLine(const char* aFile, const QByteArray& aStart = QByteArray()) const;
    // Waits until aCondition holds while the program runs; false when it has ended
    // first or after a minute.
    bool WaitUntil(const std::function<bool()>& aCondition);
    // Waits until the program's main thread waits in a write to its standard output;
    // false when it has ended first or after a minute.
    bool WaitUntilWritingWaits();
    // Waits until the program has taken aSignal: it is no longer pending. False when it
    // has ended first or after a minute.
    bool WaitUntilTaken(int aSignal);

private:
    int FPid = -1;
    int FStatus = -1;
};

// Runs a helper program to its end with aInput on its standard input; true when it
// exited with 0. aOutput gets its standard output, aError the reason otherwise (with
// its error output).
bool RunTestProgram(const QString& aProgram, const QStringList& aArgs, QByteArray& aOutput, QString& aError,
                    const QByteArray& aInput = QByteArray());

// Runs aBody in a forked child whose descriptor limit leaves exactly aFree descriptors
// free, and gives what aBody returned ("child failed" when the child did not end well).
std::string InChildWithFreeDescriptors(int aFree, const std::function<std::string()>& aBody);

// A program that the test holds: a shell script that, each time it is started, adds
// its process id to a list and then waits until the test lets it go. It waits on a
// lock that the test holds, not on a time, so it is still running however busy the
// machine is; it also ends when the test process ends. For tests that need a started
// program that has not ended yet.
class THeldProgram {
public:
    // Writes the executable script aScriptPath (its lists beside it, with the endings
    // ".pids" and ".lock") and holds it from now on.
    explicit THeldProgram(const QString& aScriptPath);
    // Lets it go.
    ~THeldProgram();
    THeldProgram(const THeldProgram&) = delete;
    THeldProgram& operator=(const THeldProgram&) = delete;

    QString Path() const { return FPath; }
    // Waits for the next start of the script that this call has not yet seen and
    // gives its process id; 0 when aKeepWaiting says false first, or when no start
    // came within aTimeoutMs (a bound for a test that fails, far beyond a start on a
    // busy machine).
    qint64 WaitForStart(const std::function<bool()>& aKeepWaiting = {}, int aTimeoutMs = 120000);
    // Lets every start, those before and those after, run to its end (exit code 0).
    void Release();

private:
    QString FPath;
    int FLock = -1;
    int FSeen = 0;
};

#pragma once
// Helper programs and test servers started with posix_spawn. QProcess cannot be used
// where the tests run under ThreadSanitizer, whose runtime stops the process when
// QProcess starts a child.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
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

// Runs a helper program to its end with aInput on its standard input; true when it
// exited with 0. aOutput gets its standard output, aError the reason otherwise (with
// its error output).
bool RunTestProgram(const QString& aProgram, const QStringList& aArgs, QByteArray& aOutput, QString& aError,
                    const QByteArray& aInput = QByteArray());

// Runs aBody in a forked child whose descriptor limit leaves exactly aFree descriptors
// free, and gives what aBody returned ("child failed" when the child did not end well).
std::string InChildWithFreeDescriptors(int aFree, const std::function<std::string()>& aBody);

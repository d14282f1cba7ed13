/*
 * Starts child processes for tests and watches them. TTestProcess runs a program behind setpriv,
 * with pipes for its standard input and output and a file for its errors, hands out its output
 * line by line and reaps it; RunTestProgram drives it in the needed order: Start, Write,
 * CloseInput, ReadLine until it fails, Finish. TProgramRun spawns a program with display variables
 * removed and its descriptors redirected, then reads /proc to see what it does (open files, the
 * call it waits in, pending signals). InChildWithFreeDescriptors runs a body in a forked child
 * that has only a given number of descriptors left. THeldProgram writes a shell script that logs
 * its process id and then blocks on a shared lock that the object holds exclusively until Release.
 */
#include "support/TestProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Used to pass the test's own environment (TTestProcess) and as the list that TProgramRun filters.
extern char** environ;

namespace {

// Marks the descriptor -1 after closing, so a second call (CloseInput, then the destructor) closes
// nothing.
void CloseFd(int& aFd)
{
    if (aFd >= 0)
        ::close(aFd);
    aFd = -1;
}

// aBytes (the program and what comes before it) followed by aArgs, as posix_spawn
// takes them; the pointers point into aBytes.
std::vector<char*> SpawnArguments(std::vector<QByteArray>& aBytes, const QStringList& aArgs)
{
    for (const QString& a : aArgs)
        aBytes.push_back(QFile::encodeName(a));
    // The pointers are taken only after all pushes, and aBytes must stay unchanged while the
    // result is used.
    std::vector<char*> argv;
    for (QByteArray& a : aBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Reaps the child aPid, waiting for its end when aBlock: true once it has ended, with
// its wait status in aStatus (-1 when it was no longer this process's to wait for).
bool ReapChild(int aPid, bool aBlock, int& aStatus)
{
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(aPid, &status, aBlock ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == aPid) {
        aStatus = status;
        return true;
    }
    // ECHILD: there is no such child to wait for (already reaped elsewhere), so it counts as ended
    // with status -1 and callers stop waiting.
    if (r < 0 && errno == ECHILD) {
        aStatus = -1;
        return true;
    }
    // Here r is 0: with WNOHANG the child still runs.
    return false;
}

} // namespace

TTestProcess::~TTestProcess()
{
    // Kills a program still tracked; Stop reaps it, so no zombie is left behind.
    if (FPid > 0)
        Stop(SIGKILL, 10000);
    CloseFd(FInput);
    CloseFd(FOutput);
}

bool TTestProcess::Start(const QString& aProgram, const QStringList& aArgs, const QString& aErrorFile, QString& aError,
                         bool aMergeOutput)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return aError = QStringLiteral("pipe failed"), false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return aError = QStringLiteral("pipe failed"), false;
    }
    // setpriv sets the parent-death signal and then runs the program in its place, so
    // the process id is the program's own.
    std::vector<QByteArray> args{QByteArrayLiteral("/usr/bin/setpriv"), QByteArrayLiteral("--pdeathsig"),
                                 QByteArrayLiteral("TERM"), QByteArrayLiteral("--"), QFile::encodeName(aProgram)};
    const std::vector<char*> argv = SpawnArguments(args, aArgs);
    const QByteArray errorFile = QFile::encodeName(aErrorFile);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order: with aMergeOutput, descriptor 1 becomes a copy of the error file
    // opened just before, so standard output goes there too and not into the pipe.
    if (aMergeOutput)
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = -1;
    // argv[0] is the full path of setpriv, since posix_spawn does not search PATH.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
        aError = aProgram + QStringLiteral(" cannot be started: ") + QString::fromLocal8Bit(::strerror(rc));
        return false;
    }
    FPid = pid;
    FInput = in[1];
    FOutput = out[0];
    // Drops lines left over from an earlier run.
    FBuffer.clear();
    return true;
}

void TTestProcess::Reap(bool aBlock)
{
    int status = -1;
    if (FPid > 0 && ReapChild(FPid, aBlock, status)) {
        // A program ending with exit(3) gives 3; one ended by a signal, or one reaped elsewhere
        // (status -1), gives -1.
        FExitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        FPid = -1;
    }
}

bool TTestProcess::Running()
{
    Reap(false);
    return FPid > 0;
}

bool TTestProcess::Write(const QByteArray& aBytes)
{
    qsizetype done = 0;
    while (done < aBytes.size()) {
        // Loops over partial writes; an EINTR is retried, any other failure or a write of zero
        // bytes returns false.
        const ssize_t n = ::write(FInput, aBytes.constData() + done, static_cast<size_t>(aBytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

void TTestProcess::CloseInput()
{
    // The program then reads end of file on its standard input.
    CloseFd(FInput);
}

bool TTestProcess::ReadLine(QByteArray& aLine, int aTimeoutMs)
{
    for (;;) {
        // Whole lines already buffered come first, so lines that arrived before end of file are
        // still handed out; with "a\r\nb" buffered it returns "a" and keeps "b".
        const qsizetype end = FBuffer.indexOf('\n');
        if (end >= 0) {
            aLine = FBuffer.left(end);
            if (aLine.endsWith('\r'))
                aLine.chop(1);
            FBuffer.remove(0, end + 1);
            return true;
        }
        // Output closed and no whole line left: a last line without a newline stays in FBuffer and
        // is never returned.
        if (FOutput < 0)
            return false;
        pollfd p{FOutput, POLLIN, 0};
        // aTimeoutMs bounds each wait for more output, not the whole call.
        const int ready = ::poll(&p, 1, aTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::read(FOutput, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of file or a read error: the descriptor is closed and the loop goes back to hand
            // out the whole lines still buffered.
            CloseFd(FOutput);
            continue;
        }
        FBuffer.append(chunk, n);
    }
}

void TTestProcess::Stop(int aSignal, int aTimeoutMs)
{
    if (!Running())
        return;
    ::kill(FPid, aSignal);
    // Checks every 10 ms; with 10000 ms that is up to 1000 checks before SIGKILL.
    for (int waited = 0; waited < aTimeoutMs && Running(); waited += 10)
        ::usleep(10000);
    if (Running())
        ::kill(FPid, SIGKILL);
    Reap(true);
}

int TTestProcess::Finish()
{
    // Blocks until the program ends; callers close its input and drain its output first, as
    // RunTestProgram does, or a program waiting on either would never end.
    Reap(true);
    return FExitCode;
}

TProgramRun::~TProgramRun()
{
    if (FPid > 0) {
        Signal(SIGKILL);
        // Waits up to 60 s for the killed program, so it is reaped.
        Wait(60000);
    }
}

bool TProgramRun::Start(const QString& aProgram, const QStringList& aArgs, const TOptions& aOptions)
{
    // Refuses while an earlier program is still tracked.
    if (FPid > 0)
        return false;
    std::vector<QByteArray> env;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        const QByteArray name = entry.left(entry.indexOf('='));
        // Without the display variables the program reaches no display; names given in
        // aOptions.Environment are left out here so the option replaces them.
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" && name != "XDG_RUNTIME_DIR"
            && !aOptions.Environment.contains(name))
            env.push_back(entry);
    }
    for (const auto& [name, value] : aOptions.Environment) {
        // A null value only removes the variable: an entry of HOME with a null value drops HOME.
        if (!value.isNull())
            env.push_back(name + '=' + value);
    }
    // The same helper builds the null-terminated environment list.
    const std::vector<char*> envp = SpawnArguments(env, {});
    std::vector<QByteArray> args{QFile::encodeName(aProgram)};
    const std::vector<char*> argv = SpawnArguments(args, aArgs);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    const QByteArray errorFile = QFile::encodeName(aOptions.ErrorFile);
    const QByteArray outputFile = QFile::encodeName(aOptions.OutputFile);
    const QByteArray workDir = QFile::encodeName(aOptions.WorkDir);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard output goes to the given descriptor, else to the same file as the errors, else to
    // its own truncated file.
    if (aOptions.OutputDescriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, aOptions.OutputDescriptor, 1);
    else if (outputFile.isEmpty())
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!workDir.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, workDir.constData());
    sigset_t defaults;
    sigemptyset(&defaults);
    // These three signals are reset to their default action and nothing is blocked, so
    // dispositions or masks of the test runner do not carry over and a test's signal reaches the
    // program.
    for (const int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, s);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv.front(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // FStatus is reset so a status from an earlier run is not returned.
    FStatus = -1;
    FPid = error == 0 && pid > 0 ? pid : -1;
    return FPid > 0;
}

void TProgramRun::Signal(int aSignal) const
{
    if (FPid > 0)
        ::kill(FPid, aSignal);
}

bool TProgramRun::Running()
{
    // FStatus receives the raw wait status (or -1), not an exit code.
    if (FPid > 0 && ReapChild(FPid, false, FStatus))
        FPid = -1;
    return FPid > 0;
}

int TProgramRun::Wait(int aBoundMs)
{
    QElapsedTimer waited;
    waited.start();
    // Checks every 5 ms; -1 when the bound passes with the program still running, else the raw
    // wait status.
    while (Running()) {
        if (waited.elapsed() > aBoundMs)
            return -1;
        QThread::msleep(5);
    }
    return FStatus;
}

bool TProgramRun::HoldsFileIn(const QString& aFolder) const
{
    if (FPid <= 0)
        return false;
    // The trailing slash keeps "/tmp/a" from matching a file under "/tmp/ab".
    const QString folder = QFileInfo(aFolder).canonicalFilePath() + u'/';
    const QString fds = QStringLiteral("/proc/%1/fd").arg(FPid);
    const auto all = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
    for (const QString& fd : QDir(fds).entryList(all)) {
        if (QFile::symLinkTarget(fds + u'/' + fd).startsWith(folder))
            return true;
    }
    return false;
}

QByteArray TProgramRun::ProcLine(const char* aFile, const QByteArray& aStart) const
{
    if (FPid <= 0)
        return QByteArray();
    QFile file(QStringLiteral("/proc/%1/").arg(FPid) + QLatin1String(aFile));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The first line that begins with aStart; an empty result also when the program is not
        // tracked or the file cannot be read.
        if (line.startsWith(aStart))
            return line;
    }
    return QByteArray();
}

bool TProgramRun::WaitUntil(const std::function<bool()>& aCondition)
{
    QElapsedTimer waited;
    waited.start();
    // The condition is checked each millisecond only while the program runs; false when it ends or
    // after 60 s.
    while (Running() && waited.elapsed() < 60000) {
        if (aCondition())
            return true;
        QThread::msleep(1);
    }
    return false;
}

bool TProgramRun::WaitUntilWritingWaits()
{
    // /proc/<pid>/syscall starts with the call number and the first argument in hex, and stat's
    // state follows the closing parenthesis: true once the program sleeps in a write to descriptor
    // 1, such as into a full pipe.
    const QByteArray writing = QByteArray::number(SYS_write) + " 0x1 ";
    return WaitUntil([&] { return ProcLine("syscall").startsWith(writing) && ProcLine("stat").contains(") S "); });
}

bool TProgramRun::WaitUntilTaken(int aSignal)
{
    return WaitUntil([&] {
        bool ok = false;
        // ShdPnd is the hex mask of pending signals shared by the process; mid(7) skips the
        // "ShdPnd:" label. For SIGTERM (15) bit 14 is tested, and a cleared bit means the signal
        // has been taken.
        const quint64 pending = ProcLine("status", "ShdPnd:").mid(7).trimmed().toULongLong(&ok, 16);
        return ok && (pending & (quint64(1) << (aSignal - 1))) == 0;
    });
}

bool RunTestProgram(const QString& aProgram, const QStringList& aArgs, QByteArray& aOutput, QString& aError,
                    const QByteArray& aInput)
{
    QTemporaryFile errors;
    if (!errors.open())
        return aError = QStringLiteral("no temporary file for the error output"), false;
    TTestProcess process;
    if (!process.Start(aProgram, aArgs, errors.fileName(), aError))
        return false;
    const bool written = aInput.isEmpty() || process.Write(aInput);
    process.CloseInput();
    aOutput.clear();
    QByteArray line;
    // Each read may wait 60 s; the output gets every line with a newline and without a carriage
    // return.
    while (process.ReadLine(line, 60000))
        aOutput += line + '\n';
    // On failure the error names the command and carries what it wrote to its error file.
    if (process.Finish() != 0 || !written) {
        aError = aProgram + QLatin1Char(' ') + aArgs.join(QLatin1Char(' ')) + QStringLiteral(": ")
                 + QString::fromLocal8Bit(errors.readAll());
        return false;
    }
    return true;
}

std::string InChildWithFreeDescriptors(int aFree, const std::function<std::string()>& aBody)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "pipe";
    const pid_t pid = ::fork();
    if (pid < 0)
        return "fork";
    if (pid == 0) {
        ::close(pipeFds[0]);
        // Every descriptor below the limit taken, then aFree of them given back.
        struct rlimit low;
        ::getrlimit(RLIMIT_NOFILE, &low);
        // The highest open descriptor among the first 4096 sets the limit; the pipe's write end
        // counts too.
        int highest = pipeFds[1];
        for (int fd = 0; fd < 4096; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0)
                highest = std::max(highest, fd);
        }
        // Only the soft limit changes; a value above the hard limit makes setrlimit fail and the
        // child exit with 2.
        low.rlim_cur = static_cast<rlim_t>(highest + 1 + aFree);
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            ::_exit(2);
        std::vector<int> fillers;
        // Filling every gap up to the limit leaves no free low descriptors: with 0, 1, 2, 5 open
        // and aFree 2 the limit is 8, fillers take 3, 4, 6, 7, and 7 and 6 are given back.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fillers.push_back(fd);
        }
        for (int i = 0; i < aFree && !fillers.empty(); ++i) {
            ::close(fillers.back());
            fillers.pop_back();
        }
        // The body runs in the child, so only its returned string reaches the test process.
        const std::string result = aBody();
        (void)!::write(pipeFds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[4096];
    for (;;) {
        // Reads until end of file, which comes when the child's write end closes at its exit.
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any exit other than 0, including the exit with 2 after a failed setrlimit, gives "child
    // failed".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed";
    return result;
}

THeldProgram::THeldProgram(const QString& aScriptPath) : FPath(aScriptPath)
{
    // Close-on-exec: a program that the test starts must not hold the lock on.
    const QByteArray lock = QFile::encodeName(FPath + QStringLiteral(".lock"));
    // Held exclusively until Release; each start of the script waits on a shared lock of this
    // file.
    FLock = ::open(lock.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (FLock < 0 || ::flock(FLock, LOCK_EX) != 0)
        throw std::runtime_error("cannot hold " + lock.toStdString());
    // A fresh pids file, so WaitForStart counts only starts of this object.
    QFile::remove(FPath + QStringLiteral(".pids"));
    QFile script(FPath);
    if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + FPath.toStdString());
    // flock takes the place of the shell, so the id written is the waiting process's.
    script.write("#!/bin/sh\necho $$ >> \"" + QFile::encodeName(FPath + QStringLiteral(".pids"))
                 + "\"\nexec flock -s \"" + lock + "\" true\n");
    script.close();
    // Executable for everyone, so the program under test can run the script.
    script.setPermissions(script.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

THeldProgram::~THeldProgram()
{
    Release();
}

qint64 THeldProgram::WaitForStart(const std::function<bool()>& aKeepWaiting, int aTimeoutMs)
{
    // Returns the id of the next start not yet reported, or 0 when the deadline passes or
    // aKeepWaiting turns false.
    QDeadlineTimer deadline(aTimeoutMs);
    for (;;) {
        QFile pids(FPath + QStringLiteral(".pids"));
        if (pids.open(QIODevice::ReadOnly)) {
            // Only whole lines: a start may be writing its own.
            const QList<QByteArray> lines = pids.readAll().split('\n');
            // "101\n102\n" splits into three parts with an empty last one, so two whole lines;
            // with FSeen 0 it returns 101, the next call 102.
            if (lines.size() - 1 > FSeen)
                return lines.at(FSeen++).toLongLong();
        }
        if (deadline.hasExpired() || (aKeepWaiting && !aKeepWaiting()))
            return 0;
        QThread::msleep(5);
    }
}

// Unlocking lets every waiting start go on and end; later starts no longer wait. Safe to call
// twice.
void THeldProgram::Release()
{
    if (FLock < 0)
        return;
    ::flock(FLock, LOCK_UN);
    ::close(FLock);
    FLock = -1;
}

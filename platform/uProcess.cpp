#include "platform/uProcess.h"

#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "platform/uSysErrors.h"
#include "platform/uTextCodec.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// How often a wait for a started program looks at the program's stop request.
constexpr int cStopLookMs = 100;

int PidfdOpen(pid_t aPid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, aPid, 0));
}

// Collects the exit status of a child that outlives the caller's interest in it, so
// that it never stays behind as a zombie. aFailed, when given, learns an end without
// success: the exit code, or 128 + the signal number.
void ReapLater(pid_t aPid, std::function<void(int)> aFailed = {})
{
    std::thread([aPid, failed = std::move(aFailed)]() {
        int status = 0;
        pid_t rc = 0;
        while ((rc = ::waitpid(aPid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (rc != aPid || !failed)
            return;
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            failed(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            failed(128 + WTERMSIG(status));
    }).detach();
}

const QString cOpener = QStringLiteral("xdg-open");

// Starts aArgs[0] with the given arguments: no shell, standard input and output on
// /dev/null, default signal handling, a session of its own. Returns 0 or errno.
int Spawn(const QList<QByteArray>& aArgs, pid_t& aPid)
{
    std::vector<char*> argv;
    for (const QByteArray& a : aArgs)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    const int rc = ::posix_spawn(&aPid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

bool IsUrl(const QString& aTarget)
{
    // A scheme of two or more characters, so that "C:\..." is no URL.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    return re.match(aTarget).hasMatch();
}

// The command line that runs a program file: wine for a PE file, the file itself
// otherwise. ENOENT when the file is missing or a PE file finds no wine.
int ProgramCommand(const QString& aPath, QList<QByteArray>& aArgs)
{
    if (!FileExists(aPath))
        return ENOENT;
    const QByteArray local = EncodeFileName(AbsoluteFilePath(aPath));
    if (IsPEFile(aPath)) {
        const QString wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
        if (wine.isEmpty())
            return ENOENT;
        aArgs = {EncodeFileName(wine), local};
        return 0;
    }
    aArgs = {local};
    return 0;
}

} // namespace

bool IsPEFile(const QString& aFilename)
{
    QFile f;
    if (!OpenQFileForReading(aFilename, f))
        return false;
    const QByteArray head = f.read(64);
    if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z')
        return false;
    const quint32 peOffset = static_cast<quint8>(head[0x3C]) | (static_cast<quint8>(head[0x3D]) << 8)
                             | (static_cast<quint8>(head[0x3E]) << 16)
                             | (static_cast<quint32>(static_cast<quint8>(head[0x3F])) << 24);
    if (!f.seek(peOffset))
        return false;
    return f.read(4) == QByteArray("PE\0\0", 4);
}

bool DesktopOpenerInstalled()
{
    return !QStandardPaths::findExecutable(cOpener).isEmpty();
}

QString OpenerFailureMessage(int aExitCode)
{
    // The exit codes of xdg-open.
    switch (aExitCode) {
    case 1:
        return QStringLiteral("Das Programm zum Öffnen hat den Aufruf nicht verstanden.");
    case 2:
        return SysErrorMessage(ENOENT);
    case 3:
        return QStringLiteral("Auf diesem System ist dafür kein Programm zum Öffnen eingerichtet.");
    case 4:
        return QStringLiteral("Das Programm zum Öffnen ist fehlgeschlagen.");
    default:
        return QStringLiteral("Das Programm zum Öffnen endete mit dem Fehlercode ") + QString::number(aExitCode) + u'.';
    }
}

int ShellExecute(const QString& aFile, const QString& aVerb)
{
    // "runas" would ask for elevated rights; the program starts as the current user.
    Q_UNUSED(aVerb);
    QList<QByteArray> args;
    QByteArray document;
    if (IsUrl(aFile)) {
        document = aFile.toUtf8();
    } else {
        const QString path = ResolvePath(aFile);
        if (path.isEmpty() || !PathExists(path))
            return ENOENT;
        if (FileExists(path) && (IsPEFile(path) || IsExecutableFile(path))) {
            const int rc = ProgramCommand(path, args);
            if (rc != 0)
                return rc;
        } else {
            // Absolute, so that no name is ever taken for an option of the opener.
            document = EncodeFileName(AbsoluteFilePath(path));
        }
    }
    if (!document.isEmpty()) {
        const QString opener = QStandardPaths::findExecutable(cOpener);
        if (opener.isEmpty())
            return ENOENT;
        args = {EncodeFileName(opener), document};
    }
    pid_t pid = 0;
    const int rc = Spawn(args, pid);
    if (rc != 0)
        return rc;
    ReapLater(pid);
    return 0;
}

int OpenWithDesktop(const QString& aTarget, const std::function<void(int)>& aOpenerFailed)
{
    QByteArray target;
    if (IsUrl(aTarget)) {
        target = aTarget.toUtf8();
    } else {
        const QString path = ResolvePath(aTarget);
        if (path.isEmpty() || !PathExists(path))
            return ENOENT;
        // Absolute, so that no name is ever taken for an option of the opener.
        target = EncodeFileName(AbsoluteFilePath(path));
    }
    const QString opener = QStandardPaths::findExecutable(cOpener);
    if (opener.isEmpty())
        return ENOENT;
    pid_t pid = 0;
    const int rc = Spawn({EncodeFileName(opener), target}, pid);
    if (rc != 0)
        return rc;
    ReapLater(pid, aOpenerFailed);
    return 0;
}

bool StartProcessAndWait(const QString& aProgram, int aTimeoutMs, quint32& aExitCode, quint32& aLastError)
{
    const QString path = ResolvePath(aProgram);
    QList<QByteArray> args;
    int rc = path.isEmpty() ? ENOENT : ProgramCommand(path, args);
    pid_t pid = 0;
    if (rc == 0)
        rc = Spawn(args, pid);
    if (rc != 0) {
        aLastError = static_cast<quint32>(rc);
        return false;
    }

    TFileHandle process(PidfdOpen(pid));
    QDeadlineTimer deadline(aTimeoutMs);
    bool ended = false;
    int status = 0;
    if (process) {
        // In slices, so that the program's stop request ends the wait; the program
        // itself is left running, as after the time-out.
        while (!StopRequested()) {
            QDeadlineTimer slice(cStopLookMs);
            if (deadline.deadline() < slice.deadline())
                slice = deadline;
            if (WaitUntilReadable(process.Fd(), slice) > 0) {
                ended = true;
                break;
            }
            if (deadline.hasExpired())
                break;
        }
        process.Close();
        if (ended) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    } else {
        // No pidfd: look every few milliseconds.
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                ended = true;
                break;
            }
            if (deadline.hasExpired() || StopRequested())
                break;
            ::usleep(5000);
        }
    }

    if (!ended) {
        aLastError = StopRequested() ? cWaitStopped : cWaitTimeout;
        ReapLater(pid);
        return false;
    }
    aLastError = cWaitObject0;
    if (WIFEXITED(status))
        aExitCode = static_cast<quint32>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        aExitCode = static_cast<quint32>(128 + WTERMSIG(status));
    return true;
}

bool TProcessHandle::Open(qint64 aPid)
{
    Close();
    if (aPid <= 0 || aPid > std::numeric_limits<pid_t>::max())
        return false;
    FHandle = TFileHandle(PidfdOpen(static_cast<pid_t>(aPid)));
    return FHandle.IsOpen();
}

bool TProcessHandle::Terminate()
{
    if (!FHandle)
        return false;
    return ::syscall(SYS_pidfd_send_signal, FHandle.Fd(), SIGKILL, nullptr, 0) == 0;
}

quint32 TProcessHandle::Wait(int aTimeoutMs)
{
    if (!FHandle)
        return static_cast<quint32>(EBADF);
    switch (WaitUntilReadable(FHandle.Fd(), QDeadlineTimer(aTimeoutMs))) {
    case 1:
        return cWaitObject0;
    case 0:
        return cWaitTimeout;
    default:
        return static_cast<quint32>(errno);
    }
}

void TProcessHandle::Close()
{
    FHandle.Close();
}

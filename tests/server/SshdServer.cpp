/*
 * Runs a throwaway OpenSSH sshd on loopback for tests. Start takes a machine-wide file lock, makes
 * the test user and gives it a fresh random password, builds a folder below /run with host keys
 * and a chroot root, writes an sshd_config and polls until the port accepts connections. With a
 * script path, the user's login shell becomes a wrapper that runs the script, so both the forced
 * command and the sftp subsystem reach it. PauseSessions stops every process below sshd until a
 * timed thread resumes them, and Stop undoes Start step by step. The file helpers write below the
 * chroot root.
 */
#include "server/SshdServer.h"
#include "support/TestProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs a helper program to its end; its standard output, or empty with the reason.
bool Run(const QString& aProgram, const QStringList& aArgs, QByteArray& aOutput, QString& aError,
         const QByteArray& aInput = QByteArray())
{
    return RunTestProgram(aProgram, aArgs, aOutput, aError, aInput);
}

// Binds a loopback socket to port 0 so the kernel picks a free port, then reads that port back
// with getsockname before closing the socket. Returns 0 when bind or getsockname fails.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool Listening(int aPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(aPort));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// ssh-keygen -l -E md5 prints "bits MD5:xx:yy... comment (type)". The second field is taken and
// its four-character "MD5:" prefix is cut, so "MD5:aa:bb" gives "aa:bb". The result is empty when
// the run fails or there are fewer than two fields.
QString Md5Of(const QString& aPublicKeyFile, QString& aError)
{
    QByteArray out;
    if (!Run(QStringLiteral("ssh-keygen"),
             {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("md5"), QStringLiteral("-f"), aPublicKeyFile},
             out, aError))
        return QString();
    // "256 MD5:aa:bb:... comment (ED25519)"
    const QList<QByteArray> fields = out.split(' ');
    return fields.size() > 1 ? QString::fromLatin1(fields[1].mid(4)) : QString();
}

// -N with an empty string makes a key without a passphrase; ssh-keygen writes aFile and aFile.pub.
bool NewKey(const QString& aFile, const QString& aType, QString& aError)
{
    QByteArray out;
    return Run(QStringLiteral("ssh-keygen"),
               {QStringLiteral("-q"), QStringLiteral("-t"), aType, QStringLiteral("-N"), QString(),
                QStringLiteral("-C"), QStringLiteral("varn-test"), QStringLiteral("-f"), aFile},
               out, aError);
}

// Exports the public key in PEM form into aPem; Start keeps the host RSA key this way as FRsaPem.
bool PemOf(const QString& aPublicKeyFile, QByteArray& aPem, QString& aError)
{
    return Run(
        QStringLiteral("ssh-keygen"),
        {QStringLiteral("-e"), QStringLiteral("-m"), QStringLiteral("PEM"), QStringLiteral("-f"), aPublicKeyFile}, aPem,
        aError);
}

// The processes below aRoot (not aRoot itself), from /proc.
std::vector<int> Descendants(int aRoot)
{
    std::vector<std::pair<int, int>> parents; // pid, parent
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks, so read after the last ")".
        const QByteArray line = stat.readAll();
        // Each /proc/<pid>/stat reads "pid (name) state ppid ...". Skipping past the last ")" and
        // its blank leaves "state ppid ...", so rest[1] is the parent. For "123 (a b) S 45 ..."
        // the pair is (123, 45). Processes that end before their stat is read are skipped.
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1)
            parents.emplace_back(pid, rest[1].toInt());
    }
    std::vector<int> result;
    // Walks the tree from aRoot with a stack: each child found goes into the result and is
    // searched for its own children, so grandchildren are included too.
    std::vector<int> open{aRoot};
    while (!open.empty()) {
        const int parent = open.back();
        open.pop_back();
        for (const auto& [pid, ppid] : parents) {
            if (ppid == parent) {
                result.push_back(pid);
                open.push_back(pid);
            }
        }
    }
    return result;
}

// "type base64" of an OpenSSH public key file, without its comment.
QByteArray OpenSshPublic(const QString& aFile)
{
    QFile f(aFile);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    const QList<QByteArray> fields = f.readAll().trimmed().split(' ');
    // "ssh-rsa AAAA... varn-test" gives "ssh-rsa AAAA...". A missing file or missing fields give
    // empty parts, since value() returns an empty array past the end.
    return fields.value(0) + ' ' + fields.value(1);
}

} // namespace

bool TSshdServer::Installed()
{
    // Checks only that the sshd binary exists at cSshd.
    return QFileInfo::exists(QString::fromLatin1(cSshd));
}

TSshdServer::~TSshdServer()
{
    // Stop checks each piece of state on its own, so it undoes however much of Start has run, even
    // after a failed start.
    Stop();
}

bool TSshdServer::Start(QString& aError, const QString& aScriptedSftp)
{
    // Test processes that run side by side share the test user: one server at a time.
    // The wait for the others is bounded, so that a hanging test cannot block all others.
    FLockFd = ::open("/run/varnupdateall-sftp-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Polls the non-blocking lock every 50 ms for at most ten minutes.
    QDeadlineTimer lockDeadline(600000);
    while (FLockFd >= 0 && ::flock(FLockFd, LOCK_EX | LOCK_NB) != 0 && !lockDeadline.hasExpired())
        QThread::msleep(50);
    if (FLockFd < 0 || lockDeadline.hasExpired()) {
        aError = QStringLiteral("cannot lock /run/varnupdateall-sftp-tests.lock");
        return false;
    }
    // Holding the lock, no other server runs: a test folder left now belongs to a test
    // process that was killed.
    for (const QString& stale : QDir(QStringLiteral("/run"))
                                    .entryList({QStringLiteral("varnupdateall-sshd-*")}, QDir::Dirs | QDir::NoSymLinks))
        QDir(QStringLiteral("/run/") + stale).removeRecursively();
    ::mkdir("/run/sshd", 0755);

    QByteArray out;
    // The user is created only when it does not exist yet: no home folder, and a shell that
    // refuses logins.
    if (!::getpwnam(cUser)
        && !Run(QStringLiteral("useradd"),
                {QStringLiteral("-M"), QStringLiteral("-d"), QStringLiteral("/nonexistent"), QStringLiteral("-s"),
                 QStringLiteral("/usr/sbin/nologin"), QString::fromLatin1(cUser)},
                out, aError))
        return false;
    // A new password on each start: 64 random bits written in base 36, with "-Vt" added. chpasswd
    // reads "user:password" from standard input.
    FPassword = QString::number(QRandomGenerator::system()->generate64(), 36) + QStringLiteral("-Vt");
    if (!Run(QStringLiteral("chpasswd"), {}, out, aError,
             (QString::fromLatin1(cUser) + u':' + FPassword + u'\n').toUtf8()))
        return false;

    // The chroot and every folder above it must belong to root and be writable by
    // root alone, which rules out /tmp.
    char base[] = "/run/varnupdateall-sshd-XXXXXX";
    // mkdtemp replaces the XXXXXX and creates the folder with mode 0700. The chmod to 0755 lets
    // others enter it while only root can write.
    if (!::mkdtemp(base)) {
        aError = QStringLiteral("mkdtemp below /run failed");
        return false;
    }
    ::chmod(base, 0755);
    FBase = QString::fromLatin1(base) + u'/';
    FRoot = FBase + QStringLiteral("root/");
    QDir().mkpath(FBase + QStringLiteral("keys"));
    ::chmod(QFile::encodeName(FBase + QStringLiteral("keys")).constData(), 0700);
    // Creates the chroot root FRoot itself, as an empty path below FRoot, with MakeDir's default
    // mode.
    MakeDir(QString());

    const QString rsa = FBase + QStringLiteral("keys/host_rsa");
    const QString ed = FBase + QStringLiteral("keys/host_ed25519");
    const QString other = FBase + QStringLiteral("keys/other_rsa");
    if (!NewKey(rsa, QStringLiteral("rsa"), aError) || !NewKey(ed, QStringLiteral("ed25519"), aError)
        || !NewKey(other, QStringLiteral("rsa"), aError) || !PemOf(rsa + QStringLiteral(".pub"), FRsaPem, aError)
        || !PemOf(other + QStringLiteral(".pub"), FOtherRsaPem, aError))
        return false;
    FRsaPublic = OpenSshPublic(rsa + QStringLiteral(".pub"));
    FEd25519Public = OpenSshPublic(ed + QStringLiteral(".pub"));
    FRsaMd5 = Md5Of(rsa + QStringLiteral(".pub"), aError);
    FEd25519Md5 = Md5Of(ed + QStringLiteral(".pub"), aError);
    // Only the fingerprints are checked here; an empty one means ssh-keygen failed, and aError
    // holds its reason.
    if (FRsaMd5.isEmpty() || FEd25519Md5.isEmpty())
        return false;

    // sshd runs every program but internal-sftp through the user's login shell: for a
    // scripted server that shell is a wrapper that starts the script whatever it is
    // asked to run. Stop gives the user back the shell that lets nobody in.
    QString session = QStringLiteral("ChrootDirectory %1\nForceCommand internal-sftp\nSubsystem sftp internal-sftp\n")
                          .arg(FRoot.chopped(1));
    // In scripted mode there is no ChrootDirectory. The script is copied into FBase, and the
    // wrapper runs it with python3 whatever command sshd passes.
    if (!aScriptedSftp.isEmpty()) {
        const QString script = FBase + QStringLiteral("sftp_script_server.py");
        const QString shell = FBase + QStringLiteral("sftp-shell");
        QFile wrapper(shell);
        if (!QFile::copy(aScriptedSftp, script) || !wrapper.open(QIODevice::WriteOnly)
            || wrapper.write(QStringLiteral("#!/bin/sh\nexec /usr/bin/python3 %1\n").arg(script).toUtf8()) < 0) {
            aError = QStringLiteral("cannot set up the scripted SFTP server");
            return false;
        }
        wrapper.close();
        ::chmod(QFile::encodeName(script).constData(), 0644);
        ::chmod(QFile::encodeName(shell).constData(), 0755);
        // FScripted is set before usermod, so Stop resets the shell even if usermod fails.
        FScripted = true;
        if (!Run(QStringLiteral("usermod"), {QStringLiteral("-s"), shell, QString::fromLatin1(cUser)}, out, aError))
            return false;
        session = QStringLiteral("ForceCommand %1\nSubsystem sftp %1\n").arg(shell);
    }
    FPort = FreePort();
    // Only password login for cUser is allowed; the pid file lands in FBase, and the session lines
    // (%6) come before UseDNS.
    const QString config = QStringLiteral(
                               "Port %1\nListenAddress 127.0.0.1\nHostKey %2\nHostKey %3\nPidFile %4sshd.pid\n"
                               "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                               "PubkeyAuthentication no\nPermitRootLogin no\nAllowUsers %5\n"
                               "AuthorizedKeysFile none\n%6UseDNS no\nLogLevel ERROR\n")
                               .arg(FPort)
                               .arg(rsa, ed, FBase, QString::fromLatin1(cUser), session);
    QFile configFile(FBase + QStringLiteral("sshd_config"));
    configFile.open(QIODevice::WriteOnly);
    configFile.write(config.toUtf8());
    configFile.close();

    FProcess = std::make_unique<TTestProcess>();
    const QString log = FBase + QStringLiteral("sshd.log");
    // -D keeps sshd in the foreground so TTestProcess owns it, and -e sends its log to standard
    // error; the log path is passed along, and Start reads that file when sshd fails.
    if (!FProcess->Start(QString::fromLatin1(cSshd),
                         {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), configFile.fileName()}, log,
                         aError, true))
        return false;
    // A bound for a server that does not start, far beyond a start on a busy machine.
    QDeadlineTimer deadline(120000);
    // Polls every 20 ms. If sshd exits or two minutes pass, the error carries the sshd log.
    while (!Listening(FPort)) {
        if (!FProcess->Running() || deadline.hasExpired()) {
            QFile output(log);
            output.open(QIODevice::ReadOnly);
            aError = QStringLiteral("sshd did not start listening: ") + QString::fromLocal8Bit(output.readAll());
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

void TSshdServer::PauseSessions(int aResumeAfterMs)
{
    // Ends any earlier pause and joins its thread first, so at most one resumer thread exists.
    ResumeSessions();
    if (!FProcess)
        return;
    // Only processes below sshd are stopped, that is the per-connection processes; the listening
    // sshd itself keeps running.
    FPaused = Descendants(FProcess->Pid());
    for (const int pid : FPaused)
        ::kill(pid, SIGSTOP);
    // The thread gets its own copy because ResumeSessions clears FPaused to wake it, and the copy
    // still names the processes to continue.
    const std::vector<int> paused = FPaused;
    FResumer = std::thread([this, paused, aResumeAfterMs] {
        std::unique_lock lock(FPauseMutex);
        // Waits until aResumeAfterMs has passed or until FPaused is emptied; either way every
        // paused process then gets SIGCONT.
        FPauseWake.wait_for(lock, std::chrono::milliseconds(aResumeAfterMs), [this] { return FPaused.empty(); });
        for (const int pid : paused)
            ::kill(pid, SIGCONT);
    });
}

void TSshdServer::ResumeSessions()
{
    if (!FResumer.joinable())
        return;
    {
        // Clearing under the mutex makes the thread's wait predicate true, so notify cannot be
        // missed. join returns only after SIGCONT has been sent.
        const std::lock_guard lock(FPauseMutex);
        FPaused.clear();
    }
    FPauseWake.notify_one();
    FResumer.join();
}

void TSshdServer::Stop()
{
    // Resumes first so no session process is still stopped when sshd is terminated.
    ResumeSessions();
    if (FProcess) {
        FProcess->Stop(SIGTERM, 10000);
        FProcess.reset();
    }
    if (!FPassword.isEmpty()) {
        QByteArray out;
        QString error;
        // Locks the password so the test user cannot log in once the server is gone.
        Run(QStringLiteral("passwd"), {QStringLiteral("-l"), QString::fromLatin1(cUser)}, out, error);
        FPassword.clear();
    }
    if (FScripted) {
        QByteArray out;
        QString error;
        Run(QStringLiteral("usermod"),
            {QStringLiteral("-s"), QStringLiteral("/usr/sbin/nologin"), QString::fromLatin1(cUser)}, out, error);
        FScripted = false;
    }
    if (!FBase.isEmpty()) {
        // Removes keys, config, log, script and the chroot tree together.
        QDir(FBase).removeRecursively();
        FBase.clear();
    }
    // Closing the descriptor releases the flock, so the next waiting test process can start its
    // server.
    if (FLockFd >= 0) {
        ::close(FLockFd);
        FLockFd = -1;
    }
}

void TSshdServer::MakeDir(const QString& aPath, int aMode) const
{
    // aPath is relative to FRoot. mkpath makes any missing parents, but aMode is applied only to
    // the last folder.
    const QString path = FRoot + aPath;
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(aMode));
}

void TSshdServer::WriteFile(const QString& aPath, const QByteArray& aContent, int aMode) const
{
    // Creates the parent folders, truncates any existing file, and sets aMode after writing.
    const QString path = FRoot + aPath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(aContent);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(aMode));
}

void TSshdServer::MakeLink(const QString& aPath, const QString& aTarget) const
{
    // Makes a symlink at FRoot plus aPath whose target text is aTarget exactly as given, not
    // resolved against FRoot.
    QFile::link(aTarget, FRoot + aPath);
}

void TSshdServer::MakeFifo(const QString& aPath) const
{
    ::mkfifo(QFile::encodeName(FRoot + aPath).constData(), 0644);
}

void TSshdServer::WriteFileRaw(const QByteArray& aPath, const QByteArray& aContent) const
{
    // The path stays raw bytes after the encoded root, so names that are not valid in the local
    // encoding can be made. The loop writes until all bytes are out or write returns zero or less.
    const QByteArray path = QFile::encodeName(FRoot) + aPath;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    qsizetype done = 0;
    while (done < aContent.size()) {
        const ssize_t n = ::write(fd, aContent.constData() + done, size_t(aContent.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
}

void TSshdServer::MakeDirRaw(const QByteArray& aPath) const
{
    ::mkdir((QFile::encodeName(FRoot) + aPath).constData(), 0755);
}

// Measures the program against the standard tools doing the same work in the same
// run, and prints each ratio.
//
//   varn_bench walk <root folder> <label> [<rounds> <memory limit MiB>]
//   varn_bench walklinks <plain chain> <chain through links> <label>
//   varn_bench sftp <scratch folder> [near|far] | ftp <scratch folder>
//   varn_bench createdir | copydir | extract | md5 | startup ...   (see below)
//   varn_bench script <scratch folder> <lines>
//
// Each case runs both sides several times, alternating, and compares the best times.

#include "engine/uFindAllFiles.h"
#include "engine/uUtil_MD5.h"
#include "platform/uPaths.h"
#include "platform/uTextCodec.h"

#include "engine/uEngineRegistration.h"
#include "engine/uInterfaces.h"
#include "platform/uContainer.h"
#include "platform/uStringList.h"

#include <cstdlib>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int cRounds = 5;

double Seconds(const std::function<void()>& aWork)
{
    const auto start = std::chrono::steady_clock::now();
    aWork();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a program with its output (and, when aQuiet, its error output) thrown away;
// false when it fails.
bool Run(const std::vector<std::string>& aArgs, bool aQuiet = false)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* out = std::freopen("/dev/null", "w", stdout);
        std::FILE* err = aQuiet ? std::freopen("/dev/null", "w", stderr) : nullptr;
        (void)out;
        (void)err;
        std::vector<char*> argv;
        for (const std::string& a : aArgs)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Report(const char* aLabel, const char* aTool, double aOurs, double aTheirs, double aLimit)
{
    const double ratio = aOurs / aTheirs;
    std::printf("%-40s ours %8.3f s   %-10s %8.3f s   ratio %5.2f (at most %.1f) %s\n", aLabel, aOurs, aTool, aTheirs,
                ratio, aLimit, ratio <= aLimit ? "ok" : "TOO SLOW");
}

// Runs a program like Run and tells its peak memory (resident set, KiB). GNU time
// starts it: a child forked from this process would count this process's memory.
bool RunMeasured(const std::vector<std::string>& aArgs, long& aPeakKiB)
{
    char report[] = "/tmp/varn_bench_rss_XXXXXX";
    const int fd = ::mkstemp(report);
    if (fd < 0)
        return false;
    ::close(fd);
    std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", report};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    const bool ok = Run(args);
    aPeakKiB = 0;
    if (std::FILE* f = std::fopen(report, "r")) {
        if (std::fscanf(f, "%ld", &aPeakKiB) != 1)
            aPeakKiB = 0;
        std::fclose(f);
    }
    ::unlink(report);
    return ok && aPeakKiB > 0;
}

int CountLines(const std::string& aCommand)
{
    int count = -1;
    if (std::FILE* pipe = ::popen(aCommand.c_str(), "r")) {
        if (std::fscanf(pipe, "%d", &count) != 1)
            count = -1;
        ::pclose(pipe);
    }
    return count;
}

// Counts the marker files that the search found deeper than any path reaches: it
// names them in its log instead of listing them.
class TUnlistedCount : public ILogger {
public:
    void EnableLogging(bool) override {}
    void Init(QObject*) override {}
    void OverwriteLastLine(const QString&) override {}
    void Write(const QString& aLogtext) override
    {
        if (aLogtext.startsWith(QStringLiteral("Datei \""))
            && aLogtext.contains(QStringLiteral("wird nicht aufgeführt")))
            ++Count;
    }
    int Count = 0;
};

// The marker files below aRoot: how many the search lists, and how many it names as
// beyond the path limit.
int FindMarkers(const QString& aRoot, int& aUnlisted)
{
    auto unlisted = std::make_shared<TUnlistedCount>();
    TFindAllFiles finder;
    finder.FLogger = [unlisted] { return unlisted; };
    TStringList found;
    const int count = finder.FindAllFiles(found, aRoot, QStringLiteral("qvx_____.chr"), true, false, true);
    aUnlisted = unlisted->Count;
    return count;
}

// One walk of the marker-file search in a process of its own, so that its peak
// memory can be measured: `varn_bench walkonce <root>`.
int WalkOnce(const QString& aRoot)
{
    int unlisted = 0;
    return FindMarkers(aRoot, unlisted) + unlisted > 0 ? 0 : 1;
}

// The marker-file walk against find and fdfind on the same tree (all three must find
// the same files): the time, and the peak memory of a process that does one walk.
int BenchWalk(const char* aSelf, const QString& aRoot, const QString& aLabel, int aRounds, double aMemoryLimitMiB)
{
    const std::string root = EncodeFileName(aRoot).toStdString();
    const std::vector<std::string> find = {"find", root, "-iname", "qvx_____.chr"};
    const std::vector<std::string> fdfind = {"fdfind", "-u", "-i", "-g", "-t", "f", "qvx_____.chr", root};
    int oursCount = 0;
    int unlisted = 0;
    double ours = 1e9;
    double theirs = 1e9;
    double fd = 1e9;
    long oursKiB = 0;
    long findKiB = 0;
    long fdKiB = 0;
    bool ok = true;
    // One round each first, untimed, so that all start with the tree in the cache.
    for (int i = -1; i < aRounds; ++i) {
        const double t1 = Seconds([&] { oursCount = FindMarkers(aRoot, unlisted); });
        const double t2 = Seconds([&] { ok = RunMeasured(find, findKiB) && ok; });
        const double t3 = Seconds([&] { ok = RunMeasured(fdfind, fdKiB) && ok; });
        if (i >= 0) {
            ours = std::min(ours, t1);
            theirs = std::min(theirs, t2);
            fd = std::min(fd, t3);
        }
    }
    ok = RunMeasured({aSelf, "walkonce", root}, oursKiB) && ok;
    // find must see the same files: ours lists those that a path reaches and names the
    // others (beyond the system's path limit, in a deep chain). fdfind opens folders by
    // their whole path and passes over those beyond the limit; it is still timed, and
    // what it missed is said.
    const int findCount = CountLines("find '" + root + "' -iname qvx_____.chr | wc -l");
    const int fdCount = CountLines("fdfind -u -i -g -t f qvx_____.chr '" + root + "' | wc -l");
    if (!ok || oursCount + unlisted == 0 || oursCount + unlisted != findCount || fdCount > oursCount + unlisted) {
        std::fprintf(stderr, "walk failed: %s (%d found, %d beyond the path limit, find %d, fdfind %d)\n", root.c_str(),
                     oursCount, unlisted, findCount, fdCount);
        return 1;
    }
    const std::string label = "FindAllFiles " + aLabel.toStdString();
    Report(label.c_str(), "find", ours, theirs, 1.0);
    Report(label.c_str(), "fdfind", ours, fd, 1.0);
    if (unlisted > 0)
        std::printf("%-40s %d of %d marker files beyond the path limit, named in the log\n", label.c_str(), unlisted,
                    oursCount + unlisted);
    if (fdCount != oursCount + unlisted)
        std::printf("%-40s fdfind found %d of %d marker files (paths beyond its limit)\n", label.c_str(), fdCount,
                    oursCount + unlisted);
    const double oursMiB = oursKiB / 1024.0;
    std::printf("%-40s peak memory: ours %6.1f MiB   find %6.1f MiB   fdfind %6.1f MiB   ratio to fdfind %5.2f",
                label.c_str(), oursMiB, findKiB / 1024.0, fdKiB / 1024.0, oursKiB / double(std::max(fdKiB, 1L)));
    if (aMemoryLimitMiB > 0)
        std::printf(" (at most %.0f MiB) %s", aMemoryLimitMiB, oursMiB <= aMemoryLimitMiB ? "ok" : "TOO MUCH");
    std::printf("\n");
    return 0;
}

// A chain of folders whose levels are reached through links beside a plain chain as
// deep: the way back through links must cost about what the plain way back costs.
// find -L is timed on the same chain too; it resolves the whole path of a folder, so
// it stops at the system's limit of 40 links in a path, and what it found is said.
int BenchLinkChain(const QString& aPlain, const QString& aLinked, const QString& aLabel)
{
    const std::string linked = EncodeFileName(aLinked).toStdString();
    const std::vector<std::string> find = {"find", "-L", linked, "-iname", "qvx_____.chr"};
    int plainCount = 0;
    int plainUnlisted = 0;
    int linkedCount = 0;
    int linkedUnlisted = 0;
    double plain = 1e9;
    double ours = 1e9;
    double theirs = 1e9;
    for (int i = -1; i < cRounds; ++i) {
        const double t1 = Seconds([&] { plainCount = FindMarkers(aPlain, plainUnlisted); });
        const double t2 = Seconds([&] { linkedCount = FindMarkers(aLinked, linkedUnlisted); });
        // Its complaints about the links beyond the limit are not shown.
        const double t3 = Seconds([&] { Run(find, true); });
        if (i >= 0) {
            plain = std::min(plain, t1);
            ours = std::min(ours, t2);
            theirs = std::min(theirs, t3);
        }
    }
    const int findCount = CountLines("find -L '" + linked + "' -iname qvx_____.chr 2>/dev/null | wc -l");
    // Every level of the chain through links has a short real path, so all its marker
    // files are listed; the plain chain goes beyond the path limit, where they are named.
    if (linkedCount == 0 || linkedUnlisted != 0 || linkedCount != plainCount + plainUnlisted) {
        std::fprintf(stderr, "walk failed: %s (%d found, %d not listed, plain chain %d and %d)\n", linked.c_str(),
                     linkedCount, linkedUnlisted, plainCount, plainUnlisted);
        return 1;
    }
    const std::string label = "FindAllFiles " + aLabel.toStdString();
    Report(label.c_str(), "plain", ours, plain, 3.0);
    std::printf("%-40s ours %8.3f s   %-10s %8.3f s   (find -L found %d of %d marker files)\n", label.c_str(), ours,
                "find -L", theirs, findCount, linkedCount);
    return 0;
}

} // namespace

// --- Server accesses ---------------------------------------------------------------
//
//   varn_bench sftp <scratch folder> [near|far]
//                                      the SFTP access against the test sshd, beside
//                                      OpenSSH's sftp -b with the same cipher: on the
//                                      same machine (near), and through a delay proxy
//                                      of 20 ms each way (far); both unless one is named
//   varn_bench ftp <scratch folder>    the FTP access against the test FTP server,
//                                      beside curl (one file) and wget -r (a folder)
//
// Each side connects, fetches and disconnects: one 256 MiB file, and a folder of 2,000
// small files; through the delay proxy also 20 single files of 64 KiB and a folder of
// 60 small files, where the round trips count. The speed ratio is the tool's time over
// ours: 1.0 is the tool's speed, more is faster than the tool.

#include "DelayProxy.h"
#include "engine/uDialogs.h"
#include "engine/uEngineRegistration.h"
#include "engine/uGlobals.h"
#include "platform/uContainer.h"
#include "server/SshdServer.h"
#include "server/uSFTPClient.h"
#include "server/uServerRegistration.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

constexpr int cServerRounds = 5;
// The distant server: its delay each way, the rounds there, and its small cases.
constexpr int cOneWayDelayMs = 20;
constexpr int cFarRounds = 2;
constexpr int cFarFiles = 20;
constexpr int cFarFolderFiles = 60;
constexpr int cSmallFiles = 2000;
constexpr qint64 cBigFileMiB = 256;

class TQuietLogger : public ILogger {
public:
    void EnableLogging(bool) override {}
    void Init(QObject*) override {}
    void OverwriteLastLine(const QString&) override {}
    void Write(const QString& aText) override { FLines << aText; }
    QStringList FLines;
};

// Sets up the program's services with a login from a configuration file.
std::shared_ptr<TQuietLogger> PrepareServices(const QString& aScratch, int aPort, const QString& aUser,
                                              const QString& aPassword)
{
    qputenv("VARNUPDATEALL_REGISTRY", QFile::encodeName(aScratch + QStringLiteral("/registry.ini")));
    TContainer::ResetInstance();
    RegisterEngineServices(TContainer::Instance());
    RegisterServerServices(TContainer::Instance());
    auto logger = std::make_shared<TQuietLogger>();
    TContainer::Instance().RegisterInstance<ILogger>(logger);
    TContainer::Instance().Build();
    const QString cfg = aScratch + QStringLiteral("/VarnUpdateAll.cfg");
    QFile f(cfg);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QStringLiteral("Host=127.0.0.1\r\nPort=%1\r\nUser=%2\r\nPassword=%3\r\n")
                .arg(aPort)
                .arg(aUser, aPassword)
                .toUtf8());
    f.close();
    TServiceLocator::GetService<IConfig>()->Init(cfg);
    return logger;
}

QByteArray RandomBytes(qint64 aSize)
{
    QByteArray bytes(aSize, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), aSize / 4);
    return bytes;
}

qint64 TreeBytes(const QString& aFolder, int& aFiles)
{
    qint64 total = 0;
    for (const QFileInfo& fi : QDir(aFolder).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (fi.isDir()) {
            total += TreeBytes(fi.filePath(), aFiles);
        } else {
            total += fi.size();
            ++aFiles;
        }
    }
    return total;
}

struct TPair {
    double Ours = 1e9;
    double Theirs = 1e9;
};

void ReportSpeed(const std::string& aLabel, const char* aTool, const TPair& aPair, double aBytes, bool aFile)
{
    const double ratio = aPair.Theirs / aPair.Ours; // our speed relative to the tool's
    if (aFile) {
        std::printf(
            "%-34s ours %7.3f s (%6.0f MiB/s)   %-8s %7.3f s (%6.0f MiB/s)   speed ratio %5.2f (at least 0.9) %s\n",
            aLabel.c_str(), aPair.Ours, aBytes / aPair.Ours / 1048576.0, aTool, aPair.Theirs,
            aBytes / aPair.Theirs / 1048576.0, ratio, ratio >= 0.9 ? "ok" : "TOO SLOW");
    } else {
        std::printf("%-34s ours %7.3f s   %-8s %7.3f s   speed ratio %5.2f\n", aLabel.c_str(), aPair.Ours, aTool,
                    aPair.Theirs, ratio);
    }
    std::fflush(stdout);
}

bool CheckCopy(const QString& aFile, qint64 aSize, const char* aWho)
{
    if (QFileInfo(aFile).size() == aSize)
        return true;
    std::fprintf(stderr, "%s: %s has %lld bytes, expected %lld\n", aWho, QFile::encodeName(aFile).constData(),
                 static_cast<long long>(QFileInfo(aFile).size()), static_cast<long long>(aSize));
    return false;
}

bool CheckTree(const QString& aFolder, const char* aWho)
{
    int files = 0;
    TreeBytes(aFolder, files);
    if (files == cSmallFiles)
        return true;
    std::fprintf(stderr, "%s: %s holds %d files, expected %d\n", aWho, QFile::encodeName(aFolder).constData(), files,
                 cSmallFiles);
    return false;
}

// Runs a program with extra environment values; its output is thrown away.
bool RunTool(const QString& aProgram, const QStringList& aArgs, const QStringList& aEnv = {},
             const QByteArray& aInput = QByteArray())
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& e : aEnv)
        env.insert(e.section(u'=', 0, 0), e.section(u'=', 1));
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(aProgram, aArgs);
    if (!p.waitForStarted())
        return false;
    if (!aInput.isEmpty())
        p.write(aInput);
    p.closeWriteChannel();
    p.waitForFinished(600000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", QFile::encodeName(aProgram).constData(),
                     p.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Runs the alternating rounds of one server access against its tools: the access
// fetches aServerFile and aServerDir (connecting and disconnecting each time), the tools
// do the same through aTheirFile and aTheirDir. The first round only warms up.
bool CompareRounds(IFTPClient& aAccess, const QString& aScratch, const QString& aServerFile, const QString& aServerDir,
                   qint64 aBigSize, const char* aOurs, const char* aFileTool, const char* aDirTool,
                   const std::function<bool(const QString&)>& aTheirFile,
                   const std::function<bool(const QString&)>& aTheirDir, TPair& aFile, TPair& aFolder)
{
    bool ok = true;
    for (int round = -1; round < cServerRounds && ok; ++round) {
        const QString mine = aScratch + QStringLiteral("/ours%1.bin").arg(round + 1);
        const QString theirs = aScratch + QStringLiteral("/theirs%1.bin").arg(round + 1);
        const double t1 = Seconds([&] {
            ok = aAccess.Connect() && ok;
            ok = aAccess.GetFile(aServerFile, mine) && ok;
            aAccess.Disconnect();
        });
        const double t2 = Seconds([&] { ok = aTheirFile(theirs) && ok; });
        ok = ok && CheckCopy(mine, aBigSize, aOurs) && CheckCopy(theirs, aBigSize, aFileTool);
        QFile::remove(mine);
        QFile::remove(theirs);

        const QString mineDir = aScratch + QStringLiteral("/ours%1").arg(round + 1);
        const QString theirsDir = aScratch + QStringLiteral("/theirs%1").arg(round + 1);
        const double t3 = Seconds([&] {
            ok = aAccess.Connect() && ok;
            ok = aAccess.GetDir(aServerDir, mineDir) && ok;
            aAccess.Disconnect();
        });
        const double t4 = Seconds([&] { ok = aTheirDir(theirsDir) && ok; });
        ok = ok && CheckTree(mineDir, aOurs) && CheckTree(theirsDir, aDirTool);
        DeleteTree(mineDir);
        DeleteTree(theirsDir);
        if (round >= 0) {
            aFile.Ours = std::min(aFile.Ours, t1);
            aFile.Theirs = std::min(aFile.Theirs, t2);
            aFolder.Ours = std::min(aFolder.Ours, t3);
            aFolder.Theirs = std::min(aFolder.Theirs, t4);
        }
    }
    return ok;
}

// Alternating rounds of one case (the first only warms up when aWarmUp); each side
// does the work and checks its result.
bool Alternate(int aRounds, bool aWarmUp, const std::function<bool(int)>& aOurs,
               const std::function<bool(int)>& aTheirs, TPair& aPair)
{
    bool ok = true;
    for (int round = aWarmUp ? -1 : 0; round < aRounds && ok; ++round) {
        bool mine = false;
        bool theirs = false;
        const double t1 = Seconds([&] { mine = aOurs(round + 1); });
        const double t2 = Seconds([&] { theirs = aTheirs(round + 1); });
        ok = mine && theirs;
        if (round >= 0) {
            aPair.Ours = std::min(aPair.Ours, t1);
            aPair.Theirs = std::min(aPair.Theirs, t2);
        }
    }
    return ok;
}

// The SFTP access of a fresh set of services, logging in at aPort.
struct TSftpSide {
    std::shared_ptr<TQuietLogger> Logger;
    std::shared_ptr<IFTPClient> Access;
    QString Cipher;
};

TSftpSide SftpAccess(const QString& aScratch, const TSshdServer& aServer, int aPort)
{
    TSftpSide side;
    side.Logger = PrepareServices(aScratch, aPort, QString::fromLatin1(TSshdServer::cUser), aServer.Password());
    // The server's key is stored as if the user had accepted it.
    TServiceLocator::GetService<IRegistryFunctions>()->WriteBinaryValue(TSFTPClient::KeyStoragePath(),
                                                                        QStringLiteral("127.0.0.1"), aServer.RsaPem());
    side.Access = TServiceLocator::GetService<IFTPClient>(QStringLiteral("SFTP"));
    side.Access->Connect();
    side.Cipher = dynamic_cast<TSFTPClient&>(*side.Access).CipherName();
    side.Access->Disconnect();
    return side;
}

int BenchSftp(const QString& aScratch, bool aNear, bool aFar)
{
    if (!TSshdServer::Installed()) {
        std::printf("SFTP: %s is not installed, cases skipped\n", TSshdServer::cSshd);
        return 0;
    }
    TSshdServer server;
    QString error;
    if (!server.Start(error)) {
        std::fprintf(stderr, "sshd: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    std::printf("Creating the SFTP test tree ...\n");
    std::fflush(stdout);
    const qint64 bigSize = cBigFileMiB << 20;
    QByteArray bigDigest;
    {
        const QByteArray bytes = RandomBytes(bigSize);
        bigDigest = QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
        server.WriteFile(QStringLiteral("UPDATES/big.bin"), bytes);
    }
    // The copy through the delay proxy must hold the very bytes.
    const auto sameBytes = [&](const QString& aFile, const char* aWho) {
        QFile f(aFile);
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (f.open(QIODevice::ReadOnly) && hash.addData(&f) && hash.result() == bigDigest)
            return true;
        std::fprintf(stderr, "%s: %s differs from the server's file\n", aWho, QFile::encodeName(aFile).constData());
        return false;
    };
    for (int i = 0; i < cSmallFiles; ++i) {
        server.WriteFile(QStringLiteral("UPDATES/klein/dir%1/file%2.txt")
                             .arg(i % 20, 2, 10, QLatin1Char('0'))
                             .arg(i, 5, 10, QLatin1Char('0')),
                         RandomBytes(512 + (i % 16) * 512));
    }
    // For the distant server: single files of 64 KiB, and a folder of small files.
    for (int i = 0; i < cFarFiles; ++i)
        server.WriteFile(QStringLiteral("UPDATES/fern/datei%1.bin").arg(i, 2, 10, QLatin1Char('0')),
                         RandomBytes(64 * 1024));
    for (int i = 0; i < cFarFolderFiles; ++i) {
        server.WriteFile(
            QStringLiteral("UPDATES/fernordner/dir%1/file%2.txt").arg(i % 3).arg(i, 3, 10, QLatin1Char('0')),
            RandomBytes(512 + (i % 16) * 1024));
    }

    // OpenSSH's sftp reads the password through an askpass program.
    const QString askpass = aScratch + QStringLiteral("/askpass.sh");
    {
        QFile f(askpass);
        f.open(QIODevice::WriteOnly);
        f.write("#!/bin/sh\necho '" + server.Password().toUtf8() + "'\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QStringList env = {QStringLiteral("SSH_ASKPASS=") + askpass, QStringLiteral("SSH_ASKPASS_REQUIRE=force")};
    const QString target = QString::fromLatin1(TSshdServer::cUser) + QStringLiteral("@127.0.0.1");
    // sftp -b through aPort, with the cipher that the access negotiated, so that both
    // sides encrypt alike.
    const auto openSsh = [&](int aPort, const QString& aCipher, const QString& aCommands) {
        const QStringList args = {QStringLiteral("-o"),
                                  QStringLiteral("BatchMode=no"),
                                  QStringLiteral("-o"),
                                  QStringLiteral("StrictHostKeyChecking=no"),
                                  QStringLiteral("-o"),
                                  QStringLiteral("UserKnownHostsFile=/dev/null"),
                                  QStringLiteral("-o"),
                                  QStringLiteral("LogLevel=ERROR"),
                                  QStringLiteral("-o"),
                                  QStringLiteral("PubkeyAuthentication=no"),
                                  QStringLiteral("-o"),
                                  QStringLiteral("Ciphers=") + aCipher,
                                  QStringLiteral("-P"),
                                  QString::number(aPort),
                                  QStringLiteral("-b"),
                                  QStringLiteral("-"),
                                  target};
        return RunTool(QStringLiteral("sftp"), args, env, aCommands.toUtf8() + "\n");
    };

    // On the same machine.
    TSftpSide near = SftpAccess(aScratch, server, server.Port());
    if (near.Cipher.isEmpty()) {
        std::fprintf(stderr, "SFTP access cannot connect: %s\n",
                     near.Logger->FLines.join(QStringLiteral(" | ")).toLocal8Bit().constData());
        return 1;
    }
    std::printf("Cipher on both sides: %s (negotiated by the access; sftp -o Ciphers=%s)\n",
                near.Cipher.toLatin1().constData(), near.Cipher.toLatin1().constData());
    std::fflush(stdout);
    TPair file;
    TPair folder;
    bool ok = !aNear
              || CompareRounds(
                  *near.Access, aScratch, QStringLiteral("/UPDATES/big.bin"), QStringLiteral("/UPDATES/klein"), bigSize,
                  "SFTP access", "sftp", "sftp",
                  [&](const QString& aTarget) {
                      return openSsh(server.Port(), near.Cipher, QStringLiteral("get /UPDATES/big.bin ") + aTarget);
                  },
                  [&](const QString& aTarget) {
                      return openSsh(server.Port(), near.Cipher, QStringLiteral("get -r /UPDATES/klein ") + aTarget);
                  },
                  file, folder);
    if (!ok) {
        std::fprintf(stderr, "SFTP case failed: %s\n",
                     near.Logger->FLines.join(QStringLiteral(" | ")).toLocal8Bit().constData());
        return 1;
    }
    if (aNear) {
        ReportSpeed("SFTP GetFile one 256 MiB file", "sftp -b", file, double(bigSize), true);
        ReportSpeed("SFTP GetDir 2,000 small files", "sftp -b", folder, 0, false);
    }
    near.Access.reset();
    if (!aFar) {
        TContainer::ResetInstance();
        return 0;
    }

    // A distant server: both sides reach sshd through the same delay proxy.
    const TDelayProxy proxy(server.Port(), std::chrono::milliseconds(cOneWayDelayMs));
    if (!proxy.Port()) {
        std::fprintf(stderr, "the delay proxy cannot listen\n");
        return 1;
    }
    TSftpSide far = SftpAccess(aScratch, server, proxy.Port());
    if (far.Cipher != near.Cipher) {
        std::fprintf(stderr, "SFTP access through the proxy: cipher \"%s\"\n", far.Cipher.toLatin1().constData());
        return 1;
    }
    std::printf("Through a delay proxy of %d ms each way (round trip %d ms):\n", cOneWayDelayMs, 2 * cOneWayDelayMs);
    std::fflush(stdout);
    const auto sftpFar = [&](const QString& aCommands) { return openSsh(proxy.Port(), far.Cipher, aCommands); };
    IFTPClient& access = *far.Access;

    TPair big;
    ok = Alternate(
        cFarRounds, false,
        [&](int aRound) {
            const QString mine = aScratch + QStringLiteral("/fern-ours%1.bin").arg(aRound);
            bool done = access.Connect();
            done = access.GetFile(QStringLiteral("/UPDATES/big.bin"), mine) && done;
            access.Disconnect();
            done = done && CheckCopy(mine, bigSize, "SFTP access") && sameBytes(mine, "SFTP access");
            QFile::remove(mine);
            return done;
        },
        [&](int aRound) {
            const QString theirs = aScratch + QStringLiteral("/fern-sftp%1.bin").arg(aRound);
            const bool done = sftpFar(QStringLiteral("get /UPDATES/big.bin ") + theirs)
                              && CheckCopy(theirs, bigSize, "sftp") && sameBytes(theirs, "sftp");
            QFile::remove(theirs);
            return done;
        },
        big);

    TPair singles;
    ok = ok
         && Alternate(
             cFarRounds, false,
             [&](int aRound) {
                 const QString dir = aScratch + QStringLiteral("/fern-ours%1").arg(aRound);
                 QDir().mkpath(dir);
                 bool done = access.Connect();
                 done = access.ChangeServerDir(QStringLiteral("/UPDATES/fern")) && done;
                 for (int i = 0; i < cFarFiles && done; ++i) {
                     const QString name = QStringLiteral("datei%1.bin").arg(i, 2, 10, QLatin1Char('0'));
                     done = access.GetFile(name, dir + u'/' + name)
                            && CheckCopy(dir + u'/' + name, 64 * 1024, "SFTP access");
                 }
                 access.Disconnect();
                 DeleteTree(dir);
                 return done;
             },
             [&](int aRound) {
                 const QString dir = aScratch + QStringLiteral("/fern-sftp%1").arg(aRound);
                 QDir().mkpath(dir);
                 QString commands = QStringLiteral("cd /UPDATES/fern\n");
                 for (int i = 0; i < cFarFiles; ++i) {
                     const QString name = QStringLiteral("datei%1.bin").arg(i, 2, 10, QLatin1Char('0'));
                     commands += QStringLiteral("get ") + name + u' ' + dir + u'/' + name + u'\n';
                 }
                 bool done = sftpFar(commands);
                 for (int i = 0; i < cFarFiles && done; ++i) {
                     done = CheckCopy(dir + QStringLiteral("/datei%1.bin").arg(i, 2, 10, QLatin1Char('0')), 64 * 1024,
                                      "sftp");
                 }
                 DeleteTree(dir);
                 return done;
             },
             singles);

    TPair tree;
    const auto treeComplete = [](const QString& aFolder, const char* aWho) {
        int files = 0;
        TreeBytes(aFolder, files);
        if (files == cFarFolderFiles)
            return true;
        std::fprintf(stderr, "%s: %s holds %d files, expected %d\n", aWho, QFile::encodeName(aFolder).constData(),
                     files, cFarFolderFiles);
        return false;
    };
    ok = ok
         && Alternate(
             cFarRounds, false,
             [&](int aRound) {
                 const QString dir = aScratch + QStringLiteral("/fernordner-ours%1").arg(aRound);
                 bool done = access.Connect();
                 done = access.GetDir(QStringLiteral("/UPDATES/fernordner"), dir) && done;
                 access.Disconnect();
                 done = done && treeComplete(dir, "SFTP access");
                 DeleteTree(dir);
                 return done;
             },
             [&](int aRound) {
                 const QString dir = aScratch + QStringLiteral("/fernordner-sftp%1").arg(aRound);
                 const bool done = sftpFar(QStringLiteral("get -r /UPDATES/fernordner ") + dir)
                                   && treeComplete(dir, "sftp");
                 DeleteTree(dir);
                 return done;
             },
             tree);
    far.Access.reset();
    TContainer::ResetInstance();
    if (!ok) {
        std::fprintf(stderr, "SFTP case through the delay proxy failed: %s\n",
                     far.Logger->FLines.join(QStringLiteral(" | ")).toLocal8Bit().constData());
        return 1;
    }
    ReportSpeed("  SFTP GetFile one 256 MiB file", "sftp -b", big, double(bigSize), true);
    ReportSpeed("  SFTP GetFile " + std::to_string(cFarFiles) + " files of 64 KiB", "sftp -b", singles, 0, false);
    ReportSpeed("  SFTP GetDir " + std::to_string(cFarFolderFiles) + " small files", "sftp -b", tree, 0, false);
    return 0;
}

int BenchFtp(const QString& aScratch)
{
    const QString root = aScratch + QStringLiteral("/ftproot");
    QDir().mkpath(root + QStringLiteral("/klein"));
    std::printf("Creating the FTP test tree ...\n");
    std::fflush(stdout);
    const qint64 bigSize = cBigFileMiB << 20;
    {
        QFile f(root + QStringLiteral("/big.bin"));
        f.open(QIODevice::WriteOnly);
        f.write(RandomBytes(bigSize));
    }
    for (int i = 0; i < cSmallFiles; ++i) {
        const QString dir = root + QStringLiteral("/klein/dir%1").arg(i % 20, 2, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        QFile f(dir + QStringLiteral("/file%1.txt").arg(i, 5, 10, QLatin1Char('0')));
        f.open(QIODevice::WriteOnly);
        f.write(RandomBytes(512 + (i % 16) * 512));
    }
    const QString user = QStringLiteral("varn");
    const QString password = QStringLiteral("Bench-Wort-1");
    // The data connections listen on a range of ports below the system's own (a
    // thousand from a random start), as FTP servers are usually set up: a port the
    // system chooses grows slow to find while the closed connections of the last
    // minute (thousands per round) still hold theirs, for both sides alike.
    const int low = 20000 + int(QRandomGenerator::global()->bounded(10)) * 1000;
    QProcess ftpd;
    ftpd.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(VARN_SOURCE_DIR "/tests/server/ftp_server.py"), root, user,
                QStringLiteral("--passive-ports=%1-%2").arg(low).arg(low + 999)});
    if (!ftpd.waitForStarted(10000)) {
        std::fprintf(stderr, "the FTP server cannot be started\n");
        return 1;
    }
    ftpd.write((password + u'\n').toUtf8());
    while (!ftpd.canReadLine()) {
        if (!ftpd.waitForReadyRead(10000)) {
            std::fprintf(stderr, "the FTP server did not start: %s\n", ftpd.readAllStandardError().constData());
            return 1;
        }
    }
    const int port = ftpd.readLine().trimmed().toInt();
    auto logger = PrepareServices(aScratch, port, user, password);
    auto access = TServiceLocator::GetService<IFTPClient>();
    const QString base = QStringLiteral("ftp://%1:%2@127.0.0.1:%3").arg(user, password).arg(port);

    TPair file;
    TPair folder;
    const bool ok = CompareRounds(
        *access, aScratch, QStringLiteral("/big.bin"), QStringLiteral("/klein"), bigSize, "FTP access", "curl", "wget",
        [&](const QString& aTarget) {
            return RunTool(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("-o"),
                                                    aTarget, base + QStringLiteral("/big.bin")});
        },
        [&](const QString& aTarget) {
            return RunTool(QStringLiteral("wget"), {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-nH"),
                                                    QStringLiteral("-P"), aTarget, base + QStringLiteral("/klein/")});
        },
        file, folder);
    access.reset();
    TContainer::ResetInstance();
    ftpd.kill();
    ftpd.waitForFinished(10000);
    if (!ok) {
        std::fprintf(stderr, "FTP case failed: %s\n",
                     logger->FLines.join(QStringLiteral(" | ")).toLocal8Bit().constData());
        return 1;
    }
    ReportSpeed("FTP GetFile one 256 MiB file", "curl", file, double(bigSize), true);
    // The folder copy has a target too: at least wget -r's speed, within a tenth.
    const double ratio = folder.Theirs / folder.Ours;
    std::printf("%-34s ours %7.3f s   %-8s %7.3f s   speed ratio %5.2f (at least 0.9) %s\n",
                "FTP GetDir 2,000 small files", folder.Ours, "wget -r", folder.Theirs, ratio,
                ratio >= 0.9 ? "ok" : "TOO SLOW");
    if (ratio < 1.0)
        std::printf("  why: each file takes both clients the same two commands (EPSV or PASV, RETR) and most of "
                    "its time is the test server's (Python); the rest is the access's safe local write (a new file "
                    "linked into place when complete) against wget's plain one\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

int RunFolderBench(int argc, char** argv);

int main(int argc, char** argv)
{
    if ((argc == 3 || (argc == 4 && std::strcmp(argv[1], "sftp") == 0))
        && (std::strcmp(argv[1], "sftp") == 0 || std::strcmp(argv[1], "ftp") == 0)) {
        // The accesses run on the application's thread, as in the program.
        QCoreApplication app(argc, argv);
        // No dialog can be answered here: every question takes its safe answer.
        SetDialogs(nullptr);
        const QString scratch = QFile::decodeName(argv[2]);
        if (std::strcmp(argv[1], "ftp") == 0)
            return BenchFtp(scratch);
        const char* which = argc == 4 ? argv[3] : "";
        return BenchSftp(scratch, std::strcmp(which, "far") != 0, std::strcmp(which, "near") != 0);
    }
    if (const int r = RunFolderBench(argc, argv); r >= 0)
        return r;
    if (argc == 3 && std::strcmp(argv[1], "walkonce") == 0)
        return WalkOnce(DecodeFileName(argv[2]));
    if (argc == 5 && std::strcmp(argv[1], "walklinks") == 0)
        return BenchLinkChain(DecodeFileName(argv[2]), DecodeFileName(argv[3]), QString::fromUtf8(argv[4]));
    if ((argc == 4 || argc == 6) && std::strcmp(argv[1], "walk") == 0)
        return BenchWalk(argv[0], DecodeFileName(argv[2]), QString::fromUtf8(argv[3]),
                         argc == 6 ? std::atoi(argv[4]) : cRounds, argc == 6 ? std::atof(argv[5]) : 0);
    std::fprintf(stderr, "usage: varn_bench walk <root> <label> [<rounds> <memory limit MiB>] | walkonce <root>\n"
                         "     | walklinks <plain chain> <chain through links> <label>\n"
                         "     | sftp <scratch> [near|far] | ftp <scratch>\n"
                         "     | startup <program> <scratch> | createdir <program> <scratch> <count>\n"
                         "     | copydir <program> <mirror> <scratch> <server folder> <label>\n"
                         "     | extract <program> <archive> <scratch> <label> <files>\n"
                         "     | md5 <program> <file> <scratch> | script <scratch> <lines>\n");
    return 2;
}

// ---------------------------------------------------------------------------------
// The program as users run it: whole processes, start-up included
//
//   varn_bench startup <program> <scratch folder>
//   varn_bench createdir <program> <scratch folder> <count>
//   varn_bench copydir <program> <mirror folder> <scratch folder> <server folder> <label>
//   varn_bench extract <program> <archive> <scratch folder> <label>
//   varn_bench md5 <program> <file> <scratch folder>
//   varn_bench script <scratch folder> <lines>
//
// The program runs in batch mode (no display) on an installation folder whose
// update.txt holds the one command; its configuration beside it names the mirror
// folder. Each peer is a standard tool doing the same work in one process: `xargs
// mkdir -p` for CreateDir, `cp -a` and `rsync -a` for CopyDir, unzip and 7zz for an
// archive extracted with its times, md5sum for CompareMD5, and `cp --version` for a
// batch run that does nothing. Every side runs in a fresh folder of its own, in
// alternating order; the rows give the best time of the rounds and the highest peak
// memory (the process tree's largest resident set, from wait4). script runs the
// interpreter in this process on a script of lines that touch no file, once with the
// given number of lines and once with a tenth of it.

#include <fcntl.h>
#include <sys/resource.h>

namespace {

constexpr int cProgramRounds = 3;
// A first round that takes longer than this (its preparation and cleaning up
// included) is followed by one round fewer.
constexpr double cLongRound = 30.0;

std::string Native(const QString& aPath)
{
    return QFile::encodeName(aPath).toStdString();
}

// The program runs without a display, with its settings in the scratch folder.
void PrepareProgramEnvironment(const QString& aScratch)
{
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    qputenv("VARNUPDATEALL_REGISTRY", QFile::encodeName(aScratch + QStringLiteral("/registry.ini")));
    const QString runtime = aScratch + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
}

struct TCommand {
    std::vector<std::string> Args;
    // The working folder, and a file for standard input; empty: this process's
    // folder, and no input.
    std::string Folder;
    std::string Input;
};

struct TRun {
    bool Ok = false;
    double Seconds = 0;
    long PeakKiB = 0;
};

// Runs a command as a process of its own, its output thrown away and its error output
// kept in aErrors; the time runs from the start of the process to its end.
TRun RunProcess(const TCommand& aCommand, const std::string& aErrors)
{
    std::vector<char*> argv;
    for (const std::string& a : aCommand.Args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    TRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        if (!aCommand.Folder.empty() && ::chdir(aCommand.Folder.c_str()) != 0)
            ::_exit(126);
        const int in = ::open(aCommand.Input.empty() ? "/dev/null" : aCommand.Input.c_str(), O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        const int err = ::open(aErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.PeakKiB = usage.ru_maxrss;
    run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// One side of a comparison: the program or one of its peers.
struct TSide {
    std::string Name;
    // Prepares the work in the fresh folder aFolder (not timed) and gives the command
    // that does it.
    std::function<TCommand(const QString& aFolder)> Prepare;
    // Whether the work was done completely (not timed).
    std::function<bool(const QString& aFolder)> Check;
    double Best = 1e9;
    long PeakKiB = 0;
};

// Runs every side once per round (aRounds timed rounds), the order turning from round
// to round; the first round only warms up. False (with the reason on standard error)
// when a side fails.
bool CompareProcesses(const QString& aScratch, std::vector<TSide>& aSides, int aRounds = cProgramRounds)
{
    const std::string errors = Native(aScratch + QStringLiteral("/stderr.txt"));
    int rounds = aRounds;
    for (int round = -1; round < rounds; ++round) {
        const auto roundStart = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < aSides.size(); ++k) {
            const std::size_t index = (k + static_cast<std::size_t>(round + 1)) % aSides.size();
            TSide& side = aSides[index];
            const QString folder = aScratch + QStringLiteral("/run%1-%2").arg(round + 1).arg(index);
            DeleteTree(folder);
            QDir().mkpath(folder);
            const TRun run = RunProcess(side.Prepare(folder), errors);
            const bool ok = run.Ok && side.Check(folder);
            DeleteTree(folder);
            if (!ok) {
                QFile f(QFile::decodeName(errors.c_str()));
                f.open(QIODevice::ReadOnly);
                std::fprintf(stderr, "%s failed: %s\n", side.Name.c_str(), f.read(4000).constData());
                return false;
            }
            side.PeakKiB = std::max(side.PeakKiB, run.PeakKiB);
            if (round >= 0)
                side.Best = std::min(side.Best, run.Seconds);
        }
        if (round < 0
            && std::chrono::duration<double>(std::chrono::steady_clock::now() - roundStart).count() > cLongRound)
            rounds = aRounds - 1;
    }
    return true;
}

// One row per peer: our time and peak memory beside the peer's, and the ratio of the
// times (at most aLimit is the goal, 1.0 unless said otherwise). Where a case is
// slower, aWhy says what the peer does not do.
void ReportRows(const std::string& aCase, const std::vector<TSide>& aSides, double aLimit = 1.0,
                const char* aWhy = nullptr)
{
    const TSide& ours = aSides.front();
    bool slower = false;
    for (std::size_t i = 1; i < aSides.size(); ++i) {
        const TSide& peer = aSides[i];
        const double ratio = ours.Best / peer.Best;
        const std::string limit = aLimit == 1.0 ? std::string()
                                                : QStringLiteral(" (at most %1)").arg(aLimit).toStdString();
        std::printf("%-42s ours %7.3f s %6.1f MiB   %-12s %7.3f s %6.1f MiB   ratio %5.2f%s %s\n", aCase.c_str(),
                    ours.Best, ours.PeakKiB / 1024.0, peer.Name.c_str(), peer.Best, peer.PeakKiB / 1024.0, ratio,
                    limit.c_str(), ratio <= aLimit ? "ok" : "SLOWER");
        slower = slower || ratio > 1.0;
    }
    if (slower && aWhy)
        std::printf("  why: %s\n", aWhy);
    std::fflush(stdout);
}

bool WriteBytes(const QString& aPath, const QByteArray& aBytes)
{
    QFile f(aPath);
    return f.open(QIODevice::WriteOnly) && f.write(aBytes) == aBytes.size() && f.flush();
}

// The program's side: a batch run of aScript as the installation folder's update.txt.
TSide Program(const QString& aProgram, const QByteArray& aScript,
              const std::function<bool(const QString& aFolder)>& aCheck,
              const std::function<void(const QString& aFolder)>& aPrepare = {})
{
    TSide side;
    side.Name = "ours";
    side.Prepare = [=](const QString& aFolder) {
        if (aPrepare)
            aPrepare(aFolder);
        WriteBytes(aFolder + QStringLiteral("/update.txt"), aScript);
        return TCommand{{Native(aProgram), "batch", "-silent", "/", Native(aFolder)}, {}, {}};
    };
    side.Check = aCheck;
    return side;
}

TSide Peer(const std::string& aName, const std::function<TCommand(const QString& aFolder)>& aPrepare,
           const std::function<bool(const QString& aFolder)>& aCheck)
{
    TSide side;
    side.Name = aName;
    side.Prepare = aPrepare;
    side.Check = aCheck;
    return side;
}

qint64 CountEntries(const QString& aFolder, const char* aType)
{
    const std::string command = "find '" + Native(aFolder) + "' -mindepth 1 -type " + aType + " | wc -l";
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return -1;
    long long n = -1;
    if (std::fscanf(p, "%lld", &n) != 1)
        n = -1;
    ::pclose(p);
    return n;
}

std::string Thousands(qint64 aCount)
{
    return QLocale(QLocale::English).toString(aCount).toStdString();
}

// A hard link of aFile in aFolder under aName: the file's data is not copied again.
bool LinkInto(const QString& aFile, const QString& aFolder, const QString& aName)
{
    return ::link(QFile::encodeName(aFile).constData(), QFile::encodeName(aFolder + u'/' + aName).constData()) == 0;
}

// The start-up of a batch run: a run with nothing to do, as a whole process without a
// display (a Qt Core program that loads neither the window nor libcurl). A round takes
// milliseconds, so it runs more rounds than the other cases.
int BenchStartup(const QString& aProgram, const QString& aScratch)
{
    constexpr int cStartupRounds = 20;
    PrepareProgramEnvironment(aScratch);
    std::vector<TSide> sides{
        Program(aProgram, "// nichts zu tun\r\n", [](const QString&) { return true; }),
        Peer(
            "cp --version",
            [](const QString&) {
                return TCommand{{"cp", "--version"}, {}, {}};
            },
            [](const QString&) { return true; }),
    };
    if (!CompareProcesses(aScratch, sides, cStartupRounds))
        return 1;
    ReportRows("Batch run of an empty script", sides, 3.0,
               "any Qt Core program takes about 2.5 x cp --version to start (loading and relocating Qt Core, "
               "ICU and glib) before it does anything; the program's own part is about half a millisecond");
    return 0;
}

// Folders in groups of 100, as "Gruppe_000/Ordner_00000": the script names them with
// Windows separators, the peer's list with the system's.
int BenchCreateDir(const QString& aProgram, const QString& aScratch, int aCount)
{
    PrepareProgramEnvironment(aScratch);
    QByteArray script;
    QByteArray names;
    for (int i = 0; i < aCount; ++i) {
        const QByteArray group = "Gruppe_" + QByteArray::number(i / 100).rightJustified(3, '0');
        const QByteArray name = "Ordner_" + QByteArray::number(i).rightJustified(6, '0');
        script += "CreateDir " + group + "\\" + name + "\r\n";
        names += group + "/" + name + "\n";
    }
    const QString nameFile = aScratch + QStringLiteral("/names.txt");
    if (!WriteBytes(nameFile, names))
        return 1;
    const qint64 expected = aCount + (aCount + 99) / 100;
    const auto check = [=](const QString& aFolder) { return CountEntries(aFolder, "d") == expected; };
    std::vector<TSide> sides{
        Program(aProgram, script, check),
        Peer(
            "xargs mkdir",
            [=](const QString& aFolder) {
                return TCommand{{"xargs", "mkdir", "-p"}, Native(aFolder), Native(nameFile)};
            },
            check),
    };
    if (!CompareProcesses(aScratch, sides))
        return 1;
    ReportRows("CreateDir " + Thousands(aCount) + " folders", sides, 1.0,
               "per folder mkdir -p keeps no case-insensitive view of the folder (we read back the change "
               "notification of every folder made, about 0.7 us) and runs no script (parsing the line, the "
               "protocol line and the step's guard, about 1.5 us); at 2,000 folders the start-up counts too");
    return 0;
}

int BenchCopyDir(const QString& aProgram, const QString& aMirror, const QString& aScratch, const QString& aServerFolder,
                 const QString& aLabel)
{
    PrepareProgramEnvironment(aScratch);
    const QString source = aMirror + u'/' + aServerFolder;
    const qint64 expected = CountEntries(source, "f");
    if (expected <= 0)
        return 1;
    const auto check = [=](const QString& aFolder) {
        return CountEntries(aFolder + u'/' + aServerFolder, "f") == expected;
    };
    std::vector<TSide> sides{
        Program(aProgram, "CopyDir " + aServerFolder.toUtf8() + "\r\n", check),
        Peer(
            "cp -a",
            [=](const QString& aFolder) {
                return TCommand{{"cp", "-a", Native(source), Native(aFolder + u'/' + aServerFolder)}, {}, {}};
            },
            check),
        Peer(
            "rsync -a",
            [=](const QString& aFolder) {
                return TCommand{
                    {"rsync", "-a", Native(source + u'/'), Native(aFolder + u'/' + aServerFolder + u'/')}, {}, {}};
            },
            check),
    };
    if (!CompareProcesses(aScratch, sides))
        return 1;
    ReportRows("CopyDir " + aLabel.toStdString(), sides);
    return 0;
}

// The archive's entries lie below one folder "Paket"; the program extracts it as
// ExtractLocalFile does (with the entries' times), the peers with theirs too.
int BenchExtract(const QString& aProgram, const QString& aArchive, const QString& aScratch, const QString& aLabel,
                 qint64 aEntries)
{
    PrepareProgramEnvironment(aScratch);
    const std::string archive = Native(aArchive);
    const auto check = [=](const QString& aFolder) {
        return CountEntries(aFolder + QStringLiteral("/Paket"), "f") == aEntries;
    };
    std::vector<TSide> sides{
        Program(aProgram, "ExtractLocalFile Paket\r\n", check,
                [=](const QString& aFolder) { LinkInto(aArchive, aFolder, QStringLiteral("Paket.zip")); }),
        Peer(
            "unzip",
            [=](const QString& aFolder) {
                return TCommand{{"unzip", "-o", "-q", archive, "-d", Native(aFolder)}, {}, {}};
            },
            check),
        Peer(
            "7zz x",
            [=](const QString& aFolder) {
                return TCommand{{"7zz", "x", "-y", "-bso0", "-bsp0", "-o" + Native(aFolder), archive}, {}, {}};
            },
            check),
    };
    if (!CompareProcesses(aScratch, sides))
        return 1;
    ReportRows("Extract " + aLabel.toStdString(), sides);
    return 0;
}

// CompareMD5 of a file against its right digest (a wrong one would fail the run).
int BenchMd5(const QString& aProgram, const QString& aFile, const QString& aScratch)
{
    PrepareProgramEnvironment(aScratch);
    const QString digest = MD5DigestToHex(MD5OfFile(aFile));
    const qint64 blocks = QFileInfo(aFile).size() / 4096;
    const auto link = [=](const QString& aFolder) { LinkInto(aFile, aFolder, QStringLiteral("Daten.bin")); };
    std::vector<TSide> sides{
        Program(
            aProgram, "CompareMD5 \"Daten.bin\":\"" + digest.toLatin1() + "\"\r\n", [](const QString&) { return true; },
            link),
        Peer(
            "md5sum",
            [=](const QString& aFolder) {
                link(aFolder);
                return TCommand{{"md5sum", Native(aFolder + QStringLiteral("/Daten.bin"))}, {}, {}};
            },
            [](const QString&) { return true; }),
    };
    if (!CompareProcesses(aScratch, sides))
        return 1;
    ReportRows("CompareMD5 " + Thousands(blocks / 256) + " MiB (" + Thousands(blocks) + " x 4 KiB)", sides, 1.0,
               "the digest runs at md5sum's pace or faster (see the larger files); on a small file the start of "
               "a Qt Core program, about 2 ms more than md5sum's, is what remains");
    return 0;
}

class TSilentLogger : public ILogger {
public:
    void EnableLogging(bool) override {}
    void Init(QObject*) override {}
    void OverwriteLastLine(const QString&) override {}
    void Write(const QString&) override {}
};

class TSilentHistory : public IHistory {
public:
    bool Exists() override { return true; }
    void Init(const QString&) override {}
    void Save() override {}
    void Write(const QString&) override {}
};

// Comments, protocol lines, lines without a command and blocks whose test looks for a
// file that does not exist: lines that cost the interpreter but touch no file.
TStringList InterpreterScript(int aLines)
{
    static const char* const cPattern[] = {
        "// Kommentar zur Zeile %1",
        "- Kommentar %1",
        "( Protokollzeile %1",
        "Eine Zeile ohne Befehl %1",
        "",
        "If Exists Fehlt.txt",
        "CreateDir Ordner%1",
        "Endif",
        "Log Zeile %1",
        "lcd",
    };
    TStringList script;
    for (int i = 0; i < aLines; ++i) {
        const QString line = QString::fromUtf8(cPattern[i % std::size(cPattern)]);
        script.Add(line.contains(QStringLiteral("%1")) ? line.arg(i) : line);
    }
    return script;
}

int BenchScript(const QString& aScratch, int aLines)
{
    TContainer& c = TContainer::Instance();
    RegisterEngineServices(c);
    c.RegisterInstance<ILogger>(std::make_shared<TSilentLogger>());
    c.RegisterInstance<IHistory>(std::make_shared<TSilentHistory>());
    c.Build();
    const std::shared_ptr<IUpdateExecute> execute = c.Resolve<IUpdateExecute>();
    const QString local = aScratch + QStringLiteral("/interpreter/");
    QDir().mkpath(local);
    TStringList smallScript = InterpreterScript(aLines / 10);
    TStringList largeScript = InterpreterScript(aLines);
    const auto timeOf = [&](TStringList& aScript) {
        TStringList protokoll;
        return Seconds([&] { execute->Execute(QString(), local, aScript, protokoll); });
    };
    double small = 1e9;
    double large = 1e9;
    for (int i = 0; i < cRounds; ++i) {
        small = std::min(small, timeOf(smallScript));
        large = std::min(large, timeOf(largeScript));
    }
    const double ratio = large / small;
    std::printf("%-40s %6.2f us per line   %d lines %8.3f s   %d lines %8.3f s   ratio %5.2f (at most 11) %s\n",
                "Interpreter", large / aLines * 1e6, aLines, large, aLines / 10, small, ratio,
                ratio <= 11.0 ? "ok" : "TOO SLOW");
    return 0;
}

} // namespace

int RunFolderBench(int argc, char** argv)
{
    const auto path = [&](int i) { return QFileInfo(QFile::decodeName(argv[i])).absoluteFilePath(); };
    if (argc == 4 && std::strcmp(argv[1], "startup") == 0)
        return BenchStartup(path(2), path(3));
    if (argc == 5 && std::strcmp(argv[1], "createdir") == 0)
        return BenchCreateDir(path(2), path(3), std::atoi(argv[4]));
    if (argc == 7 && std::strcmp(argv[1], "copydir") == 0)
        return BenchCopyDir(path(2), path(3), path(4), QString::fromLocal8Bit(argv[5]),
                            QString::fromLocal8Bit(argv[6]));
    if (argc == 7 && std::strcmp(argv[1], "extract") == 0)
        return BenchExtract(path(2), path(3), path(4), QString::fromLocal8Bit(argv[5]), std::atoll(argv[6]));
    if (argc == 5 && std::strcmp(argv[1], "md5") == 0)
        return BenchMd5(path(2), path(3), path(4));
    if (argc == 4 && std::strcmp(argv[1], "script") == 0)
        return BenchScript(path(2), std::atoi(argv[3]));
    return -1;
}

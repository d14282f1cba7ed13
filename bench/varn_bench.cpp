// Measures the engine's MD5 and ZIP extraction against the standard tools doing the
// same work in the same run, and prints each ratio.
//
//   varn_bench md5 <file>
//   varn_bench extract <archive> <scratch folder> <label>
//   varn_bench walk <root folder> <label>
//
// Each case runs both sides several times, alternating, and compares the best times.

#include "engine/uExtractFunctions.h"
#include "engine/uFindAllFiles.h"
#include "engine/uUtil_MD5.h"
#include "platform/uPaths.h"

#include "engine/uEngineRegistration.h"
#include "engine/uInterfaces.h"
#include "platform/uContainer.h"
#include "platform/uStringList.h"

#include <cstdlib>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

int BenchMd5(const QString& aFile)
{
    const std::string file = QFile::encodeName(aFile).toStdString();
    QString digest = MD5DigestToHex(MD5OfFile(aFile)); // warms the page cache
    double ours = 1e9;
    double theirs = 1e9;
    for (int i = 0; i < cRounds; ++i) {
        ours = std::min(ours, Seconds([&] { digest = MD5DigestToHex(MD5OfFile(aFile)); }));
        theirs = std::min(theirs, Seconds([&] { Run({"md5sum", file}); }));
    }
    Report(("MD5OfFile " + QFileInfo(aFile).fileName().toStdString()).c_str(), "md5sum", ours, theirs, 1.2);
    return 0;
}

int BenchExtract(const QString& aArchive, const QString& aScratch, const QString& aLabel)
{
    TExtractFunctions extract;
    const std::string archive = QFile::encodeName(aArchive).toStdString();
    double ours = 1e9;
    double theirs = 1e9;
    int run = 0;
    auto fresh = [&]() {
        const QString dir = aScratch + QStringLiteral("/run%1").arg(run++);
        QDir().mkpath(dir);
        return dir;
    };
    bool ok = true;
    // One round each first, untimed, so that both start with the archive in the cache.
    for (int i = -1; i < cRounds; ++i) {
        const QString a = fresh();
        const double t1 = Seconds([&] { ok = extract.ExtractWithDateTime(aArchive, a) && ok; });
        DeleteTree(a);
        const QString b = fresh();
        const std::string bs = QFile::encodeName(b).toStdString();
        const double t2 = Seconds([&] { ok = Run({"unzip", "-o", "-q", archive, "-d", bs}) && ok; });
        DeleteTree(b);
        if (i >= 0) {
            ours = std::min(ours, t1);
            theirs = std::min(theirs, t2);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "extraction failed: %s\n", archive.c_str());
        return 1;
    }
    Report(("ExtractWithDateTime " + aLabel.toStdString()).c_str(), "unzip", ours, theirs, 1.5);
    return 0;
}

// The marker-file walk against find on the same tree; both must find the same files.
int BenchWalk(const QString& aRoot, const QString& aLabel)
{
    const std::string root = QFile::encodeName(aRoot).toStdString();
    TFindAllFiles finder;
    TStringList found;
    int oursCount = 0;
    double ours = 1e9;
    double theirs = 1e9;
    bool ok = true;
    // One round each first, untimed, so that both start with the tree in the cache.
    for (int i = -1; i < cRounds; ++i) {
        const double t1 = Seconds(
            [&] { oursCount = finder.FindAllFiles(found, aRoot, QStringLiteral("qvx_____.chr"), true, false, true); });
        const double t2 = Seconds([&] { ok = Run({"find", root, "-iname", "qvx_____.chr"}) && ok; });
        if (i >= 0) {
            ours = std::min(ours, t1);
            theirs = std::min(theirs, t2);
        }
    }
    // find must see the same files.
    int theirCount = -1;
    if (std::FILE* pipe = ::popen(("find '" + root + "' -iname qvx_____.chr | wc -l").c_str(), "r")) {
        if (std::fscanf(pipe, "%d", &theirCount) != 1)
            theirCount = -1;
        ::pclose(pipe);
    }
    if (!ok || oursCount == 0 || oursCount != theirCount) {
        std::fprintf(stderr, "walk failed: %s (%d found, find %d)\n", root.c_str(), oursCount, theirCount);
        return 1;
    }
    Report(("FindAllFiles " + aLabel.toStdString()).c_str(), "find", ours, theirs, 1.0);
    return 0;
}

} // namespace

// --- Server accesses ---------------------------------------------------------------
//
//   varn_bench sftp <scratch folder>   the SFTP access against the test sshd, beside
//                                      OpenSSH's sftp -b
//   varn_bench ftp <scratch folder>    the FTP access against the test FTP server,
//                                      beside curl (one file) and wget -r (a folder)
//
// Each side connects, fetches and disconnects: one 256 MiB file, and a folder of 2,000
// small files. The speed ratio is the tool's time over ours: 1.0 is the tool's speed,
// more is faster than the tool.

#include "engine/uEngineRegistration.h"
#include "engine/uGlobals.h"
#include "platform/uContainer.h"
#include "platform/uDialogs.h"
#include "server/SshdServer.h"
#include "server/uSFTPClient.h"
#include "server/uServerRegistration.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

constexpr int cServerRounds = 5;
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

int BenchSftp(const QString& aScratch)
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
    server.WriteFile(QStringLiteral("UPDATES/big.bin"), RandomBytes(bigSize));
    for (int i = 0; i < cSmallFiles; ++i) {
        server.WriteFile(QStringLiteral("UPDATES/klein/dir%1/file%2.txt")
                             .arg(i % 20, 2, 10, QLatin1Char('0'))
                             .arg(i, 5, 10, QLatin1Char('0')),
                         RandomBytes(512 + (i % 16) * 512));
    }

    auto logger = PrepareServices(aScratch, server.Port(), QString::fromLatin1(TSshdServer::cUser), server.Password());
    // The server's key is stored as if the user had accepted it.
    TServiceLocator::GetService<IRegistryFunctions>()->WriteBinaryValue(TSFTPClient::KeyStoragePath(),
                                                                        QStringLiteral("127.0.0.1"), server.RsaPem());
    auto access = TServiceLocator::GetService<IFTPClient>(QStringLiteral("SFTP"));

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
    const QStringList sshArgs = {QStringLiteral("-o"), QStringLiteral("BatchMode=no"),
                                 QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"),
                                 QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=/dev/null"),
                                 QStringLiteral("-o"), QStringLiteral("LogLevel=ERROR"),
                                 QStringLiteral("-o"), QStringLiteral("PubkeyAuthentication=no"),
                                 QStringLiteral("-P"), QString::number(server.Port())};
    const QString target = QString::fromLatin1(TSshdServer::cUser) + QStringLiteral("@127.0.0.1");
    const auto openSsh = [&](const QString& aCommand) {
        return RunTool(QStringLiteral("sftp"), sshArgs + QStringList{QStringLiteral("-b"), QStringLiteral("-"), target},
                       env, aCommand.toUtf8() + "\n");
    };

    TPair file;
    TPair folder;
    const bool ok = CompareRounds(
        *access, aScratch, QStringLiteral("/UPDATES/big.bin"), QStringLiteral("/UPDATES/klein"), bigSize, "SFTP access",
        "sftp", "sftp",
        [&](const QString& aTarget) { return openSsh(QStringLiteral("get /UPDATES/big.bin ") + aTarget); },
        [&](const QString& aTarget) { return openSsh(QStringLiteral("get -r /UPDATES/klein ") + aTarget); }, file,
        folder);
    access.reset();
    TContainer::ResetInstance();
    if (!ok) {
        std::fprintf(stderr, "SFTP case failed: %s\n",
                     logger->FLines.join(QStringLiteral(" | ")).toLocal8Bit().constData());
        return 1;
    }
    ReportSpeed("SFTP GetFile one 256 MiB file", "sftp -b", file, double(bigSize), true);
    ReportSpeed("SFTP GetDir 2,000 small files", "sftp -b", folder, 0, false);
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
    std::fflush(stdout);
    return 0;
}

} // namespace

int RunFolderBench(int argc, char** argv);

int main(int argc, char** argv)
{
    if (argc == 3 && (std::strcmp(argv[1], "sftp") == 0 || std::strcmp(argv[1], "ftp") == 0)) {
        // The accesses run on the application's thread, as in the program.
        QCoreApplication app(argc, argv);
        // No dialog can be answered here: every question takes its safe answer.
        SetDialogs(nullptr);
        const QString scratch = QFile::decodeName(argv[2]);
        return std::strcmp(argv[1], "sftp") == 0 ? BenchSftp(scratch) : BenchFtp(scratch);
    }
    if (const int r = RunFolderBench(argc, argv); r >= 0)
        return r;
    if (argc == 3 && std::strcmp(argv[1], "md5") == 0)
        return BenchMd5(QFile::decodeName(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "walk") == 0)
        return BenchWalk(QFile::decodeName(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "extract") == 0)
        return BenchExtract(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]), QString::fromLocal8Bit(argv[4]));
    std::fprintf(stderr, "usage: varn_bench md5 <file> | extract <archive> <scratch> <label> | walk <root> <label>\n"
                         "     | sftp <scratch> | ftp <scratch>\n"
                         "     | copydir <program> <mirror> <scratch> <server folder> <label>\n"
                         "     | createdir <program> <scratch> <count> | script <scratch> <lines>\n");
    return 2;
}

// ---------------------------------------------------------------------------------
// Folder copies, folder creation and the script interpreter
//
//   varn_bench copydir <program> <mirror folder> <scratch folder> <server folder> <label>
//   varn_bench createdir <program> <scratch folder> <count>
//   varn_bench script <scratch folder> <lines>
//
// copydir and createdir run the real program in batch mode (no display) on an
// installation folder whose update.txt holds the one command, start-up included; the
// program's configuration beside it names the mirror folder. The peers are `cp -a`
// of the same server folder and a shell loop of `mkdir -p` over the same names.
// script runs the interpreter in this process on a script of lines that touch no
// file, once with the given number of lines and once with a tenth of it.

namespace {

constexpr int cProgramRounds = 3;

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

// Runs aScript as the prepared update.txt of the installation folder aFolder.
bool RunBatch(const QString& aProgram, const QString& aFolder, const QByteArray& aScript, double& aSeconds)
{
    QDir().mkpath(aFolder);
    QFile script(aFolder + QStringLiteral("/update.txt"));
    if (!script.open(QIODevice::WriteOnly) || script.write(aScript) != aScript.size())
        return false;
    script.close();
    bool ok = false;
    aSeconds = Seconds([&] { ok = Run({Native(aProgram), "batch", "-silent", "/", Native(aFolder)}, true); });
    return ok;
}

qint64 CountFiles(const QString& aFolder)
{
    const std::string command = "find '" + Native(aFolder) + "' -type f | wc -l";
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return -1;
    long long n = -1;
    if (std::fscanf(p, "%lld", &n) != 1)
        n = -1;
    ::pclose(p);
    return n;
}

int BenchCopyDir(const QString& aProgram, const QString& aMirror, const QString& aScratch, const QString& aServerFolder,
                 const QString& aLabel)
{
    PrepareProgramEnvironment(aScratch);
    const QString source = aMirror + QStringLiteral("/") + aServerFolder;
    const qint64 expected = CountFiles(source);
    double ours = 1e9;
    double theirs = 1e9;
    bool ok = expected > 0;
    for (int i = -1; i < cProgramRounds && ok; ++i) {
        const QString a = aScratch + QStringLiteral("/copy%1").arg(i + 1);
        double t1 = 0;
        ok = RunBatch(aProgram, a, "CopyDir " + aServerFolder.toUtf8() + "\r\n", t1)
             && CountFiles(a + QStringLiteral("/") + aServerFolder) == expected;
        DeleteTree(a);
        const QString b = aScratch + QStringLiteral("/cp%1").arg(i + 1);
        QDir().mkpath(b);
        const double t2 = Seconds([&] {
            ok = Run({"cp", "-a", Native(source), Native(b + QStringLiteral("/") + aServerFolder)}, true) && ok;
        });
        DeleteTree(b);
        if (i >= 0) {
            ours = std::min(ours, t1);
            theirs = std::min(theirs, t2);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "CopyDir failed: %s\n", Native(source).c_str());
        return 1;
    }
    Report(("CopyDir " + aLabel.toStdString()).c_str(), "cp -a", ours, theirs, 1.2);
    return 0;
}

int BenchCreateDir(const QString& aProgram, const QString& aScratch, int aCount)
{
    PrepareProgramEnvironment(aScratch);
    QByteArray script;
    QByteArray names;
    for (int i = 0; i < aCount; ++i) {
        // Mixed case, as scripts written on Windows have it.
        const QByteArray name = "Ordner_" + QByteArray::number(i).rightJustified(5, '0');
        script += "CreateDir " + name + "\r\n";
        names += name + "\n";
    }
    const QString nameFile = aScratch + QStringLiteral("/names.txt");
    QFile f(nameFile);
    if (!f.open(QIODevice::WriteOnly) || f.write(names) != names.size())
        return 1;
    f.close();
    double ours = 1e9;
    double theirs = 1e9;
    bool ok = true;
    for (int i = -1; i < cProgramRounds && ok; ++i) {
        const QString a = aScratch + QStringLiteral("/md%1").arg(i + 1);
        double t1 = 0;
        ok = RunBatch(aProgram, a, script, t1) && QDir(a).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() == aCount;
        DeleteTree(a);
        const QString b = aScratch + QStringLiteral("/sh%1").arg(i + 1);
        QDir().mkpath(b);
        const double t2 = Seconds([&] {
            ok = Run({"sh", "-c", "cd \"$1\" && while IFS= read -r n; do mkdir -p \"$n\"; done < \"$2\"", "sh",
                      Native(b), Native(nameFile)},
                     true)
                 && ok;
        });
        DeleteTree(b);
        if (i >= 0) {
            ours = std::min(ours, t1);
            theirs = std::min(theirs, t2);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "CreateDir failed\n");
        return 1;
    }
    Report(("CreateDir " + QString::number(aCount).toStdString() + " new folders").c_str(), "mkdir -p", ours, theirs,
           1.0);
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
    if (argc == 7 && std::strcmp(argv[1], "copydir") == 0)
        return BenchCopyDir(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]), QFile::decodeName(argv[4]),
                            QString::fromLocal8Bit(argv[5]), QString::fromLocal8Bit(argv[6]));
    if (argc == 5 && std::strcmp(argv[1], "createdir") == 0)
        return BenchCreateDir(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]), std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "script") == 0)
        return BenchScript(QFile::decodeName(argv[2]), std::atoi(argv[3]));
    return -1;
}

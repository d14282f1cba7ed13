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

// Runs a program with its output thrown away; false when it fails.
bool Run(const std::vector<std::string>& aArgs)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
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
        const double t1 = Seconds([&] {
            oursCount = finder.FindAllFiles(found, aRoot, QStringLiteral("qvx_____.chr"), true, false, true);
        });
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

int RunFolderBench(int argc, char** argv);

int main(int argc, char** argv)
{
    if (const int r = RunFolderBench(argc, argv); r >= 0)
        return r;
    if (argc == 3 && std::strcmp(argv[1], "md5") == 0)
        return BenchMd5(QFile::decodeName(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "walk") == 0)
        return BenchWalk(QFile::decodeName(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "extract") == 0)
        return BenchExtract(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]), QString::fromLocal8Bit(argv[4]));
    std::fprintf(stderr, "usage: varn_bench md5 <file> | extract <archive> <scratch> <label> | walk <root> <label>\n"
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

// Runs a program with standard output and standard error thrown away.
bool RunQuiet(const std::vector<std::string>& aArgs)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* out = std::freopen("/dev/null", "w", stdout);
        std::FILE* err = std::freopen("/dev/null", "w", stderr);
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
    aSeconds = Seconds([&] { ok = RunQuiet({Native(aProgram), "batch", "-silent", "/", Native(aFolder)}); });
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
        const double t2 =
            Seconds([&] { ok = RunQuiet({"cp", "-a", Native(source), Native(b + QStringLiteral("/") + aServerFolder)}) && ok; });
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
            ok = RunQuiet({"sh", "-c", "cd \"$1\" && while IFS= read -r n; do mkdir -p \"$n\"; done < \"$2\"", "sh",
                           Native(b), Native(nameFile)})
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

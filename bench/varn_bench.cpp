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

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "md5") == 0)
        return BenchMd5(QFile::decodeName(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "walk") == 0)
        return BenchWalk(QFile::decodeName(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "extract") == 0)
        return BenchExtract(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]), QString::fromLocal8Bit(argv[4]));
    std::fprintf(stderr, "usage: varn_bench md5 <file> | extract <archive> <scratch> <label> | walk <root> <label>\n");
    return 2;
}

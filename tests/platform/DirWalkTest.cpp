// The folder walk against real temporary trees: links that lead back, deep trees
// and stop requests.

#include "platform/uDirWalk.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class DirWalkTest : public ::testing::Test {
protected:
    // Every entry as its relative path, folders with a trailing "/".
    QStringList Walk(const QString& aRoot, bool* aCompleted = nullptr, int aStopAfter = -1,
                     TDirWalk::TStats* aStats = nullptr)
    {
        QStringList entries;
        const bool completed = TDirWalk::Walk(
            aRoot, true,
            [&](const TDirWalk::TEntry& e) {
                entries << QString::fromUtf8(e.Folder.data(), static_cast<qsizetype>(e.Folder.size()))
                               + QString::fromUtf8(e.Name.data(), static_cast<qsizetype>(e.Name.size()))
                               + (e.Kind == TDirWalk::TKind::Folder ? QStringLiteral("/") : QString());
            },
            [&] { return aStopAfter >= 0 && entries.size() >= aStopAfter; }, aStats);
        if (aCompleted)
            *aCompleted = completed;
        return entries;
    }
    void Link(const QString& aTarget, const QString& aRelative)
    {
        ASSERT_TRUE(QFile::link(aTarget, FTemp.File(aRelative))) << aRelative.toStdString();
    }

    TTempDir FTemp;
};

TEST_F(DirWalkTest, LinksToFoldersAlreadyWalkedAreListedButNotEntered)
{
    // Three folders in a ring, and a link to the folder that holds the root (as a
    // wine prefix links "z:" to "/").
    FTemp.Write(QStringLiteral("r/a/x.txt"), "a");
    FTemp.Write(QStringLiteral("r/b/y.txt"), "b");
    FTemp.Write(QStringLiteral("r/c/z.txt"), "c");
    Link(QStringLiteral("../b"), QStringLiteral("r/a/zu-b"));
    Link(QStringLiteral("../c"), QStringLiteral("r/b/zu-c"));
    Link(QStringLiteral("../a"), QStringLiteral("r/c/zu-a"));
    Link(FTemp.File(QString()), QStringLiteral("r/c/oben"));
    // The kernel's pseudo file systems are not walked.
    Link(QStringLiteral("/proc"), QStringLiteral("r/c/proc"));

    bool completed = false;
    EXPECT_EQ(Walk(FTemp.File(QStringLiteral("r")), &completed),
              QStringList({"a/", "a/x.txt", "a/zu-b/", "a/zu-b/y.txt", "a/zu-b/zu-c/", "a/zu-b/zu-c/oben/",
                           "a/zu-b/zu-c/proc/", "a/zu-b/zu-c/z.txt", "a/zu-b/zu-c/zu-a/", "b/", "c/"}));
    EXPECT_TRUE(completed);
}

TEST_F(DirWalkTest, NamesComeInOrderWithoutRegardToCaseAndAsTheyStand)
{
    for (const char* name : {"b", "A", "a", "C", "_x", "\xc3\xa4", "back\\slash"})
        FTemp.Write(QStringLiteral("r/") + QString::fromUtf8(name), "x");
    EXPECT_EQ(Walk(FTemp.File(QStringLiteral("r"))),
              QStringList({"_x", "A", "a", "b", "back\\slash", "C", QString::fromUtf8("\xc3\xa4")}));
}

TEST_F(DirWalkTest, ADeepTreeNeedsNoLongPathsAndFewDescriptors)
{
    // Deeper than the walk keeps folders open and longer than any path the system
    // accepts; with a low descriptor limit the walk must still go down and back up.
    const std::string name(200, 'd');
    int fd = ::open(QFile::encodeName(FTemp.File(QString())).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    constexpr int cDepth = 300;
    for (int i = 0; i < cDepth; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        if (i == cDepth / 2) {
            ASSERT_EQ(::close(::openat(fd, "mitte.txt", O_CREAT | O_WRONLY, 0600)), 0);
        }
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(fd);
    FTemp.Write(QStringLiteral("zuletzt.txt"), "x");

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 48;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const QStringList entries = Walk(FTemp.File(QString()));
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_EQ(entries.size(), cDepth + 2);
    // The file beside the folder at half depth comes after everything below it.
    EXPECT_TRUE(entries.at(cDepth).endsWith(QStringLiteral("/mitte.txt")));
    EXPECT_EQ(entries.last(), QStringLiteral("zuletzt.txt"));
}

// The same walk done the plain way, one folder at a time, for comparison.
void ReferenceWalk(const QString& aFolder, const QString& aRelative, std::set<std::pair<dev_t, ino_t>>& aSeen,
                   QStringList& aEntries)
{
    QStringList names = QDir(aFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    for (const QString& name : names) {
        struct stat st;
        if (::stat(QFile::encodeName(aFolder + u'/' + name).constData(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            aEntries << aRelative + name;
        } else if (S_ISDIR(st.st_mode)) {
            aEntries << aRelative + name + u'/';
            if (aSeen.insert({st.st_dev, st.st_ino}).second)
                ReferenceWalk(aFolder + u'/' + name, aRelative + name + u'/', aSeen, aEntries);
        }
    }
}

TEST_F(DirWalkTest, ReadingAheadKeepsTheOrderAndTheRule)
{
    // Wide and deep parts, links back and across at several depths, names that sort
    // differently with and without regard to case; walked several times, since the
    // helper threads that read ahead may or may not have begun a folder.
    for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 12; ++b) {
            const QString folder =
                QStringLiteral("r/%1%2/%3").arg(a % 2 ? QStringLiteral("G") : QStringLiteral("g")).arg(a).arg(b);
            FTemp.Write(folder + QStringLiteral("/f.txt"), "x");
            if (b % 4 == 0)
                FTemp.Write(folder + QStringLiteral("/tief/er/noch/F.TXT"), "x");
        }
    }
    Link(QStringLiteral("../../g2"), QStringLiteral("r/g0/3/quer"));
    Link(QStringLiteral("../../G1/0/tief"), QStringLiteral("r/g4/7/tief-quer"));
    Link(QStringLiteral(".."), QStringLiteral("r/G5/11/hoch"));
    Link(QStringLiteral("../../../.."), QStringLiteral("r/G3/4/tief/er/ganz-hoch"));
    Link(QStringLiteral("f.txt"), QStringLiteral("r/G3/5/datei-link"));

    const QString root = FTemp.File(QStringLiteral("r"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(root).constData(), &st), 0);
    std::set<std::pair<dev_t, ino_t>> seen{{st.st_dev, st.st_ino}};
    ASSERT_EQ(::stat(QFile::encodeName(FTemp.File(QString())).constData(), &st), 0);
    seen.insert({st.st_dev, st.st_ino});
    QStringList expected;
    ReferenceWalk(root, QString(), seen, expected);
    ASSERT_GT(expected.size(), 200);

    for (int run = 0; run < 20; ++run)
        ASSERT_EQ(Walk(root), expected) << "run " << run;
}

TEST_F(DirWalkTest, AStopRequestEndsTheWalkBetweenEntries)
{
    for (int i = 0; i < 50; ++i)
        FTemp.Write(QStringLiteral("r/%1/%2/f.txt").arg(i % 5).arg(i), "x");
    bool completed = true;
    EXPECT_EQ(Walk(FTemp.File(QStringLiteral("r")), &completed, 7).size(), 7);
    EXPECT_FALSE(completed);

    // Nothing that cannot be walked.
    EXPECT_TRUE(Walk(FTemp.File(QStringLiteral("fehlt")), &completed).isEmpty());
    EXPECT_FALSE(completed);
    EXPECT_TRUE(Walk(QString(), &completed).isEmpty());
    EXPECT_FALSE(completed);
}

TEST_F(DirWalkTest, ACombFindsEveryMarkerWithSixtyFourDescriptors)
{
    // Each level holds the folder that goes on and a sibling with a marker: the walk
    // must not keep a descriptor per level for the siblings it has yet to enter.
    constexpr int cLevels = 300;
    const int rootFd = ::open(QFile::encodeName(FTemp.File(QString())).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(rootFd, 0);
    int fd = ::dup(rootFd);
    for (int i = 0; i < cLevels; ++i) {
        ASSERT_EQ(::mkdirat(fd, "a", 0700), 0);
        ASSERT_EQ(::mkdirat(fd, "b", 0700), 0);
        const int sibling = ::openat(fd, "b", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(sibling, 0);
        ASSERT_EQ(::close(::openat(sibling, "qvx_____.chr", O_CREAT | O_WRONLY, 0600)), 0);
        ::close(sibling);
        const int next = ::openat(fd, "a", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(fd);
    ::close(rootFd);

    // In a child process of its own, whose descriptor limit stays its own.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFds[0]);
        struct rlimit low;
        ::getrlimit(RLIMIT_NOFILE, &low);
        low.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &low);
        int markers = 0;
        TDirWalk::TStats stats;
        const bool completed = TDirWalk::Walk(
            FTemp.File(QString()), true,
            [&](const TDirWalk::TEntry& e) {
                if (e.Name == "qvx_____.chr")
                    ++markers;
            },
            {}, &stats);
        const int result[3] = {completed ? 1 : 0, markers, stats.PeakOpenDescriptors};
        (void)!::write(pipeFds[1], result, sizeof result);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    int result[3] = {-1, -1, -1};
    const ssize_t got = ::read(pipeFds[0], result, sizeof result);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
    EXPECT_EQ(result[0], 1);
    EXPECT_EQ(result[1], cLevels);
    EXPECT_LE(result[2], TDirWalk::cMaxOpenDescriptors);
}

TEST_F(DirWalkTest, ReadingAheadHoldsABoundedNumberOfNames)
{
    // A few small folders, then a sibling that alone holds more names than the
    // helpers may read ahead, in subfolders of many names each.
    for (int i = 0; i < 20; ++i)
        FTemp.Write(QStringLiteral("r/a%1/x/f.txt").arg(i, 2, 10, QChar(u'0')), "x");
    const int rootFd = ::open(QFile::encodeName(FTemp.File(QStringLiteral("r"))).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(rootFd, 0);
    ASSERT_EQ(::mkdirat(rootFd, "z", 0700), 0);
    const int big = ::openat(rootFd, "z", O_RDONLY | O_DIRECTORY);
    ::close(rootFd);
    ASSERT_GE(big, 0);
    constexpr int cSub = 6;
    const int cPerSub = static_cast<int>(TDirWalk::cMaxQueuedEntries / 4);
    for (int s = 0; s < cSub; ++s) {
        const std::string sub = "s" + std::to_string(s);
        ASSERT_EQ(::mkdirat(big, sub.c_str(), 0700), 0);
        const int subFd = ::openat(big, sub.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(subFd, 0);
        for (int i = 0; i < cPerSub; ++i)
            ASSERT_EQ(::mkdirat(subFd, std::to_string(i).c_str(), 0700), 0);
        ::close(subFd);
    }
    ::close(big);

    TDirWalk::TStats stats;
    bool completed = false;
    const QStringList entries = Walk(FTemp.File(QStringLiteral("r")), &completed, -1, &stats);
    EXPECT_TRUE(completed);
    EXPECT_EQ(entries.size(), 20 * 3 + 1 + cSub * (1 + cPerSub));
    EXPECT_LE(stats.PeakQueuedEntries, TDirWalk::cMaxQueuedEntries);
    EXPECT_LE(stats.PeakOpenDescriptors, TDirWalk::cMaxOpenDescriptors);
}

TEST_F(DirWalkTest, AStopRequestEndsTheSortOfALargeFolder)
{
    // Names that are not plain ASCII, as in "Übung_*.dat".
    const QString root = FTemp.File(QStringLiteral("r"));
    ASSERT_TRUE(QDir().mkpath(root));
    const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    constexpr int cNames = 20000;
    for (int i = 0; i < cNames; ++i) {
        const std::string name = "\xc3\x9c"
                                 "bung_"
                                 + std::to_string((i * 7919) % cNames) + ".dat";
        ASSERT_EQ(::close(::openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    }
    ::close(fd);

    // How often the stop request is asked before the folder's first entry: reading
    // and sorting a folder this large must ask it many times.
    int asked = 0;
    int askedBeforeFirst = -1;
    int entries = 0;
    ASSERT_TRUE(TDirWalk::Walk(
        root, false,
        [&](const TDirWalk::TEntry&) {
            if (entries++ == 0)
                askedBeforeFirst = asked;
        },
        [&] {
            ++asked;
            return false;
        }));
    EXPECT_EQ(entries, cNames);
    ASSERT_GT(askedBeforeFirst, 10);

    // A request at half that point ends the walk there, before any entry.
    asked = 0;
    entries = 0;
    const int stopAt = askedBeforeFirst / 2;
    EXPECT_FALSE(TDirWalk::Walk(
        root, false, [&](const TDirWalk::TEntry&) { ++entries; }, [&] { return ++asked >= stopAt; }));
    EXPECT_EQ(entries, 0);
    EXPECT_EQ(asked, stopAt);
}

} // namespace

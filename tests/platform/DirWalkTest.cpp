// The folder walk against real temporary trees: links that lead back, deep trees,
// stop requests, folders renamed while it runs and a process short of descriptors.

#include "platform/uDirWalk.h"

#include "support/FileTraps.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Makes aPath (below an existing folder) and returns its descriptor.
int MakeFolder(int aFd, const std::string& aName)
{
    if (::mkdirat(aFd, aName.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    return ::openat(aFd, aName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool MakeFile(int aFd, const std::string& aName)
{
    const int fd = ::openat(aFd, aName.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    return fd >= 0 && ::close(fd) == 0;
}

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

// Walks a tree below aBase while a thread swaps the two sibling folders of each of
// its parents again and again; every folder holds files of names of its own, so a
// folder entered twice shows as a name met twice.
void WalkWhileFoldersAreSwapped(const std::string& aBase)
{
    constexpr int cParents = 24;
    std::vector<int> parents;
    const int base = ::open(aBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    const int root = MakeFolder(base, "r");
    ASSERT_GE(root, 0);
    for (int i = 0; i < cParents; ++i) {
        const int parent = MakeFolder(root, "p" + std::to_string(i));
        ASSERT_GE(parent, 0);
        for (const char* side : {"a", "b"}) {
            const std::string tag = side + std::to_string(i);
            const int folder = MakeFolder(parent, side);
            ASSERT_GE(folder, 0);
            ASSERT_TRUE(MakeFile(folder, tag + ".txt"));
            const int sub = MakeFolder(folder, "unten");
            ASSERT_GE(sub, 0);
            ASSERT_TRUE(MakeFile(sub, tag + "-unten.txt"));
            ::close(sub);
            ::close(folder);
        }
        parents.push_back(parent);
    }
    ::close(root);
    ::close(base);
    if (::syscall(SYS_renameat2, parents[0], "a", parents[0], "b", RENAME_EXCHANGE) != 0) {
        for (const int fd : parents)
            ::close(fd);
        GTEST_SKIP() << "no exchanging rename here";
    }

    for (int round = 0; round < 30; ++round) {
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            // Bounded: at most a few seconds whatever the walk does.
            for (int n = 0; n < 200000 && !stop.load(); ++n)
                ::syscall(SYS_renameat2, parents[n % cParents], "a", parents[n % cParents], "b", RENAME_EXCHANGE);
        });
        std::map<std::string, int> seen;
        TDirWalk::Walk(QFile::decodeName((aBase + "/r").c_str()), true, [&](const TDirWalk::TEntry& e) {
            if (e.Kind == TDirWalk::TKind::File)
                ++seen[std::string(e.Name)];
        });
        stop = true;
        swapper.join();
        for (const auto& [name, count] : seen)
            ASSERT_EQ(count, 1) << name << " in round " << round;
    }
    for (const int fd : parents)
        ::close(fd);
}

TEST_F(DirWalkTest, AFolderRenamedWhileTheWalkRunsIsEnteredOnce)
{
    // On the file system the temporary folder is on.
    const QByteArray here = QFile::encodeName(FTemp.File(QStringLiteral("hier")));
    ASSERT_EQ(::mkdir(here.constData(), 0700), 0);
    WalkWhileFoldersAreSwapped(here.toStdString());
    if (HasFatalFailure() || IsSkipped())
        return;

    // On a tmpfs of its own, gone again whatever the walk did.
    const QString mountPoint = FTemp.File(QStringLiteral("tmpfs"));
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    const TMount tmpfs = TMount::Tmpfs(mountPoint, 16 << 20);
    if (!tmpfs.Active())
        GTEST_SKIP() << "no tmpfs can be mounted here: " << tmpfs.Why().toStdString();
    WalkWhileFoldersAreSwapped(QFile::encodeName(mountPoint).toStdString());
}

// A chain of levels below aStore, each a folder "L000", "L001", ... that holds a link
// aLink to the next level, a file "qvx_____.chr" and a folder "zz" of its own with a
// file in it.
void MakeLinkChain(const QString& aStore, int aLevels, const std::string& aLink)
{
    ASSERT_TRUE(QDir().mkpath(aStore));
    const int store = ::open(QFile::encodeName(aStore).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(store, 0);
    char name[16];
    for (int i = 0; i < aLevels; ++i) {
        std::snprintf(name, sizeof name, "L%03d", i);
        const int level = MakeFolder(store, name);
        ASSERT_GE(level, 0);
        ASSERT_TRUE(MakeFile(level, "qvx_____.chr"));
        if (i + 1 < aLevels) {
            std::snprintf(name, sizeof name, "../L%03d", i + 1);
            ASSERT_EQ(::symlinkat(name, level, aLink.c_str()), 0);
        }
        const int own = MakeFolder(level, "zz");
        ASSERT_GE(own, 0);
        ASSERT_TRUE(MakeFile(own, "z.txt"));
        ::close(own);
        ::close(level);
    }
    ::close(store);
}

TEST_F(DirWalkTest, ComingBackThroughAChainOfLinksCostsAFewOpensALevel)
{
    // Each level holds a link to the next one (a sibling folder) and a folder of its
    // own that the walk enters on its way back.
    constexpr int cLevels = 1000;
    MakeLinkChain(FTemp.File(QStringLiteral("lager")), cLevels, "weiter");
    if (HasFatalFailure())
        return;

    int markers = 0;
    int own = 0;
    size_t deepest = 0;
    TDirWalk::TStats stats;
    EXPECT_TRUE(TDirWalk::Walk(
        FTemp.File(QStringLiteral("lager/L000")), true,
        [&](const TDirWalk::TEntry& e) {
            deepest = std::max(deepest, e.Folder.size());
            if (e.Name == "qvx_____.chr")
                ++markers;
            else if (e.Name == "z.txt")
                ++own;
        },
        {}, &stats));
    EXPECT_EQ(markers, cLevels);
    EXPECT_EQ(own, cLevels);
    EXPECT_EQ(deepest, (cLevels - 1) * std::string("weiter/").size() + std::string("zz/").size());
    // Each level is opened on the way down and again on the way back, and its own
    // folder once: opening the levels above again from the root, level by level,
    // would take about half a million.
    EXPECT_LE(stats.FoldersOpened, static_cast<size_t>(6 * cLevels));
    EXPECT_LE(stats.PeakOpenDescriptors, TDirWalk::cMaxOpenDescriptors);
}

// The short path, below aStore, of the entry aRelative of a chain from MakeLinkChain
// walked from its first level: each link on the way leads one level on.
std::string InChain(const QString& aStore, const std::string& aLink, const std::string& aRelative)
{
    int level = 0;
    size_t at = 0;
    while (aRelative.compare(at, aLink.size() + 1, aLink + "/") == 0) {
        ++level;
        at += aLink.size() + 1;
    }
    char name[16];
    std::snprintf(name, sizeof name, "/L%03d/", level);
    return QFile::encodeName(aStore).toStdString() + name + aRelative.substr(at);
}

// Every entry comes with a path that the system opens and that leads to the entry; it
// is the way the walk went (the root as given and the names on the way) exactly when
// the system can follow that way, whether the limit met is the number of links in one
// path or its length, and otherwise the real path of the entry's folder.
TEST_F(DirWalkTest, EveryEntryComesWithAPathThatOpensPreferablyTheWayTaken)
{
    struct TCase {
        const char* Title;
        int Levels;
        std::string Link;
        // The root is given through a link of its own.
        bool LinkedRoot;
    };
    const TCase cases[] = {
        {"300 levels through short links", 300, "weiter", false},
        {"the same below a linked root", 300, "weiter", true},
        {"links with long names", 60, std::string(150, 'w'), false},
    };
    int run = 0;
    for (const TCase& c : cases) {
        const QString store = FTemp.File(QStringLiteral("lager%1").arg(run));
        MakeLinkChain(store, c.Levels, c.Link);
        if (HasFatalFailure())
            return;
        QString root = store + QStringLiteral("/L000");
        if (c.LinkedRoot) {
            Link(store, QStringLiteral("zum-lager%1").arg(run));
            root = FTemp.File(QStringLiteral("zum-lager%1/L000").arg(run));
        }
        ++run;
        const std::string rootBytes = QFile::encodeName(root).toStdString();

        int markers = 0;
        int takenWay = 0;
        int otherWay = 0;
        std::vector<std::string> wrong;
        EXPECT_TRUE(TDirWalk::Walk(root, true, [&](const TDirWalk::TEntry& e) {
            const std::string relative = std::string(e.Folder) + std::string(e.Name);
            if (e.Name == "qvx_____.chr")
                ++markers;
            struct stat expected;
            struct stat got;
            const std::string path = std::string(e.Path) + std::string(e.Name);
            if (::stat(InChain(store, c.Link, relative).c_str(), &expected) != 0 || e.Path.empty()
                || ::stat(path.c_str(), &got) != 0 || got.st_dev != expected.st_dev || got.st_ino != expected.st_ino) {
                wrong.push_back(relative + " as " + path);
                return;
            }
            const std::string taken = rootBytes + "/" + std::string(e.Folder);
            struct stat st;
            if (::stat((taken + std::string(e.Name)).c_str(), &st) == 0) {
                ++takenWay;
                if (e.Path != taken)
                    wrong.push_back(relative + " not as the way taken but as " + path);
            } else {
                ++otherWay;
                if (errno != ELOOP && errno != ENAMETOOLONG)
                    wrong.push_back(relative + ": " + std::strerror(errno));
                // Then the folder's real path.
                char* real = ::realpath(InChain(store, c.Link, std::string(e.Folder)).c_str(), nullptr);
                if (!real || e.Path != std::string(real) + "/")
                    wrong.push_back(relative + " not under the real path of its folder but as " + path);
                std::free(real);
            }
        }));
        EXPECT_EQ(markers, c.Levels) << c.Title;
        EXPECT_TRUE(wrong.empty()) << c.Title << ": " << wrong.size() << " entries, first " << wrong.front();
        // Both rules were put to the test.
        EXPECT_GT(takenWay, 20) << c.Title;
        EXPECT_GT(otherWay, 20) << c.Title;
    }
}

// Below the depth that a path can reach, entries come without a path and with the
// reason; a link from there to a folder with a short path gives that folder's entries
// their path again.
TEST_F(DirWalkTest, BeyondThePathLimitOnlyALinkOutLeadsToAPath)
{
    const std::string name(200, 'd');
    constexpr int cDepth = 30;
    FTemp.Write(QStringLiteral("aussen/draussen.txt"), "x");
    const QString root = FTemp.File(QStringLiteral("r"));
    ASSERT_TRUE(QDir().mkpath(root));
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < cDepth; ++i) {
        const int next = MakeFolder(fd, name);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(MakeFile(fd, "f" + std::to_string(i) + ".txt"));
    }
    ASSERT_EQ(::symlinkat(QFile::encodeName(FTemp.File(QStringLiteral("aussen"))).constData(), fd, "raus"), 0);
    ::close(fd);

    const std::string rootBytes = QFile::encodeName(root).toStdString() + "/";
    std::map<std::string, std::pair<std::string, int>> paths; // name: path, reason
    EXPECT_TRUE(TDirWalk::Walk(root, true, [&](const TDirWalk::TEntry& e) {
        paths[std::string(e.Name)] = {std::string(e.Path), e.PathError};
    }));
    ASSERT_EQ(paths.size(), cDepth + 3u); // the files, "d…", "raus" and what it leads to
    int reached = 0;
    for (int i = 0; i < cDepth; ++i) {
        const auto& [path, reason] = paths["f" + std::to_string(i) + ".txt"];
        const std::string taken = rootBytes + std::string((name.size() + 1) * (i + 1), 'x');
        if (taken.size() + 7 < PATH_MAX) {
            EXPECT_EQ(path.size(), taken.size()) << i;
            EXPECT_EQ(reason, 0) << i;
            ++reached;
        } else if (taken.size() >= PATH_MAX) {
            EXPECT_EQ(path, std::string()) << i;
            EXPECT_EQ(reason, ENAMETOOLONG) << i;
        }
    }
    EXPECT_GT(reached, 10);
    EXPECT_EQ(paths["raus"], std::make_pair(std::string(), ENAMETOOLONG));
    char* outside = ::realpath(QFile::encodeName(FTemp.File(QStringLiteral("aussen"))).constData(), nullptr);
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(paths["draussen.txt"], std::make_pair(std::string(outside) + "/", 0));
    std::free(outside);
}

TEST_F(DirWalkTest, ShortOfDescriptorsTheWalkFindsEverythingOrNamesWhatItMissed)
{
    // Wide and deep parts and links, markers at every depth; each marker sits in a
    // folder named after it.
    const int base = ::open(QFile::encodeName(FTemp.File(QString())).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(base, 0);
    const int root = MakeFolder(base, "r");
    ::close(base);
    ASSERT_GE(root, 0);
    std::set<std::string> installations;
    for (int a = 0; a < 8; ++a) {
        const int fa = MakeFolder(root, "a" + std::to_string(a));
        ASSERT_GE(fa, 0);
        for (int b = 0; b < 10; ++b) {
            const std::string folder = "a" + std::to_string(a) + "/b" + std::to_string(b) + "/";
            const int fb = MakeFolder(fa, "b" + std::to_string(b));
            ASSERT_GE(fb, 0);
            ASSERT_TRUE(MakeFile(fb, "qvx_____.chr"));
            installations.insert(folder);
            // A chain of 40 below some of them.
            if (b % 3 == 0) {
                int fd = ::dup(fb);
                std::string path = folder;
                for (int d = 0; d < 40; ++d) {
                    const int next = MakeFolder(fd, "t");
                    ASSERT_GE(next, 0);
                    ::close(fd);
                    fd = next;
                    path += "t/";
                    if (d % 10 == 9) {
                        ASSERT_TRUE(MakeFile(fd, "qvx_____.chr"));
                        installations.insert(path);
                    }
                }
                ::close(fd);
            }
            ::close(fb);
        }
        ::close(fa);
    }
    // Links into the tree from outside its order.
    ASSERT_EQ(::symlinkat("a7/b9/t/t/t", root, "0-quer"), 0);
    ASSERT_EQ(::symlinkat("../../b0", root, "a3/b6/t/zurueck"), 0);
    ::close(root);
    const QString rootPath = FTemp.File(QStringLiteral("r"));
    // The markers as a walk with descriptors enough meets them (through the link
    // first, where it leads to the same folder).
    std::set<std::string> expected;
    ASSERT_TRUE(TDirWalk::Walk(rootPath, true, [&](const TDirWalk::TEntry& e) {
        if (e.Name == "qvx_____.chr")
            expected.insert(std::string(e.Folder));
    }));
    ASSERT_EQ(expected.size(), installations.size());

    for (const int free : {1, 2, 3, 5, 8, 13}) {
        const std::string report = InChildWithFreeDescriptors(free, [&] {
            std::string result;
            std::vector<std::string> failed;
            const bool completed = TDirWalk::Walk(
                rootPath, true,
                [&](const TDirWalk::TEntry& e) {
                    if (e.Name == "qvx_____.chr")
                        result += "+" + std::string(e.Folder) + "\n";
                },
                {}, nullptr,
                [&](std::string_view aFolder, int aError) {
                    result += "-" + std::string(aFolder) + (aError == EMFILE ? "\n" : " (other)\n");
                });
            return result + (completed ? "fertig\n" : "abgebrochen\n");
        });
        // Every installation found, or a folder above it named with the reason.
        std::set<std::string> found;
        std::vector<std::string> missed;
        size_t at = 0;
        bool completed = false;
        while (at < report.size()) {
            const size_t end = report.find('\n', at);
            ASSERT_NE(end, std::string::npos) << report;
            const std::string line = report.substr(at, end - at);
            at = end + 1;
            if (line[0] == '+') {
                found.insert(line.substr(1));
            } else if (line[0] == '-') {
                ASSERT_EQ(line.find(" (other)"), std::string::npos) << line;
                missed.push_back(line.substr(1));
            } else {
                completed = line == "fertig";
            }
        }
        EXPECT_TRUE(completed) << free << " free";
        for (const std::string& installation : expected) {
            if (found.count(installation) != 0)
                continue;
            const bool named = std::any_of(missed.begin(), missed.end(), [&](const std::string& m) {
                return installation.compare(0, m.size(), m) == 0;
            });
            EXPECT_TRUE(named) << installation << " lost with " << free << " free";
        }
        // From a few descriptors on, nothing is missed.
        if (free >= 3) {
            EXPECT_EQ(found, expected) << free << " free";
        }
    }
}

} // namespace

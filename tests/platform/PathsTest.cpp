#include "platform/uAtomicWrite.h"
#include "platform/uFolderNames.h"
#include "platform/uPaths.h"
#include "platform/uSysErrors.h"
#include "support/FileTraps.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

TEST(Paths, DriveAndNetworkPathsAreUnreachable)
{
    for (const char* p : {"C:\\Windows\\x.txt", "c:/x", "\\\\srv\\share\\x", "abc:def", "a\\\\b"}) {
        EXPECT_TRUE(ResolvePath(QString::fromLatin1(p)).isEmpty()) << p;
        EXPECT_FALSE(FileExists(QString::fromLatin1(p))) << p;
        EXPECT_FALSE(WriteFileAtomic(QString::fromLatin1(p), "x")) << p;
    }
}

// Why a path names no file, in the program's words.
TEST(Paths, AMissingFileIsToldWithItsReason)
{
    TTempDir dir;
    dir.Write(QStringLiteral("da.txt"), "x");
    QDir().mkpath(dir.File(QStringLiteral("ordner")));
    ASSERT_TRUE(QFile::link(QStringLiteral("schleife"), dir.File(QStringLiteral("schleife"))));
    const struct {
        const char* Name;
        bool Exists;
        const char* Reason;
    } cases[] = {
        {"da.txt", true, ""},
        {"fehlt.txt", false, "Das System kann die angegebene Datei nicht finden."},
        {"ordner", false, "Zugriff verweigert"},
        {"schleife", false, "Der Name der Datei kann vom System nicht aufgelöst werden."},
    };
    for (const auto& c : cases) {
        QString reason;
        EXPECT_EQ(FileExists(dir.File(QString::fromUtf8(c.Name)), &reason), c.Exists) << c.Name;
        EXPECT_EQ(reason, QString::fromUtf8(c.Reason)) << c.Name;
    }
}

TEST(Paths, RenameNeverReplacesAnExistingTarget)
{
    TTempDir dir;
    dir.Write(QStringLiteral("a.txt"), "a");
    dir.Write(QStringLiteral("b.txt"), "b");
    EXPECT_FALSE(RenameNoReplace(dir.File(QStringLiteral("a.txt")), dir.File(QStringLiteral("b.txt"))));
    EXPECT_EQ(dir.Read(QStringLiteral("b.txt")), QByteArray("b"));
    EXPECT_TRUE(RenameNoReplace(dir.File(QStringLiteral("a.txt")), dir.File(QStringLiteral("c.txt"))));
    EXPECT_EQ(dir.Read(QStringLiteral("c.txt")), QByteArray("a"));
}

TEST(Paths, DeleteTreeDoesNotFollowLinksOutOfTheTree)
{
    TTempDir dir;
    dir.Write(QStringLiteral("outside/keep.txt"), "k");
    dir.Write(QStringLiteral("tree/sub/x.txt"), "x");
    ASSERT_TRUE(QFile::link(dir.File(QStringLiteral("outside")), dir.File(QStringLiteral("tree/link"))));
    EXPECT_TRUE(DeleteTree(dir.File(QStringLiteral("tree"))));
    EXPECT_FALSE(dir.Exists(QStringLiteral("tree")));
    EXPECT_TRUE(dir.Exists(QStringLiteral("outside/keep.txt")));
}

namespace {

// Points the temporary folder (and with it every private folder) at aPlace while it lives.
class TTempPlace {
public:
    explicit TTempPlace(const QString& aPlace)
        : FTemp(qgetenv("TMPDIR")),
          FRuntime(qgetenv("XDG_RUNTIME_DIR")),
          FHadTemp(qEnvironmentVariableIsSet("TMPDIR")),
          FHadRuntime(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(aPlace));
        qunsetenv("XDG_RUNTIME_DIR");
    }
    ~TTempPlace()
    {
        Restore("TMPDIR", FHadTemp, FTemp);
        Restore("XDG_RUNTIME_DIR", FHadRuntime, FRuntime);
    }
    TTempPlace(const TTempPlace&) = delete;
    TTempPlace& operator=(const TTempPlace&) = delete;

private:
    static void Restore(const char* aName, bool aHad, const QByteArray& aValue)
    {
        if (aHad)
            qputenv(aName, aValue);
        else
            qunsetenv(aName);
    }
    QByteArray FTemp;
    QByteArray FRuntime;
    bool FHadTemp;
    bool FHadRuntime;
};

// A private folder as a run that was killed leaves it: mode aMode, holding some files
// and, with aLock, the lock file that nobody holds any more.
void PlantFolder(const TTempDir& aDir, const QString& aName, mode_t aMode, bool aLock)
{
    aDir.Write(aName + QStringLiteral("/archive-1.zip"), "Archiv");
    aDir.Write(aName + QStringLiteral("/sub/text-1"), "Text");
    if (aLock)
        aDir.Write(aName + QStringLiteral("/VarnUpdateAll.lock"), QByteArray());
    ASSERT_EQ(::chmod(QFile::encodeName(aDir.File(aName)).constData(), aMode), 0);
}

} // namespace

TEST(Paths, APrivateFolderHoldsItsLockWhileItLivesAndGoesWithEverythingInIt)
{
    TTempDir dir;
    const TTempPlace place(dir.Path());
    QString path;
    {
        const TPrivateFolder folder(true);
        ASSERT_TRUE(folder.IsOpen()) << folder.Error().toStdString();
        path = folder.Path();
        EXPECT_TRUE(path.startsWith(dir.Path())) << path.toStdString();
        EXPECT_TRUE(FileExists(folder.File(QStringLiteral("VarnUpdateAll.lock"))));
        WriteAll(folder.File(QStringLiteral("archive-1.zip")), "Archiv");
        // Another run finds the folder in use.
        EXPECT_EQ(RemoveStalePrivateFolders(dir.Path()), 0);
        EXPECT_TRUE(DirectoryExists(path));
    }
    EXPECT_FALSE(PathExists(path));
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

TEST(Paths, OnlyTheFoldersThatEndedRunsLeftAreRemoved)
{
    TTempDir outside;
    outside.Write(QStringLiteral("keep.txt"), "k");
    TTempDir dir;
    const TTempPlace place(dir.Path());
    // A live run's folder (this process holds its lock, as another run would).
    const TPrivateFolder live(true);
    ASSERT_TRUE(live.IsOpen());

    struct TCase {
        const char* Name;
        mode_t Mode;
        bool Lock;
        bool Removed;
    };
    const TCase cases[] = {
        {"VarnUpdateAll-aB3xYz", 0700, true, true},
        {"VarnUpdateAll-000000", 0700, true, true},
        // Not made by the program, or not only by it: kept.
        {"VarnUpdateAll-nolock", 0700, false, false},
        {"VarnUpdateAll-shared", 0755, true, false},
        {"VarnUpdateAll-abc12", 0700, true, false},
        {"VarnUpdateAll-abc1234", 0700, true, false},
        {"VarnUpdateAll-ab.123", 0700, true, false},
        {"xVarnUpdateAll-abc123", 0700, true, false},
        {"Andere-abc123", 0700, true, false},
    };
    for (const TCase& c : cases)
        PlantFolder(dir, QString::fromLatin1(c.Name), c.Mode, c.Lock);
    // A stale one holds a link out of it: the link goes, never what it leads to.
    ASSERT_TRUE(QFile::link(outside.Path(), dir.File(QStringLiteral("VarnUpdateAll-aB3xYz/hinaus"))));
    // Entries of that name that are no folder of this run's kind.
    dir.Write(QStringLiteral("VarnUpdateAll-datei1"), "Datei");
    PlantFolder(outside, QStringLiteral("ziel"), 0700, true);
    ASSERT_TRUE(QFile::link(outside.File(QStringLiteral("ziel")), dir.File(QStringLiteral("VarnUpdateAll-link01"))));
    PlantFolder(dir, QStringLiteral("VarnUpdateAll-lnlock"), 0700, false);
    ASSERT_TRUE(QFile::link(outside.File(QStringLiteral("ziel/VarnUpdateAll.lock")),
                            dir.File(QStringLiteral("VarnUpdateAll-lnlock/VarnUpdateAll.lock"))));

    EXPECT_EQ(RemoveStalePrivateFolders(dir.Path()), 2);
    for (const TCase& c : cases)
        EXPECT_EQ(dir.Exists(QString::fromLatin1(c.Name)), !c.Removed) << c.Name;
    EXPECT_TRUE(DirectoryExists(live.Path()));
    EXPECT_TRUE(FileExists(live.File(QStringLiteral("VarnUpdateAll.lock"))));
    EXPECT_TRUE(outside.Exists(QStringLiteral("keep.txt")));
    EXPECT_TRUE(outside.Exists(QStringLiteral("ziel/archive-1.zip")));
    EXPECT_TRUE(dir.Exists(QStringLiteral("VarnUpdateAll-datei1")));
    EXPECT_TRUE(dir.Exists(QStringLiteral("VarnUpdateAll-link01")));
    EXPECT_TRUE(dir.Exists(QStringLiteral("VarnUpdateAll-lnlock/archive-1.zip")));

    // Folders of runs that ended before their lock had its name: empty, or holding only
    // the lock under the name it is made with. They go once unchanged for a minute, and
    // only when they hold nothing else: what else is in one, and that lock, stay.
    const struct {
        const char* Name;
        std::vector<const char*> Inside;
        bool Old;
        bool Held; // the lock file is held by a run that makes its folder
        bool Removed;
    } unfinished[] = {
        {"VarnUpdateAll-leer01", {}, true, false, true},
        {"VarnUpdateAll-neu001", {"VarnUpdateAll.lock.neu"}, true, false, true},
        {"VarnUpdateAll-leer02", {}, false, false, false},
        {"VarnUpdateAll-neu002", {"VarnUpdateAll.lock.neu"}, false, false, false},
        {"VarnUpdateAll-mehr01", {"archive-1.zip"}, true, false, false},
        {"VarnUpdateAll-mehr02", {"VarnUpdateAll.lock.neu", "archive-1.zip"}, true, false, false},
        {"VarnUpdateAll-mehr03", {"VarnUpdateAll.lock.neu", ".versteckt"}, true, false, false},
        {"VarnUpdateAll-neu003", {"VarnUpdateAll.lock.neu"}, true, true, false},
    };
    std::vector<TFileHandle> held;
    for (const auto& u : unfinished) {
        const QByteArray path = QFile::encodeName(dir.File(QLatin1String(u.Name)));
        ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
        for (const char* inside : u.Inside)
            dir.Write(QLatin1String(u.Name) + u'/' + QLatin1String(inside), inside[0] == 'V' ? "" : "zip");
        if (u.Held) {
            TFileHandle& lock = held.emplace_back(::open((path + "/VarnUpdateAll.lock.neu").constData(), O_RDONLY));
            ASSERT_TRUE(lock);
            ASSERT_EQ(::flock(lock.Fd(), LOCK_EX | LOCK_NB), 0);
        }
        if (u.Old) {
            const struct timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
        }
    }
    EXPECT_EQ(RemoveStalePrivateFolders(dir.Path()), 2);
    for (const auto& u : unfinished) {
        EXPECT_EQ(dir.Exists(QLatin1String(u.Name)), !u.Removed) << u.Name;
        for (const char* inside : u.Inside) {
            EXPECT_EQ(dir.Exists(QLatin1String(u.Name) + u'/' + QLatin1String(inside)), !u.Removed)
                << u.Name << '/' << inside;
        }
    }
    EXPECT_TRUE(DirectoryExists(live.Path()));

    // A folder of another user is not this run's to remove (only root can make one).
    if (::geteuid() == 0) {
        PlantFolder(dir, QStringLiteral("VarnUpdateAll-fremd1"), 0700, true);
        ASSERT_EQ(
            ::chown(QFile::encodeName(dir.File(QStringLiteral("VarnUpdateAll-fremd1"))).constData(), 65534, 65534), 0);
        EXPECT_EQ(RemoveStalePrivateFolders(dir.Path()), 0);
        EXPECT_TRUE(dir.Exists(QStringLiteral("VarnUpdateAll-fremd1/archive-1.zip")));
    }
}

// A tree is removed on its own file system only, as `rm --one-file-system` removes it:
// a file system mounted inside it (another one, or a folder of the same one mounted
// again) keeps its files, and the mount point and the folders above it stay. The same
// for a stale private folder, which keeps its lock file for a later run, and for the
// run's own private folder at its end. Once the mount has gone, the next removal
// completes.
TEST(Paths, RemovingATreeNeverEntersAFileSystemMountedInsideIt)
{
    enum class TMountKind { Tmpfs, Bind };
    enum class TRemoval { Tree, StaleFolder, OwnFolder };
    const struct {
        TMountKind Mount;
        TRemoval Removal;
        const char* Name;
    } cases[] = {
        {TMountKind::Tmpfs, TRemoval::Tree, "tmpfs, Verzeichnisbaum"},
        {TMountKind::Bind, TRemoval::Tree, "gebunden, Verzeichnisbaum"},
        {TMountKind::Tmpfs, TRemoval::StaleFolder, "tmpfs, verwaister privater Ordner"},
        {TMountKind::Bind, TRemoval::StaleFolder, "gebunden, verwaister privater Ordner"},
        {TMountKind::Tmpfs, TRemoval::OwnFolder, "tmpfs, eigener privater Ordner"},
        {TMountKind::Bind, TRemoval::OwnFolder, "gebunden, eigener privater Ordner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TTempDir outside;
        const TTempDir dir;
        const TTempPlace place(dir.Path());
        // The tree: a file, and a folder that holds a file and the mount point.
        QString tree;
        std::optional<TPrivateFolder> own;
        if (c.Removal == TRemoval::Tree) {
            tree = dir.File(QStringLiteral("baum"));
        } else if (c.Removal == TRemoval::StaleFolder) {
            tree = dir.File(QStringLiteral("VarnUpdateAll-mnt001"));
            PlantFolder(dir, QStringLiteral("VarnUpdateAll-mnt001"), 0700, true);
        } else {
            own.emplace(true);
            ASSERT_TRUE(own->IsOpen());
            tree = own->Path();
        }
        WriteAll(tree + QStringLiteral("/a.txt"), "a");
        WriteAll(tree + QStringLiteral("/sub/b.txt"), "b");
        const QString mountPoint = tree + QStringLiteral("/sub/fremd");
        ASSERT_TRUE(QDir().mkpath(mountPoint));
        QString mounted = mountPoint;
        std::optional<TMount> mount;
        if (c.Mount == TMountKind::Tmpfs) {
            mount.emplace(TMount::Tmpfs(mountPoint, 1 << 20));
        } else {
            outside.Write(QStringLiteral("quelle/x.txt"), QByteArray());
            mount.emplace(TMount::Bind(outside.File(QStringLiteral("quelle")), mountPoint));
            mounted = outside.File(QStringLiteral("quelle"));
        }
        if (!mount->Active())
            GTEST_SKIP() << "no mount here: " << mount->Why().toStdString();
        WriteAll(mountPoint + QStringLiteral("/fremd.txt"), "nicht unser");
        WriteAll(mountPoint + QStringLiteral("/tief/f.txt"), "auch nicht");

        const auto remove = [&] {
            if (c.Removal == TRemoval::Tree) {
                QString error;
                QString stayed;
                const bool removed = DeleteTree(tree, &error, &stayed);
                if (!removed) {
                    EXPECT_EQ(stayed, mountPoint);
                    EXPECT_EQ(error, SysErrorMessage(cMountPointError));
                }
                return removed;
            }
            if (c.Removal == TRemoval::OwnFolder && own) {
                own.reset();
                return !PathExists(tree);
            }
            return RemoveStalePrivateFolders(dir.Path()) == 1;
        };
        EXPECT_FALSE(remove());
        EXPECT_EQ(ReadAll(mounted + QStringLiteral("/fremd.txt")), QByteArray("nicht unser"));
        EXPECT_EQ(ReadAll(mounted + QStringLiteral("/tief/f.txt")), QByteArray("auch nicht"));
        EXPECT_TRUE(DirectoryExists(mountPoint));
        EXPECT_FALSE(PathExists(tree + QStringLiteral("/a.txt")));
        EXPECT_FALSE(PathExists(tree + QStringLiteral("/sub/b.txt")));
        if (c.Removal != TRemoval::Tree) {
            EXPECT_TRUE(FileExists(tree + QStringLiteral("/VarnUpdateAll.lock")));
        }

        mount.reset();
        EXPECT_TRUE(remove());
        EXPECT_FALSE(PathExists(tree));
        if (c.Mount == TMountKind::Bind) {
            EXPECT_TRUE(outside.Exists(QStringLiteral("quelle/fremd.txt")));
        }
    }
}

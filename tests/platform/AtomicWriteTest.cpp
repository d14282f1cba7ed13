// Files replaced through temporary files: what a full disk, a killed writer or a
// long file name leaves behind.

#include "platform/uAtomicWrite.h"
#include "support/FileSizeLimit.h"
#include "support/FileTraps.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sys/xattr.h>
#include <vector>

namespace {

// Every entry of a folder, hidden ones included.
QStringList Entries(const QString& aFolder)
{
    return QDir(aFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The same as one line, for messages that can be read.
std::string Listing(const QString& aFolder)
{
    return Entries(aFolder).join(u' ').toStdString();
}

QByteArray Pattern(qsizetype aSize)
{
    QByteArray data(aSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < aSize; ++i)
        data[i] = static_cast<char>((i * 7919) % 251);
    return data;
}

// Runs WriteFileAtomicWith for aTarget in a child process that writes aBytes, tells
// the parent it has done so and then waits; the parent kills it there.
void KillWriterInTheMiddle(const QString& aTarget, const QByteArray& aBytes)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        WriteFileAtomicWith(aTarget, [&](int fd) {
            if (::write(fd, aBytes.constData(), static_cast<size_t>(aBytes.size())) != aBytes.size())
                ::_exit(2);
            const char c = 'w';
            if (::write(ready[1], &c, 1) != 1)
                ::_exit(3);
            for (;;)
                ::pause();
            return true;
        });
        ::_exit(4);
    }
    ::close(ready[1]);
    char c = 0;
    const ssize_t n = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(n, 1) << "the writer ended before it had written";
    ASSERT_TRUE(WIFSIGNALED(status));
}

// System calls of the calling process that meet a situation of the machine's: each
// filter stays for the rest of the process (meant for a child made for the purpose).
class TSystemCallTraps {
public:
    // The system calls aCalls end the process with SIGKILL as they begin, before they
    // take effect: a kill at exactly that step.
    static bool KillAt(const std::vector<long>& aCalls)
    {
        struct sigaction action = {};
        action.sa_handler = [](int) { ::kill(::getpid(), SIGKILL); };
        if (::sigaction(SIGSYS, &action, nullptr) != 0)
            return false;
        std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
        for (const long call : aCalls) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        return Install(filter);
    }
    // Files without a name cannot be made: a file system without them.
    static bool NoUnnamedFiles()
    {
        const __u32 tmpfileBit = O_TMPFILE & ~O_DIRECTORY;
        return Install({
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfileBit, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        });
    }
    // No extended attribute can be set: a file system without them.
    static bool NoExtendedAttributes()
    {
        return Install({
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsetxattr, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTSUP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        });
    }

private:
    static bool Install(std::vector<sock_filter> aFilter)
    {
        sock_fprog program = {static_cast<unsigned short>(aFilter.size()), aFilter.data()};
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
               && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    }
};

// Runs aBody in a child process. The child's end: 0 for a body that returned True,
// 1 for False, 100 + the signal that killed it.
int InChild(const std::function<bool()>& aBody)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0)
        ::_exit(aBody() ? 0 : 1);
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return -1;
    return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status);
}

constexpr int cKilled = 100 + SIGKILL;

// A ramfs mounted on a folder, removed with everything in it when this goes: a file
// system with files without a name but without user extended attributes.
// Where the writes of a case go: the folder's own file system (which has marks and
// files without a name), one without user extended attributes (a ramfs where one can
// be mounted, else a process whose attributes cannot be set), one without files that
// have no name.
enum class TFileSystem { Usual, NoMarks, NoUnnamedFiles };

struct TWriteSite {
    explicit TWriteSite(TFileSystem aKind) : Kind(aKind)
    {
        Folder = dir.File(QStringLiteral("ziel"));
        QDir().mkpath(Folder);
        if (aKind == TFileSystem::NoMarks)
            ramfs = std::make_unique<TMount>(TMount::Ramfs(Folder));
        // A mark that the ramfs refuses shows that it is one without them.
        SimulateNoMarks = aKind == TFileSystem::NoMarks
                          && !(ramfs->Active()
                               && ::setxattr(QFile::encodeName(Folder).constData(), "user.probe", "1", 1, 0) != 0);
    }
    // Sets the child up for the file system of the case.
    bool Restrict() const
    {
        if (Kind == TFileSystem::NoUnnamedFiles)
            return TSystemCallTraps::NoUnnamedFiles();
        return !SimulateNoMarks || TSystemCallTraps::NoExtendedAttributes();
    }
    QString File(const QString& aName) const { return Folder + u'/' + aName; }

    TFileSystem Kind;
    TTempDir dir;
    std::unique_ptr<TMount> ramfs;
    QString Folder;
    bool SimulateNoMarks = false;
};

// Sets the program's mark on aPath with the value aValue.
void Mark(const QString& aPath, const QByteArray& aValue)
{
    ASSERT_EQ(::setxattr(QFile::encodeName(aPath).constData(), "user.VarnUpdateAll", aValue.constData(),
                         static_cast<size_t>(aValue.size()), 0),
              0)
        << aPath.toStdString();
}

// The value of the program's mark on aPath, or nothing.
std::optional<QByteArray> MarkOf(const QString& aPath)
{
    char value[1024];
    const ssize_t n = ::getxattr(QFile::encodeName(aPath).constData(), "user.VarnUpdateAll", value, sizeof value);
    if (n < 0)
        return std::nullopt;
    return QByteArray(value, n);
}

std::vector<long> RenameCalls()
{
    std::vector<long> calls{SYS_renameat, SYS_renameat2};
#ifdef SYS_rename
    calls.push_back(SYS_rename);
#endif
    return calls;
}

} // namespace

TEST(AtomicWrite, AKilledWriterLeavesTheTargetAndItsLeftoverGoesWithTheNextWrite)
{
    TTempDir dir;
    const QString target = dir.Write(QStringLiteral("daten.bin"), "alt");
    // The content being written has no name yet.
    KillWriterInTheMiddle(target, Pattern(100000));
    EXPECT_EQ(dir.Read(QStringLiteral("daten.bin")), QByteArray("alt"));
    EXPECT_EQ(Entries(dir.Path()), QStringList{QStringLiteral("daten.bin")});

    // The next write of the same target takes a leftover over.
    WriteLeftover(dir.File(QStringLiteral(".daten.bin.part")), "halb");
    ASSERT_TRUE(WriteFileAtomic(target, "neu"));
    EXPECT_EQ(dir.Read(QStringLiteral("daten.bin")), QByteArray("neu"));
    EXPECT_EQ(Entries(dir.Path()), QStringList{QStringLiteral("daten.bin")});

    // So does the next copy onto it.
    WriteLeftover(dir.File(QStringLiteral(".daten.bin.part")), "halb");
    const QString source = dir.Write(QStringLiteral("quelle/daten.bin"), "kopie");
    ASSERT_TRUE(CopyFileAtomic(source, target, true));
    EXPECT_EQ(dir.Read(QStringLiteral("daten.bin")), QByteArray("kopie"));
    EXPECT_EQ(Entries(dir.Path()), (QStringList{QStringLiteral("daten.bin"), QStringLiteral("quelle")}));
}

TEST(AtomicWrite, AKilledWriterOfANewFileLeavesNothing)
{
    TTempDir dir;
    const QString target = dir.File(QStringLiteral("neu.bin"));
    KillWriterInTheMiddle(target, Pattern(100000));
    EXPECT_TRUE(Entries(dir.Path()).isEmpty());
    // The leftover of a writer that used a named temporary file goes with the next
    // write of the same new file, also when that write fails.
    WriteLeftover(dir.File(QStringLiteral(".neu.bin.part")), "halb");
    EXPECT_FALSE(WriteFileAtomicWith(target, [](int) {
        errno = EIO;
        return false;
    }));
    EXPECT_TRUE(Entries(dir.Path()).isEmpty());
    ASSERT_TRUE(WriteFileAtomic(target, "ganz"));
    EXPECT_EQ(Entries(dir.Path()), QStringList{QStringLiteral("neu.bin")});
    EXPECT_EQ(dir.Read(QStringLiteral("neu.bin")), QByteArray("ganz"));
}

TEST(AtomicWrite, StaleTemporariesAreRemovedButNotThoseOfARunningWriter)
{
    TTempDir dir;
    dir.Write(QStringLiteral("Sim/a.dat"), "a");
    dir.Write(QStringLiteral("Sim/Data/b.dat"), "b");
    dir.Write(QStringLiteral("outside/c.dat"), "c");
    WriteLeftover(dir.File(QStringLiteral("Sim/.a.dat.part")), "halb");
    WriteLeftover(dir.File(QStringLiteral("Sim/Data/.b.dat.part")), "halb");
    WriteLeftover(dir.File(QStringLiteral("outside/.c.dat.part")), "halb");
    // A leftover of earlier versions, with a random tail.
    WriteLeftover(dir.File(QStringLiteral("Sim/Data/.big.bin.part-3k9x2q")), "rest");
    // A link into another folder is not followed.
    ASSERT_TRUE(QFile::link(dir.File(QStringLiteral("outside")), dir.File(QStringLiteral("Sim/link"))));
    // Files that only look similar stay, and so do the user's own files of that name.
    dir.Write(QStringLiteral("Sim/.notes.part"), "p");
    dir.Write(QStringLiteral("Sim/.part"), "p");
    dir.Write(QStringLiteral("Sim/name.part"), "p");
    dir.Write(QStringLiteral("Sim/.x.part-ABC"), "p");

    // A write in progress holds its temporary file.
    const int sim = ::open(QFile::encodeName(dir.File(QStringLiteral("Sim"))).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(sim, 0);
    QByteArray running;
    TFileHandle fd = OpenTemporaryFile(sim, QStringLiteral("läuft.dat"), running);
    ASSERT_TRUE(fd.IsOpen());
    EXPECT_EQ(QFile::decodeName(running), QStringLiteral(".läuft.dat.part"));
    // A second writer of the same target meanwhile uses a name of its own.
    QByteArray second;
    TFileHandle fd2 = OpenTemporaryFile(sim, QStringLiteral("läuft.dat"), second);
    ASSERT_TRUE(fd2.IsOpen());
    EXPECT_NE(second, running);
    EXPECT_TRUE(IsTemporaryFileName(QFile::decodeName(second)));
    fd2.Close();

    // The two leftovers, the old one and the second writer's, now closed.
    EXPECT_EQ(RemoveStaleTemporaries(dir.File(QStringLiteral("Sim")), true), 4);
    EXPECT_EQ(Entries(dir.File(QStringLiteral("Sim"))),
              (QStringList{QStringLiteral(".läuft.dat.part"), QStringLiteral(".notes.part"), QStringLiteral(".part"),
                           QStringLiteral(".x.part-ABC"), QStringLiteral("Data"), QStringLiteral("a.dat"),
                           QStringLiteral("link"), QStringLiteral("name.part")}));
    EXPECT_EQ(Entries(dir.File(QStringLiteral("Sim/Data"))), QStringList{QStringLiteral("b.dat")});
    EXPECT_EQ(Entries(dir.File(QStringLiteral("outside"))),
              (QStringList{QStringLiteral(".c.dat.part"), QStringLiteral("c.dat")}));
    fd.Close();
    ::close(sim);
    // Once the writer has gone, its file is stale too.
    EXPECT_EQ(RemoveStaleTemporaries(dir.File(QStringLiteral("Sim")), false), 1);
}

TEST(AtomicWrite, LongNamesGetTemporaryNamesThatFit)
{
    TTempDir dir;
    const QString folder = dir.Path();
    struct TCase {
        QString Name;
    };
    // 236 to 255 bytes, in ASCII and with two-byte characters; two names that differ
    // only at their end.
    const QString umlauts = QString(120, QChar(u'ä'));
    const TCase cases[] = {
        {QString(236, u'a')},
        {QString(249, u'a')},
        {QString(250, u'a')},
        {QString(254, u'a') + u'b'},
        {QString(254, u'a') + u'c'},
        {umlauts + QStringLiteral(".txt")},
        {umlauts + QStringLiteral("ö.bin") + QStringLiteral("123456789")},
    };
    QStringList temporaries;
    for (const TCase& c : cases) {
        ASSERT_LE(QFile::encodeName(c.Name).size(), 255) << c.Name.size();
        const QString temp = TemporaryFileName(c.Name);
        EXPECT_LE(QFile::encodeName(temp).size(), 255);
        EXPECT_EQ(QString::fromUtf8(QFile::encodeName(temp)), temp) << "cut inside a character";
        EXPECT_TRUE(IsTemporaryFileName(temp)) << temp.toStdString();
        EXPECT_LE(QFile::encodeName(TemporaryFileName(c.Name, QStringLiteral("zzzzzzzzzzzzz"))).size(), 255);
        temporaries << temp;

        const QString target = folder + c.Name;
        ASSERT_TRUE(WriteFileAtomic(target, "eins")) << c.Name.size();
        const QString source = dir.Write(QStringLiteral("quelle"), "zwei");
        QString error;
        ASSERT_TRUE(CopyFileAtomic(source, target, true, &error)) << error.toStdString();
        EXPECT_EQ(ReadAll(target), QByteArray("zwei"));
        QFile::remove(source);
    }
    temporaries.removeDuplicates();
    EXPECT_EQ(temporaries.size(), static_cast<qsizetype>(std::size(cases)));
    EXPECT_EQ(Entries(folder).size(), static_cast<qsizetype>(std::size(cases)));
    EXPECT_TRUE(Entries(folder).filter(QStringLiteral(".part")).isEmpty());
}

TEST(AtomicWrite, AFullDiskKeepsTheOldFileAndLeavesNoPartialFile)
{
    TTempDir dir;
    const QString big = dir.Write(QStringLiteral("quelle/gross.bin"), Pattern(300000));
    const QString target = dir.Write(QStringLiteral("ziel/gross.bin"), "alt");
    const QString fresh = dir.File(QStringLiteral("ziel/neu.bin"));
    {
        TFileSizeLimit full(64 * 1024);
        ASSERT_TRUE(full.Active());
        QString error;
        EXPECT_FALSE(CopyFileAtomic(big, target, true, &error));
        EXPECT_EQ(error, QStringLiteral("Die Datei ist zu groß für das Zieldateisystem."));
        EXPECT_FALSE(CopyFileAtomic(big, fresh, true));
        EXPECT_FALSE(WriteFileAtomic(target, Pattern(100000)));
        // What fits is written.
        EXPECT_TRUE(WriteFileAtomic(fresh, "klein"));
    }
    EXPECT_EQ(dir.Read(QStringLiteral("ziel/gross.bin")), QByteArray("alt"));
    EXPECT_EQ(dir.Read(QStringLiteral("ziel/neu.bin")), QByteArray("klein"));
    EXPECT_EQ(Entries(dir.File(QStringLiteral("ziel"))),
              (QStringList{QStringLiteral("gross.bin"), QStringLiteral("neu.bin")}));
    // Without the limit the copy is whole, with its time.
    EXPECT_TRUE(CopyFileAtomic(big, target, true));
    EXPECT_EQ(ReadAll(target), Pattern(300000));
    EXPECT_EQ(QFileInfo(target).lastModified(), QFileInfo(big).lastModified());
}

TEST(AtomicWrite, ANewFileInAFolderGetsItsNameOnlyWhenComplete)
{
    TTempDir dir;
    const int folder = ::open(QFile::encodeName(dir.Path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const QString target = dir.File(QStringLiteral("neu.txt"));
    auto write = [&](const QByteArray& aBytes) {
        return [&, aBytes](int fd) {
            // Nothing of the file is visible under its name while it is written.
            EXPECT_FALSE(QFileInfo::exists(target));
            return ::write(fd, aBytes.constData(), static_cast<size_t>(aBytes.size())) == aBytes.size();
        };
    };

    // A failed write leaves nothing, and the leftover of an interrupted one goes.
    WriteLeftover(dir.File(QStringLiteral(".neu.txt.part")), "halb");
    EXPECT_FALSE(WriteNewFileAt(folder, "neu.txt", [](int) {
        errno = EIO;
        return false;
    }));
    EXPECT_TRUE(Entries(dir.Path()).isEmpty());

    // A whole one gets its name with the given modification time.
    const std::time_t stamp = 1262304000; // 2010-01-01
    ASSERT_TRUE(WriteNewFileAt(folder, "neu.txt", write("ganz"), stamp));
    EXPECT_EQ(dir.Read(QStringLiteral("neu.txt")), QByteArray("ganz"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, stamp);
    EXPECT_NE(st.st_atim.tv_sec, stamp);
    EXPECT_EQ(Entries(dir.Path()), QStringList{QStringLiteral("neu.txt")});

    // A file of that name that appears meanwhile is replaced as a whole.
    const QString other = dir.File(QStringLiteral("anders.txt"));
    ASSERT_TRUE(WriteNewFileAt(folder, "anders.txt", [&](int fd) {
        dir.Write(QStringLiteral("anders.txt"), "dazwischen, und viel länger");
        return ::write(fd, "eigen", 5) == 5;
    }));
    EXPECT_EQ(ReadAll(other), QByteArray("eigen"));
    EXPECT_EQ(Entries(dir.Path()), (QStringList{QStringLiteral("anders.txt"), QStringLiteral("neu.txt")}));
    ::close(folder);
}

// Files that only carry a temporary file's name are the user's: writes beside them and
// the sweep leave them as they are, as they leave links of such a name and what they
// lead to.
TEST(AtomicWrite, OnlyMarkedLeftoversAreEverRemoved)
{
    TTempDir dir;
    const QString target = dir.Write(QStringLiteral("daten.bin"), "alt");
    dir.Write(QStringLiteral(".daten.bin.part"), "meins");
    dir.Write(QStringLiteral(".neu.bin.part"), "auch meins");
    WriteLeftover(dir.File(QStringLiteral("anderswo/.x.part")), "unser, aber woanders");
    ASSERT_TRUE(QFile::link(dir.File(QStringLiteral("anderswo/.x.part")), dir.File(QStringLiteral(".link.part"))));
    WriteLeftover(dir.File(QStringLiteral(".alt.dat.part-3k9x2q")), "unser");

    ASSERT_TRUE(WriteFileAtomic(target, "neu"));
    ASSERT_TRUE(WriteFileAtomic(dir.File(QStringLiteral("neu.bin")), "neu"));
    EXPECT_EQ(RemoveStaleTemporaries(dir.Path(), false), 1);
    EXPECT_EQ(dir.Read(QStringLiteral("daten.bin")), QByteArray("neu"));
    EXPECT_EQ(dir.Read(QStringLiteral(".daten.bin.part")), QByteArray("meins"));
    EXPECT_EQ(dir.Read(QStringLiteral(".neu.bin.part")), QByteArray("auch meins"));
    EXPECT_EQ(dir.Read(QStringLiteral("anderswo/.x.part")), QByteArray("unser, aber woanders"));
    EXPECT_EQ(Entries(dir.Path()), (QStringList{QStringLiteral(".daten.bin.part"), QStringLiteral(".link.part"),
                                                QStringLiteral(".neu.bin.part"), QStringLiteral("anderswo"),
                                                QStringLiteral("daten.bin"), QStringLiteral("neu.bin")}));
    // The finished files carry no mark: renamed to a temporary name, they stay.
    ASSERT_TRUE(QFile::rename(target, dir.File(QStringLiteral(".umbenannt.part"))));
    EXPECT_EQ(RemoveStaleTemporaries(dir.Path(), false), 0);
}

// The sweep of a tree stays on the tree's file system: another one mounted inside it
// is not cleaned, even of the program's own leftovers.
TEST(AtomicWrite, TheSweepStaysOnItsFileSystem)
{
    TTempDir dir;
    WriteLeftover(dir.File(QStringLiteral("Sim/.a.dat.part")), "unser");
    QDir().mkpath(dir.File(QStringLiteral("Sim/Fremd")));
    const QByteArray mountPoint = QFile::encodeName(dir.File(QStringLiteral("Sim/Fremd")));
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    WriteLeftover(dir.File(QStringLiteral("Sim/Fremd/.b.dat.part")), "unser, aber woanders");
    EXPECT_EQ(RemoveStaleTemporaries(dir.File(QStringLiteral("Sim")), true), 1);
    EXPECT_EQ(dir.Read(QStringLiteral("Sim/Fremd/.b.dat.part")), QByteArray("unser, aber woanders"));
    EXPECT_FALSE(QFileInfo::exists(dir.File(QStringLiteral("Sim/.a.dat.part"))));
    ::umount(mountPoint.constData());
}

TEST(AtomicWrite, CopyKeepsTimeAndFailedCopyKeepsTarget)
{
    TTempDir dir;
    const QString src = dir.Write(QStringLiteral("src.bin"), "new");
    const QString dst = dir.Write(QStringLiteral("dst.bin"), "old");
    QFile f(src);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QDateTime stamp(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);
    ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    f.close();
    EXPECT_TRUE(CopyFileAtomic(src, dst, true));
    EXPECT_EQ(dir.Read(QStringLiteral("dst.bin")), QByteArray("new"));
    EXPECT_EQ(QFileInfo(dst).lastModified().toUTC(), stamp);
    EXPECT_FALSE(CopyFileAtomic(dir.File(QStringLiteral("none.bin")), dst, true));
    EXPECT_EQ(dir.Read(QStringLiteral("dst.bin")), QByteArray("new"));
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST(AtomicWrite, AtomicWriteThroughALinkReplacesTheLinkTarget)
{
    TTempDir dir;
    dir.Write(QStringLiteral("real/history.log"), "old");
    ASSERT_TRUE(QFile::link(dir.File(QStringLiteral("real/history.log")), dir.File(QStringLiteral("history.log"))));
    EXPECT_TRUE(WriteFileAtomic(dir.File(QStringLiteral("history.log")), "new"));
    EXPECT_TRUE(QFileInfo(dir.File(QStringLiteral("history.log"))).isSymLink());
    EXPECT_EQ(dir.Read(QStringLiteral("real/history.log")), QByteArray("new"));
}

// A folder held open for downloads: a name is written onto the entry that matches it
// without regard to case, through a link to its target, or as a new file that
// appears only when complete; a failed writer leaves what was there.
TEST(AtomicWrite, AFolderHeldOpenWritesEachNameWhereItBelongs)
{
    TTempDir dir;
    dir.Write(QStringLiteral("ziel/Alt.txt"), "alt");
    dir.Write(QStringLiteral("echt.txt"), "echt");
    ASSERT_EQ(::symlink("../echt.txt", QFile::encodeName(dir.File(QStringLiteral("ziel/link.txt"))).constData()), 0);
    TFolderCopy folder;
    ASSERT_TRUE(folder.Open(dir.File(QStringLiteral("ziel"))));
    const auto writing = [](const QByteArray& aBytes) {
        return [aBytes](int fd) { return ::write(fd, aBytes.constData(), size_t(aBytes.size())) == aBytes.size(); };
    };
    struct TCase {
        const char* Name;
        QByteArray Content;
        const char* File;
    } cases[] = {
        {"neu.txt", "neu", "ziel/neu.txt"},
        {"ALT.TXT", "ersetzt", "ziel/Alt.txt"},
        {"link.txt", "durch den Link", "echt.txt"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_TRUE(folder.WriteFile(QString::fromUtf8(c.Name), writing(c.Content)));
        EXPECT_EQ(dir.Read(QString::fromUtf8(c.File)), c.Content);
    }
    // The name written first is known now: a second write replaces it.
    EXPECT_TRUE(folder.WriteFile(QStringLiteral("NEU.txt"), writing("wieder")));
    EXPECT_EQ(dir.Read(QStringLiteral("ziel/neu.txt")), QByteArray("wieder"));
    EXPECT_FALSE(folder.WriteFile(QStringLiteral("alt.txt"), [](int) { return false; }));
    EXPECT_FALSE(folder.WriteFile(QStringLiteral("nie.txt"), [](int) { return false; }));
    EXPECT_EQ(dir.Read(QStringLiteral("ziel/Alt.txt")), QByteArray("ersetzt"));
    EXPECT_TRUE(QFileInfo(dir.File(QStringLiteral("ziel/link.txt"))).isSymLink());
    EXPECT_EQ(Entries(dir.File(QStringLiteral("ziel"))),
              (QStringList{QStringLiteral("Alt.txt"), QStringLiteral("link.txt"), QStringLiteral("neu.txt")}));
}

// A writer killed at any step of a replacing write leaves the old file or the new one,
// never a temporary file that the next write of the target does not remove: also at
// the moment after the temporary file is made and before it is marked or locked, and
// at the rename. On every kind of file system. Killed after the rename, before the
// mark is off, it leaves the finished file marked: a later run that writes beside it
// leaves it, also when its name is that of a temporary file (that of the file the run
// writes, even), and takes the mark off.
TEST(AtomicWrite, AWriterKilledAtAnyStepLeavesNothingTheNextWriteKeeps)
{
    struct TStep {
        const char* Name;
        std::vector<long> Calls;
    };
    const TStep steps[] = {
        {"Sperre", {SYS_flock}},        {"Markierung", {SYS_fsetxattr}},       {"Benennung", {SYS_linkat}},
        {"Umbenennung", RenameCalls()}, {"Entmarkierung", {SYS_fremovexattr}},
    };
    // The steps each file system reaches: without files without a name, the file is
    // made under its name and marked by it alone, and without marks none is removed.
    struct TCase {
        TFileSystem Kind;
        const char* Name;
        std::vector<const char*> Reached;
    };
    const TCase cases[] = {
        {TFileSystem::Usual, "üblich", {"Sperre", "Markierung", "Benennung", "Umbenennung", "Entmarkierung"}},
        {TFileSystem::NoMarks, "ohne Markierungen", {"Sperre", "Markierung", "Benennung", "Umbenennung"}},
        {TFileSystem::NoUnnamedFiles, "ohne namenlose Dateien", {"Sperre", "Umbenennung"}},
    };
    // The file written, and one that a later run replaces beside it: ".cfg.part" is
    // the name of the temporary file of "cfg".
    const struct {
        const char* Target;
        const char* Beside;
    } files[] = {{"daten.bin", "anders.bin"}, {".cfg.part", "cfg"}};
    for (const TCase& c : cases) {
        const TWriteSite site(c.Kind);
        for (const auto& f : files) {
            const QString target = site.File(QString::fromUtf8(f.Target));
            const QString beside = site.File(QString::fromUtf8(f.Beside));
            QStringList names{QString::fromUtf8(f.Target), QString::fromUtf8(f.Beside)};
            names.sort();
            for (const TStep& step : steps) {
                SCOPED_TRACE(std::string(c.Name) + ", " + f.Target + ", " + step.Name);
                WriteAll(target, "alt");
                WriteAll(beside, "daneben");
                const int killed = InChild([&] {
                    return site.Restrict() && TSystemCallTraps::KillAt(step.Calls)
                           && WriteFileAtomic(target, Pattern(100000));
                });
                const bool reached = std::find_if(c.Reached.begin(), c.Reached.end(),
                                                  [&](const char* aName) { return std::strcmp(aName, step.Name) == 0; })
                                     != c.Reached.end();
                EXPECT_EQ(killed, reached ? cKilled : 0);
                const QByteArray left = ReadAll(target);
                EXPECT_TRUE(left == "alt" || left == Pattern(100000)) << left.size();

                // A later run that writes into the folder leaves the target as it is.
                EXPECT_EQ(InChild([&] {
                              const TLeftoverSweep run;
                              return site.Restrict() && WriteFileAtomic(beside, "neu daneben");
                          }),
                          0);
                EXPECT_EQ(ReadAll(target), left);
                EXPECT_EQ(ReadAll(beside), QByteArray("neu daneben"));
                EXPECT_EQ(Entries(site.Folder), names);

                // The next write, on the same file system, leaves the target alone.
                EXPECT_EQ(InChild([&] { return site.Restrict() && WriteFileAtomic(target, "neu"); }), 0);
                EXPECT_EQ(ReadAll(target), QByteArray("neu"));
                EXPECT_EQ(Entries(site.Folder), names);
                EXPECT_FALSE(MarkOf(target)) << MarkOf(target)->toStdString();
            }
            QFile::remove(target);
            QFile::remove(beside);
        }
        if (site.SimulateNoMarks)
            std::cout << "[ NOTE     ] no ramfs here: a file system without marks is simulated\n";
    }
}

// What the clean-up of leftovers does with each entry that has a temporary file's
// name, whichever way it runs: it removes what interrupted writes left, and nothing
// else; a file that carries the mark but is no leftover loses the mark and stays.
TEST(AtomicWrite, TheCleanUpRemovesOnlyLeftoversAndUnmarksTheRest)
{
    const QString longName = QString(250, u'a') + QStringLiteral(".txt");
    const QString longTemporary = TemporaryFileName(longName);
    ASSERT_NE(longTemporary, u'.' + longName + QStringLiteral(".part"));
    struct TCase {
        QString Name;
        std::optional<QByteArray> Mark;
        const char* Beside; // another file in the folder, or nullptr
        bool Removed;
    };
    const TCase cases[] = {
        // A finished file whose writer was killed before it took the mark off.
        {QStringLiteral(".cfg.part"), "temporary/.cfg.part", nullptr, false},
        // Temporary files of "cfg": the first, a further writer's, one of an earlier
        // version (with a random tail), one of a long name.
        {QStringLiteral(".cfg.part"), "temporary/cfg", nullptr, true},
        {QStringLiteral(".cfg.part-7"), "temporary/cfg", nullptr, true},
        {QStringLiteral(".cfg.part-3k9x2q"), "temporary/cfg", nullptr, true},
        {longTemporary, "temporary/" + QFile::encodeName(longName), nullptr, true},
        // The user's own file, one marked for a file whose temporary name it has not,
        // and one with a mark this program never writes.
        {QStringLiteral(".notes.part"), std::nullopt, nullptr, false},
        {QStringLiteral(".notes.part"), "temporary/cfg", nullptr, false},
        {QStringLiteral(".notes.part"), "temporary/notes/x", nullptr, false},
        {QStringLiteral(".notes.part"), "anders", nullptr, false},
        // Earlier versions' mark names no file: a leftover while its file is beside it.
        {QStringLiteral(".a.dat.part"), "temporary", "a.dat", true},
        {QStringLiteral(".cfg.part"), "temporary", nullptr, false},
        // The self-marking names are the program's on every file system.
        {QStringLiteral(".x.varnpart"), std::nullopt, nullptr, true},
        {QStringLiteral(".x.varnpart-15"), std::nullopt, "x", true},
        // Not a temporary file's name at all.
        {QStringLiteral("cfg.part"), "temporary/cfg", nullptr, false},
        {QStringLiteral("X.tmp"), std::nullopt, nullptr, false},
    };
    const struct {
        const char* Name;
        std::function<void(const QString& aFolder)> Run;
    } ways[] = {
        {"Aufräumen", [](const QString& aFolder) { RemoveStaleTemporaries(aFolder, false); }},
        {"erster Schreibvorgang eines Laufs",
         [](const QString& aFolder) {
             const TLeftoverSweep run;
             ASSERT_TRUE(WriteFileAtomic(aFolder + QStringLiteral("/neu.txt"), "neu"));
         }},
        {"Ordnerkopie",
         [](const QString& aFolder) {
             TFolderCopy folder;
             ASSERT_TRUE(folder.Open(aFolder));
         }},
    };
    for (const auto& way : ways) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(way.Name) + ", " + c.Name.left(40).toStdString() + ", "
                         + (c.Mark ? c.Mark->left(40).toStdString() : std::string("ohne Markierung")));
            const TTempDir dir;
            const QString file = dir.Write(c.Name, "Inhalt");
            if (c.Mark)
                Mark(file, *c.Mark);
            if (c.Beside)
                dir.Write(QString::fromUtf8(c.Beside), "daneben");
            way.Run(dir.Path());
            EXPECT_EQ(QFileInfo::exists(file), !c.Removed) << Listing(dir.Path());
            if (!c.Removed) {
                EXPECT_EQ(ReadAll(file), QByteArray("Inhalt"));
                // Files of other names are not looked at.
                if (IsTemporaryFileName(c.Name)) {
                    EXPECT_FALSE(MarkOf(file));
                }
            }
            if (c.Beside) {
                EXPECT_EQ(dir.Read(QString::fromUtf8(c.Beside)), QByteArray("daneben"));
            }
        }
    }
}

// On a file system without user extended attributes, writes killed again and again
// leave at most one leftover of their target, and the next complete write none; a
// running writer's file and the user's own files of a similar name stay.
TEST(AtomicWrite, WithoutMarksLeftoversDoNotAccumulate)
{
    const TWriteSite site(TFileSystem::NoMarks);
    const QString target = site.File(QStringLiteral("daten.bin"));
    WriteAll(target, "alt");
    WriteAll(site.File(QStringLiteral(".notes.part")), "meins");
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(InChild([&] {
                      return site.Restrict() && TSystemCallTraps::KillAt(RenameCalls())
                             && WriteFileAtomic(target, Pattern(10000));
                  }),
                  cKilled);
        EXPECT_EQ(Listing(site.Folder), ".daten.bin.varnpart .notes.part daten.bin");
    }
    EXPECT_EQ(InChild([&] { return site.Restrict() && WriteFileAtomic(target, "neu"); }), 0);
    EXPECT_EQ(Listing(site.Folder), ".notes.part daten.bin");

    // A running writer's file stays, the one of a writer that has gone does not.
    const int folder = ::open(QFile::encodeName(site.Folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    int status = InChild([&] {
        if (!site.Restrict())
            return false;
        QByteArray first;
        QByteArray second;
        TFileHandle running = OpenTemporaryFile(folder, QStringLiteral("läuft.dat"), first);
        TFileHandle gone = OpenTemporaryFile(folder, QStringLiteral("läuft.dat"), second);
        if (!running.IsOpen() || !gone.IsOpen() || QFile::decodeName(first) != QStringLiteral(".läuft.dat.varnpart")
            || QFile::decodeName(second) != QStringLiteral(".läuft.dat.varnpart-1"))
            return false;
        gone.Close();
        return RemoveStaleTemporaries(site.Folder, false) == 1
               && Entries(site.Folder)
                      == QStringList{QStringLiteral(".läuft.dat.varnpart"), QStringLiteral(".notes.part"),
                                     QStringLiteral("daten.bin")};
    });
    ::close(folder);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RemoveStaleTemporaries(site.Folder, false), 1);
    EXPECT_EQ(Listing(site.Folder), ".notes.part daten.bin");
}

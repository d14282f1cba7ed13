// Descriptors, their owner and the reads and writes on them: interrupted calls, full
// disks, links inside folders and connections the peer has ended.

#include "platform/uAtomicWrite.h"
#include "platform/uFileHandle.h"
#include "platform/uPaths.h"
#include "platform/uSysErrors.h"
#include "support/FileSizeLimit.h"
#include "support/SpecialFiles.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Readable failure output for texts.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

bool IsOpenDescriptor(int aFd)
{
    return ::fcntl(aFd, F_GETFD) != -1;
}

QByteArray Pattern(qsizetype aSize)
{
    QByteArray data(aSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < aSize; ++i)
        data[i] = static_cast<char>((i * 7919) % 251);
    return data;
}

// A signal handler installed without SA_RESTART, so that a blocked read or write
// comes back with EINTR, as it does under a debugger or a profiler's timer.
class TInterruptingSignal {
public:
    TInterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &FSaved);
    }
    ~TInterruptingSignal() { ::sigaction(SIGUSR1, &FSaved, nullptr); }
    TInterruptingSignal(const TInterruptingSignal&) = delete;
    TInterruptingSignal& operator=(const TInterruptingSignal&) = delete;

private:
    struct sigaction FSaved {};
};

} // namespace

TEST(FileHandleTest, TheOwnerClosesItsDescriptorOnceAndHandsItOn)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        TFileHandle a(fds[0]);
        TFileHandle b(std::move(a));
        EXPECT_FALSE(a.IsOpen());
        EXPECT_EQ(b.Fd(), fds[0]);
        TFileHandle c(fds[1]);
        // Assigning closes what the target held.
        c = std::move(b);
        EXPECT_FALSE(IsOpenDescriptor(fds[1]));
        EXPECT_TRUE(IsOpenDescriptor(fds[0]));
        EXPECT_EQ(c.Fd(), fds[0]);
    }
    EXPECT_FALSE(IsOpenDescriptor(fds[0]));

    ASSERT_EQ(::pipe(fds), 0);
    {
        TFileHandle released(fds[0]);
        EXPECT_EQ(released.Release(), fds[0]);
        TFileHandle closed(fds[1]);
        EXPECT_TRUE(closed.Close());
        EXPECT_FALSE(closed.IsOpen());
        EXPECT_TRUE(closed.Close()); // a second close does nothing
    }
    EXPECT_TRUE(IsOpenDescriptor(fds[0]));
    ::close(fds[0]);
}

// The reader first waits on the empty pipe while the signal comes again and again.
// Then the writer sends more than the pipe holds (64 KiB): it blocks again and again
// while the reader takes the data in small pieces, and the signal keeps interrupting
// whichever call waits.
TEST(FileHandleTest, ReadsAndWritesCarryOnThroughInterruptions)
{
    const TInterruptingSignal signal;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const TFileHandle in(fds[0]);
    TFileHandle out(fds[1]);
    const QByteArray data = Pattern(4 << 20);

    std::atomic<bool> start{false};
    std::atomic<bool> writing{true};
    bool written = false;
    std::thread writer([&] {
        for (int i = 0; i < 10000000 && !start; ++i)
            std::this_thread::yield();
        written = WriteAll(out.Fd(), data.constData(), static_cast<std::size_t>(data.size()));
        out.Close();
        writing = false;
    });
    const pthread_t writerThread = writer.native_handle();
    const pthread_t readerThread = ::pthread_self();
    std::atomic<bool> reading{true};
    std::thread interrupter([&] {
        for (int i = 0; i < 200000 && reading; ++i) {
            if (i == 2000)
                start = true;
            if (writing)
                ::pthread_kill(writerThread, SIGUSR1);
            ::pthread_kill(readerThread, SIGUSR1);
            std::this_thread::yield();
        }
        start = true;
    });

    QByteArray received;
    char buffer[1000];
    bool failed = false;
    for (;;) {
        const qint64 n = ReadSome(in.Fd(), buffer, sizeof buffer);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
        received.append(buffer, n);
    }
    reading = false;
    interrupter.join();
    // Whatever went wrong, the writer is let finish.
    for (int i = 0; i < (8 << 20) && writing; ++i) {
        if (::read(in.Fd(), buffer, sizeof buffer) == 0)
            break;
    }
    writer.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == data);
}

TEST(FileHandleTest, PositionalReadsAndWrites)
{
    TTempDir dir;
    const QString path = dir.Write(QStringLiteral("data.bin"), QByteArray("0123456789"));
    const QByteArray enc = QFile::encodeName(path);
    TFileHandle file(::open(enc.constData(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file);

    // The write lands at its offset and leaves the file position alone.
    EXPECT_TRUE(WriteAllAt(file.Fd(), "ab", 2, 4));
    EXPECT_EQ(::lseek(file.Fd(), 0, SEEK_CUR), 0);
    EXPECT_TRUE(WriteAllAt(file.Fd(), "XY", 2, 12)); // past the end: a gap of zeros
    char buffer[14] = {};
    ASSERT_TRUE(ReadFullyAt(file.Fd(), buffer, sizeof buffer, 0));
    EXPECT_EQ(QByteArray(buffer, sizeof buffer), QByteArray("0123ab6789\0\0XY", 14));

    // A read that the end of the file cuts short fails rather than hand out less.
    EXPECT_FALSE(ReadFullyAt(file.Fd(), buffer, 4, 12));
    EXPECT_TRUE(ReadFullyAt(file.Fd(), buffer, 2, 12));

    TFileInfo info;
    ASSERT_TRUE(GetFileInfo(file.Fd(), info));
    EXPECT_TRUE(info.IsFile());
    EXPECT_EQ(info.Size, 14u);
}

TEST(FileHandleTest, AFullDiskFailsTheWriteWithTheSystemsReason)
{
    TTempDir dir;
    const QString path = dir.Write(QStringLiteral("full.bin"), QByteArray());
    const QByteArray enc = QFile::encodeName(path);
    const QByteArray data = Pattern(100000);
    TFileHandle file(::open(enc.constData(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const TFileSizeLimit limit(4096);
    ASSERT_TRUE(limit.Active());
    errno = 0;
    EXPECT_FALSE(WriteAll(file.Fd(), data.constData(), static_cast<std::size_t>(data.size())));
    EXPECT_EQ(errno, EFBIG);
    errno = 0;
    EXPECT_FALSE(WriteAllAt(file.Fd(), data.constData(), 10, 8000));
    EXPECT_EQ(errno, EFBIG);
}

TEST(FileHandleTest, FolderOperationsStayInsideTheTree)
{
    TTempDir dir;
    TTempDir outside;
    dir.Write(QStringLiteral("tree/a.txt"), QByteArray("a"));
    dir.Write(QStringLiteral("tree/sub/b.txt"), QByteArray("b"));
    ASSERT_EQ(::symlink(QFile::encodeName(outside.Path()).constData(),
                        QFile::encodeName(dir.File(QStringLiteral("tree/out"))).constData()),
              0);

    const TFileHandle tree = OpenFolder(dir.File(QStringLiteral("tree")));
    ASSERT_TRUE(tree);
    std::set<std::string> names;
    EXPECT_TRUE(ListFolder(tree.Fd(), [&](std::string_view aName) { names.insert(std::string(aName)); }));
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "out", "sub"}));
    // The listing can be read again: it leaves the folder's handle as it was.
    names.clear();
    EXPECT_TRUE(ListFolder(tree.Fd(), [&](std::string_view aName) { names.insert(std::string(aName)); }));
    EXPECT_EQ(names.size(), 3u);

    // A link is what it is, not what it leads to, and is never entered.
    TFileInfo info;
    ASSERT_TRUE(GetEntryInfo(tree.Fd(), "out", info));
    EXPECT_EQ(info.Kind, TFileInfo::TKind::SymbolicLink);
    EXPECT_FALSE(OpenSubfolder(tree.Fd(), "out"));

    // An existing folder counts as made.
    EXPECT_TRUE(MakeFolderAt(tree.Fd(), "sub"));
    EXPECT_TRUE(MakeFolderAt(tree.Fd(), "made"));
    const TFileHandle made = OpenSubfolder(tree.Fd(), "made");
    ASSERT_TRUE(made);
    ASSERT_TRUE(GetFileInfo(made.Fd(), info));
    EXPECT_TRUE(info.IsFolder());

    const TFileHandle sub = OpenSubfolder(tree.Fd(), "sub");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(RenameAt(sub.Fd(), "b.txt", "c.txt"));
    EXPECT_EQ(dir.Read(QStringLiteral("tree/sub/c.txt")), QByteArray("b"));
    EXPECT_TRUE(RemoveFileAt(sub.Fd(), "c.txt"));
    EXPECT_FALSE(dir.Exists(QStringLiteral("tree/sub/c.txt")));
    EXPECT_FALSE(RemoveFileAt(tree.Fd(), "sub")); // never a folder
    EXPECT_TRUE(dir.Exists(QStringLiteral("tree/sub")));
}

// The folder stream takes its descriptor over: it is closed with the stream, also when
// no stream can be made of it, and never twice.
TEST(FileHandleTest, TheFolderStreamOwnsItsDescriptor)
{
    TTempDir dir;
    dir.Write(QStringLiteral("tree/a.txt"), QByteArray("a"));
    dir.Write(QStringLiteral("tree/sub/b.txt"), QByteArray("b"));
    const QString file = dir.Write(QStringLiteral("file.txt"), QByteArray("f"));

    TFileHandle tree = OpenFolder(dir.File(QStringLiteral("tree")));
    ASSERT_TRUE(tree);
    const int treeFd = tree.Fd();
    std::set<std::string> names;
    {
        TDirStream stream(std::move(tree));
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream.Fd(), treeFd);
        // Moving hands the stream on; the one moved from closes nothing.
        TDirStream moved(std::move(stream));
        EXPECT_FALSE(stream.IsOpen());
        while (const struct dirent* e = moved.Next())
            names.insert(e->d_name);
        EXPECT_EQ(errno, 0); // the end, no failure
        EXPECT_TRUE(IsOpenDescriptor(treeFd));
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub"}));
    EXPECT_FALSE(IsOpenDescriptor(treeFd));

    // A file is no folder: no stream, its descriptor closed, errno telling why.
    TFileHandle notAFolder = OpenForReading(file);
    ASSERT_TRUE(notAFolder);
    const int fileFd = notAFolder.Fd();
    const TDirStream none(std::move(notAFolder));
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(IsOpenDescriptor(fileFd));

    // A stream of a folder's own leaves that folder's handle open and where it was.
    const TFileHandle sub = OpenFolder(dir.File(QStringLiteral("tree/sub")));
    ASSERT_TRUE(sub);
    for (int round = 0; round < 2; ++round) {
        TDirStream stream = ReadFolder(sub.Fd());
        ASSERT_TRUE(stream);
        EXPECT_NE(stream.Fd(), sub.Fd());
        const struct dirent* e = stream.Next();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->d_name, "b.txt");
        EXPECT_EQ(stream.Next(), nullptr);
    }
    EXPECT_TRUE(IsOpenDescriptor(sub.Fd()));
}

// Every way the program reads a file opens only a regular file, or a link to one, and
// never waits: a pipe without a writer, a socket, a device and a folder fail at once,
// whichever reader meets them, with the one reason that names no file.
TEST(FileHandleTest, OnlyRegularFilesAreEverRead)
{
    TTempDir dir;
    const QString file = dir.Write(QStringLiteral("datei.txt"), "Inhalt");
    const TWaitingPipe pipe(dir.File(QStringLiteral("pipe")));
    ASSERT_TRUE(pipe.Made());
    ASSERT_TRUE(MakeSocketFile(dir.File(QStringLiteral("socket"))));
    ASSERT_TRUE(MakeDeviceLink(dir.File(QStringLiteral("geraet"))));
    ASSERT_TRUE(QDir().mkpath(dir.File(QStringLiteral("ordner"))));
    ASSERT_TRUE(QFile::link(file, dir.File(QStringLiteral("zur-datei"))));
    ASSERT_TRUE(QFile::link(dir.File(QStringLiteral("pipe")), dir.File(QStringLiteral("zur-pipe"))));
    const TFileHandle folder = OpenFolder(dir.Path());
    ASSERT_TRUE(folder);

    const struct {
        const char* Name;
        bool IsFile;
    } kinds[] = {
        {"datei.txt", true}, {"zur-datei", true}, {"pipe", false},   {"zur-pipe", false},
        {"socket", false},   {"geraet", false},   {"ordner", false},
    };
    // Each reader gives the bytes it read, or False with the reason.
    using TReader = std::function<bool(const QString& aName, QByteArray& aRead, QString& aReason)>;
    const auto readAll = [](TFileHandle aFile, QByteArray& aRead, QString& aReason) {
        if (!aFile) {
            aReason = SysErrorMessage(errno);
            return false;
        }
        // What is kept reads as usual: its reads may wait again.
        EXPECT_EQ(::fcntl(aFile.Fd(), F_GETFL) & O_NONBLOCK, 0);
        char buffer[64];
        qint64 n;
        while ((n = ReadSome(aFile.Fd(), buffer, sizeof buffer)) > 0)
            aRead.append(buffer, n);
        return n == 0;
    };
    const struct {
        const char* Name;
        TReader Read;
    } readers[] = {
        {"OpenForReading", [&](const QString& aName, QByteArray& aRead,
                               QString& aReason) { return readAll(OpenForReading(dir.File(aName)), aRead, aReason); }},
        {"OpenForReadingAt",
         [&](const QString& aName, QByteArray& aRead, QString& aReason) {
             return readAll(OpenForReadingAt(folder.Fd(), QFile::encodeName(aName).constData()), aRead, aReason);
         }},
        {"OpenQFileForReading",
         [&](const QString& aName, QByteArray& aRead, QString& aReason) {
             QFile f;
             if (!OpenQFileForReading(dir.File(aName), f)) {
                 aReason = SysErrorMessage(errno);
                 return false;
             }
             aRead = f.readAll();
             return true;
         }},
        {"ReadFileBytes", [&](const QString& aName, QByteArray& aRead,
                              QString& aReason) { return ReadFileBytes(dir.File(aName), aRead, &aReason); }},
        {"CopyFileAtomic",
         [&](const QString& aName, QByteArray& aRead, QString& aReason) {
             const QString copy = dir.File(QStringLiteral("kopien/") + aName);
             QDir().mkpath(dir.File(QStringLiteral("kopien")));
             if (!CopyFileAtomic(dir.File(aName), copy, true, &aReason))
                 return false;
             aRead = ReadAll(copy);
             return true;
         }},
        {"TFolderCopy::CopyFile",
         [&](const QString& aName, QByteArray& aRead, QString& aReason) {
             TFolderCopy target;
             if (!target.Open(dir.File(QStringLiteral("ordnerkopie"))))
                 return false;
             if (!target.CopyFile(folder.Fd(), QFile::encodeName(aName), aName, &aReason))
                 return false;
             aRead = ReadAll(dir.File(QStringLiteral("ordnerkopie/") + aName));
             return true;
         }},
        {"AppendToFile",
         [&](const QString& aName, QByteArray& aRead, QString& aReason) {
             return AppendToFile(
                 dir.File(aName),
                 [&](const QByteArray& aCurrent) {
                     aRead = aCurrent;
                     return QByteArray();
                 },
                 &aReason);
         }},
    };
    for (const auto& reader : readers) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(reader.Name) + " " + kind.Name);
            QByteArray read;
            QString reason;
            const bool ok = reader.Read(QString::fromUtf8(kind.Name), read, reason);
            if (kind.IsFile) {
                EXPECT_TRUE(ok) << reason.toStdString();
                EXPECT_EQ(read, QByteArray("Inhalt"));
            } else {
                EXPECT_FALSE(ok);
                EXPECT_EQ(reason, QStringLiteral("Das ist keine Datei."));
            }
        }
    }
    EXPECT_FALSE(pipe.LetReaderGo());
    EXPECT_TRUE(QFileInfo(dir.File(QStringLiteral("pipe"))).exists());

    // Where a file is named, that reason becomes the sentence that names it.
    EXPECT_EQ(FileOpenErrorText(QStringLiteral("/x/update.txt"), SysErrorMessage(cNotAFileError)),
              QStringLiteral("\"/x/update.txt\" ist keine Datei."));
    EXPECT_EQ(NotAFileText(QStringLiteral("/x/update.txt")), QStringLiteral("\"/x/update.txt\" ist keine Datei."));
}

TEST(FileHandleTest, AnExactRenameNeverReplacesAnything)
{
    TTempDir dir;
    const QString old = dir.Write(QStringLiteral("Name.txt"), QByteArray("old"));
    const QString taken = dir.Write(QStringLiteral("taken.txt"), QByteArray("taken"));
    const QString dangling = dir.File(QStringLiteral("dangling.txt"));
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(dangling).constData()), 0);

    EXPECT_FALSE(RenameExactNoReplace(old, taken));
    EXPECT_EQ(dir.Read(QStringLiteral("taken.txt")), QByteArray("taken"));
    EXPECT_FALSE(RenameExactNoReplace(old, dangling));
    EXPECT_TRUE(RenameExactNoReplace(old, dir.File(QStringLiteral("NAME.txt"))));
    EXPECT_EQ(dir.Read(QStringLiteral("NAME.txt")), QByteArray("old"));
    EXPECT_FALSE(dir.Exists(QStringLiteral("Name.txt")));

    EXPECT_TRUE(IsSameFile(dir.File(QStringLiteral("NAME.txt")), dir.Path() + QStringLiteral("./NAME.txt")));
    EXPECT_FALSE(IsSameFile(dir.File(QStringLiteral("NAME.txt")), taken));
    EXPECT_FALSE(IsSameFile(dangling, dangling));
}

TEST(FileHandleTest, ConnectionsTellWhenThePeerHasGone)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const TFileHandle ours(pair[0]);
    TFileHandle theirs(pair[1]);
    EXPECT_TRUE(IsSocketConnected(ours.Fd()));
    EXPECT_TRUE(IsConnectionAlive(ours.Fd()));
    // Data nobody asked for yet keeps the connection alive and stays to be read.
    ASSERT_TRUE(WriteAll(theirs.Fd(), "x", 1));
    EXPECT_TRUE(IsConnectionAlive(ours.Fd()));
    char c = 0;
    ASSERT_EQ(ReadSome(ours.Fd(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
    theirs.Close();
    EXPECT_FALSE(IsConnectionAlive(ours.Fd()));

    const int unconnected = OpenConnectionSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(unconnected, 0);
    const TFileHandle own(unconnected);
    EXPECT_FALSE(IsSocketConnected(unconnected));
    EXPECT_NE(::fcntl(unconnected, F_GETFD) & FD_CLOEXEC, 0);
}

// The stall guard ends a wait on the server by shutting the connection down through
// a second handle of the socket.
TEST(FileHandleTest, AShutdownEndsAWaitOnTheConnection)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const TFileHandle ours(pair[0]);
    const TFileHandle theirs(pair[1]);
    const TFileHandle watch = DuplicateHandle(ours.Fd());
    ASSERT_TRUE(watch);
    EXPECT_NE(watch.Fd(), ours.Fd());
    qint64 result = -2;
    std::thread waiter([&] {
        char c = 0;
        result = ReadSome(ours.Fd(), &c, 1);
    });
    ShutdownSocket(watch.Fd());
    waiter.join();
    EXPECT_EQ(result, 0);
}

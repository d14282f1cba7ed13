/*
 * Wraps POSIX file, folder and socket calls for the rest of the program. TFileHandle owns one
 * descriptor and closes it when destroyed or moved onto, and TDirStream takes a folder descriptor
 * over as a directory stream that owns it from then on. The opening functions return an empty
 * handle on failure with errno telling why, so callers test the handle and then read errno.
 * QString paths pass through EncodeFileName, and names read back pass through DecodeFileName. The
 * *At functions work relative to a folder descriptor, and reads and writes are cut into chunks of
 * at most 1 GiB, with calls interrupted by a signal repeated.
 */
#include "platform/uFileHandle.h"

#include "platform/uSysErrors.h"
#include "platform/uTextCodec.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The most one call reads or writes; the system cuts larger requests itself.
constexpr std::size_t cMaxChunk = std::size_t(1) << 30;

// Only regular files, folders and links get a Kind here; anything else keeps whatever Kind
// TFileInfo starts with. A negative size becomes 0, and the mode keeps only its permission,
// setuid, setgid and sticky bits.
TFileInfo InfoFrom(const struct stat& st)
{
    TFileInfo info;
    if (S_ISREG(st.st_mode))
        info.Kind = TFileInfo::TKind::File;
    else if (S_ISDIR(st.st_mode))
        info.Kind = TFileInfo::TKind::Folder;
    else if (S_ISLNK(st.st_mode))
        info.Kind = TFileInfo::TKind::SymbolicLink;
    info.Size = st.st_size > 0 ? static_cast<quint64>(st.st_size) : 0;
    info.Permissions = st.st_mode & 07777;
    return info;
}

} // namespace

TFileHandle::~TFileHandle()
{
    Close();
}

TFileHandle& TFileHandle::operator=(TFileHandle&& aOther) noexcept
{
    // Self-move changes nothing. Otherwise the current descriptor is closed first, and Release
    // leaves the other handle at -1 so its destructor closes nothing.
    if (this != &aOther) {
        Close();
        FFd = aOther.Release();
    }
    return *this;
}

// Gives up ownership without closing: the caller gets the descriptor, or -1, and this handle
// becomes empty.
int TFileHandle::Release()
{
    const int fd = FFd;
    FFd = -1;
    return fd;
}

// Returns True when nothing was open or close succeeded; either way the handle is empty
// afterwards, because Release runs before close.
bool TFileHandle::Close()
{
    if (FFd < 0)
        return true;
    // Linux frees the descriptor even when close is interrupted: never repeated.
    const int result = ::close(Release());
    return result == 0;
}

TDirStream::TDirStream(TFileHandle aFolder)
{
    // An empty handle leaves the stream empty.
    if (!aFolder)
        return;
    FStream = ::fdopendir(aFolder.Fd());
    // fdopendir takes the descriptor over only when it succeeds; on failure the descriptor is
    // closed here, with errno kept across that close so the caller still sees why fdopendir
    // failed.
    if (FStream) {
        // The stream closes the descriptor from now on.
        aFolder.Release();
    } else {
        const int error = errno;
        aFolder.Close();
        errno = error;
    }
}

TDirStream::~TDirStream()
{
    Close();
}

TDirStream& TDirStream::operator=(TDirStream&& aOther) noexcept
{
    if (this != &aOther) {
        Close();
        FStream = aOther.FStream;
        aOther.FStream = nullptr;
    }
    return *this;
}

int TDirStream::Fd() const
{
    // The descriptor stays owned by the stream, so callers must not close it.
    return FStream ? ::dirfd(static_cast<DIR*>(FStream)) : -1;
}

const struct dirent* TDirStream::Next()
{
    if (!FStream) {
        errno = EBADF;
        return nullptr;
    }
    // errno is cleared before each readdir: a null result with errno 0 is the end of the folder,
    // and a nonzero errno is a read error. "." and ".." are skipped.
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(static_cast<DIR*>(FStream));
        if (!e || (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0))
            return e;
    }
}

void TDirStream::Close()
{
    if (FStream)
        ::closedir(static_cast<DIR*>(std::exchange(FStream, nullptr)));
}

TDirStream ReadFolder(int aDirFd)
{
    // Opening "." gives a new descriptor of the same folder with its own read position, so closing
    // the stream leaves aDirFd open and unmoved.
    return TDirStream(OpenLinkedFolder(aDirFd, "."));
}

TFileHandle OpenForReading(const QString& aPath)
{
    return OpenForReadingAt(AT_FDCWD, EncodeFileName(aPath).constData());
}

TFileHandle OpenForReadingAt(int aDirFd, const char* aName)
{
    return OpenRegularFileAt(aDirFd, aName, O_RDONLY);
}

TFileHandle OpenRegularFileAt(int aDirFd, const char* aName, int aFlags, unsigned aMode)
{
    // Without O_NONBLOCK the open of a pipe waits for its writer, and that of some
    // devices for the device; a stop signal does not end that wait.
    TFileHandle file(::openat(aDirFd, aName, aFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(aMode)));
    int error = file ? 0 : errno;
    // What the system refuses to open as a file (a socket, a device without its
    // driver, a folder opened for writing) is no file either.
    if (error == ENXIO || error == ENODEV || error == EISDIR)
        error = cNotAFileError;
    // The type is checked on the opened descriptor, so the object actually opened must be a
    // regular file; a pipe or device that opened without waiting is refused here.
    struct stat st;
    if (error == 0 && ::fstat(file.Fd(), &st) != 0)
        error = errno;
    else if (error == 0 && !S_ISREG(st.st_mode))
        error = cNotAFileError;
    if (error == 0) {
        // A file's reads and writes never wait anyway; the flag goes so that nothing
        // that uses the descriptor later meets it.
        const int flags = ::fcntl(file.Fd(), F_GETFL);
        if (flags == -1 || ::fcntl(file.Fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
    }
    if (error == 0)
        return file;
    // Close may change errno; the saved error is put back so the caller sees why the open was
    // refused.
    file.Close();
    errno = error;
    return TFileHandle();
}

void AdviseSequentialReading(const TFileHandle& aFile)
{
    // Offset 0 with length 0 makes the hint cover the whole file.
    if (aFile)
        ::posix_fadvise(aFile.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool OpenQFileForReading(const QString& aPath, QFile& aFile)
{
    TFileHandle file = OpenForReading(aPath);
    if (!file)
        return false;
    const int fd = file.Fd();
    // If QFile refuses the descriptor, the TFileHandle still owns it and closes it on return; on
    // success QFile closes it (AutoCloseHandle), so it is released here.
    if (!aFile.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return false;
    file.Release();
    return true;
}

QString CanonicalFilePath(const QString& aPath)
{
    // realpath with a null buffer allocates the result, which is freed below. An empty path, or
    // one that cannot be resolved, gives an empty string.
    char* real = aPath.isEmpty() ? nullptr : ::realpath(EncodeFileName(aPath).constData(), nullptr);
    if (!real)
        return QString();
    const QString r = DecodeFileName(real);
    std::free(real);
    return r;
}

QString AbsoluteFilePath(const QString& aPath)
{
    // Nothing is resolved or tidied: "a/../b" with working folder "/home" gives "/home/a/../b". If
    // getcwd fails, the relative path comes back unchanged.
    if (aPath.startsWith(u'/'))
        return aPath;
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd)
        return aPath;
    QString r = DecodeFileName(cwd);
    std::free(cwd);
    if (!r.endsWith(u'/'))
        r += u'/';
    return r + aPath;
}

QString ProgramFilePath()
{
    return CanonicalFilePath(QStringLiteral("/proc/self/exe"));
}

bool IsExecutableFile(const QString& aPath)
{
    struct stat st;
    const QByteArray path = EncodeFileName(aPath);
    // stat follows links, so a link to an executable regular file counts. access checks with the
    // real user, not the effective one.
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.constData(), X_OK) == 0;
}

TFileHandle OpenFolder(const QString& aPath)
{
    return TFileHandle(::open(EncodeFileName(aPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TFileHandle OpenSubfolder(int aDirFd, const QByteArray& aName)
{
    // O_NOFOLLOW makes the open fail when aName itself is a link; OpenLinkedFolder below follows
    // it.
    return TFileHandle(::openat(aDirFd, aName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

TFileHandle OpenLinkedFolder(int aDirFd, const QByteArray& aName)
{
    return TFileHandle(::openat(aDirFd, aName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TFileHandle DuplicateHandle(int aFd)
{
    // Takes the lowest free descriptor and sets close-on-exec on it; the copy shares the file
    // position with aFd.
    return TFileHandle(::fcntl(aFd, F_DUPFD_CLOEXEC, 0));
}

int ReadOnlyOpenFlag()
{
    return O_RDONLY;
}

qint64 ReadSome(int aFd, void* aBuffer, std::size_t aSize)
{
    for (;;) {
        // Returns the bytes read, 0 at end of file, or -1 with errno. A request above 1 GiB
        // returns at most 1 GiB.
        const ssize_t n = ::read(aFd, aBuffer, std::min(aSize, cMaxChunk));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool ReadFullyAt(int aFd, void* aBuffer, std::size_t aSize, quint64 aOffset)
{
    auto* p = static_cast<char*>(aBuffer);
    while (aSize > 0) {
        // pread leaves the file position alone. End of file before aSize bytes fails: asking 100
        // bytes at offset 950 of a 1000-byte file gets 50, then 0, and returns False.
        const ssize_t n = ::pread(aFd, p, std::min(aSize, cMaxChunk), static_cast<off_t>(aOffset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        aSize -= static_cast<std::size_t>(n);
        aOffset += static_cast<quint64>(n);
    }
    return true;
}

namespace {

// Writes every byte, at *aOffset (moved on as bytes are written) when one is given,
// else at the file's position; interrupted calls are repeated.
bool WriteEvery(int aFd, const char* aData, std::size_t aSize, quint64* aOffset)
{
    while (aSize > 0) {
        const std::size_t chunk = std::min(aSize, cMaxChunk);
        const ssize_t n = aOffset ? ::pwrite(aFd, aData, chunk, static_cast<off_t>(*aOffset))
                                  : ::write(aFd, aData, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        aData += n;
        aSize -= static_cast<std::size_t>(n);
        if (aOffset)
            *aOffset += static_cast<quint64>(n);
    }
    return true;
}

} // namespace

bool WriteAll(int aFd, const void* aData, std::size_t aSize)
{
    return WriteEvery(aFd, static_cast<const char*>(aData), aSize, nullptr);
}

bool WriteAllAt(int aFd, const void* aData, std::size_t aSize, quint64 aOffset)
{
    return WriteEvery(aFd, static_cast<const char*>(aData), aSize, &aOffset);
}

bool GetFileInfo(int aFd, TFileInfo& aInfo)
{
    struct stat st;
    if (::fstat(aFd, &st) != 0)
        return false;
    aInfo = InfoFrom(st);
    return true;
}

bool GetEntryInfo(int aDirFd, const QByteArray& aName, TFileInfo& aInfo)
{
    struct stat st;
    // Links are not followed, so a link is reported as SymbolicLink with the link's own size.
    if (::fstatat(aDirFd, aName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    aInfo = InfoFrom(st);
    return true;
}

bool MayCreateIn(const QString& aPath)
{
    const QByteArray path = EncodeFileName(aPath);
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // Adding an entry to a folder needs both write and search permission on it.
    return ::access(path.constData(), W_OK | X_OK) == 0;
}

bool IsSameFile(const QString& aPath1, const QString& aPath2)
{
    struct stat s1;
    struct stat s2;
    if (::stat(EncodeFileName(aPath1).constData(), &s1) != 0 || ::stat(EncodeFileName(aPath2).constData(), &s2) != 0)
        return false;
    // stat follows links, so a link and its target compare equal; a path that cannot be examined
    // gives False.
    return s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino;
}

void SetPermissions(int aFd, unsigned aPermissions)
{
    ::fchmod(aFd, static_cast<mode_t>(aPermissions & 07777));
}

bool SetModificationTime(int aFd, std::time_t aTime)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is; the modification time is set to whole seconds.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = aTime;
    times[1].tv_nsec = 0;
    return ::futimens(aFd, times) == 0;
}

bool MakeFolderAt(int aDirFd, const QByteArray& aName)
{
    // The umask decides the mode, as for every folder the program makes.
    return ::mkdirat(aDirFd, aName.constData(), 0777) == 0 || errno == EEXIST;
}

bool RenameAt(int aDirFd, const QByteArray& aOldName, const QByteArray& aNewName)
{
    // Both names lie in the same folder.
    return ::renameat(aDirFd, aOldName.constData(), aDirFd, aNewName.constData()) == 0;
}

bool RemoveFileAt(int aDirFd, const QByteArray& aName)
{
    return ::unlinkat(aDirFd, aName.constData(), 0) == 0;
}

bool RenameExactNoReplace(const QString& aOld, const QString& aNew)
{
    const QByteArray from = EncodeFileName(aOld);
    const QByteArray to = EncodeFileName(aNew);
    struct stat st;
    // lstat also counts a broken link at the target as taken.
    if (::lstat(to.constData(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

bool ListFolder(int aDirFd, const std::function<void(std::string_view aName)>& aVisit)
{
    return ListFolderMarkingLinks(aDirFd, [&](std::string_view aName, bool) { aVisit(aName); });
}

bool ListFolderMarkingLinks(int aDirFd, const std::function<void(std::string_view aName, bool aMayBeLink)>& aVisit)
{
    TDirStream dir = ReadFolder(aDirFd);
    if (!dir)
        return false;
    while (const struct dirent* e = dir.Next())
        aVisit(e->d_name, e->d_type == DT_LNK || e->d_type == DT_UNKNOWN);
    return true;
}

int OpenConnectionSocket(int aFamily, int aType, int aProtocol)
{
    const int fd = ::socket(aFamily, aType | SOCK_CLOEXEC, aProtocol);
    // Turning Nagle's algorithm off sends small writes at once.
    if (fd >= 0 && aType == SOCK_STREAM) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

bool IsSocketConnected(int aFd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    // getpeername succeeds only for a connected socket.
    return ::getpeername(aFd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

bool IsConnectionAlive(int aFd)
{
    pollfd p{aFd, POLLIN | POLLRDHUP, 0};
    // With no events ready, the connection counts as alive.
    if (::poll(&p, 1, 0) <= 0)
        return true;
    if (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))
        return false;
    // Readable: data, or the end of the connection.
    char c = 0;
    // recv returns 0 only when the peer has closed in order; pending data or -1 counts as alive.
    return ::recv(aFd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

void ShutdownSocket(int aFd)
{
    ::shutdown(aFd, SHUT_RDWR);
}

int WaitUntilReadable(int aFd, const QDeadlineTimer& aDeadline)
{
    for (;;) {
        pollfd p{aFd, POLLIN, 0};
        // The time left is taken anew after an interruption; -1 waits without limit.
        const int n = ::poll(&p, 1, static_cast<int>(aDeadline.remainingTime()));
        if (n < 0 && errno == EINTR)
            continue;
        // Gives 1 when readable, 0 when the deadline passed, and -1 on error.
        return n > 0 ? 1 : n;
    }
}

bool IsTerminal(std::FILE* aStream)
{
    // A null stream counts as no terminal.
    return aStream && ::isatty(::fileno(aStream)) == 1;
}

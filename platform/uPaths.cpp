#include "platform/uPaths.h"

#include "platform/uFolderNames.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace {

QByteArray Enc(const QString& p)
{
    return QFile::encodeName(p);
}

void SetError(QString* aError, int aErrno)
{
    if (aError)
        *aError = SysErrorMessage(aErrno);
}

// The longest file name the usual Linux file systems accept, in bytes.
constexpr qsizetype cMaxNameBytes = 255;

// One copy buffer per thread, made once and never zero-filled: copies that cannot
// hand their work to the kernel share it.
constexpr std::size_t cCopyBufferSize = 1 << 20;

char* CopyBuffer()
{
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer)
        buffer = std::make_unique_for_overwrite<char[]>(cCopyBufferSize);
    return buffer.get();
}

// Locks the open file aFd without waiting and checks that aName in aDirFd still is
// that very file (another process may have removed or replaced it in between).
bool LockIfCurrent(int aDirFd, const QByteArray& aName, int aFd)
{
    struct stat own;
    if (::fstat(aFd, &own) != 0 || !S_ISREG(own.st_mode))
        return false;
    // Held by another writer. (A file system without locks lets every writer on.)
    if (::flock(aFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return false;
    struct stat named;
    if (::fstatat(aDirFd, aName.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

bool WriteAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(std::min<qint64>(size, 1 << 30)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

QChar PathDelim()
{
    return QDir::separator();
}

bool IsPathDelimiter(QChar c)
{
    return c == u'/' || c == u'\\';
}

QString ToNativeSeparators(const QString& aPath)
{
    QString r = aPath;
    const QChar native = PathDelim();
    for (auto& ch : r) {
        if (IsPathDelimiter(ch))
            ch = native;
    }
    return r;
}

bool IsUnreachablePath(const QString& aPath)
{
#ifdef Q_OS_WIN
    Q_UNUSED(aPath);
    return false;
#else
    if (aPath.size() >= 2 && aPath.at(1) == u':' && aPath.at(0).isLetter() && aPath.at(0).unicode() < 128)
        return true;
    if (aPath.startsWith(QStringLiteral("\\\\")))
        return true;
    // A relative name with a colon or a doubled backslash is a Windows drive, stream or
    // network form; it must never land relative to the working directory.
    if (!aPath.isEmpty() && !IsPathDelimiter(aPath.at(0)))
        return aPath.contains(u':') || aPath.contains(QStringLiteral("\\\\"));
    return false;
#endif
}

bool IsAbsolutePath(const QString& aPath)
{
    if (aPath.isEmpty())
        return false;
#ifdef Q_OS_WIN
    return QDir::isAbsolutePath(aPath);
#else
    return IsPathDelimiter(aPath.at(0)) || IsUnreachablePath(aPath);
#endif
}

// A "\" in a name that comes from the file system is part of the name: a path that
// exists as written, or whose folder exists as written, is taken as it stands.
static bool IsLiteralPath(const QString& aPath)
{
    if (!aPath.contains(u'\\'))
        return false;
    struct stat st;
    if (::lstat(Enc(aPath).constData(), &st) == 0)
        return true;
    const qsizetype slash = aPath.lastIndexOf(u'/');
    return slash > 0 && !aPath.mid(slash + 1).contains(u'\\') && ::stat(Enc(aPath.left(slash)).constData(), &st) == 0
           && S_ISDIR(st.st_mode);
}

QString ResolvePath(const QString& aPath)
{
    if (aPath.isEmpty() || IsUnreachablePath(aPath))
        return QString();
    if (IsLiteralPath(aPath))
        return aPath;
    const QString native = ToNativeSeparators(aPath);
    const QByteArray encoded = Enc(native);
    struct stat st;
    if (::lstat(encoded.constData(), &st) == 0)
        return native;

    const QChar sep = PathDelim();
    // The usual case, a new name in a folder that exists as written: only the last
    // component needs looking up, and the walk below would give the same.
    const qsizetype lastSep = native.lastIndexOf(sep);
    if (lastSep >= 0 && lastSep < native.size() - 1 && !native.contains(QString(2, sep))) {
        const QString name = native.mid(lastSep + 1);
        const QString parent = native.left(lastSep == 0 ? 1 : lastSep);
        if (name != QStringLiteral(".") && name != QStringLiteral("..")) {
            QString chosen = name;
            bool folderFound = false;
            FindFolderEntryIgnoringCase(parent, name, chosen, &folderFound);
            if (folderFound || ::lstat(Enc(parent).constData(), &st) == 0)
                return native.left(lastSep + 1) + chosen;
        }
    }
    const bool absolute = native.startsWith(sep);
    const QStringList parts = native.split(sep, Qt::KeepEmptyParts);
    QString current = absolute ? QString(sep) : QString();
    bool lookingUp = true;
    bool first = true;
    for (int i = 0; i < parts.size(); ++i) {
        const QString& part = parts.at(i);
        if (part.isEmpty()) {
            // Leading separator, doubled separators or a trailing one.
            if (i == parts.size() - 1 && !current.isEmpty() && !current.endsWith(sep))
                current += sep;
            continue;
        }
        QString candidate = current;
        if (!first && !candidate.endsWith(sep))
            candidate += sep;
        QString chosen = part;
        if (lookingUp && part != QStringLiteral(".") && part != QStringLiteral("..")) {
            const QString probe = candidate + part;
            if (::lstat(Enc(probe).constData(), &st) != 0 && !FindFolderEntryIgnoringCase(candidate, part, chosen))
                lookingUp = false;
        }
        current = candidate + chosen;
        first = false;
    }
    return current;
}

QString IncludeTrailingPathDelimiter(const QString& aPath)
{
    if (!aPath.isEmpty() && IsPathDelimiter(aPath.back()))
        return aPath;
    return aPath + PathDelim();
}

QString ExcludeTrailingPathDelimiter(const QString& aPath)
{
    if (aPath.size() > 1 && IsPathDelimiter(aPath.back()))
        return aPath.left(aPath.size() - 1);
    return aPath;
}

static qsizetype LastDelimiter(const QString& aPath)
{
    for (qsizetype i = aPath.size() - 1; i >= 0; --i) {
        if (IsPathDelimiter(aPath.at(i)))
            return i;
    }
    return -1;
}

QString ExtractFilePath(const QString& aPath)
{
    return aPath.left(LastDelimiter(aPath) + 1);
}

QString ExtractFileDir(const QString& aPath)
{
    const qsizetype p = LastDelimiter(aPath);
    if (p < 0)
        return QString();
    if (p == 0)
        return aPath.left(1);
    return aPath.left(p);
}

QString ExtractFileName(const QString& aPath)
{
    return aPath.mid(LastDelimiter(aPath) + 1);
}

QString ExtractFileExt(const QString& aPath)
{
    const QString name = ExtractFileName(aPath);
    const qsizetype p = name.lastIndexOf(u'.');
    return p < 0 ? QString() : name.mid(p);
}

QString ChangeFileExt(const QString& aPath, const QString& aExt)
{
    const QString name = ExtractFileName(aPath);
    const qsizetype p = name.lastIndexOf(u'.');
    const QString base = p < 0 ? aPath : aPath.left(aPath.size() - name.size() + p);
    return base + aExt;
}

bool FileExists(const QString& aPath)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty())
        return false;
    struct stat st;
    return ::stat(Enc(p).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const QString& aPath)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty())
        return false;
    struct stat st;
    return ::stat(Enc(p).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const QString& aPath)
{
    const QString p = ResolvePath(aPath);
    struct stat st;
    return !p.isEmpty() && ::stat(Enc(p).constData(), &st) == 0;
}

bool ForceDirectories(const QString& aPath)
{
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aPath));
    if (p.isEmpty())
        return false;
    return QDir().mkpath(p);
}

bool ReadFileBytes(const QString& aPath, QByteArray& aBytes, QString* aError)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    const int fd = ::open(Enc(p).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetError(aError, errno);
        return false;
    }
    struct stat st;
    const bool statFailed = ::fstat(fd, &st) != 0;
    if (statFailed || S_ISDIR(st.st_mode)) {
        const int e = statFailed ? errno : EISDIR;
        ::close(fd);
        SetError(aError, e);
        return false;
    }
    QByteArray data;
    data.reserve(static_cast<qsizetype>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            ::close(fd);
            SetError(aError, e);
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, n);
    }
    ::close(fd);
    aBytes = data;
    return true;
}

QString TemporaryFileName(const QString& aFileName, const QString& aUniqueTail)
{
    const QString suffix = aUniqueTail.isEmpty() ? QStringLiteral(".part") : QStringLiteral(".part-") + aUniqueTail;
    const QString full = QStringLiteral(".") + aFileName + suffix;
    if (Enc(full).size() <= cMaxNameBytes)
        return full;
    // Too long: the front of the name, a tilde and a hash of the whole name keep the
    // temporary name unique to its target and inside the limit.
    const QByteArray hash = QCryptographicHash::hash(Enc(aFileName), QCryptographicHash::Sha1).toHex().left(16);
    const qsizetype budget = cMaxNameBytes - 2 - hash.size() - Enc(suffix).size();
    QString prefix;
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < aFileName.size();) {
        const qsizetype len = aFileName.at(i).isHighSurrogate() && i + 1 < aFileName.size() ? 2 : 1;
        const QString piece = aFileName.mid(i, len);
        const qsizetype size = Enc(piece).size();
        if (bytes + size > budget)
            break;
        prefix += piece;
        bytes += size;
        i += len;
    }
    return QStringLiteral(".") + prefix + u'~' + QString::fromLatin1(hash) + suffix;
}

bool IsTemporaryFileName(const QString& aFileName)
{
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.part(-[0-9a-z]{1,13})?$"));
    return pattern.match(aFileName).hasMatch();
}

int OpenTemporaryFile(int aDirFd, const QString& aFileName, QByteArray& aTempName)
{
    // The name of this target: a file left there by an interrupted write is taken over.
    const QByteArray fixed = Enc(TemporaryFileName(aFileName));
    int fd = ::openat(aDirFd, fixed.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (LockIfCurrent(aDirFd, fixed, fd) && ::ftruncate(fd, 0) == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            aTempName = fixed;
            return fd;
        }
        ::close(fd);
    } else if (errno != ELOOP && errno != EEXIST && errno != EISDIR && errno != ETXTBSY && errno != EWOULDBLOCK
               && errno != ENXIO) {
        return -1;
    }
    // Another writer holds that name right now (or it is no plain file): a name of our
    // own, which its next writer does not take over but an update run removes.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray unique = Enc(
            TemporaryFileName(aFileName, QString::number(QRandomGenerator::global()->generate64(), 36)));
        fd = ::openat(aDirFd, unique.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            aTempName = unique;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

static void RemoveStaleTemporariesAt(int aDirFd, bool aRecursive, int aDepth,
                                     std::set<std::pair<dev_t, ino_t>>& aVisited, int& aRemoved)
{
    struct stat self;
    if (::fstat(aDirFd, &self) != 0 || !aVisited.insert({self.st_dev, self.st_ino}).second)
        return;
    const int listFd = ::dup(aDirFd);
    if (listFd < 0)
        return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    std::vector<QByteArray> folders;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const QByteArray name(e->d_name);
        if (IsTemporaryFileName(QFile::decodeName(name))) {
            const int fd = ::openat(aDirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                // A file that a running writer holds is left alone.
                if (LockIfCurrent(aDirFd, name, fd) && ::unlinkat(aDirFd, e->d_name, 0) == 0)
                    ++aRemoved;
                ::close(fd);
            }
            continue;
        }
        if (!aRecursive)
            continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = ::fstatat(aDirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir)
            folders.push_back(name);
    }
    ::closedir(dir);
    if (aDepth >= 256)
        return;
    for (const QByteArray& f : folders) {
        const int sub = ::openat(aDirFd, f.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            continue;
        RemoveStaleTemporariesAt(sub, aRecursive, aDepth + 1, aVisited, aRemoved);
        ::close(sub);
    }
}

int RemoveStaleTemporaries(const QString& aFolder, bool aRecursive)
{
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aFolder));
    if (p.isEmpty())
        return 0;
    const int fd = ::open(Enc(p).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::set<std::pair<dev_t, ino_t>> visited;
    int removed = 0;
    RemoveStaleTemporariesAt(fd, aRecursive, 0, visited, removed);
    ::close(fd);
    return removed;
}

// Copies what is left of aIn into aOut: by the kernel where the file systems allow it,
// else through the thread's copy buffer. A known size (above 0) ends the copy once
// that much has been copied, without asking for the end; otherwise it runs to the end.
static bool CopyContent(int aIn, int aOut, off_t aSize)
{
    bool kernelCopy = true;
    off_t copied = 0;
    for (;;) {
        if (aSize > 0 && copied >= aSize)
            return true;
        if (kernelCopy) {
            const ssize_t n = ::copy_file_range(aIn, nullptr, aOut, nullptr, std::size_t(1) << 30, 0);
            if (n > 0) {
                copied += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF
                && errno != EPERM)
                return false;
            // End of the source, or a pair of files the kernel does not copy: the
            // buffer takes over where the kernel stopped (a read at the end gives 0).
            kernelCopy = false;
            continue;
        }
        char* buffer = CopyBuffer();
        const ssize_t n = ::read(aIn, buffer, cCopyBufferSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        if (!WriteAll(aOut, buffer, n))
            return false;
        copied += n;
    }
}

// Removes the temporary file that an interrupted write of aName left in aDirFd, unless
// a running writer holds it.
static void RemoveStaleTemporaryOf(int aDirFd, const QByteArray& aName)
{
    const QByteArray temp = Enc(TemporaryFileName(QFile::decodeName(aName)));
    const int fd = ::openat(aDirFd, temp.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    if (LockIfCurrent(aDirFd, temp, fd))
        ::unlinkat(aDirFd, temp.constData(), 0);
    ::close(fd);
}

// Writes aName in aDirFd through a named temporary file that is renamed over it once
// complete; a file that is replaced keeps its permissions.
static bool WriteThroughTemporary(int aDirFd, const QByteArray& aName, const std::function<bool(int)>& aWriter,
                                  const struct stat* aTimes, QString* aError)
{
    QByteArray temp;
    const int fd = OpenTemporaryFile(aDirFd, QFile::decodeName(aName), temp);
    if (fd < 0) {
        SetError(aError, errno);
        return false;
    }
    auto fail = [&](int e, bool aOpen) {
        if (aOpen)
            ::close(fd);
        ::unlinkat(aDirFd, temp.constData(), 0);
        SetError(aError, e);
        return false;
    };
    struct stat old;
    if (::fstatat(aDirFd, aName.constData(), &old, 0) == 0 && S_ISREG(old.st_mode))
        ::fchmod(fd, old.st_mode & 07777);
    errno = 0;
    if (!aWriter(fd))
        return fail(errno ? errno : EIO, true);
    if (aTimes) {
        struct timespec times[2] = {aTimes->st_atim, aTimes->st_mtim};
        ::futimens(fd, times);
    }
    if (::close(fd) != 0)
        return fail(errno, false);
    if (::renameat(aDirFd, temp.constData(), aDirFd, aName.constData()) != 0)
        return fail(errno, false);
    return true;
}

// Gives the complete unnamed file aFd the name aName in aDirFd; fails where the name
// exists. Without the privilege to link a descriptor itself, its /proc entry serves.
static bool LinkUnnamed(int aFd, int aDirFd, const char* aName)
{
    static std::atomic<bool> emptyPathLinks{true};
    if (emptyPathLinks.load(std::memory_order_relaxed)) {
        if (::linkat(aFd, "", aDirFd, aName, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL)
            return false;
        emptyPathLinks.store(false, std::memory_order_relaxed);
    }
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", aFd);
    return ::linkat(AT_FDCWD, self, aDirFd, aName, AT_SYMLINK_FOLLOW) == 0;
}

enum class TUnnamed { Written, Failed, NotPossible };

// Writes the new file aName in aDirFd as a file without a name that gets its name
// once complete: a write that fails or is killed leaves nothing behind. NotPossible
// where the file system has no such files. Should the name have appeared meanwhile
// (or the file not be linkable), the content goes in through a named temporary file.
static TUnnamed WriteUnnamed(int aDirFd, const QByteArray& aName, const std::function<bool(int)>& aWriter,
                             const struct stat* aTimes, QString* aError)
{
    const int fd = ::openat(aDirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0)
        return TUnnamed::NotPossible;
    errno = 0;
    if (!aWriter(fd)) {
        const int e = errno ? errno : EIO;
        ::close(fd);
        SetError(aError, e);
        return TUnnamed::Failed;
    }
    if (aTimes) {
        struct timespec times[2] = {aTimes->st_atim, aTimes->st_mtim};
        ::futimens(fd, times);
    }
    if (LinkUnnamed(fd, aDirFd, aName.constData())) {
        ::close(fd);
        return TUnnamed::Written;
    }
    bool ok = ::lseek(fd, 0, SEEK_SET) == 0;
    if (ok)
        ok = WriteThroughTemporary(
            aDirFd, aName, [&](int out) { return CopyContent(fd, out, 0); }, aTimes, aError);
    else
        SetError(aError, errno);
    ::close(fd);
    return ok ? TUnnamed::Written : TUnnamed::Failed;
}

// Writes aName in the folder aDirFd: a new file without a name until it is complete,
// an existing one through a temporary file renamed over it. A leftover of an earlier
// interrupted write of the same name goes.
static bool WriteInFolder(int aDirFd, const QByteArray& aName, const std::function<bool(int)>& aWriter,
                          const struct stat* aTimes, QString* aError)
{
    struct stat st;
    if (::fstatat(aDirFd, aName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return WriteThroughTemporary(aDirFd, aName, aWriter, aTimes, aError);
    RemoveStaleTemporaryOf(aDirFd, aName);
    const TUnnamed r = WriteUnnamed(aDirFd, aName, aWriter, aTimes, aError);
    if (r != TUnnamed::NotPossible)
        return r == TUnnamed::Written;
    return WriteThroughTemporary(aDirFd, aName, aWriter, aTimes, aError);
}

bool WriteNewFileAt(int aDirFd, const QByteArray& aName, const std::function<bool(int aFd)>& aWriter,
                    const std::optional<std::time_t>& aModificationTime, bool aLeftoverPossible)
{
    // Only the modification time is set; the time of the last access stays.
    struct stat times;
    std::memset(&times, 0, sizeof times);
    times.st_atim.tv_nsec = UTIME_OMIT;
    if (aModificationTime)
        times.st_mtim.tv_sec = *aModificationTime;
    const struct stat* setTimes = aModificationTime ? &times : nullptr;
    if (aLeftoverPossible)
        RemoveStaleTemporaryOf(aDirFd, aName);
    const TUnnamed r = WriteUnnamed(aDirFd, aName, aWriter, setTimes, nullptr);
    if (r != TUnnamed::NotPossible)
        return r == TUnnamed::Written;
    return WriteThroughTemporary(aDirFd, aName, aWriter, setTimes, nullptr);
}

static bool WriteTempAndRename(const QString& aTarget, const std::function<bool(int)>& aWriter,
                               const struct stat* aTimes, QString* aError)
{
    QString target = ResolvePath(aTarget);
    if (target.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    // A symbolic link keeps pointing at the file: the new content replaces its target.
    struct stat link;
    if (::lstat(Enc(target).constData(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = ::realpath(Enc(target).constData(), nullptr);
        if (real) {
            target = QFile::decodeName(real);
            ::free(real);
        }
    }
    const QString folder = ExtractFilePath(target);
    const QByteArray name = Enc(ExtractFileName(target));
    if (name.isEmpty()) {
        SetError(aError, EISDIR);
        return false;
    }
    const int dirFd = ::open(folder.isEmpty() ? "." : Enc(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        SetError(aError, errno);
        return false;
    }
    const bool ok = WriteInFolder(dirFd, name, aWriter, aTimes, aError);
    ::close(dirFd);
    return ok;
}

bool WriteFileAtomic(const QString& aPath, const QByteArray& aBytes, QString* aError)
{
    return WriteTempAndRename(
        aPath, [&](int fd) { return WriteAll(fd, aBytes.constData(), aBytes.size()); }, nullptr, aError);
}

bool WriteFileAtomicWith(const QString& aPath, const std::function<bool(int aFd)>& aWriter, QString* aError)
{
    return WriteTempAndRename(aPath, aWriter, nullptr, aError);
}

// Opens the file aName of the folder aDirFd (AT_FDCWD for a path) for copying; -1
// with aError set where it cannot be read or is a folder.
static int OpenCopySource(int aDirFd, const char* aName, struct stat& aStat, QString* aError)
{
    const int in = ::openat(aDirFd, aName, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetError(aError, errno);
        return -1;
    }
    const bool statFailed = ::fstat(in, &aStat) != 0;
    if (statFailed || S_ISDIR(aStat.st_mode)) {
        const int e = statFailed ? errno : EISDIR;
        ::close(in);
        SetError(aError, e);
        return -1;
    }
    return in;
}

bool CopyFileAtomic(const QString& aSource, const QString& aTarget, bool aKeepTime, QString* aError)
{
    const QString source = ResolvePath(aSource);
    if (source.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    struct stat st;
    const int in = OpenCopySource(AT_FDCWD, Enc(source).constData(), st, aError);
    if (in < 0)
        return false;
    const bool ok = WriteTempAndRename(
        aTarget, [&](int out) { return CopyContent(in, out, st.st_size); }, aKeepTime ? &st : nullptr, aError);
    ::close(in);
    return ok;
}

TFolderCopy::~TFolderCopy()
{
    if (FFd >= 0)
        ::close(FFd);
}

bool TFolderCopy::Adopt(int aFd, const QString& aPath, bool aMadeNow)
{
    if (FFd >= 0)
        ::close(FFd);
    FFd = aFd;
    FPath = aPath;
    FHeldLinks = false;
    FNames.Clear();
    struct stat st;
    if (::fstat(FFd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    FDevice = st.st_dev;
    FInode = st.st_ino;
    if (aMadeNow)
        return true;
    const int listFd = ::dup(FFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    std::vector<QByteArray> temporaries;
    errno = 0;
    while (const struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
            FHeldLinks = true;
        const QString name = QFile::decodeName(e->d_name);
        // What interrupted writes left here goes, as the next write of each would
        // remove it; the new files of this copy never leave any.
        if (e->d_name[0] == '.' && std::strstr(e->d_name, ".part") && IsTemporaryFileName(name))
            temporaries.emplace_back(e->d_name);
        else
            FNames.Add(name);
        errno = 0;
    }
    const bool ok = errno == 0;
    ::closedir(dir);
    for (const QByteArray& temp : temporaries) {
        const int fd = ::openat(FFd, temp.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        bool removed = false;
        if (fd >= 0) {
            removed = LockIfCurrent(FFd, temp, fd) && ::unlinkat(FFd, temp.constData(), 0) == 0;
            ::close(fd);
        }
        if (!removed)
            FNames.Add(QFile::decodeName(temp));
    }
    return ok;
}

bool TFolderCopy::Open(const QString& aPath)
{
    if (!ForceDirectories(aPath))
        return false;
    const QString path = ResolvePath(ExcludeTrailingPathDelimiter(aPath));
    if (path.isEmpty())
        return false;
    const int fd = ::open(Enc(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 && Adopt(fd, path, false);
}

bool TFolderCopy::OpenSub(TFolderCopy& aParent, const QString& aName)
{
    const QString* existing = aParent.FNames.Resolve(aName);
    const QString name = existing ? *existing : aName;
    const QByteArray encoded = Enc(name);
    bool made = false;
    if (!existing) {
        if (::mkdirat(aParent.FFd, encoded.constData(), 0777) == 0) {
            made = true;
            aParent.FNames.Add(name);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    // A link to a folder counts as the folder, as when the path is created by name.
    const int fd = ::openat(aParent.FFd, encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 && Adopt(fd, IncludeTrailingPathDelimiter(aParent.FPath) + name, made);
}

bool TFolderCopy::CopyFile(int aSourceDirFd, const QByteArray& aSourceName, const QString& aName, QString* aError)
{
    struct stat st;
    const int in = OpenCopySource(aSourceDirFd, aSourceName.constData(), st, aError);
    if (in < 0)
        return false;
    const auto writer = [&](int out) { return CopyContent(in, out, st.st_size); };
    bool ok = false;
    QString existing;
    {
        const std::lock_guard<std::mutex> lock(FNamesMutex);
        if (const QString* found = FNames.Resolve(aName))
            existing = *found;
    }
    if (!existing.isEmpty()) {
        // An existing file (or a link to one) is replaced as any other copy replaces it.
        ok = WriteTempAndRename(IncludeTrailingPathDelimiter(FPath) + existing, writer, &st, aError);
    } else {
        const TUnnamed r = WriteUnnamed(FFd, aSourceName, writer, &st, aError);
        // Leftovers of earlier writes in this folder went when it was opened.
        ok = r == TUnnamed::NotPossible ? WriteThroughTemporary(FFd, aSourceName, writer, &st, aError)
                                        : r == TUnnamed::Written;
        if (ok) {
            const std::lock_guard<std::mutex> lock(FNamesMutex);
            FNames.Add(aName);
        }
    }
    ::close(in);
    return ok;
}

TCopyCrew::TCopyCrew(unsigned aThreads) : FWanted(aThreads)
{
}

TCopyCrew::~TCopyCrew()
{
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        FStop = true;
    }
    FWake.notify_all();
    for (std::thread& t : FThreads)
        t.join();
}

void TCopyCrew::Run(std::size_t aCount, const std::function<void(std::size_t)>& aWork)
{
    // Small batches are not worth waking anyone.
    if (FWanted == 0 || aCount < 8) {
        for (std::size_t i = 0; i < aCount; ++i)
            aWork(i);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        while (FThreads.size() < FWanted)
            FThreads.emplace_back([this] { Serve(); });
        FWork = &aWork;
        FCount = aCount;
        FNext.store(0);
        FBusy = static_cast<unsigned>(FThreads.size());
        ++FBatch;
    }
    FWake.notify_all();
    for (std::size_t i; (i = FNext.fetch_add(1)) < aCount;)
        aWork(i);
    std::unique_lock<std::mutex> lock(FMutex);
    FDone.wait(lock, [this] { return FBusy == 0; });
    FWork = nullptr;
}

void TCopyCrew::Serve()
{
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
        FWake.wait(lock, [&] { return FStop || FBatch != seen; });
        if (FStop)
            return;
        seen = FBatch;
        const std::function<void(std::size_t)>* work = FWork;
        const std::size_t count = FCount;
        lock.unlock();
        for (std::size_t i; (i = FNext.fetch_add(1)) < count;)
            (*work)(i);
        lock.lock();
        if (--FBusy == 0)
            FDone.notify_all();
    }
}

bool RenameReplacing(const QString& aOld, const QString& aNew, QString* aError)
{
    const QString from = ResolvePath(aOld);
    const QString to = ResolvePath(aNew);
    if (from.isEmpty() || to.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    if (::rename(Enc(from).constData(), Enc(to).constData()) != 0) {
        SetError(aError, errno);
        return false;
    }
    return true;
}

bool RenameNoReplace(const QString& aOld, const QString& aNew, QString* aError)
{
    const QString from = ResolvePath(aOld);
    const QString to = ResolvePath(aNew);
    if (from.isEmpty() || to.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    const QByteArray f = Enc(from);
    const QByteArray t = Enc(to);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        SetError(aError, errno);
        return false;
    }
#endif
    // File systems without the flag: a hard link fails on an existing name.
    struct stat st;
    if (::lstat(t.constData(), &st) == 0) {
        SetError(aError, EEXIST);
        return false;
    }
    if (::rename(f.constData(), t.constData()) != 0) {
        SetError(aError, errno);
        return false;
    }
    return true;
}

bool DeleteOneFile(const QString& aPath, QString* aError)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    if (::unlink(Enc(p).constData()) != 0) {
        SetError(aError, errno);
        return false;
    }
    return true;
}

static bool DeleteTreeAt(int parentFd, const char* name, int& aErrno)
{
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        aErrno = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd, name, 0) != 0) {
            aErrno = errno;
            return false;
        }
        return true;
    }
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        aErrno = errno;
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        aErrno = errno;
        ::close(fd);
        return false;
    }
    bool ok = true;
    std::vector<QByteArray> names;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name);
    }
    for (const QByteArray& n : names) {
        if (!DeleteTreeAt(fd, n.constData(), aErrno))
            ok = false;
    }
    ::closedir(dir);
    if (ok && ::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
        aErrno = errno;
        ok = false;
    }
    return ok;
}

bool DeleteTree(const QString& aPath, QString* aError)
{
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aPath));
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    int e = 0;
    if (!DeleteTreeAt(AT_FDCWD, Enc(p).constData(), e)) {
        SetError(aError, e);
        return false;
    }
    return true;
}

QString ExpandEnvironmentStrings(const QString& aText)
{
    QString r;
    qsizetype i = 0;
    while (i < aText.size()) {
        const qsizetype start = aText.indexOf(u'%', i);
        if (start < 0) {
            r += aText.mid(i);
            break;
        }
        const qsizetype stop = aText.indexOf(u'%', start + 1);
        if (stop < 0) {
            r += aText.mid(i);
            break;
        }
        r += aText.mid(i, start - i);
        const QString name = aText.mid(start + 1, stop - start - 1);
        const QByteArray value = name.isEmpty() ? QByteArray() : qgetenv(name.toLocal8Bit().constData());
        if (!name.isEmpty() && qEnvironmentVariableIsSet(name.toLocal8Bit().constData())) {
            r += QString::fromLocal8Bit(value);
            i = stop + 1;
        } else {
            r += aText.mid(start, stop - start);
            i = stop;
        }
    }
    return r;
}

QString UnreachablePathFor(const QString& aText)
{
    // The form of a Windows path past the usual limit: a network-style prefix, which
    // the file layer never reaches, whatever is appended to it.
    return QStringLiteral("\\\\?\\") + aText;
}

bool IsUnreachableMarker(const QString& aPath)
{
    return aPath.startsWith(QStringLiteral("\\\\?\\"));
}

QString SysErrorMessage(int aErrno)
{
    switch (aErrno) {
    case 0:
        return QStringLiteral("Der Vorgang wurde erfolgreich beendet.");
    case ENOENT:
        return QStringLiteral("Das System kann die angegebene Datei nicht finden.");
    case ENOTDIR:
        return QStringLiteral("Das System kann den angegebenen Pfad nicht finden.");
    case EACCES:
    case EPERM:
    case EROFS:
        return QStringLiteral("Zugriff verweigert");
    case EEXIST:
        return QStringLiteral("Eine Datei kann nicht erstellt werden, wenn sie bereits vorhanden ist.");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("Auf dem Datenträger ist nicht genügend Speicherplatz vorhanden.");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral(
            "Der Prozess kann nicht auf die Datei zugreifen, da sie von einem anderen Prozess verwendet wird.");
    case EFBIG:
        return QStringLiteral("Die Datei ist zu groß für das Zieldateisystem.");
    case ENOTEMPTY:
        return QStringLiteral("Das Verzeichnis ist nicht leer.");
    case EISDIR:
        return QStringLiteral("Zugriff verweigert");
    case ENOEXEC:
        return QStringLiteral("Die angegebene Datei ist keine zulässige Win32-Anwendung.");
    case ENOMEM:
        return QStringLiteral("Nicht genügend Speicher verfügbar, um diesen Befehl auszuführen.");
    case EINVAL:
        return QStringLiteral("Falscher Parameter.");
    case ENAMETOOLONG:
        return QStringLiteral("Der Dateiname oder die Erweiterung ist zu lang.");
    case ESRCH:
        return QStringLiteral("Falscher Parameter.");
    case EIO:
        return QStringLiteral("Die Anforderung konnte wegen eines E/A-Gerätefehlers nicht ausgeführt werden.");
    default:
        return QStringLiteral("Systemfehler (Code %1): %2")
            .arg(aErrno)
            .arg(QString::fromLocal8Bit(std::strerror(aErrno)));
    }
}

QString FileOpenErrorText(const QString& aFilename, const QString& aReason)
{
    return QStringLiteral("Datei \"%1\" kann nicht geöffnet werden. %2").arg(aFilename, aReason);
}

QString FileCreateErrorText(const QString& aFilename, const QString& aReason)
{
    return QStringLiteral("Datei \"%1\" kann nicht erstellt werden. %2").arg(aFilename, aReason);
}

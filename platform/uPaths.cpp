#include "platform/uPaths.h"

#include "platform/uFolderNames.h"
#include "platform/uTextCodec.h"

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
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

QByteArray Enc(const QString& p)
{
    return EncodeFileName(p);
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

bool ForceDirectories(const QString& aPath, QString* aError)
{
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aPath));
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    // Level by level from the top, so that the level that fails gives its reason.
    const QByteArray path = Enc(QDir::cleanPath(QDir(p).absolutePath()));
    // The usual cases first: a new folder in one that exists, or one that is there.
    // Either way every level above is a folder, as the walk below would find.
    if (::mkdir(path.constData(), 0777) == 0)
        return true;
    if (errno == EEXIST) {
        struct stat st;
        if (::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
    }
    for (qsizetype end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path.at(end) != '/')
            continue;
        const QByteArray level = path.left(end);
        struct stat st;
        if (::stat(level.constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            SetError(aError, end < path.size() ? ENOTDIR : EEXIST);
            return false;
        }
        if (::mkdir(level.constData(), 0777) != 0 && errno != EEXIST) {
            SetError(aError, errno);
            return false;
        }
    }
    return true;
}

bool FolderReadable(const QString& aPath, QString* aError)
{
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aPath));
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    const int fd = ::open(Enc(p).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetError(aError, errno);
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        SetError(aError, errno);
        ::close(fd);
        return false;
    }
    errno = 0;
    const bool read = ::readdir(dir) != nullptr || errno == 0;
    const int e = errno;
    ::closedir(dir);
    if (!read)
        SetError(aError, e);
    return read;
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

// ---------------------------------------------------------------------------------
// Temporary files and the mark that proves them ours

namespace {

// Only this program writes this attribute: a leftover that carries it is one of its
// own temporary files, whatever its name. A file system without such attributes
// leaves every file unmarked, and its leftovers are never removed.
constexpr char cMarkName[] = "user.VarnUpdateAll";
constexpr char cMarkValue[] = "temporary";

void MarkAsOurs(int aFd)
{
    ::fsetxattr(aFd, cMarkName, cMarkValue, sizeof cMarkValue - 1, 0);
}

bool IsMarkedAsOurs(int aFd)
{
    char value[sizeof cMarkValue];
    const ssize_t n = ::fgetxattr(aFd, cMarkName, value, sizeof value);
    return n == static_cast<ssize_t>(sizeof cMarkValue - 1)
           && std::memcmp(value, cMarkValue, sizeof cMarkValue - 1) == 0;
}

// The finished file is the user's: it loses the mark before it gets its name.
void Unmark(int aFd)
{
    ::fremovexattr(aFd, cMarkName);
}

// The name of a temporary file, tested on its bytes: ".<name>.part" or
// ".<name>.part-<tail>" with a tail of 1 to 13 digits and lower-case letters.
bool HasTemporaryName(const char* aName)
{
    const std::size_t n = std::strlen(aName);
    if (n < 7 || aName[0] != '.')
        return false;
    if (std::memcmp(aName + n - 5, ".part", 5) == 0)
        return true;
    std::size_t tail = 0;
    while (tail < n
           && ((aName[n - 1 - tail] >= '0' && aName[n - 1 - tail] <= '9')
               || (aName[n - 1 - tail] >= 'a' && aName[n - 1 - tail] <= 'z')))
        ++tail;
    return tail >= 1 && tail <= 13 && n >= tail + 8 && std::memcmp(aName + n - tail - 6, ".part-", 6) == 0;
}

// Removes the entry aName of the folder aDirFd (on the device aDevice) when it is a
// temporary file of this program that nobody writes any more: a plain file (a link is
// not followed) on the folder's own file system, carrying the mark, whose lock no
// writer holds. True when it was removed.
bool RemoveIfStale(int aDirFd, dev_t aDevice, const char* aName)
{
    const int fd = ::openat(aDirFd, aName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool removed = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == aDevice && IsMarkedAsOurs(fd)
        && LockIfCurrent(aDirFd, aName, fd))
        removed = ::unlinkat(aDirFd, aName, 0) == 0;
    ::close(fd);
    return removed;
}

// Folders whose leftovers have been looked at since the current run began; none
// while no run is active.
std::mutex gSweepMutex;
int gSweepRuns = 0;
std::set<std::pair<dev_t, ino_t>> gSwept;

int SweepFolder(int aDirFd, const struct stat& aFolder)
{
    const int listFd = ::openat(aDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return 0;
    }
    std::vector<QByteArray> stale;
    while (const struct dirent* e = ::readdir(dir)) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
            continue;
        if (HasTemporaryName(e->d_name))
            stale.emplace_back(e->d_name);
    }
    ::closedir(dir);
    int removed = 0;
    for (const QByteArray& name : stale)
        removed += RemoveIfStale(aDirFd, aFolder.st_dev, name.constData()) ? 1 : 0;
    return removed;
}

// Sweeps the folder aDirFd the first time a run writes into it. False when no run is
// active (nothing swept).
bool SweepFolderOnce(int aDirFd)
{
    struct stat st;
    {
        const std::lock_guard<std::mutex> lock(gSweepMutex);
        if (gSweepRuns == 0)
            return false;
        if (::fstat(aDirFd, &st) != 0 || !gSwept.insert({st.st_dev, st.st_ino}).second)
            return true;
    }
    SweepFolder(aDirFd, st);
    return true;
}

} // namespace

TLeftoverSweep::TLeftoverSweep()
{
    const std::lock_guard<std::mutex> lock(gSweepMutex);
    ++gSweepRuns;
}

TLeftoverSweep::~TLeftoverSweep()
{
    const std::lock_guard<std::mutex> lock(gSweepMutex);
    if (--gSweepRuns == 0)
        gSwept.clear();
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
    return HasTemporaryName(Enc(aFileName).constData());
}

int OpenTemporaryFile(int aDirFd, const QString& aFileName, QByteArray& aTempName, unsigned aCreateMode)
{
    const mode_t mode = static_cast<mode_t>(aCreateMode & 0777);
    // The name of this target. A leftover of an interrupted write of ours goes; a file
    // of that name that is not ours (the user's own ".notes.part") stays untouched.
    const QByteArray fixed = Enc(TemporaryFileName(aFileName));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(aDirFd, fixed.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            MarkAsOurs(fd);
            aTempName = fixed;
            return fd;
        }
        if (errno != EEXIST && errno != ELOOP && errno != EISDIR)
            return -1;
        struct stat folder;
        if (attempt > 0 || ::fstat(aDirFd, &folder) != 0 || !RemoveIfStale(aDirFd, folder.st_dev, fixed.constData()))
            break;
    }
    // Another writer holds that name right now, or it is not ours: a name of our own
    // with a random tail, which a later run removes once it is stale.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray unique = Enc(
            TemporaryFileName(aFileName, QString::number(QRandomGenerator::global()->generate64(), 36)));
        const int fd = ::openat(aDirFd, unique.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            MarkAsOurs(fd);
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
    aRemoved += SweepFolder(aDirFd, self);
    if (!aRecursive || aDepth >= 256)
        return;
    std::vector<QByteArray> folders;
    const int listFd = ::openat(aDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    while (const struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)
            folders.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const QByteArray& f : folders) {
        const int sub = ::openat(aDirFd, f.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            continue;
        // Another file system mounted inside the tree is not ours to clean.
        struct stat st;
        if (::fstat(sub, &st) == 0 && st.st_dev == self.st_dev)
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
    struct stat folder;
    if (::fstat(aDirFd, &folder) == 0)
        RemoveIfStale(aDirFd, folder.st_dev, Enc(TemporaryFileName(DecodeFileName(aName))).constData());
}

// How a file is written: the times to give it, the mode a new file is created with
// (before the umask), and whether it must have reached the disk before it gets its
// name. New files of bulk copies skip that wait; a replaced file never does.
struct TWriteOptions {
    const struct stat* Times = nullptr;
    mode_t CreateMode = 0666;
    bool Sync = true;
};

mode_t CreateModeFor(const struct stat& aSource)
{
    return (aSource.st_mode & 0111) != 0 ? 0777 : 0666;
}

// The replaced file's owner, group and mode go to its successor, as far as the
// process may give them (an owner other than the process's own needs root; a group
// the process is no member of stays the process's).
static void KeepOwnerAndMode(int aFd, const struct stat& aOld)
{
    struct stat own;
    if (::fstat(aFd, &own) == 0 && (own.st_uid != aOld.st_uid || own.st_gid != aOld.st_gid)) {
        if (::fchown(aFd, aOld.st_uid, aOld.st_gid) != 0)
            ::fchown(aFd, static_cast<uid_t>(-1), aOld.st_gid);
    }
    ::fchmod(aFd, aOld.st_mode & 07777);
}

// Writes aName in aDirFd through a named temporary file that is renamed over it once
// complete. The temporary file stays locked until it has its new name; a file that is
// replaced hands on its owner, group and mode.
static bool WriteThroughTemporary(int aDirFd, const QByteArray& aName, const std::function<bool(int)>& aWriter,
                                  const TWriteOptions& aOptions, QString* aError)
{
    QByteArray temp;
    const int fd = OpenTemporaryFile(aDirFd, DecodeFileName(aName), temp, aOptions.CreateMode);
    if (fd < 0) {
        SetError(aError, errno);
        return false;
    }
    auto fail = [&](int e) {
        // Removed while still locked, so that no one else takes it meanwhile.
        ::unlinkat(aDirFd, temp.constData(), 0);
        ::close(fd);
        SetError(aError, e);
        return false;
    };
    struct stat old;
    const bool replaces = ::fstatat(aDirFd, aName.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    if (replaces)
        KeepOwnerAndMode(fd, old);
    errno = 0;
    if (!aWriter(fd))
        return fail(errno ? errno : EIO);
    if (aOptions.Times) {
        struct timespec times[2] = {aOptions.Times->st_atim, aOptions.Times->st_mtim};
        ::futimens(fd, times);
    }
    if ((aOptions.Sync || replaces) && ::fsync(fd) != 0)
        return fail(errno);
    Unmark(fd);
    if (::renameat(aDirFd, temp.constData(), aDirFd, aName.constData()) != 0)
        return fail(errno);
    const bool closed = ::close(fd) == 0;
    const int closeError = errno;
    if (aOptions.Sync || replaces)
        ::fsync(aDirFd);
    if (!closed) {
        SetError(aError, closeError);
        return false;
    }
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
                             const TWriteOptions& aOptions, QString* aError)
{
    const int fd = ::openat(aDirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, aOptions.CreateMode);
    if (fd < 0)
        return TUnnamed::NotPossible;
    errno = 0;
    if (!aWriter(fd)) {
        const int e = errno ? errno : EIO;
        ::close(fd);
        SetError(aError, e);
        return TUnnamed::Failed;
    }
    if (aOptions.Times) {
        struct timespec times[2] = {aOptions.Times->st_atim, aOptions.Times->st_mtim};
        ::futimens(fd, times);
    }
    if (aOptions.Sync && ::fsync(fd) != 0) {
        SetError(aError, errno);
        ::close(fd);
        return TUnnamed::Failed;
    }
    if (LinkUnnamed(fd, aDirFd, aName.constData())) {
        ::close(fd);
        if (aOptions.Sync)
            ::fsync(aDirFd);
        return TUnnamed::Written;
    }
    bool ok = ::lseek(fd, 0, SEEK_SET) == 0;
    if (ok)
        ok = WriteThroughTemporary(
            aDirFd, aName, [&](int out) { return CopyContent(fd, out, 0); }, aOptions, aError);
    else
        SetError(aError, errno);
    ::close(fd);
    return ok ? TUnnamed::Written : TUnnamed::Failed;
}

// Writes aName in the folder aDirFd: a new file without a name until it is complete,
// an existing one through a temporary file renamed over it. Leftovers of interrupted
// writes go: those of the folder the first time a run writes into it, else the one
// of this very name.
static bool WriteInFolder(int aDirFd, const QByteArray& aName, const std::function<bool(int)>& aWriter,
                          const TWriteOptions& aOptions, QString* aError)
{
    const bool swept = SweepFolderOnce(aDirFd);
    struct stat st;
    if (::fstatat(aDirFd, aName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return WriteThroughTemporary(aDirFd, aName, aWriter, aOptions, aError);
    if (!swept)
        RemoveStaleTemporaryOf(aDirFd, aName);
    const TUnnamed r = WriteUnnamed(aDirFd, aName, aWriter, aOptions, aError);
    if (r != TUnnamed::NotPossible)
        return r == TUnnamed::Written;
    return WriteThroughTemporary(aDirFd, aName, aWriter, aOptions, aError);
}

bool WriteNewFileAt(int aDirFd, const QByteArray& aName, const std::function<bool(int aFd)>& aWriter,
                    const std::optional<std::time_t>& aModificationTime, bool aExecutable, bool aLeftoverPossible)
{
    // Only the modification time is set; the time of the last access stays.
    struct stat times;
    std::memset(&times, 0, sizeof times);
    times.st_atim.tv_nsec = UTIME_OMIT;
    if (aModificationTime)
        times.st_mtim.tv_sec = *aModificationTime;
    TWriteOptions options;
    options.Times = aModificationTime ? &times : nullptr;
    options.CreateMode = aExecutable ? 0777 : 0666;
    options.Sync = false;
    if (aLeftoverPossible && !SweepFolderOnce(aDirFd))
        RemoveStaleTemporaryOf(aDirFd, aName);
    const TUnnamed r = WriteUnnamed(aDirFd, aName, aWriter, options, nullptr);
    if (r != TUnnamed::NotPossible)
        return r == TUnnamed::Written;
    return WriteThroughTemporary(aDirFd, aName, aWriter, options, nullptr);
}

static bool WriteTempAndRename(const QString& aTarget, const std::function<bool(int)>& aWriter,
                               const TWriteOptions& aOptions, QString* aError)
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
            target = DecodeFileName(real);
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
    const bool ok = WriteInFolder(dirFd, name, aWriter, aOptions, aError);
    ::close(dirFd);
    return ok;
}

bool ReplaceFileAt(int aDirFd, const QByteArray& aName, const std::function<bool(int aFd)>& aWriter,
                   const std::optional<std::time_t>& aModificationTime, QString* aError)
{
    struct stat times;
    std::memset(&times, 0, sizeof times);
    times.st_atim.tv_nsec = UTIME_OMIT;
    if (aModificationTime)
        times.st_mtim.tv_sec = *aModificationTime;
    TWriteOptions options;
    options.Times = aModificationTime ? &times : nullptr;
    struct stat st;
    if (::fstatat(aDirFd, aName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        // Written through to the link's target, wherever that lies.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d/", aDirFd);
        return WriteTempAndRename(DecodeFileName(QByteArray(self) + aName), aWriter, options, aError);
    }
    SweepFolderOnce(aDirFd);
    return WriteThroughTemporary(aDirFd, aName, aWriter, options, aError);
}

bool WriteFileAtomic(const QString& aPath, const QByteArray& aBytes, QString* aError)
{
    return WriteTempAndRename(
        aPath, [&](int fd) { return WriteAll(fd, aBytes.constData(), aBytes.size()); }, TWriteOptions(), aError);
}

bool WriteFileAtomicWith(const QString& aPath, const std::function<bool(int aFd)>& aWriter, QString* aError)
{
    return WriteTempAndRename(aPath, aWriter, TWriteOptions(), aError);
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
    TWriteOptions options;
    options.Times = aKeepTime ? &st : nullptr;
    options.CreateMode = CreateModeFor(st);
    const bool ok = WriteTempAndRename(
        aTarget, [&](int out) { return CopyContent(in, out, st.st_size); }, options, aError);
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
        // What interrupted writes of this program left here goes, as the next write
        // of each would remove it; the new files of this copy never leave any.
        if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && HasTemporaryName(e->d_name))
            temporaries.emplace_back(e->d_name);
        else
            FNames.Add(DecodeFileName(e->d_name));
        errno = 0;
    }
    const bool ok = errno == 0;
    ::closedir(dir);
    for (const QByteArray& temp : temporaries) {
        if (!RemoveIfStale(FFd, st.st_dev, temp.constData()))
            FNames.Add(DecodeFileName(temp));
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
    TWriteOptions options;
    options.Times = &st;
    options.CreateMode = CreateModeFor(st);
    bool ok = false;
    QString existing;
    {
        const std::lock_guard<std::mutex> lock(FNamesMutex);
        if (const QString* found = FNames.Resolve(aName))
            existing = *found;
    }
    if (!existing.isEmpty()) {
        // An existing file (or a link to one) is replaced as any other copy replaces it.
        ok = WriteTempAndRename(IncludeTrailingPathDelimiter(FPath) + existing, writer, options, aError);
    } else {
        // A new file of a folder copy does not wait for the disk (see the benchmark
        // for the cost): after a power cut it may be shorter than its source, and the
        // copy is run again. A replaced file always waits.
        options.Sync = false;
        const TUnnamed r = WriteUnnamed(FFd, aSourceName, writer, options, aError);
        // Leftovers of earlier writes in this folder went when it was opened.
        ok = r == TUnnamed::NotPossible ? WriteThroughTemporary(FFd, aSourceName, writer, options, aError)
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

// aPath: the entry's path, for the report of the first entry that stays.
static bool DeleteTreeAt(int parentFd, const char* name, const QByteArray& aPath, int& aErrno, QByteArray& aFailed)
{
    const auto fail = [&](int aError) {
        if (aFailed.isEmpty()) {
            aErrno = aError;
            aFailed = aPath;
        }
        return false;
    };
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd, name, 0) != 0)
            return fail(errno);
        return true;
    }
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    bool ok = true;
    std::vector<QByteArray> names;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name);
    }
    for (const QByteArray& n : names) {
        if (!DeleteTreeAt(fd, n.constData(), aPath + '/' + n, aErrno, aFailed))
            ok = false;
    }
    ::closedir(dir);
    if (ok && ::unlinkat(parentFd, name, AT_REMOVEDIR) != 0)
        return fail(errno);
    return ok;
}

bool DeleteTree(const QString& aPath, QString* aError, QString* aFailedPath)
{
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aPath));
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    int e = 0;
    QByteArray failed;
    const QByteArray path = Enc(p);
    if (!DeleteTreeAt(AT_FDCWD, path.constData(), path, e, failed)) {
        SetError(aError, e);
        if (aFailedPath)
            *aFailedPath = DecodeFileName(failed);
        return false;
    }
    return true;
}

TPrivateFolder::TPrivateFolder()
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat st;
    if (base.isEmpty() || ::stat(Enc(base).constData(), &st) != 0 || !S_ISDIR(st.st_mode)
        || ::access(Enc(base).constData(), W_OK | X_OK) != 0)
        base = QDir::tempPath();
    QByteArray pattern = Enc(IncludeTrailingPathDelimiter(base) + QStringLiteral("VarnUpdateAll-XXXXXX"));
    // mkdtemp gives the folder mode 0700.
    if (::mkdtemp(pattern.data()))
        FPath = DecodeFileName(pattern);
    else
        FError = FileCreateErrorText(DecodeFileName(pattern), SysErrorMessage(errno));
}

TPrivateFolder::~TPrivateFolder()
{
    if (!FPath.isEmpty())
        DeleteTree(FPath);
}

QString TPrivateFolder::File(const QString& aName) const
{
    return IncludeTrailingPathDelimiter(FPath) + aName;
}

TFolderLock::~TFolderLock()
{
    if (FFd >= 0)
        ::close(FFd);
}

bool TFolderLock::Lock(const QString& aFolder, int aWaitMs)
{
    if (FFd >= 0)
        return true;
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aFolder));
    const int fd = p.isEmpty() ? -1 : ::open(Enc(p).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    // Short waits, so that a holder that finishes soon lets this run go on.
    for (int waited = 0;; waited += 50) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            FFd = fd;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            // A file system without locks: there is nothing to respect.
            ::close(fd);
            return true;
        }
        if (waited >= aWaitMs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    return false;
}

bool AppendToFile(const QString& aPath, const std::function<QByteArray(const QByteArray& aCurrent)>& aAddition,
                  QString* aError)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    const int fd = ::open(Enc(p).constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetError(aError, errno);
        return false;
    }
    auto fail = [&](int e) {
        ::close(fd);
        SetError(aError, e);
        return false;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return fail(errno);
    if (!S_ISREG(st.st_mode))
        return fail(EISDIR);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR && errno != ENOLCK && errno != EOPNOTSUPP)
            return fail(errno);
        if (errno != EINTR)
            break; // no locks on this file system
    }
    // What the file holds now that no other writer is busy with it.
    QByteArray current;
    for (;;) {
        char buffer[1 << 16];
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, current.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        current.append(buffer, n);
    }
    const QByteArray addition = aAddition(current);
    if (addition.isEmpty()) {
        ::close(fd);
        return true;
    }
    if (!WriteAll(fd, addition.constData(), addition.size()) || ::fsync(fd) != 0) {
        const int e = errno;
        // The file keeps exactly what it held.
        if (::ftruncate(fd, static_cast<off_t>(current.size())) == 0)
            ::fsync(fd);
        return fail(e);
    }
    if (::close(fd) != 0) {
        SetError(aError, errno);
        return false;
    }
    if (st.st_size == 0 && current.isEmpty()) {
        // A file that may be new: its name reaches the disk too.
        const int dirFd = ::open(Enc(ExtractFileDir(p).isEmpty() ? QStringLiteral(".") : ExtractFileDir(p)).constData(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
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
        const QByteArray value = name.isEmpty() ? QByteArray() : qgetenv(EncodeFileName(name).constData());
        if (!name.isEmpty() && qEnvironmentVariableIsSet(EncodeFileName(name).constData())) {
            r += DecodeFileName(value);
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

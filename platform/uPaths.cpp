#include "platform/uPaths.h"

#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uSignals.h"
#include "platform/uSysErrors.h"
#include "platform/uTextCodec.h"

#include <QDir>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

bool FileExists(const QString& aPath, QString* aError)
{
    const QString p = ResolvePath(aPath);
    struct stat st;
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    if (::stat(EncodeFileName(p).constData(), &st) != 0) {
        SetError(aError, errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        SetError(aError, EISDIR);
        return false;
    }
    return true;
}

bool ExistsAsNoFile(const QString& aPath)
{
    const QString p = ResolvePath(aPath);
    struct stat st;
    return !p.isEmpty() && ::stat(EncodeFileName(p).constData(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool DirectoryExists(const QString& aPath)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty())
        return false;
    struct stat st;
    return ::stat(EncodeFileName(p).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const QString& aPath)
{
    const QString p = ResolvePath(aPath);
    struct stat st;
    return !p.isEmpty() && ::stat(EncodeFileName(p).constData(), &st) == 0;
}

namespace {

// Whether aPath is an absolute path of plain names: no "." or "..", no doubled
// separator, no backslash (which would need the literal check of ResolvePath).
bool IsPlainAbsolute(QStringView aPath)
{
    if (aPath.size() < 2 || aPath.front() != u'/' || aPath.back() == u'/' || aPath.contains(u'\\'))
        return false;
    qsizetype start = 1;
    for (;;) {
        const qsizetype end = aPath.indexOf(u'/', start);
        const QStringView name = aPath.mid(start, (end < 0 ? aPath.size() : end) - start);
        if (name.isEmpty() || name == u"." || name == u"..")
            return false;
        if (end < 0)
            return true;
        start = end + 1;
    }
}

} // namespace

bool ForceDirectories(const QString& aPath, QString* aError)
{
    const QString trimmed = ExcludeTrailingPathDelimiter(aPath);
    // The usual case in scripts that make many folders: a new folder in one that
    // exists as written. Anything else takes the walk below.
    if (IsPlainAbsolute(trimmed) && MakeFolderIgnoringCase(trimmed) != TQuickFolder::Unknown)
        return true;
    const QString p = ResolvePath(trimmed);
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    // Level by level from the top, so that the level that fails gives its reason.
    const QByteArray path = EncodeFileName(QDir::cleanPath(QDir(p).absolutePath()));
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
        if (::mkdir(level.constData(), 0777) != 0) {
            if (errno != EEXIST) {
                SetError(aError, errno);
                return false;
            }
            // Made meanwhile by another process, or an entry that is no folder (a link
            // that leads nowhere): the folder asked for must be one. Above it the next
            // level tells why it cannot be made.
            if (end == path.size() && (::stat(level.constData(), &st) != 0 || !S_ISDIR(st.st_mode))) {
                SetError(aError, EEXIST);
                return false;
            }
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
    TDirStream dir(TFileHandle(::open(EncodeFileName(p).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir) {
        SetError(aError, errno);
        return false;
    }
    const bool read = dir.Next() != nullptr || errno == 0;
    if (!read)
        SetError(aError, errno);
    return read;
}

bool ReadFileBytes(const QString& aPath, QByteArray& aBytes, QString* aError)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    const TFileHandle fd = OpenForReading(p);
    TFileInfo info;
    if (!fd || !GetFileInfo(fd.Fd(), info)) {
        SetError(aError, errno);
        return false;
    }
    QByteArray data;
    data.reserve(static_cast<qsizetype>(info.Size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.Fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetError(aError, errno);
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, n);
    }
    aBytes = data;
    return true;
}

bool RenameReplacing(const QString& aOld, const QString& aNew, QString* aError)
{
    const QString from = ResolvePath(aOld);
    const QString to = ResolvePath(aNew);
    if (from.isEmpty() || to.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    if (::rename(EncodeFileName(from).constData(), EncodeFileName(to).constData()) != 0) {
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
    const QByteArray f = EncodeFileName(from);
    const QByteArray t = EncodeFileName(to);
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
    if (::unlink(EncodeFileName(p).constData()) != 0) {
        SetError(aError, errno);
        return false;
    }
    return true;
}

// Whether the folder aName of aParentFd, found on the device aDevice, is a file system
// mounted into a tree on aTreeDevice: another file system, or a part of the same one
// mounted again (where the kernel tells mount roots).
static bool IsMountedInto(int aParentFd, const char* aName, dev_t aDevice, dev_t aTreeDevice)
{
    if (aDevice != aTreeDevice)
        return true;
    struct statx stx;
    return ::statx(aParentFd, aName, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &stx) == 0
           && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0
           && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Deletes the entry aName of parentFd and, for a folder, everything in it, on the
// tree's own file system only (aTreeDevice; nullptr for the top of the tree, whose own
// it is): a file system mounted inside is not entered and stays with its files (its
// mount point stays, as do the folders above it), and a symbolic link is removed,
// never followed. aPath: the entry's path, for the report of the first entry that
// stays.
static bool DeleteTreeAt(int parentFd, const char* name, const dev_t* aTreeDevice, const QByteArray& aPath, int& aErrno,
                         QByteArray& aFailed)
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
    const dev_t device = aTreeDevice ? *aTreeDevice : st.st_dev;
    if (aTreeDevice && IsMountedInto(parentFd, name, st.st_dev, device))
        return fail(cMountPointError);
    TDirStream dir(TFileHandle(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!dir)
        return fail(errno);
    // Mounted in the moment between the look and the open.
    struct stat opened;
    if (::fstat(dir.Fd(), &opened) != 0 || opened.st_dev != device || opened.st_ino != st.st_ino)
        return fail(cMountPointError);
    bool ok = true;
    std::vector<QByteArray> names;
    while (const struct dirent* e = dir.Next())
        names.emplace_back(e->d_name);
    for (const QByteArray& n : names) {
        if (!DeleteTreeAt(dir.Fd(), n.constData(), &device, aPath + '/' + n, aErrno, aFailed))
            ok = false;
    }
    dir.Close();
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
    const QByteArray path = EncodeFileName(p);
    if (!DeleteTreeAt(AT_FDCWD, path.constData(), nullptr, path, e, failed)) {
        SetError(aError, e);
        if (aFailedPath)
            *aFailedPath = DecodeFileName(failed);
        return false;
    }
    return true;
}

namespace {

const char cPrivatePrefix[] = "VarnUpdateAll-";
// The lock file of a private folder, and the name under which it is made and locked
// before it takes its own: no other run ever finds it unlocked while its run lives.
const char cPrivateLock[] = "VarnUpdateAll.lock";
const char cPrivateLockNew[] = "VarnUpdateAll.lock.neu";

// The user's runtime folder where it can be written, else the temporary folder.
QString SmallFilesPlace()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat st;
    if (runtime.isEmpty() || ::stat(EncodeFileName(runtime).constData(), &st) != 0 || !S_ISDIR(st.st_mode)
        || ::access(EncodeFileName(runtime).constData(), W_OK | X_OK) != 0)
        return QDir::tempPath();
    return runtime;
}

// "VarnUpdateAll-" and the six letters or digits that mkdtemp puts in.
bool IsPrivateFolderName(const char* aName)
{
    const std::size_t prefix = sizeof cPrivatePrefix - 1;
    if (std::strncmp(aName, cPrivatePrefix, prefix) != 0)
        return false;
    const char* tail = aName + prefix;
    for (int i = 0; i < 6; ++i) {
        const char c = tail[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return tail[6] == '\0';
}

bool IsOwnPrivateFolder(const struct stat& aStat)
{
    return S_ISDIR(aStat.st_mode) && aStat.st_uid == ::geteuid() && (aStat.st_mode & 07777) == 0700;
}

// A run that ended between making its private folder and naming the folder's lock left
// the folder empty, or with the lock under the name it is made with. Such a folder goes
// once it has not changed for a minute (the run that makes a folder names its lock at
// once) and only when it holds nothing else: that is looked at before anything goes.
bool RemoveIfLeftUnfinished(int aPlaceFd, const char* aName, int aFolderFd, const struct stat& aFolder)
{
    constexpr time_t cUnchangedSeconds = 60;
    const time_t now = ::time(nullptr);
    if (now - aFolder.st_mtime < cUnchangedSeconds)
        return false;
    bool holdsLock = false;
    {
        TDirStream dir(DuplicateHandle(aFolderFd));
        if (!dir)
            return false;
        while (const struct dirent* e = dir.Next()) {
            if (std::strcmp(e->d_name, cPrivateLockNew) != 0)
                return false;
            holdsLock = true;
        }
        if (errno != 0)
            return false;
    }
    TFileHandle lock;
    if (holdsLock) {
        // The empty lock file of this user, which no run holds.
        lock = TFileHandle(::openat(aFolderFd, cPrivateLockNew, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat made;
        if (!lock || ::fstat(lock.Fd(), &made) != 0 || !S_ISREG(made.st_mode) || made.st_uid != ::geteuid()
            || made.st_size != 0)
            return false;
        if (::flock(lock.Fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            return false;
        if (::unlinkat(aFolderFd, cPrivateLockNew, 0) != 0)
            return false;
    }
    return ::unlinkat(aPlaceFd, aName, AT_REMOVEDIR) == 0;
}

// Removes the private folder aName of aPlaceFd, open as aFolderFd on the device
// aDevice, whose lock this process holds: everything in it on its own file system,
// then the lock file, then the folder, so that no other run ever removes a folder
// whose lock it did not take. What lies on another file system (mounted inside the
// folder) stays, and with it the folder and its lock file: a later run looks again.
bool RemovePrivateFolder(int aPlaceFd, const char* aName, int aFolderFd, dev_t aDevice)
{
    std::vector<QByteArray> names;
    {
        TDirStream dir(DuplicateHandle(aFolderFd));
        if (!dir)
            return false;
        while (const struct dirent* e = dir.Next()) {
            if (std::strcmp(e->d_name, cPrivateLock) != 0)
                names.emplace_back(e->d_name);
        }
        if (errno != 0)
            return false;
    }
    bool emptied = true;
    for (const QByteArray& n : names) {
        int error = 0;
        QByteArray failed;
        if (!DeleteTreeAt(aFolderFd, n.constData(), &aDevice, n, error, failed))
            emptied = false;
    }
    if (!emptied)
        return false;
    if (::unlinkat(aFolderFd, cPrivateLock, 0) != 0 && errno != ENOENT)
        return false;
    return ::unlinkat(aPlaceFd, aName, AT_REMOVEDIR) == 0;
}

// Removes the private folder aName of aPlaceFd when no run holds its lock. The lock is
// taken first and kept until the folder is gone.
bool RemoveIfStale(int aPlaceFd, const char* aName)
{
    struct stat named;
    if (::fstatat(aPlaceFd, aName, &named, AT_SYMLINK_NOFOLLOW) != 0 || !IsOwnPrivateFolder(named))
        return false;
    TFileHandle folder(::openat(aPlaceFd, aName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (!folder || ::fstat(folder.Fd(), &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino
        || !IsOwnPrivateFolder(opened))
        return false;
    TFileHandle lock(::openat(folder.Fd(), cPrivateLock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock && errno == ENOENT)
        return RemoveIfLeftUnfinished(aPlaceFd, aName, folder.Fd(), opened);
    struct stat lockStat;
    if (!lock || ::fstat(lock.Fd(), &lockStat) != 0 || !S_ISREG(lockStat.st_mode) || lockStat.st_uid != ::geteuid())
        return false;
    // A live run holds the lock; a file system without locks tells nothing.
    if (::flock(lock.Fd(), LOCK_EX | LOCK_NB) != 0)
        return false;
    // Removed meanwhile by another run that had taken the lock before.
    if (::fstat(lock.Fd(), &lockStat) != 0 || lockStat.st_nlink == 0)
        return false;
    return RemovePrivateFolder(aPlaceFd, aName, folder.Fd(), opened.st_dev);
}

// Sweeps aPlace once in this program run.
void RemoveStaleOnce(const QString& aPlace)
{
    static std::mutex mutex;
    static QStringList swept;
    {
        const std::lock_guard lock(mutex);
        if (swept.contains(aPlace))
            return;
        swept << aPlace;
    }
    RemoveStalePrivateFolders(aPlace);
}

} // namespace

int RemoveStalePrivateFolders(const QString& aPlace)
{
    TFileHandle place(::open(EncodeFileName(aPlace).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!place)
        return 0;
    std::vector<QByteArray> names;
    {
        TDirStream dir(DuplicateHandle(place.Fd()));
        if (!dir)
            return 0;
        while (const struct dirent* e = dir.Next()) {
            if (IsPrivateFolderName(e->d_name))
                names.emplace_back(e->d_name);
        }
    }
    int removed = 0;
    for (const QByteArray& n : names) {
        if (RemoveIfStale(place.Fd(), n.constData()))
            ++removed;
    }
    return removed;
}

void RemoveStalePrivateFoldersOnce()
{
    for (const QString& place : TPrivateFolder::Places())
        RemoveStaleOnce(place);
}

QStringList TPrivateFolder::Places()
{
    QStringList places{SmallFilesPlace()};
    const QString large = QDir::tempPath();
    if (!places.contains(large))
        places << large;
    return places;
}

TPrivateFolder::TPrivateFolder(bool aLargeFiles)
{
    const QString base = aLargeFiles ? QDir::tempPath() : SmallFilesPlace();
    RemoveStaleOnce(base);
    QByteArray pattern = EncodeFileName(IncludeTrailingPathDelimiter(base) + QLatin1String(cPrivatePrefix)
                                        + QStringLiteral("XXXXXX"));
    // mkdtemp gives the folder mode 0700.
    if (!::mkdtemp(pattern.data())) {
        FError = FileCreateErrorText(DecodeFileName(pattern), SysErrorMessage(errno));
        return;
    }
    FPath = DecodeFileName(pattern);
    // The lock that tells other runs that this folder is in use. Without it (a file
    // system without locks) the folder works all the same; only a later run cannot
    // tell that it was left behind.
    const TFileHandle folder(::open(pattern.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return;
    TFileHandle lock(::openat(folder.Fd(), cPrivateLockNew, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock)
        return;
    // The lock file takes its name also where it cannot be locked: a later run then
    // cannot take its lock either and leaves the folder alone.
    const bool locked = ::flock(lock.Fd(), LOCK_EX | LOCK_NB) == 0;
    if (::renameat(folder.Fd(), cPrivateLockNew, folder.Fd(), cPrivateLock) != 0) {
        ::unlinkat(folder.Fd(), cPrivateLockNew, 0);
        return;
    }
    if (locked)
        FLock = std::move(lock);
}

TPrivateFolder::~TPrivateFolder()
{
    // The lock is let go only once the folder is gone (FLock closes after this). A
    // folder that cannot be emptied keeps its lock file, so that a later run removes
    // it as it removes the folder of a killed run.
    if (FPath.isEmpty())
        return;
    const QByteArray path = EncodeFileName(FPath);
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray name = path.mid(slash + 1);
    const TFileHandle place(
        ::open(slash <= 0 ? "/" : path.left(slash).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const TFileHandle folder(
        place ? ::openat(place.Fd(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    struct stat st;
    if (folder && ::fstat(folder.Fd(), &st) == 0)
        RemovePrivateFolder(place.Fd(), name.constData(), folder.Fd(), st.st_dev);
}

QString TPrivateFolder::File(const QString& aName) const
{
    return IncludeTrailingPathDelimiter(FPath) + aName;
}

int WaitForLock(int aFd, int aWaitMs, const std::function<void()>& aWhileWaiting)
{
    // Short waits, so that a holder that finishes soon lets the waiter go on.
    constexpr int cStepMs = 20;
    for (int waited = 0;; waited += cStepMs) {
        if (::flock(aFd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        if ((aWaitMs >= 0 && waited >= aWaitMs) || StopRequested())
            return EWOULDBLOCK;
        if (aWhileWaiting)
            aWhileWaiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(cStepMs));
    }
}

bool TFolderLock::Lock(const QString& aFolder, int aWaitMs, const std::function<void()>& aWhileWaiting)
{
    if (FFd)
        return true;
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aFolder));
    TFileHandle fd(p.isEmpty() ? -1 : ::open(EncodeFileName(p).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return true;
    const int error = WaitForLock(fd.Fd(), aWaitMs, aWhileWaiting);
    if (error == 0)
        FFd = std::move(fd);
    // Any other reason: a file system without locks, there is nothing to respect.
    return error != EWOULDBLOCK;
}

#include "platform/uAtomicWrite.h"

#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "platform/uSysErrors.h"
#include "platform/uTextCodec.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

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
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace {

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

} // namespace

// ---------------------------------------------------------------------------------
// Temporary files and the mark that proves them ours
//
// A temporary file is created without a name where the file system allows it, marked
// and locked, and only then linked under its temporary name: no moment exists in
// which it has that name but not the mark. It keeps the mark until it has been
// renamed over its target. The mark names the file it is written for, so that a
// finished file that still carries it (the writer was killed between the rename and
// taking the mark off) is told from a leftover also where its own name looks like a
// temporary one. Two families of names:
//   ".<name>.part", ".<name>.part-<tail>": a file of such a name is a leftover only
//     when its mark names a file whose temporary name it has; without the mark it is
//     the user's, and a mark that names the file itself (or a file of whose temporary
//     names it has none) is taken off and the file stays.
//   ".<name>.varnpart", ".<name>.varnpart-<n>": where the mark cannot be set (a file
//     system without user extended attributes) or the file has to be created under
//     its name (no files without a name there), the name itself marks it as ours, on
//     every file system alike.
// Either way a leftover is removed only when no running writer holds its lock. A
// target has a fixed set of slots for its temporary files (the plain name, then the
// numbered tails): a later write of the target takes a stale one over, so leftovers
// of interrupted writes never accumulate.

namespace {

// Only this program writes this attribute. Its value is cMarkPrefix, a slash and the
// name of the file the temporary file is written for (a slash never stands in a
// name); earlier versions wrote cMarkPrefix alone.
constexpr char cMarkName[] = "user.VarnUpdateAll";
constexpr char cMarkPrefix[] = "temporary";

// How many temporary files of one target may exist at once: the writers that run at
// the same moment, and the leftovers of interrupted ones until a write removes them.
constexpr int cSlots = 16;

enum class TTempKind { None, Marked, Named };

bool MarkAsOurs(int aFd, const QByteArray& aTarget)
{
    const QByteArray value = QByteArray(cMarkPrefix) + '/' + aTarget;
    return ::fsetxattr(aFd, cMarkName, value.constData(), static_cast<std::size_t>(value.size()), 0) == 0;
}

// What the mark of a file says.
enum class TMarkKind {
    None,   // no mark
    Target, // the mark of a temporary file written for the file Target
    Bare,   // an earlier version's mark, which names no file
    Other,  // a value this program never writes
};

struct TMark {
    TMarkKind Kind = TMarkKind::None;
    QByteArray Target;
};

TMark ReadMark(int aFd)
{
    char value[sizeof cMarkPrefix + cMaxNameBytes + 1];
    const ssize_t n = ::fgetxattr(aFd, cMarkName, value, sizeof value);
    TMark mark;
    if (n < 0) {
        // Too long for any value of ours.
        if (errno == ERANGE)
            mark.Kind = TMarkKind::Other;
        return mark;
    }
    const QByteArray text(value, n);
    const QByteArray prefix(cMarkPrefix);
    if (text == prefix) {
        mark.Kind = TMarkKind::Bare;
    } else if (text.startsWith(prefix + '/') && text.size() > prefix.size() + 1
               && text.indexOf('/', prefix.size() + 1) < 0 && !text.contains('\0')) {
        mark.Kind = TMarkKind::Target;
        mark.Target = text.mid(prefix.size() + 1);
    } else {
        mark.Kind = TMarkKind::Other;
    }
    return mark;
}

// Takes the mark off: the finished file is the user's. Should that fail (or the
// process be killed first) the mark stays; as it names the file itself, a later look
// at the file tells it from a leftover.
void Unmark(int aFd)
{
    ::fremovexattr(aFd, cMarkName);
}

bool EndsWith(const char* aName, std::size_t aSize, const char* aTail, std::size_t aTailSize)
{
    return aSize >= aTailSize && std::memcmp(aName + aSize - aTailSize, aTail, aTailSize) == 0;
}

// The number of characters at the end of aName (of aSize bytes) that are digits, or
// digits and lower-case letters when aLetters.
std::size_t TailLength(const char* aName, std::size_t aSize, bool aLetters)
{
    std::size_t tail = 0;
    while (tail < aSize) {
        const char c = aName[aSize - 1 - tail];
        if (!((c >= '0' && c <= '9') || (aLetters && c >= 'a' && c <= 'z')))
            break;
        ++tail;
    }
    return tail;
}

// Which family of temporary names aName belongs to, tested on its bytes: at least one
// byte of the target's name between the leading dot and the tail. aSuffixSize, where
// given, receives the length of the tail (".part", ".varnpart-3").
TTempKind TemporaryKind(const char* aName, std::size_t* aSuffixSize = nullptr)
{
    const std::size_t n = std::strlen(aName);
    if (n < 2 || aName[0] != '.')
        return TTempKind::None;
    constexpr char cPart[] = ".part";
    constexpr char cNamed[] = ".varnpart";
    constexpr std::size_t cPartSize = sizeof cPart - 1;
    constexpr std::size_t cNamedSize = sizeof cNamed - 1;
    const auto found = [&](TTempKind aKind, std::size_t aSize) {
        if (aSuffixSize)
            *aSuffixSize = aSize;
        return aKind;
    };
    if (EndsWith(aName, n, cNamed, cNamedSize))
        return n >= cNamedSize + 2 ? found(TTempKind::Named, cNamedSize) : TTempKind::None;
    if (EndsWith(aName, n, cPart, cPartSize))
        return n >= cPartSize + 2 ? found(TTempKind::Marked, cPartSize) : TTempKind::None;
    // ".varnpart-<n>" with n of one or two digits, ".part-<tail>" with a tail of 1 to
    // 13 digits and lower-case letters.
    const std::size_t digits = TailLength(aName, n, false);
    if (digits >= 1 && digits <= 2 && n >= digits + cNamedSize + 3
        && std::memcmp(aName + n - digits - cNamedSize - 1, ".varnpart-", cNamedSize + 1) == 0)
        return found(TTempKind::Named, digits + cNamedSize + 1);
    const std::size_t tail = TailLength(aName, n, true);
    if (tail >= 1 && tail <= 13 && n >= tail + cPartSize + 3
        && std::memcmp(aName + n - tail - cPartSize - 1, ".part-", cPartSize + 1) == 0)
        return found(TTempKind::Marked, tail + cPartSize + 1);
    return TTempKind::None;
}

bool HasTemporaryName(const char* aName)
{
    return TemporaryKind(aName) != TTempKind::None;
}

QString TemporaryName(const QString& aFileName, const QString& aSuffix);

// Whether the marked file aName of aDirFd, whose name has the tail of aSuffixSize
// bytes of the marked family, is a leftover: a temporary file written for the file
// its mark names, under one of that file's temporary names. A file the mark names
// itself is that file, finished (its writer was killed before it took the mark off).
// An earlier version's mark names no file: the name tells it, and such a file is a
// leftover only while that file is beside it.
bool IsLeftover(int aDirFd, const QByteArray& aName, std::size_t aSuffixSize, const TMark& aMark)
{
    const QByteArray suffix = aName.right(static_cast<qsizetype>(aSuffixSize));
    switch (aMark.Kind) {
    case TMarkKind::Target:
        return aMark.Target != aName
               && EncodeFileName(TemporaryName(DecodeFileName(aMark.Target), DecodeFileName(suffix))) == aName;
    case TMarkKind::Bare: {
        const QByteArray target = aName.mid(1, aName.size() - 1 - suffix.size());
        struct stat st;
        return target != "." && target != ".." && ::fstatat(aDirFd, target.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    case TMarkKind::None:
    case TMarkKind::Other:
        break;
    }
    return false;
}

// Removes the entry aName of the folder aDirFd (on the device aDevice) when it is a
// temporary file of this program that nobody writes any more: a plain file (a link is
// not followed) on the folder's own file system whose lock no writer holds, named so
// that the name alone marks it as ours, or carrying a mark that makes it a leftover.
// A file that carries the mark but is no leftover loses the mark and stays. True when
// it was removed.
bool RemoveIfStale(int aDirFd, dev_t aDevice, const char* aName)
{
    std::size_t suffixSize = 0;
    const TTempKind kind = TemporaryKind(aName, &suffixSize);
    if (kind == TTempKind::None)
        return false;
    const TFileHandle fd(::openat(aDirFd, aName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat st;
    if (::fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != aDevice)
        return false;
    if (kind == TTempKind::Named)
        return LockIfCurrent(aDirFd, aName, fd.Fd()) && ::unlinkat(aDirFd, aName, 0) == 0;
    const TMark mark = ReadMark(fd.Fd());
    // Unmarked: the user's own file. Locked: a running writer's (which takes the mark
    // off itself once the file has its name).
    if (mark.Kind == TMarkKind::None || !LockIfCurrent(aDirFd, aName, fd.Fd()))
        return false;
    if (IsLeftover(aDirFd, QByteArray(aName), suffixSize, mark))
        return ::unlinkat(aDirFd, aName, 0) == 0;
    Unmark(fd.Fd());
    return false;
}

// Folders whose leftovers have been looked at since the current run began; none
// while no run is active.
std::mutex gSweepMutex;
int gSweepRuns = 0;
std::set<std::pair<dev_t, ino_t>> gSwept;

int SweepFolder(int aDirFd, const struct stat& aFolder)
{
    TDirStream dir = ReadFolder(aDirFd);
    if (!dir)
        return 0;
    std::vector<QByteArray> stale;
    while (const struct dirent* e = dir.Next()) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
            continue;
        if (HasTemporaryName(e->d_name))
            stale.emplace_back(e->d_name);
    }
    dir.Close();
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

// The temporary name of aFileName with the given suffix (".part", ".varnpart-3").
QString TemporaryName(const QString& aFileName, const QString& aSuffix)
{
    const QString full = QStringLiteral(".") + aFileName + aSuffix;
    if (EncodeFileName(full).size() <= cMaxNameBytes)
        return full;
    // Too long: the front of the name, a tilde and a hash of the whole name keep the
    // temporary name unique to its target and inside the limit.
    const QByteArray hash =
        QCryptographicHash::hash(EncodeFileName(aFileName), QCryptographicHash::Sha1).toHex().left(16);
    const qsizetype budget = cMaxNameBytes - 2 - hash.size() - EncodeFileName(aSuffix).size();
    QString prefix;
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < aFileName.size();) {
        const qsizetype len = aFileName.at(i).isHighSurrogate() && i + 1 < aFileName.size() ? 2 : 1;
        const QString piece = aFileName.mid(i, len);
        const qsizetype size = EncodeFileName(piece).size();
        if (bytes + size > budget)
            break;
        prefix += piece;
        bytes += size;
        i += len;
    }
    return QStringLiteral(".") + prefix + u'~' + QString::fromLatin1(hash) + aSuffix;
}

// The name of slot aSlot of the target aFileName's temporary files of the kind aKind.
QByteArray SlotName(const QString& aFileName, TTempKind aKind, int aSlot)
{
    QString suffix = aKind == TTempKind::Named ? QStringLiteral(".varnpart") : QStringLiteral(".part");
    if (aSlot > 0)
        suffix += u'-' + QString::number(aSlot);
    return EncodeFileName(TemporaryName(aFileName, suffix));
}

// Whether unnamed files can be given a name at all: False once linking one failed for
// want of /proc and of the privilege to link a descriptor itself. They are not made
// from then on.
std::atomic<bool> gUnnamedLinkable{true};

// Gives the unnamed file aFd the name aName in aDirFd; fails where the name exists.
// Its entry in /proc serves; where /proc is missing the descriptor itself is linked,
// which needs a privilege the process may lack.
bool LinkUnnamed(int aFd, int aDirFd, const char* aName)
{
    static std::atomic<bool> procLinks{true};
    if (procLinks.load(std::memory_order_relaxed)) {
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", aFd);
        if (::linkat(AT_FDCWD, self, aDirFd, aName, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0)
            return false;
        procLinks.store(false, std::memory_order_relaxed);
    }
    if (::linkat(aFd, "", aDirFd, aName, AT_EMPTY_PATH) == 0)
        return true;
    if (errno == ENOENT || errno == EPERM) {
        const int e = errno;
        gUnnamedLinkable.store(false, std::memory_order_relaxed);
        errno = e;
    }
    return false;
}

// Locks the new file aName of aDirFd, open as aFd, and checks that it still is the
// entry of that name: a sweep of another process may have taken and removed it in
// the moment before the lock.
bool HoldNewFile(int aDirFd, const QByteArray& aName, int aFd)
{
    if (::flock(aFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return false;
    struct stat own;
    struct stat named;
    return ::fstat(aFd, &own) == 0 && ::fstatat(aDirFd, aName.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
           && named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

// Takes a slot of the target aFileName's temporary names of the kind aKind in aDirFd:
// aPlace(name) tries to put the file there and fails with EEXIST where the name is
// taken. A stale leftover in a slot is removed and the slot taken; a slot that a
// running writer or a file of the user's holds is passed over. False with errno set
// when no slot could be had.
bool TakeSlot(int aDirFd, const QString& aFileName, TTempKind aKind,
              const std::function<bool(const QByteArray&)>& aPlace, QByteArray& aTempName)
{
    struct stat folder;
    bool haveFolder = false;
    for (int slot = 0; slot < cSlots; ++slot) {
        const QByteArray name = SlotName(aFileName, aKind, slot);
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (aPlace(name)) {
                aTempName = name;
                return true;
            }
            if (errno != EEXIST && errno != ELOOP && errno != EISDIR && errno != EAGAIN)
                return false;
            if (errno == EAGAIN)
                continue; // taken from under the new file: the slot is free again
            if (!haveFolder && ::fstat(aDirFd, &folder) != 0)
                return false;
            haveFolder = true;
            if (!RemoveIfStale(aDirFd, folder.st_dev, name.constData()))
                break;
        }
    }
    errno = EEXIST;
    return false;
}

// Creates a temporary file for the target aFileName in aDirFd: locked and marked as
// ours, and without a name where the file system allows it (aTempName then empty;
// LinkTemporary names it). Where it has no unnamed files, it is created under a name
// of the family that marks it by itself. aKind receives the family of names it takes.
TFileHandle CreateTemporary(int aDirFd, const QString& aFileName, mode_t aMode, TTempKind& aKind, QByteArray& aTempName)
{
    aTempName.clear();
    if (gUnnamedLinkable.load(std::memory_order_relaxed)) {
        TFileHandle fd(::openat(aDirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, aMode));
        if (fd) {
            // A file system without user extended attributes (or with no room left for
            // one) gives the file a name of the self-marking family.
            aKind = MarkAsOurs(fd.Fd(), EncodeFileName(aFileName)) ? TTempKind::Marked : TTempKind::Named;
            ::flock(fd.Fd(), LOCK_EX | LOCK_NB);
            return fd;
        }
    }
    aKind = TTempKind::Named;
    TFileHandle fd;
    const auto place = [&](const QByteArray& aName) {
        fd = TFileHandle(
            ::openat(aDirFd, aName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, aMode));
        if (!fd)
            return false;
        if (HoldNewFile(aDirFd, aName, fd.Fd()))
            return true;
        fd.Close();
        errno = EAGAIN;
        return false;
    };
    if (!TakeSlot(aDirFd, aFileName, aKind, place, aTempName))
        return TFileHandle();
    return fd;
}

// Gives the unnamed temporary file aFd (marked and locked) its temporary name.
bool LinkTemporary(int aDirFd, const QString& aFileName, int aFd, TTempKind aKind, QByteArray& aTempName)
{
    const auto place = [&](const QByteArray& aName) { return LinkUnnamed(aFd, aDirFd, aName.constData()); };
    return TakeSlot(aDirFd, aFileName, aKind, place, aTempName);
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
    return TemporaryName(aFileName,
                         aUniqueTail.isEmpty() ? QStringLiteral(".part") : QStringLiteral(".part-") + aUniqueTail);
}

bool IsTemporaryFileName(const QString& aFileName)
{
    return HasTemporaryName(EncodeFileName(aFileName).constData());
}

TFileHandle OpenTemporaryFile(int aDirFd, const QString& aFileName, QByteArray& aTempName, unsigned aCreateMode)
{
    TTempKind kind = TTempKind::None;
    TFileHandle fd = CreateTemporary(aDirFd, aFileName, static_cast<mode_t>(aCreateMode & 0777), kind, aTempName);
    if (fd && aTempName.isEmpty() && !LinkTemporary(aDirFd, aFileName, fd.Fd(), kind, aTempName)) {
        const int e = errno;
        fd.Close();
        errno = e;
        // Unnamed files cannot be named here after all: one made under its name.
        if (!gUnnamedLinkable.load(std::memory_order_relaxed))
            fd = CreateTemporary(aDirFd, aFileName, static_cast<mode_t>(aCreateMode & 0777), kind, aTempName);
    }
    return fd;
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
    TDirStream dir = ReadFolder(aDirFd);
    if (!dir)
        return;
    while (const struct dirent* e = dir.Next()) {
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)
            folders.emplace_back(e->d_name);
    }
    dir.Close();
    for (const QByteArray& f : folders) {
        const TFileHandle sub(::openat(aDirFd, f.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub)
            continue;
        // Another file system mounted inside the tree is not ours to clean.
        struct stat st;
        if (::fstat(sub.Fd(), &st) == 0 && st.st_dev == self.st_dev)
            RemoveStaleTemporariesAt(sub.Fd(), aRecursive, aDepth + 1, aVisited, aRemoved);
    }
}

int RemoveStaleTemporaries(const QString& aFolder, bool aRecursive)
{
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aFolder));
    if (p.isEmpty())
        return 0;
    const TFileHandle fd(::open(EncodeFileName(p).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return 0;
    std::set<std::pair<dev_t, ino_t>> visited;
    int removed = 0;
    RemoveStaleTemporariesAt(fd.Fd(), aRecursive, 0, visited, removed);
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
        const qint64 n = ReadSome(aIn, buffer, cCopyBufferSize);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!WriteAll(aOut, buffer, static_cast<std::size_t>(n)))
            return false;
        copied += n;
    }
}

// Removes the temporary file that an interrupted write of aName left in aDirFd under
// the first name of either family, unless a running writer holds it. (The further
// slots fill only while writers of one target run at the same time; the next such
// writer, or the sweep of a run, takes them over.)
static void RemoveStaleTemporaryOf(int aDirFd, const QByteArray& aName)
{
    struct stat folder;
    if (::fstat(aDirFd, &folder) != 0)
        return;
    const QString name = DecodeFileName(aName);
    for (const TTempKind kind : {TTempKind::Marked, TTempKind::Named})
        RemoveIfStale(aDirFd, folder.st_dev, SlotName(name, kind, 0).constData());
}

// How a file is written: the times to give it, the mode a new file is created with
// (before the umask), and whether it must have reached the disk before it gets its
// name. New files of bulk copies skip that wait; a replaced file never does.
struct TWriteOptions {
    const struct stat* Times = nullptr;
    mode_t CreateMode = 0666;
    bool Sync = true;
};

bool CopyIsExecutable(unsigned aSourceMode)
{
    return (aSourceMode & 0111) != 0;
}

mode_t CreateModeFor(const struct stat& aSource)
{
    return CopyIsExecutable(aSource.st_mode) ? 0777 : 0666;
}

// The process's umask, read without changing it (umask() would change it for every
// thread meanwhile); nothing where the system does not tell it.
static std::optional<mode_t> CurrentUmask()
{
    QByteArray status;
    if (!ReadFileBytes(QStringLiteral("/proc/self/status"), status))
        return std::nullopt;
    const qsizetype at = status.indexOf("\nUmask:");
    if (at < 0)
        return std::nullopt;
    const qsizetype end = status.indexOf('\n', at + 1);
    bool ok = false;
    const uint value = status.mid(at + 7, end < 0 ? -1 : end - at - 7).trimmed().toUInt(&ok, 8);
    if (!ok || value > 0777)
        return std::nullopt;
    return static_cast<mode_t>(value);
}

bool EntryExists(const QString& aPath)
{
    const QString path = ResolvePath(aPath);
    struct stat st;
    return !path.isEmpty() && ::lstat(EncodeFileName(path).constData(), &st) == 0;
}

bool MakeNewFileExecutable(const QString& aPath, QString* aError)
{
    const QString path = ResolvePath(aPath);
    if (path.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    const TFileHandle fd = OpenRegularFileAt(AT_FDCWD, EncodeFileName(path).constData(), O_RDONLY | O_NOFOLLOW);
    struct stat st;
    if (!fd || ::fstat(fd.Fd(), &st) != 0) {
        SetError(aError, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(aError, EINVAL);
        return false;
    }
    // The file was created with 0666 less the umask; where the umask cannot be read,
    // each read bit that it let through brings its execute bit.
    const std::optional<mode_t> mask = CurrentUmask();
    const mode_t mode = mask ? (0777 & ~*mask) : ((st.st_mode & 0666) | ((st.st_mode & 0444) >> 2));
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.Fd(), mode) != 0) {
        SetError(aError, errno);
        return false;
    }
    return true;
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

// Writes aName in aDirFd through a temporary file that is renamed over it once
// complete. The temporary file is written without a name where the file system
// allows it, and gets its temporary name (marked and locked) just before the rename;
// it stays locked until it has its new name and marked until then. A file that is
// replaced hands on its owner, group and mode.
static bool WriteThroughTemporary(int aDirFd, const QByteArray& aName, const std::function<bool(int)>& aWriter,
                                  const TWriteOptions& aOptions, QString* aError)
{
    const QString fileName = DecodeFileName(aName);
    QByteArray temp;
    TTempKind kind = TTempKind::None;
    TFileHandle fd = CreateTemporary(aDirFd, fileName, aOptions.CreateMode, kind, temp);
    if (!fd) {
        SetError(aError, errno);
        return false;
    }
    auto fail = [&](int e) {
        // Removed while still locked, so that no one else takes it meanwhile.
        if (!temp.isEmpty())
            ::unlinkat(aDirFd, temp.constData(), 0);
        fd.Close();
        SetError(aError, e);
        return false;
    };
    struct stat old;
    const bool replaces = ::fstatat(aDirFd, aName.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    const bool sync = aOptions.Sync || replaces;
    const auto finish = [&](int aFd) {
        if (aOptions.Times) {
            struct timespec times[2] = {aOptions.Times->st_atim, aOptions.Times->st_mtim};
            ::futimens(aFd, times);
        }
        return !sync || ::fsync(aFd) == 0;
    };
    if (replaces)
        KeepOwnerAndMode(fd.Fd(), old);
    errno = 0;
    if (!aWriter(fd.Fd()))
        return fail(errno ? errno : EIO);
    if (!finish(fd.Fd()))
        return fail(errno);
    if (temp.isEmpty() && !LinkTemporary(aDirFd, fileName, fd.Fd(), kind, temp)) {
        if (gUnnamedLinkable.load(std::memory_order_relaxed))
            return fail(errno);
        // The file cannot be named here after all: its content goes to one made under
        // its temporary name.
        TFileHandle named = CreateTemporary(aDirFd, fileName, aOptions.CreateMode, kind, temp);
        if (!named)
            return fail(errno);
        const TFileHandle unnamed = std::move(fd);
        fd = std::move(named);
        if (replaces)
            KeepOwnerAndMode(fd.Fd(), old);
        if (::lseek(unnamed.Fd(), 0, SEEK_SET) != 0 || !CopyContent(unnamed.Fd(), fd.Fd(), 0) || !finish(fd.Fd()))
            return fail(errno);
    }
    if (::renameat(aDirFd, temp.constData(), aDirFd, aName.constData()) != 0)
        return fail(errno);
    if (kind == TTempKind::Marked)
        Unmark(fd.Fd());
    const bool closed = fd.Close();
    const int closeError = errno;
    if (sync)
        ::fsync(aDirFd);
    if (!closed) {
        SetError(aError, closeError);
        return false;
    }
    return true;
}

enum class TUnnamed { Written, Failed, NotPossible };

// Writes the new file aName in aDirFd as a file without a name that gets its name
// once complete: a write that fails or is killed leaves nothing behind. NotPossible
// where the file system has no such files. Should the name have appeared meanwhile
// (or the file not be linkable), the content goes in through a named temporary file.
static TUnnamed WriteUnnamed(int aDirFd, const QByteArray& aName, const std::function<bool(int)>& aWriter,
                             const TWriteOptions& aOptions, QString* aError)
{
    if (!gUnnamedLinkable.load(std::memory_order_relaxed))
        return TUnnamed::NotPossible;
    TFileHandle fd(::openat(aDirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, aOptions.CreateMode));
    if (!fd)
        return TUnnamed::NotPossible;
    errno = 0;
    if (!aWriter(fd.Fd())) {
        SetError(aError, errno ? errno : EIO);
        return TUnnamed::Failed;
    }
    if (aOptions.Times) {
        struct timespec times[2] = {aOptions.Times->st_atim, aOptions.Times->st_mtim};
        ::futimens(fd.Fd(), times);
    }
    if (aOptions.Sync && ::fsync(fd.Fd()) != 0) {
        SetError(aError, errno);
        return TUnnamed::Failed;
    }
    if (LinkUnnamed(fd.Fd(), aDirFd, aName.constData())) {
        fd.Close();
        if (aOptions.Sync)
            ::fsync(aDirFd);
        return TUnnamed::Written;
    }
    bool ok = ::lseek(fd.Fd(), 0, SEEK_SET) == 0;
    if (ok)
        ok = WriteThroughTemporary(
            aDirFd, aName, [&](int out) { return CopyContent(fd.Fd(), out, 0); }, aOptions, aError);
    else
        SetError(aError, errno);
    return ok ? TUnnamed::Written : TUnnamed::Failed;
}

// Writes aName in the folder aDirFd: a new file without a name until it is complete,
// an existing one through a temporary file renamed over it. Leftovers of interrupted
// writes go: those of the folder the first time a run writes into it, else the one
// of this very name.
static bool WriteInFolder(int aDirFd, const QByteArray& aName, const std::function<bool(int)>& aWriter,
                          const TWriteOptions& aOptions, QString* aError)
{
    if (!SweepFolderOnce(aDirFd))
        RemoveStaleTemporaryOf(aDirFd, aName);
    struct stat st;
    if (::fstatat(aDirFd, aName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return WriteThroughTemporary(aDirFd, aName, aWriter, aOptions, aError);
    const TUnnamed r = WriteUnnamed(aDirFd, aName, aWriter, aOptions, aError);
    if (r != TUnnamed::NotPossible)
        return r == TUnnamed::Written;
    return WriteThroughTemporary(aDirFd, aName, aWriter, aOptions, aError);
}

// The times a written file gets when only its modification time is given: the time
// of the last access stays. Nothing (no time to set) without one.
static const struct stat* ModificationTimeOnly(const std::optional<std::time_t>& aModificationTime, struct stat& aTimes)
{
    if (!aModificationTime)
        return nullptr;
    std::memset(&aTimes, 0, sizeof aTimes);
    aTimes.st_atim.tv_nsec = UTIME_OMIT;
    aTimes.st_mtim.tv_sec = *aModificationTime;
    return &aTimes;
}

bool WriteNewFileAt(int aDirFd, const QByteArray& aName, const std::function<bool(int aFd)>& aWriter,
                    const std::optional<std::time_t>& aModificationTime, bool aExecutable, bool aLeftoverPossible)
{
    struct stat times;
    TWriteOptions options;
    options.Times = ModificationTimeOnly(aModificationTime, times);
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
    if (::lstat(EncodeFileName(target).constData(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = ::realpath(EncodeFileName(target).constData(), nullptr);
        if (real) {
            target = DecodeFileName(real);
            ::free(real);
        }
    }
    const QString folder = ExtractFilePath(target);
    const QByteArray name = EncodeFileName(ExtractFileName(target));
    if (name.isEmpty()) {
        SetError(aError, EISDIR);
        return false;
    }
    const TFileHandle dirFd(
        ::open(folder.isEmpty() ? "." : EncodeFileName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        SetError(aError, errno);
        return false;
    }
    return WriteInFolder(dirFd.Fd(), name, aWriter, aOptions, aError);
}

bool ReplaceFileAt(int aDirFd, const QByteArray& aName, const std::function<bool(int aFd)>& aWriter,
                   const std::optional<std::time_t>& aModificationTime, QString* aError)
{
    struct stat times;
    TWriteOptions options;
    options.Times = ModificationTimeOnly(aModificationTime, times);
    struct stat st;
    if (::fstatat(aDirFd, aName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        // Written through to the link's target, wherever that lies.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d/", aDirFd);
        return WriteTempAndRename(DecodeFileName(QByteArray(self) + aName), aWriter, options, aError);
    }
    if (!SweepFolderOnce(aDirFd))
        RemoveStaleTemporaryOf(aDirFd, aName);
    return WriteThroughTemporary(aDirFd, aName, aWriter, options, aError);
}

bool WriteFileAtomic(const QString& aPath, const QByteArray& aBytes, QString* aError)
{
    return WriteTempAndRename(
        aPath, [&](int fd) { return WriteAll(fd, aBytes.constData(), static_cast<std::size_t>(aBytes.size())); },
        TWriteOptions(), aError);
}

bool WriteFileAtomicWith(const QString& aPath, const std::function<bool(int aFd)>& aWriter, QString* aError)
{
    TWriteOptions options;
    options.Sync = false;
    return WriteTempAndRename(aPath, aWriter, options, aError);
}

// Opens the file aName of the folder aDirFd (AT_FDCWD for a path) for copying; a
// closed handle with aError set where it cannot be read or is no regular file.
static TFileHandle OpenCopySource(int aDirFd, const char* aName, struct stat& aStat, QString* aError)
{
    TFileHandle in = OpenForReadingAt(aDirFd, aName);
    if (!in || ::fstat(in.Fd(), &aStat) != 0) {
        SetError(aError, errno);
        return TFileHandle();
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
    const TFileHandle in = OpenCopySource(AT_FDCWD, EncodeFileName(source).constData(), st, aError);
    if (!in)
        return false;
    TWriteOptions options;
    options.Times = aKeepTime ? &st : nullptr;
    options.CreateMode = CreateModeFor(st);
    return WriteTempAndRename(
        aTarget, [&](int out) { return CopyContent(in.Fd(), out, st.st_size); }, options, aError);
}

bool TFolderCopy::Adopt(TFileHandle aFd, const QString& aPath, bool aMadeNow)
{
    FFd = std::move(aFd);
    FPath = aPath;
    FHeldLinks = false;
    FNames.Clear();
    struct stat st;
    if (::fstat(FFd.Fd(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    FDevice = st.st_dev;
    FInode = st.st_ino;
    if (aMadeNow)
        return true;
    TDirStream dir(DuplicateHandle(FFd.Fd()));
    if (!dir)
        return false;
    std::vector<QByteArray> temporaries;
    while (const struct dirent* e = dir.Next()) {
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
            FHeldLinks = true;
        // What interrupted writes of this program left here goes, as the next write
        // of each would remove it; the new files of this copy never leave any.
        if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && HasTemporaryName(e->d_name))
            temporaries.emplace_back(e->d_name);
        else
            FNames.Add(DecodeFileName(e->d_name));
    }
    const bool ok = errno == 0;
    dir.Close();
    for (const QByteArray& temp : temporaries) {
        if (!RemoveIfStale(FFd.Fd(), st.st_dev, temp.constData()))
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
    TFileHandle fd(::open(EncodeFileName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && Adopt(std::move(fd), path, false);
}

bool TFolderCopy::OpenSub(TFolderCopy& aParent, const QString& aName)
{
    const QString* existing = aParent.FNames.Resolve(aName);
    const QString name = existing ? *existing : aName;
    const QByteArray encoded = EncodeFileName(name);
    bool made = false;
    if (!existing) {
        if (::mkdirat(aParent.FFd.Fd(), encoded.constData(), 0777) == 0) {
            made = true;
            aParent.FNames.Add(name);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    // A link to a folder counts as the folder, as when the path is created by name.
    TFileHandle fd(::openat(aParent.FFd.Fd(), encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && Adopt(std::move(fd), IncludeTrailingPathDelimiter(aParent.FPath) + name, made);
}

bool TFolderCopy::CopyFile(int aSourceDirFd, const QByteArray& aSourceName, const QString& aName, QString* aError)
{
    struct stat st;
    const TFileHandle in = OpenCopySource(aSourceDirFd, aSourceName.constData(), st, aError);
    if (!in)
        return false;
    const auto writer = [&](int out) { return CopyContent(in.Fd(), out, st.st_size); };
    TWriteOptions options;
    options.Times = &st;
    options.CreateMode = CreateModeFor(st);
    return WriteEntry(aName, aSourceName, writer, options, aError);
}

bool TFolderCopy::WriteFile(const QString& aName, const std::function<bool(int aFd)>& aWriter, QString* aError)
{
    const QByteArray name = EncodeFileName(aName);
    if (name.isEmpty() || name.contains('/')) {
        SetError(aError, EINVAL);
        return false;
    }
    TWriteOptions options;
    return WriteEntry(aName, name, aWriter, options, aError);
}

bool TFolderCopy::WriteEntry(const QString& aName, const QByteArray& aRawName,
                             const std::function<bool(int aFd)>& aWriter, TWriteOptions& aOptions, QString* aError)
{
    QString existing;
    {
        const std::lock_guard<std::mutex> lock(FNamesMutex);
        if (const QString* found = FNames.Resolve(aName))
            existing = *found;
    }
    // An existing file (or a link to one) is replaced as any other write replaces it.
    if (!existing.isEmpty())
        return WriteTempAndRename(IncludeTrailingPathDelimiter(FPath) + existing, aWriter, aOptions, aError);
    // A new file of a folder copy does not wait for the disk (see the benchmark for the
    // cost): after a power cut it may be shorter than its source, and the copy is run
    // again. A replaced file always waits.
    aOptions.Sync = false;
    const TUnnamed r = WriteUnnamed(FFd.Fd(), aRawName, aWriter, aOptions, aError);
    // Leftovers of earlier writes in this folder went when it was opened.
    const bool ok = r == TUnnamed::NotPossible ? WriteThroughTemporary(FFd.Fd(), aRawName, aWriter, aOptions, aError)
                                               : r == TUnnamed::Written;
    if (ok) {
        const std::lock_guard<std::mutex> lock(FNamesMutex);
        FNames.Add(aName);
    }
    return ok;
}

bool AppendToFile(const QString& aPath, const std::function<QByteArray(const QByteArray& aCurrent)>& aAddition,
                  QString* aError)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    // What is read and added to must be a file: the open waits for no pipe or device.
    TFileHandle fd = OpenRegularFileAt(AT_FDCWD, EncodeFileName(p).constData(), O_RDWR | O_CREAT | O_APPEND, 0666);
    if (!fd) {
        SetError(aError, errno);
        return false;
    }
    auto fail = [&](int e) {
        fd.Close();
        SetError(aError, e);
        return false;
    };
    // Another writer holds the lock: wait for it, until the program's stop request
    // (a holder that never lets go would hold up the stop).
    const int lockError = WaitForLock(fd.Fd(), -1);
    if (lockError == EWOULDBLOCK) {
        fd.Close();
        if (aError)
            *aError = StopReason();
        return false;
    }
    // ENOLCK, EOPNOTSUPP: no locks on this file system.
    if (lockError != 0 && lockError != ENOLCK && lockError != EOPNOTSUPP)
        return fail(lockError);
    // What the file holds now that no other writer is busy with it.
    QByteArray current;
    for (;;) {
        char buffer[1 << 16];
        const ssize_t n = ::pread(fd.Fd(), buffer, sizeof buffer, current.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        current.append(buffer, n);
    }
    const QByteArray addition = aAddition(current);
    if (addition.isEmpty())
        return true;
    // The addition is not forced to the disk: the lock and the single write keep every
    // line whole and the older lines are never rewritten, so a power cut can cost at
    // most the newest lines. Only a taken-back write is synced, so the file is known
    // to hold what it held.
    if (!WriteAll(fd.Fd(), addition.constData(), static_cast<std::size_t>(addition.size()))) {
        const int e = errno;
        // The file keeps exactly what it held.
        if (::ftruncate(fd.Fd(), static_cast<off_t>(current.size())) == 0)
            ::fsync(fd.Fd());
        return fail(e);
    }
    if (!fd.Close()) {
        SetError(aError, errno);
        return false;
    }
    return true;
}

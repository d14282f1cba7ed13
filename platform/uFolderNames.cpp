#include "platform/uFolderNames.h"

#include "platform/uFileHandle.h"
#include "platform/uPathNames.h"
#include "platform/uTextCodec.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Folders kept at most; the one used longest ago goes first.
constexpr std::size_t cMaxFolders = 256;
// Kept folders that also keep a descriptor open for making folders in them; the one
// used longest ago gives its descriptor up first.
constexpr std::size_t cMaxOpenFolders = 8;

constexpr std::uint32_t cWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
// What tells that a path no longer leads to the folder it led to: the folder itself or
// a folder on the way is moved, deleted or changes its permissions, or a folder is
// removed, moved away or replaced in a folder on the way.
constexpr std::uint32_t cPathMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
                                    | IN_ONLYDIR;
// Paths known to lead to their folders at most; more start the list anew.
constexpr int cMaxPaths = 256;
// Paths deeper than this are looked at afresh each time.
constexpr qsizetype cMaxPathDepth = 64;

} // namespace

// The name folded as QString::compare(..., Qt::CaseInsensitive) folds it: each UTF-16
// unit on its own, a low surrogate together with the high one before it.
std::size_t FoldedHash(QStringView aName)
{
    std::uint64_t h = 1469598103934665603ULL;
    char32_t last = 0;
    for (const QChar c : aName) {
        const char32_t unit = c.unicode();
        char32_t ucs4 = unit;
        if (QChar::isLowSurrogate(unit) && QChar::isHighSurrogate(last))
            ucs4 = QChar::surrogateToUcs4(static_cast<char16_t>(last), static_cast<char16_t>(unit));
        last = unit;
        // Plain ASCII, the usual case, folds without a table.
        const char32_t folded = ucs4 < 0x80 ? (ucs4 >= u'A' && ucs4 <= u'Z' ? ucs4 + 32 : ucs4)
                                            : QChar::toCaseFolded(ucs4);
        h = (h ^ folded) * 1099511628211ULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
}

namespace {

bool SameIgnoringCase(const QString& a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// File systems whose change notification reports every change, whoever makes it.
bool NotifiesEveryChange(int aFd)
{
    struct statfs fs;
    if (::fstatfs(aFd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2FC12FC1UL: // ZFS
    case 0xCA451A4EUL: // bcachefs
    case 0x3153464AUL: // JFS
        return true;
    default:
        return false;
    }
}

// A path that leads to a folder, with no symbolic link on the way, and the watch on
// that folder.
struct TPathLink {
    dev_t Dev = 0;
    ino_t Ino = 0;
    int Wd = -1;
};

// The names of one kept folder.
struct TFolder {
    dev_t Dev = 0;
    ino_t Ino = 0;
    std::uint64_t LastUse = 0;
    TFoldedNames Names;
    // The folder, open, while folders are being made in it; shared so that a call
    // that uses it outside the lock keeps it open when the folder is forgotten.
    std::shared_ptr<const TFileHandle> Open;
};

// Lists the open folder aFd into aFolder.
bool ReadNames(TFileHandle aFd, TFolder& aFolder)
{
    TDirStream dir(std::move(aFd));
    if (!dir)
        return false;
    while (const struct dirent* e = dir.Next())
        aFolder.Names.Add(DecodeFileName(e->d_name));
    return errno == 0;
}

// The lookup through a fresh listing, for folders that are not kept.
bool FindByListing(const QString& aFolder, const QString& aName, QString& aFound, bool& aFolderFound)
{
    TFileHandle fd(::open(EncodeFileName(aFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    TFolder folder;
    aFolderFound = ReadNames(std::move(fd), folder);
    const QString* found = folder.Names.FirstMatch(aName);
    if (!found)
        return false;
    aFound = *found;
    return true;
}

class TFolderNames {
public:
    bool Find(const QString& aFolder, const QString& aName, QString& aFound, bool& aFolderFound)
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        if (!Start())
            return FindByListing(aFolder, aName, aFound, aFolderFound);
        ApplyChanges();
        const QByteArray path = EncodeFileName(aFolder);
        struct stat st;
        if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        TFolder* folder = Kept(st.st_dev, st.st_ino);
        if (!folder) {
            folder = Keep(path);
            if (!folder)
                return FindByListing(aFolder, aName, aFound, aFolderFound);
        }
        aFolderFound = true;
        folder->LastUse = ++FClock;
        const QString* found = folder->Names.FirstMatch(aName);
        if (!found)
            return false;
        aFound = *found;
        return true;
    }

    // aPath: the encoded path, aSlash: the position of its last separator, aName:
    // the name after it.
    TQuickFolder MakeFolder(const QByteArray& aPath, qsizetype aSlash, QStringView aName)
    {
        const QByteArrayView parentPath = QByteArrayView(aPath).first(aSlash);
        std::shared_ptr<const TFileHandle> parent;
        QByteArray present;
        {
            const std::lock_guard<std::mutex> lock(FMutex);
            if (!Start())
                return TQuickFolder::Unknown;
            ApplyChanges();
            // No look at the file system where the path is known to lead to the
            // folder still: the notifications above would have told otherwise.
            TFolder* folder = FLastFolder && FLastEpoch == FEpoch && parentPath == FLastParent ? FLastFolder : nullptr;
            if (!folder) {
                folder = LinkedFolder(parentPath.toByteArray());
                if (!folder)
                    return TQuickFolder::Unknown;
                FLastParent = parentPath.toByteArray();
                FLastFolder = folder;
                FLastEpoch = FEpoch;
            }
            folder->LastUse = ++FClock;
            if (!folder->Open && !OpenKept(parentPath.toByteArray(), *folder))
                return TQuickFolder::Unknown;
            parent = folder->Open;
            if (const QString* found = folder->Names.Resolve(aName))
                present = EncodeFileName(*found);
        }
        // The system call itself runs outside the lock: other threads may look up
        // names meanwhile.
        if (!present.isEmpty()) {
            struct stat st;
            return ::fstatat(parent->Fd(), present.constData(), &st, 0) == 0 && S_ISDIR(st.st_mode)
                       ? TQuickFolder::Exists
                       : TQuickFolder::Unknown;
        }
        return ::mkdirat(parent->Fd(), aPath.constData() + aSlash + 1, 0777) == 0 ? TQuickFolder::Made
                                                                                  : TQuickFolder::Unknown;
    }

private:
    // The kept folder that aPath leads to.
    TFolder* LinkedFolder(const QByteArray& aPath)
    {
        if (FPaths.size() + FUnlinked.size() >= cMaxPaths) {
            FPaths.clear();
            FUnlinked.clear();
            ++FEpoch;
        }
        const TPathLink* link = aPath.count('/') <= cMaxPathDepth ? Link(aPath) : nullptr;
        if (!link)
            return nullptr;
        const dev_t dev = link->Dev;
        const ino_t ino = link->Ino;
        TFolder* folder = Kept(dev, ino);
        if (!folder)
            folder = Keep(aPath);
        if (!folder || folder->Dev != dev || folder->Ino != ino)
            return nullptr;
        return folder;
    }

    // Where the absolute path aPath leads, with a watch on every folder on the way, so
    // that a change that makes it lead elsewhere is notified (cPathMask). Nullptr for
    // a path that is no folder, holds a symbolic link or crosses a file system whose
    // notification misses changes.
    const TPathLink* Link(const QByteArray& aPath)
    {
        const auto known = FPaths.constFind(aPath);
        if (known != FPaths.cend())
            return &*known;
        if (aPath.isEmpty() || aPath.front() != '/' || FUnlinked.contains(aPath))
            return nullptr;
        if (aPath.size() > 1) {
            const qsizetype slash = aPath.lastIndexOf('/');
            if (!Link(slash == 0 ? QByteArray("/") : aPath.left(slash)))
                return nullptr;
        }
        TFileHandle fd(::open(aPath.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        const bool folder = fd && ::fstat(fd.Fd(), &st) == 0 && S_ISDIR(st.st_mode);
        // A symbolic link, or a file system whose notification misses changes, is not
        // asked again: the paths through it take the long way.
        if ((!fd && (errno == ENOTDIR || errno == ELOOP)) || (folder && !NotifiesEveryChange(fd.Fd()))) {
            FUnlinked.insert(aPath);
            return nullptr;
        }
        if (!folder)
            return nullptr;
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd.Fd());
        const int wd = ::inotify_add_watch(FNotify.Fd(), self.constData(), cPathMask | IN_MASK_ADD);
        if (wd < 0)
            return nullptr;
        // A change between the opening and the watch: the path must lead to the
        // folder watched, from now on every change is notified.
        struct stat now;
        if (::fstatat(AT_FDCWD, aPath.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev
            || now.st_ino != st.st_ino)
            return nullptr;
        return &*FPaths.insert(aPath, TPathLink{st.st_dev, st.st_ino, wd});
    }

    // The paths that lead through the folder watched by aWd, or through its entry
    // aName, may lead elsewhere now.
    void ForgetPaths(int aWd, const QByteArray& aName = QByteArray())
    {
        if (FPaths.isEmpty())
            return;
        std::vector<QByteArray> gone;
        for (auto it = FPaths.cbegin(); it != FPaths.cend(); ++it) {
            if (it->Wd == aWd)
                gone.push_back(aName.isEmpty() ? it.key() : (it.key() == "/" ? "/" : it.key() + '/') + aName);
        }
        if (!gone.empty())
            ++FEpoch;
        for (const QByteArray& path : gone) {
            const QByteArray below = path == "/" ? path : path + '/';
            FPaths.removeIf([&](const auto& aEntry) { return aEntry.key() == path || aEntry.key().startsWith(below); });
        }
    }

    // Opens the kept folder aFolder found at aPath for making folders in it.
    bool OpenKept(const QByteArray& aPath, TFolder& aFolder)
    {
        TFileHandle fd(::open(aPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (!fd || ::fstat(fd.Fd(), &st) != 0 || st.st_dev != aFolder.Dev || st.st_ino != aFolder.Ino)
            return false;
        // The folders that are open, the one used longest ago given up first.
        std::erase_if(FOpen, [&](int aWd) { return !FFolders.contains(aWd) || !FFolders.at(aWd).Open; });
        if (FOpen.size() >= cMaxOpenFolders) {
            const auto oldest = std::min_element(FOpen.begin(), FOpen.end(), [&](int a, int b) {
                return FFolders.at(a).LastUse < FFolders.at(b).LastUse;
            });
            FFolders.at(*oldest).Open.reset();
            FOpen.erase(oldest);
        }
        aFolder.Open = std::make_shared<const TFileHandle>(std::move(fd));
        FOpen.push_back(FWatchByInode.at({aFolder.Dev, aFolder.Ino}));
        return true;
    }

    bool Start()
    {
        if (!FStarted) {
            FStarted = true;
            FNotify = TFileHandle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        }
        return FNotify.IsOpen();
    }

    TFolder* Kept(dev_t aDev, ino_t aIno)
    {
        const auto it = FWatchByInode.find({aDev, aIno});
        return it == FWatchByInode.end() ? nullptr : &FFolders.at(it->second);
    }

    // Starts keeping the folder at aPath: watch first, then list, so that no change
    // falls between the two; changes made meanwhile come in again as notifications,
    // which are applied in order and agree with the listing.
    TFolder* Keep(const QByteArray& aPath)
    {
        TFileHandle fd(::open(aPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return nullptr;
        struct stat st;
        if (::fstat(fd.Fd(), &st) != 0 || !NotifiesEveryChange(fd.Fd()))
            return nullptr;
        // Through the open descriptor, so that the watch is on the folder just opened.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd.Fd());
        const int wd = ::inotify_add_watch(FNotify.Fd(), self.constData(), cWatchMask | IN_MASK_ADD);
        if (wd < 0)
            return nullptr;
        Forget(wd);
        TFolder folder;
        folder.Dev = st.st_dev;
        folder.Ino = st.st_ino;
        if (!ReadNames(std::move(fd), folder)) {
            ::inotify_rm_watch(FNotify.Fd(), wd);
            return nullptr;
        }
        if (FFolders.size() >= cMaxFolders)
            ForgetOldest();
        FWatchByInode[{folder.Dev, folder.Ino}] = wd;
        FFolders[wd] = std::move(folder);
        ApplyChanges();
        const auto it = FFolders.find(wd);
        return it == FFolders.end() ? nullptr : &it->second;
    }

    void Forget(int aWd)
    {
        const auto it = FFolders.find(aWd);
        if (it == FFolders.end())
            return;
        ++FEpoch;
        FWatchByInode.erase({it->second.Dev, it->second.Ino});
        FFolders.erase(it);
    }

    // Forgets the eighth of the folders used longest ago: one pass over them makes
    // room for many new ones.
    void ForgetOldest()
    {
        std::vector<std::pair<std::uint64_t, int>> ages;
        ages.reserve(FFolders.size());
        for (const auto& [wd, folder] : FFolders)
            ages.emplace_back(folder.LastUse, wd);
        if (ages.empty())
            return;
        const std::size_t count = std::max<std::size_t>(1, ages.size() / 8);
        std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(count - 1), ages.end());
        for (std::size_t i = 0; i < count; ++i) {
            const int wd = ages[i].second;
            Forget(wd);
            ::inotify_rm_watch(FNotify.Fd(), wd);
            ForgetPaths(wd);
        }
    }

    void ForgetAll()
    {
        for (const auto& [wd, folder] : FFolders)
            ::inotify_rm_watch(FNotify.Fd(), wd);
        FFolders.clear();
        FWatchByInode.clear();
        FPaths.clear();
        ++FEpoch;
    }

    // Applies every change notified so far to the kept folders.
    void ApplyChanges()
    {
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(FNotify.Fd(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    // The notification broke down: nothing kept can be trusted.
                    ForgetAll();
                    FNotify.Close();
                }
                return;
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                Apply(*e);
            }
            // A read that left room for the longest event took everything queued.
            if (static_cast<std::size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer)
                return;
        }
    }

    void Apply(const struct inotify_event& e)
    {
        if (e.mask & IN_Q_OVERFLOW) {
            ForgetAll();
            return;
        }
        if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
            Forget(e.wd);
            ForgetPaths(e.wd);
            return;
        }
        if (e.len == 0) {
            if (e.mask & (IN_MOVE_SELF | IN_ATTRIB))
                ForgetPaths(e.wd);
            return;
        }
        // The attributes of an entry change nothing kept here.
        if (!(e.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)))
            return;
        const QByteArrayView raw(e.name, static_cast<qsizetype>(::strnlen(e.name, e.len)));
        if ((e.mask & IN_ISDIR) && (e.mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)))
            ForgetPaths(e.wd, raw.toByteArray());
        const auto it = FFolders.find(e.wd);
        if (it == FFolders.end())
            return;
        const QString name = DecodeFileName(raw);
        if (e.mask & (IN_CREATE | IN_MOVED_TO))
            it->second.Names.Add(name);
        else if (e.mask & (IN_DELETE | IN_MOVED_FROM))
            it->second.Names.Remove(name);
    }

    std::mutex FMutex;
    bool FStarted = false;
    TFileHandle FNotify;
    std::uint64_t FClock = 0;
    std::unordered_map<int, TFolder> FFolders;
    std::map<std::pair<dev_t, ino_t>, int> FWatchByInode;
    QHash<QByteArray, TPathLink> FPaths;
    QSet<QByteArray> FUnlinked;
    // The kept folders that are open.
    std::vector<int> FOpen;
    // Counts every folder and path forgotten: the folder of the last MakeFolder call
    // is taken again only while nothing was.
    std::uint64_t FEpoch = 0;
    QByteArray FLastParent;
    TFolder* FLastFolder = nullptr;
    std::uint64_t FLastEpoch = 0;
};

// Lives as long as the process; nothing is freed at its end.
TFolderNames& Names()
{
    static TFolderNames* const names = new TFolderNames;
    return *names;
}

} // namespace

void TFoldedNames::Add(const QString& aName)
{
    const auto [from, to] = FNames.equal_range(FoldedHash(aName));
    for (auto it = from; it != to; ++it) {
        if (it->second == aName)
            return;
    }
    FNames.emplace_hint(to, FoldedHash(aName), aName);
}

void TFoldedNames::Remove(const QString& aName)
{
    const auto [from, to] = FNames.equal_range(FoldedHash(aName));
    for (auto it = from; it != to; ++it) {
        if (it->second == aName) {
            FNames.erase(it);
            return;
        }
    }
}

const QString* TFoldedNames::FirstMatch(QStringView aName) const
{
    const QString* first = nullptr;
    const auto [from, to] = FNames.equal_range(FoldedHash(aName));
    for (auto it = from; it != to; ++it) {
        if ((!first || it->second < *first) && SameIgnoringCase(it->second, aName))
            first = &it->second;
    }
    return first;
}

const QString* TFoldedNames::Resolve(QStringView aName) const
{
    const QString* first = nullptr;
    const auto [from, to] = FNames.equal_range(FoldedHash(aName));
    for (auto it = from; it != to; ++it) {
        if (it->second == aName)
            return &it->second;
        if ((!first || it->second < *first) && SameIgnoringCase(it->second, aName))
            first = &it->second;
    }
    return first;
}

bool FindFolderEntryIgnoringCase(const QString& aFolder, const QString& aName, QString& aFound, bool* aFolderFound)
{
    const QString folder = aFolder.isEmpty() ? QStringLiteral(".") : aFolder;
    bool folderFound = false;
    const bool found = Names().Find(folder, aName, aFound, folderFound);
    if (aFolderFound)
        *aFolderFound = folderFound;
    return found;
}

// A "\" in a name that comes from the file system is part of the name: a path that
// exists as written, or whose folder exists as written, is taken as it stands.
static bool IsLiteralPath(const QString& aPath)
{
    if (!aPath.contains(u'\\'))
        return false;
    struct stat st;
    if (::lstat(EncodeFileName(aPath).constData(), &st) == 0)
        return true;
    const qsizetype slash = aPath.lastIndexOf(u'/');
    return slash > 0 && !aPath.mid(slash + 1).contains(u'\\')
           && ::stat(EncodeFileName(aPath.left(slash)).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

TQuickFolder MakeFolderIgnoringCase(const QString& aPath)
{
    const qsizetype slash = aPath.lastIndexOf(u'/');
    if (slash <= 0 || !aPath.startsWith(u'/'))
        return TQuickFolder::Unknown;
    const QStringView name = QStringView(aPath).mid(slash + 1);
    if (name.isEmpty() || name == u"." || name == u"..")
        return TQuickFolder::Unknown;
    // Names are encoded one character at a time, so the last separator is the last
    // one of the encoded path too.
    const QByteArray path = EncodeFileName(aPath);
    return Names().MakeFolder(path, path.lastIndexOf('/'), name);
}

QString ResolvePath(const QString& aPath)
{
    if (aPath.isEmpty() || IsUnreachablePath(aPath))
        return QString();
    if (IsLiteralPath(aPath))
        return aPath;
    const QString native = ToNativeSeparators(aPath);
    const QByteArray encoded = EncodeFileName(native);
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
            if (folderFound || ::lstat(EncodeFileName(parent).constData(), &st) == 0)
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
            if (::lstat(EncodeFileName(probe).constData(), &st) != 0
                && !FindFolderEntryIgnoringCase(candidate, part, chosen))
                lookingUp = false;
        }
        current = candidate + chosen;
        first = false;
    }
    return current;
}

#include "platform/uDirWalk.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// Descriptors the walk keeps open at most; deeper trees close the shallowest ones
// and open them again on the way back.
constexpr int cMaxOpenFolders = 64;
constexpr size_t cReadBuffer = 64 * 1024;

constexpr int cOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

struct TFolderId {
    dev_t Dev;
    ino_t Ino;
    bool operator==(const TFolderId& o) const { return Dev == o.Dev && Ino == o.Ino; }
};

struct TFolderIdHash {
    size_t operator()(const TFolderId& id) const
    {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.Ino) * 0x9E3779B97F4A7C15ull
                                          ^ static_cast<std::uint64_t>(id.Dev));
    }
};

// One name read from a folder: its place in the name store and its type.
struct TName {
    std::uint32_t Offset;
    std::uint32_t Length;
    unsigned char Type;
    bool Ascii;
};

// One folder on the way down.
struct TLevel {
    int Fd = -1;
    TFolderId Id{};
    // Its names: [First, End) of the walk's name list, next one at Next.
    size_t First = 0;
    size_t End = 0;
    size_t Next = 0;
    // Where its own name begins in the relative path (its parent's path length).
    size_t PathStart = 0;
    // The length of the relative path with its name and "/".
    size_t PathEnd = 0;
    // Length of the name store before its names were added.
    size_t StoreStart = 0;
};

bool IsPseudoFileSystem(int aFd)
{
    struct statfs fs;
    if (::fstatfs(aFd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case NSFS_MAGIC:
    case BINFMTFS_MAGIC:
        return true;
    default:
        return false;
    }
}

unsigned char FoldAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

class TWalker {
public:
    TWalker(bool aRecurse, const TDirWalk::TVisitor& aVisit, const TDirWalk::TStopRequested& aStop)
        : FRecurse(aRecurse), FVisit(aVisit), FStop(aStop)
    {
        FBuffer.resize(cReadBuffer);
    }
    ~TWalker()
    {
        for (TLevel& level : FLevels)
            CloseLevel(level);
    }

    bool Run(const QByteArray& aRoot);

private:
    bool ReadNames(int aFd);
    void SortNames(size_t aFirst, size_t aEnd);
    bool Less(const TName& a, const TName& b) const;
    std::string_view NameOf(const TName& n) const { return {FStore.data() + n.Offset, n.Length}; }

    void SeedAncestors(const QByteArray& aRoot);
    int OpenChild(int aParentFd, const char* aName);
    int OpenAt(int aFd, const char* aName);
    void MakeRoomForOneMore();
    void CloseLevel(TLevel& aLevel);
    bool EnsureOpen(size_t aIndex, int aChildFd);
    int ReopenByPath(size_t aIndex);
    void Enter(int aFd, const TFolderId& aId, std::string_view aName);
    void Leave();

    const bool FRecurse;
    const TDirWalk::TVisitor& FVisit;
    const TDirWalk::TStopRequested& FStop;

    QByteArray FRoot;
    std::vector<char> FBuffer;
    std::vector<char> FStore;
    std::vector<TName> FNames;
    std::vector<TLevel> FLevels;
    std::string FPath;
    std::unordered_set<TFolderId, TFolderIdHash> FSeen;
    int FOpenCount = 0;
};

bool TWalker::Run(const QByteArray& aRoot)
{
    FRoot = aRoot;
    const int fd = ::open(aRoot.constData(), cOpenFlags);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    SeedAncestors(aRoot);
    const TFolderId rootId{st.st_dev, st.st_ino};
    FSeen.insert(rootId);
    ++FOpenCount;
    Enter(fd, rootId, {});

    while (!FLevels.empty()) {
        if (FStop && FStop())
            return false;
        const size_t depth = FLevels.size() - 1;
        TLevel& level = FLevels.back();
        if (level.Next == level.End) {
            Leave();
            continue;
        }
        const TName name = FNames[level.Next++];
        const std::string entryName(NameOf(name));

        struct stat target;
        bool haveTarget = false;
        TDirWalk::TKind kind;
        if (name.Type == DT_DIR) {
            kind = TDirWalk::TKind::Folder;
        } else if (name.Type == DT_REG) {
            kind = TDirWalk::TKind::File;
        } else if (name.Type == DT_LNK || name.Type == DT_UNKNOWN) {
            // A link counts as what it leads to.
            if (!EnsureOpen(depth, -1) || ::fstatat(FLevels[depth].Fd, entryName.c_str(), &target, 0) != 0)
                continue;
            haveTarget = true;
            if (S_ISDIR(target.st_mode))
                kind = TDirWalk::TKind::Folder;
            else if (S_ISREG(target.st_mode))
                kind = TDirWalk::TKind::File;
            else
                continue;
        } else {
            continue;
        }

        FVisit(TDirWalk::TEntry{entryName, kind, FPath});
        if (kind != TDirWalk::TKind::Folder || !FRecurse)
            continue;
        if (haveTarget && FSeen.count(TFolderId{target.st_dev, target.st_ino}) != 0)
            continue;
        if (!EnsureOpen(depth, -1))
            continue;
        const int child = OpenChild(FLevels[depth].Fd, entryName.c_str());
        if (child < 0)
            continue;
        struct stat st2;
        if (::fstat(child, &st2) != 0) {
            ::close(child);
            continue;
        }
        const TFolderId id{st2.st_dev, st2.st_ino};
        if (!FSeen.insert(id).second
            || (id.Dev != FLevels[depth].Id.Dev && IsPseudoFileSystem(child))) {
            ::close(child);
            continue;
        }
        ++FOpenCount;
        Enter(child, id, entryName);
    }
    return true;
}

void TWalker::Enter(int aFd, const TFolderId& aId, std::string_view aName)
{
    TLevel level;
    level.Fd = aFd;
    level.Id = aId;
    level.PathStart = FPath.size();
    level.StoreStart = FStore.size();
    level.First = FNames.size();
    FPath.append(aName);
    if (!aName.empty())
        FPath.push_back('/');
    level.PathEnd = FPath.size();
    // What could be read counts; an unreadable rest contributes nothing.
    ReadNames(aFd);
    level.End = FNames.size();
    level.Next = level.First;
    SortNames(level.First, level.End);
    FLevels.push_back(level);
}

void TWalker::Leave()
{
    TLevel level = FLevels.back();
    FLevels.pop_back();
    // The parent is needed again for its remaining entries.
    if (!FLevels.empty()) {
        TLevel& parent = FLevels.back();
        if (parent.Fd < 0 && parent.Next < parent.End && !EnsureOpen(FLevels.size() - 1, level.Fd))
            parent.Next = parent.End;
    }
    CloseLevel(level);
    FPath.resize(level.PathStart);
    FNames.resize(level.First);
    FStore.resize(level.StoreStart);
}

void TWalker::CloseLevel(TLevel& aLevel)
{
    if (aLevel.Fd >= 0) {
        ::close(aLevel.Fd);
        aLevel.Fd = -1;
        --FOpenCount;
    }
}

bool TWalker::ReadNames(int aFd)
{
    for (;;) {
        const ssize_t n = ::getdents64(aFd, FBuffer.data(), FBuffer.size());
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t pos = 0; pos < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(FBuffer.data() + pos);
            pos += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            const size_t length = std::strlen(name);
            bool ascii = true;
            for (size_t i = 0; i < length; ++i) {
                if (static_cast<unsigned char>(name[i]) >= 0x80) {
                    ascii = false;
                    break;
                }
            }
            FNames.push_back(TName{static_cast<std::uint32_t>(FStore.size()), static_cast<std::uint32_t>(length),
                                   d->d_type, ascii});
            FStore.insert(FStore.end(), name, name + length);
        }
    }
}

bool TWalker::Less(const TName& a, const TName& b) const
{
    const std::string_view x = NameOf(a);
    const std::string_view y = NameOf(b);
    if (a.Ascii && b.Ascii) {
        const size_t n = std::min(x.size(), y.size());
        for (size_t i = 0; i < n; ++i) {
            const unsigned char cx = FoldAscii(static_cast<unsigned char>(x[i]));
            const unsigned char cy = FoldAscii(static_cast<unsigned char>(y[i]));
            if (cx != cy)
                return cx < cy;
        }
        if (x.size() != y.size())
            return x.size() < y.size();
        return x < y;
    }
    const QString qx = QFile::decodeName(QByteArray(x.data(), static_cast<qsizetype>(x.size())));
    const QString qy = QFile::decodeName(QByteArray(y.data(), static_cast<qsizetype>(y.size())));
    const int c = qx.compare(qy, Qt::CaseInsensitive);
    if (c != 0)
        return c < 0;
    if (qx != qy)
        return qx < qy;
    return x < y;
}

void TWalker::SortNames(size_t aFirst, size_t aEnd)
{
    if (aEnd - aFirst < 2)
        return;
    std::sort(FNames.begin() + static_cast<std::ptrdiff_t>(aFirst), FNames.begin() + static_cast<std::ptrdiff_t>(aEnd),
              [this](const TName& a, const TName& b) { return Less(a, b); });
}

void TWalker::SeedAncestors(const QByteArray& aRoot)
{
    // A link to a folder that holds the root would walk the root's tree again and
    // everything around it (a wine prefix links "z:" to "/").
    char* real = ::realpath(aRoot.constData(), nullptr);
    if (!real)
        return;
    const std::string path(real);
    std::free(real);
    struct stat st;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/')
            continue;
        const std::string prefix = i == 0 ? std::string("/") : path.substr(0, i);
        if (::stat(prefix.c_str(), &st) == 0)
            FSeen.insert(TFolderId{st.st_dev, st.st_ino});
    }
}

int TWalker::OpenChild(int aParentFd, const char* aName)
{
    MakeRoomForOneMore();
    return OpenAt(aParentFd, aName);
}

int TWalker::OpenAt(int aFd, const char* aName)
{
    for (;;) {
        const int fd = ::openat(aFd, aName, cOpenFlags);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
            return fd;
        // The process is short of descriptors: give back the shallowest one of ours
        // that this open does not start from, and try again.
        bool freed = false;
        for (TLevel& level : FLevels) {
            if (level.Fd >= 0 && level.Fd != aFd) {
                CloseLevel(level);
                freed = true;
                break;
            }
        }
        if (!freed)
            return -1;
    }
}

void TWalker::MakeRoomForOneMore()
{
    if (FOpenCount < cMaxOpenFolders)
        return;
    // The shallowest open folder is needed again last.
    for (size_t i = 0; i + 1 < FLevels.size(); ++i) {
        if (FLevels[i].Fd >= 0) {
            CloseLevel(FLevels[i]);
            return;
        }
    }
}

bool TWalker::EnsureOpen(size_t aIndex, int aChildFd)
{
    TLevel& level = FLevels[aIndex];
    if (level.Fd >= 0)
        return true;
    MakeRoomForOneMore();
    int fd = -1;
    struct stat st;
    // Usually the parent of the folder just left; not so when that was reached
    // through a link.
    if (aChildFd >= 0) {
        fd = OpenAt(aChildFd, "..");
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !(TFolderId{st.st_dev, st.st_ino} == level.Id))) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
        fd = ReopenByPath(aIndex);
    if (fd < 0)
        return false;
    level.Fd = fd;
    ++FOpenCount;
    return true;
}

int TWalker::ReopenByPath(size_t aIndex)
{
    // From the nearest open folder above, or from the root, name by name.
    size_t from = aIndex;
    int fd = -1;
    bool own = false;
    while (from > 0) {
        --from;
        if (FLevels[from].Fd >= 0) {
            fd = FLevels[from].Fd;
            break;
        }
    }
    struct stat st;
    if (fd < 0) {
        from = 0;
        fd = ::open(FRoot.constData(), cOpenFlags);
        own = true;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !(TFolderId{st.st_dev, st.st_ino} == FLevels[0].Id)) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
    }
    for (size_t i = from + 1; i <= aIndex; ++i) {
        const std::string name =
            FPath.substr(FLevels[i].PathStart, FLevels[i].PathEnd - FLevels[i].PathStart - 1);
        const int next = OpenAt(fd, name.c_str());
        if (own)
            ::close(fd);
        own = true;
        fd = next;
        if (fd < 0)
            return -1;
        if (::fstat(fd, &st) != 0 || !(TFolderId{st.st_dev, st.st_ino} == FLevels[i].Id)) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

} // namespace

bool TDirWalk::Walk(const QString& aRoot, bool aRecurse, const TVisitor& aVisit, const TStopRequested& aStopRequested)
{
    if (aRoot.isEmpty())
        return false;
    TWalker walker(aRecurse, aVisit, aStopRequested);
    return walker.Run(QFile::encodeName(aRoot));
}

#include "platform/uDirWalk.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Helper threads that read the folders the walk will enter next, and how many
// folders of one level they read ahead.
constexpr unsigned cMaxHelpers = 3;
constexpr size_t cReadAhead = 8;
// How deep a helper reads below the folder it was given.
constexpr int cMaxPreparedDepth = 256;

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

// One folder opened and read: its descriptor (kept only while something in it needs
// the folder: subfolders, links and entries of unknown type), its identity and its
// names in walk order.
struct TListing {
    int Fd = -1;
    bool Opened = false;
    bool Pseudo = false;
    int Error = 0;
    TFolderId Id{};
    std::vector<char> Store;
    std::vector<TName> Names;
};

// A folder tree read ahead by a helper thread: the folder and, in the order of its
// subfolder names, the trees of its subfolders (null where not read).
struct TPrepared {
    TListing Listing;
    std::vector<std::unique_ptr<TPrepared>> Sub;
};

struct TSlot {
    size_t EntryIndex = 0;
    bool Claimed = false; // the walk reads it itself
    bool Started = false;
    bool Done = false;
    std::unique_ptr<TPrepared> Tree = std::make_unique<TPrepared>();
};

struct TJob {
    int ParentFd;
    dev_t ParentDev;
    std::string Name;
    std::shared_ptr<TSlot> Slot;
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
    // Subfolders handed to the helpers, in order, and the next name to look at.
    std::deque<std::shared_ptr<TSlot>> Pending;
    size_t SubmitNext = 0;
    // The folder's tree when a helper read it; its subfolders then come from there.
    std::unique_ptr<TPrepared> Prepared;
    size_t NextSub = 0;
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

bool Less(const char* aStore, const TName& a, const TName& b)
{
    const std::string_view x(aStore + a.Offset, a.Length);
    const std::string_view y(aStore + b.Offset, b.Length);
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

// Reads the names of the open folder aListing.Fd in walk order; what could be read
// counts. The descriptor is closed when nothing in the folder needs it.
void ReadListing(TListing& aListing, std::vector<char>& aBuffer, bool aKeepFd = false)
{
    bool needsFolder = false;
    for (;;) {
        const ssize_t n = ::getdents64(aListing.Fd, aBuffer.data(), aBuffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (ssize_t pos = 0; pos < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(aBuffer.data() + pos);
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
            if (d->d_type != DT_REG)
                needsFolder = true;
            aListing.Names.push_back(TName{static_cast<std::uint32_t>(aListing.Store.size()),
                                           static_cast<std::uint32_t>(length), d->d_type, ascii});
            aListing.Store.insert(aListing.Store.end(), name, name + length);
        }
    }
    const char* store = aListing.Store.data();
    std::sort(aListing.Names.begin(), aListing.Names.end(),
              [store](const TName& a, const TName& b) { return Less(store, a, b); });
    if (!needsFolder && !aKeepFd) {
        ::close(aListing.Fd);
        aListing.Fd = -1;
    }
}

// Identifies the open folder aListing.Fd; false when it is not to be read.
bool Identify(TListing& aListing, dev_t aParentDev)
{
    struct stat st;
    if (::fstat(aListing.Fd, &st) != 0) {
        aListing.Error = errno;
        ::close(aListing.Fd);
        aListing.Fd = -1;
        return false;
    }
    aListing.Opened = true;
    aListing.Id = TFolderId{st.st_dev, st.st_ino};
    aListing.Pseudo = st.st_dev != aParentDev && IsPseudoFileSystem(aListing.Fd);
    return !aListing.Pseudo;
}

class TWalker {
public:
    TWalker(bool aRecurse, const TDirWalk::TVisitor& aVisit, const TDirWalk::TStopRequested& aStop)
        : FRecurse(aRecurse),
          FVisit(aVisit),
          FStop(aStop)
    {
        FBuffer.resize(cReadBuffer);
    }
    ~TWalker();

    bool Run(const QByteArray& aRoot);

private:
    std::string_view NameOf(const TName& n) const { return {FStore.data() + n.Offset, n.Length}; }

    void SeedAncestors(const QByteArray& aRoot);
    int OpenChild(int aParentFd, const char* aName);
    int OpenAt(int aFd, const char* aName);
    void MakeRoomForOneMore();
    bool MayClose(const TLevel& aLevel) const { return aLevel.Fd >= 0 && aLevel.Pending.empty(); }
    void CloseLevel(TLevel& aLevel);
    bool EnsureOpen(size_t aIndex, int aChildFd);
    int ReopenByPath(size_t aIndex);
    // Opens and reads the subfolder aName of the folder at aDepth on this thread;
    // false when it is not to be entered.
    bool ReadHere(size_t aDepth, const std::string& aName, TListing& aListing);
    // The subfolder at the current entry of the folder at aDepth, read ahead or here.
    bool TakeSubfolder(size_t aDepth, size_t aEntryIndex, const std::string& aName, TListing& aListing,
                       std::unique_ptr<TPrepared>& aTree);
    void Enter(TListing& aListing, std::string_view aName, std::unique_ptr<TPrepared> aTree = nullptr);
    void Leave();

    // Reading ahead.
    void SubmitAhead(size_t aDepth);
    void StartHelpers();
    void StopHelpers();
    void Helper();
    void PrepareTree(int aParentFd, dev_t aParentDev, const char* aName, TPrepared& aTree, std::vector<char>& aBuffer,
                     std::unordered_set<TFolderId, TFolderIdHash>& aVisited, int aDepth);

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

    std::mutex FLock;
    std::condition_variable FWork;
    std::condition_variable FDone;
    // Jobs by depth; the helpers serve the deepest first, which the walk needs first.
    std::map<size_t, std::deque<TJob>> FJobs;
    std::vector<std::thread> FHelpers;
    bool FHelpersStarted = false;
    bool FShutdown = false;
    // Tells the helpers to give up their trees.
    std::atomic<bool> FAbort{false};
    // The stop request was seen while waiting for a helper.
    bool FStopped = false;
};

TWalker::~TWalker()
{
    // The helpers close what they open; the trees they left hold no descriptors.
    StopHelpers();
    for (TLevel& level : FLevels)
        CloseLevel(level);
}

bool TWalker::Run(const QByteArray& aRoot)
{
    FRoot = aRoot;
    TListing root;
    root.Fd = ::open(aRoot.constData(), cOpenFlags);
    if (root.Fd < 0)
        return false;
    struct stat st;
    if (::fstat(root.Fd, &st) != 0) {
        ::close(root.Fd);
        return false;
    }
    root.Opened = true;
    root.Id = TFolderId{st.st_dev, st.st_ino};
    SeedAncestors(aRoot);
    FSeen.insert(root.Id);
    ReadListing(root, FBuffer);
    Enter(root, {});

    while (!FLevels.empty()) {
        if (FStop && FStop())
            return false;
        const size_t depth = FLevels.size() - 1;
        TLevel& level = FLevels.back();
        if (level.Next == level.End) {
            Leave();
            continue;
        }
        const size_t index = level.Next++;
        const TName name = FNames[index];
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
        TListing listing;
        std::unique_ptr<TPrepared> tree;
        const bool enter = name.Type == DT_DIR ? TakeSubfolder(depth, index, entryName, listing, tree)
                                               : ReadHere(depth, entryName, listing);
        if (FStopped)
            return false;
        if (enter)
            Enter(listing, entryName, std::move(tree));
    }
    return true;
}

bool TWalker::TakeSubfolder(size_t aDepth, size_t aEntryIndex, const std::string& aName, TListing& aListing,
                            std::unique_ptr<TPrepared>& aTree)
{
    TLevel& level = FLevels[aDepth];
    if (level.Prepared) {
        // Read ahead with the folder itself.
        if (level.NextSub < level.Prepared->Sub.size())
            aTree = std::move(level.Prepared->Sub[level.NextSub++]);
    } else {
        SubmitAhead(aDepth);
        if (!level.Pending.empty() && level.Pending.front()->EntryIndex == aEntryIndex) {
            const std::shared_ptr<TSlot> slot = level.Pending.front();
            level.Pending.pop_front();
            std::unique_lock<std::mutex> lock(FLock);
            if (!slot->Started) {
                // Not begun yet: quicker done here than waited for.
                slot->Claimed = true;
            } else {
                // A stop request is looked at while waiting, too.
                while (!slot->Done) {
                    FDone.wait_for(lock, std::chrono::milliseconds(20));
                    if (!slot->Done && FStop && FStop()) {
                        FAbort = true;
                        FStopped = true;
                        return false;
                    }
                }
                aTree = std::move(slot->Tree);
            }
        }
    }
    if (!aTree || !aTree->Listing.Opened) {
        // Not read ahead, or the helper could not open it (short of descriptors, or
        // stopped): read here, where room is made.
        aTree.reset();
        return ReadHere(aDepth, aName, aListing);
    }
    aListing = std::move(aTree->Listing);
    if (aListing.Pseudo || !FSeen.insert(aListing.Id).second) {
        if (aListing.Fd >= 0)
            ::close(aListing.Fd);
        aListing.Fd = -1;
        aTree.reset();
        return false;
    }
    return true;
}

bool TWalker::ReadHere(size_t aDepth, const std::string& aName, TListing& aListing)
{
    if (!EnsureOpen(aDepth, -1))
        return false;
    aListing.Fd = OpenChild(FLevels[aDepth].Fd, aName.c_str());
    if (aListing.Fd < 0)
        return false;
    if (!Identify(aListing, FLevels[aDepth].Id.Dev) || !FSeen.insert(aListing.Id).second) {
        if (aListing.Fd >= 0)
            ::close(aListing.Fd);
        aListing.Fd = -1;
        return false;
    }
    ReadListing(aListing, FBuffer);
    return true;
}

void TWalker::Enter(TListing& aListing, std::string_view aName, std::unique_ptr<TPrepared> aTree)
{
    TLevel level;
    level.Prepared = std::move(aTree);
    level.Fd = aListing.Fd;
    if (level.Fd >= 0)
        ++FOpenCount;
    aListing.Fd = -1;
    level.Id = aListing.Id;
    level.PathStart = FPath.size();
    level.StoreStart = FStore.size();
    level.First = FNames.size();
    FPath.append(aName);
    if (!aName.empty())
        FPath.push_back('/');
    level.PathEnd = FPath.size();
    const auto base = static_cast<std::uint32_t>(FStore.size());
    FStore.insert(FStore.end(), aListing.Store.begin(), aListing.Store.end());
    for (TName name : aListing.Names) {
        name.Offset += base;
        FNames.push_back(name);
    }
    level.End = FNames.size();
    level.Next = level.First;
    level.SubmitNext = level.First;
    FLevels.push_back(std::move(level));
}

void TWalker::Leave()
{
    TLevel level = std::move(FLevels.back());
    FLevels.pop_back();
    // The parent is needed again for its remaining entries.
    if (!FLevels.empty()) {
        TLevel& parent = FLevels.back();
        // A folder read ahead is opened again only when one of its entries needs it.
        if (parent.Fd < 0 && !parent.Prepared && parent.Next < parent.End && !EnsureOpen(FLevels.size() - 1, level.Fd))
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

void TWalker::SubmitAhead(size_t aDepth)
{
    TLevel& level = FLevels[aDepth];
    if (level.Fd < 0)
        return;
    std::vector<TJob> jobs;
    while (level.Pending.size() < cReadAhead && level.SubmitNext < level.End) {
        const size_t index = level.SubmitNext++;
        if (FNames[index].Type != DT_DIR)
            continue;
        auto slot = std::make_shared<TSlot>();
        slot->EntryIndex = index;
        level.Pending.push_back(slot);
        jobs.push_back(TJob{level.Fd, level.Id.Dev, std::string(NameOf(FNames[index])), std::move(slot)});
    }
    if (jobs.empty())
        return;
    StartHelpers();
    if (FHelpers.empty()) {
        // No helper threads on this machine: everything is read here.
        level.Pending.clear();
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(FLock);
        std::deque<TJob>& queue = FJobs[aDepth];
        for (TJob& job : jobs)
            queue.push_back(std::move(job));
    }
    FWork.notify_all();
}

void TWalker::StartHelpers()
{
    if (FHelpersStarted)
        return;
    FHelpersStarted = true;
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned count = cores > 1 ? std::min(cMaxHelpers, cores - 1) : 0;
    for (unsigned i = 0; i < count; ++i) {
        try {
            FHelpers.emplace_back([this] { Helper(); });
        } catch (...) {
            // Fewer helpers, or none: the walk reads what they do not.
            break;
        }
    }
}

void TWalker::StopHelpers()
{
    {
        const std::lock_guard<std::mutex> lock(FLock);
        FShutdown = true;
        FAbort = true;
        FJobs.clear();
    }
    FWork.notify_all();
    for (std::thread& helper : FHelpers)
        helper.join();
    FHelpers.clear();
}

void TWalker::Helper()
{
    std::vector<char> buffer(cReadBuffer);
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        FWork.wait(lock, [this] { return FShutdown || !FJobs.empty(); });
        if (FShutdown)
            return;
        auto deepest = std::prev(FJobs.end());
        TJob job = std::move(deepest->second.front());
        deepest->second.pop_front();
        if (deepest->second.empty())
            FJobs.erase(deepest);
        if (job.Slot->Claimed)
            continue;
        job.Slot->Started = true;
        lock.unlock();

        std::unordered_set<TFolderId, TFolderIdHash> visited;
        PrepareTree(job.ParentFd, job.ParentDev, job.Name.c_str(), *job.Slot->Tree, buffer, visited, 0);

        lock.lock();
        job.Slot->Done = true;
        FDone.notify_all();
    }
}

void TWalker::PrepareTree(int aParentFd, dev_t aParentDev, const char* aName, TPrepared& aTree,
                          std::vector<char>& aBuffer, std::unordered_set<TFolderId, TFolderIdHash>& aVisited,
                          int aDepth)
{
    if (FAbort)
        return;
    TListing& listing = aTree.Listing;
    listing.Fd = ::openat(aParentFd, aName, cOpenFlags);
    if (listing.Fd < 0) {
        listing.Error = errno;
        return;
    }
    // A folder met twice below the same folder (a bind mount) is left to the walk,
    // which passes over it.
    if (!Identify(listing, aParentDev) || !aVisited.insert(listing.Id).second) {
        if (listing.Fd >= 0)
            ::close(listing.Fd);
        listing.Fd = -1;
        return;
    }
    ReadListing(listing, aBuffer, true);
    if (aDepth < cMaxPreparedDepth) {
        for (const TName& name : listing.Names) {
            if (name.Type != DT_DIR)
                continue;
            aTree.Sub.push_back(std::make_unique<TPrepared>());
            const std::string sub(listing.Store.data() + name.Offset, name.Length);
            PrepareTree(listing.Fd, listing.Id.Dev, sub.c_str(), *aTree.Sub.back(), aBuffer, aVisited, aDepth + 1);
        }
    }
    ::close(listing.Fd);
    listing.Fd = -1;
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
            if (MayClose(level) && level.Fd != aFd) {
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
        if (MayClose(FLevels[i])) {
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
        const std::string name = FPath.substr(FLevels[i].PathStart, FLevels[i].PathEnd - FLevels[i].PathStart - 1);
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

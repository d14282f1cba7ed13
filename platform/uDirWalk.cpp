#include "platform/uDirWalk.h"

#include "platform/uFileHandle.h"
#include "platform/uTextCodec.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Folders on the way down that keep their descriptor; deeper trees close the
// shallowest ones and open them again on the way back.
constexpr int cMaxOpenFolders = 16;
// Helper threads that read the folders the walk will enter next. Each holds at most
// two descriptors at once: the folder it reads, and the parent it was handed while it
// opens the folder (the walk may have given that parent up meanwhile).
constexpr unsigned cMaxHelpers = 7;
static_assert(cMaxOpenFolders + 2 * static_cast<int>(cMaxHelpers) + 2 <= TDirWalk::cMaxOpenDescriptors,
              "the walk's own descriptors: its open folders, the helpers', and one to reopen a folder");
// Subfolders handed to the helpers and not yet taken by the walk, in all and for one
// folder.
constexpr std::size_t cMaxJobs = 256;
constexpr std::size_t cMaxJobsPerFolder = 64;
constexpr std::size_t cReadBuffer = 64 * 1024;
// How often the sort of a folder's names looks at the stop request.
constexpr unsigned cStopCheckEvery = 1024;
// Rounds a helper looks for more work before it sleeps.
constexpr int cHelperSpin = 4000;

constexpr int cOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Whether a path of aLength bytes can be handed to the system (PATH_MAX counts the
// closing zero).
constexpr bool Fits(size_t aLength)
{
    return aLength < PATH_MAX;
}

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

// A set of folder identities with open addressing: two arrays, no node per folder,
// 12 bytes a slot (the inode, and the device by its place in a short table).
class TFolderSet {
public:
    bool Contains(const TFolderId& aId) const
    {
        const std::uint32_t dev = DeviceCode(aId.Dev);
        if (dev == 0 || FIno.empty())
            return false;
        for (size_t i = Home(aId);; i = (i + 1) & (FIno.size() - 1)) {
            if (FDev[i] == 0)
                return false;
            if (FDev[i] == dev && FIno[i] == aId.Ino)
                return true;
        }
    }
    // False when aId was there already.
    bool Insert(const TFolderId& aId)
    {
        std::uint32_t dev = DeviceCode(aId.Dev);
        if (dev == 0) {
            FDevices.push_back(aId.Dev);
            dev = static_cast<std::uint32_t>(FDevices.size());
        }
        if ((FCount + 1) * 4 > FIno.size() * 3)
            Grow();
        for (size_t i = Home(aId);; i = (i + 1) & (FIno.size() - 1)) {
            if (FDev[i] == 0) {
                FDev[i] = dev;
                FIno[i] = aId.Ino;
                ++FCount;
                return true;
            }
            if (FDev[i] == dev && FIno[i] == aId.Ino)
                return false;
        }
    }

private:
    // 0 for a device not in the table.
    std::uint32_t DeviceCode(dev_t aDev) const
    {
        for (size_t i = 0; i < FDevices.size(); ++i) {
            if (FDevices[i] == aDev)
                return static_cast<std::uint32_t>(i + 1);
        }
        return 0;
    }
    size_t Home(const TFolderId& aId) const { return TFolderIdHash()(aId) >> 7 & (FIno.size() - 1); }
    void Grow()
    {
        std::vector<std::uint64_t> ino = std::move(FIno);
        std::vector<std::uint32_t> dev = std::move(FDev);
        FIno.assign(std::max<size_t>(64, ino.size() * 2), 0);
        FDev.assign(FIno.size(), 0);
        for (size_t i = 0; i < ino.size(); ++i) {
            if (dev[i] == 0)
                continue;
            const TFolderId id{FDevices[dev[i] - 1], static_cast<ino_t>(ino[i])};
            for (size_t k = Home(id);; k = (k + 1) & (FIno.size() - 1)) {
                if (FDev[k] == 0) {
                    FDev[k] = dev[i];
                    FIno[k] = ino[i];
                    break;
                }
            }
        }
    }
    std::vector<std::uint64_t> FIno;
    std::vector<std::uint32_t> FDev;
    std::vector<dev_t> FDevices;
    size_t FCount = 0;
};

// One name read from a folder: its place in the name store, its type, and (while the
// folder is sorted) its sort key.
struct TName {
    std::uint32_t Offset;
    std::uint32_t KeyOffset;
    std::uint16_t Length;
    std::uint16_t KeyLength;
    unsigned char Type;
};

// The names of one folder in walk order, and the folder's identity.
struct TListing {
    bool Pseudo = false;
    // On a file system that lists a folder whole in one read when the buffer has
    // room, and whose listing gives each subfolder's own inode (ext4, tmpfs).
    bool Simple = false;
    TFolderId Id{};
    // Why the reading failed half-way (errno); 0 when it did not.
    int Error = 0;
    std::vector<char> Store;
    std::vector<TName> Names;
};

struct TSortStopped {};

// Sorts the names of aListing: without regard to case (each name's key is built once:
// its code points, decoded as every file name is, case-folded), names equal but for
// case in byte order. False when aStop answered True on the way.
template <class TStop>
bool SortNames(TListing& aListing, TStop&& aStop)
{
    std::vector<char32_t> keys;
    keys.reserve(aListing.Store.size());
    const auto* store = reinterpret_cast<const unsigned char*>(aListing.Store.data());
    unsigned count = 0;
    for (TName& n : aListing.Names) {
        if (++count == cStopCheckEvery) {
            count = 0;
            if (aStop())
                return false;
        }
        n.KeyOffset = static_cast<std::uint32_t>(keys.size());
        const unsigned char* name = store + n.Offset;
        for (qsizetype i = 0; i < n.Length;) {
            char32_t c = name[i];
            if (c < 0x80) {
                if (c >= 'A' && c <= 'Z')
                    c += 'a' - 'A';
                ++i;
            } else {
                i += NextFileNameCodePoint(name, n.Length, i, c);
                c = QChar::toCaseFolded(c);
            }
            keys.push_back(c);
        }
        n.KeyLength = static_cast<std::uint16_t>(keys.size() - n.KeyOffset);
    }
    const char32_t* key = keys.data();
    const char* bytes = aListing.Store.data();
    try {
        std::sort(aListing.Names.begin(), aListing.Names.end(), [&](const TName& a, const TName& b) {
            if (++count == cStopCheckEvery) {
                count = 0;
                if (aStop())
                    throw TSortStopped();
            }
            const int c = std::u32string_view(key + a.KeyOffset, a.KeyLength)
                              .compare(std::u32string_view(key + b.KeyOffset, b.KeyLength));
            if (c != 0)
                return c < 0;
            return std::string_view(bytes + a.Offset, a.Length) < std::string_view(bytes + b.Offset, b.Length);
        });
    } catch (const TSortStopped&) {
        return false;
    }
    return true;
}

// Reads the names of the open folder aFd into aListing and sorts them. aReserve is
// asked for room for each batch of names read; False from it or from aStop ends the
// reading with False. A folder that fails half-way counts with what could be read, and
// aListing.Error tells why.
template <class TStop, class TReserve>
bool ReadNames(int aFd, TListing& aListing, std::vector<char>& aBuffer, TStop&& aStop, TReserve&& aReserve)
{
    // Room for the longest entry left over: the file system has nothing more.
    const size_t whole = aListing.Simple ? aBuffer.size() - sizeof(struct dirent64) : 0;
    for (;;) {
        if (aStop())
            return false;
        const ssize_t n = ::getdents64(aFd, aBuffer.data(), aBuffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            aListing.Error = errno;
            break;
        }
        const size_t before = aListing.Names.size();
        for (ssize_t pos = 0; pos < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(aBuffer.data() + pos);
            pos += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            const size_t length = std::min<size_t>(std::strlen(name), UINT16_MAX);
            aListing.Names.push_back(TName{static_cast<std::uint32_t>(aListing.Store.size()), 0,
                                           static_cast<std::uint16_t>(length), 0, d->d_type});
            aListing.Store.insert(aListing.Store.end(), name, name + length);
        }
        if (!aReserve(aListing.Names.size() - before))
            return false;
        if (static_cast<size_t>(n) <= whole)
            break;
    }
    return SortNames(aListing, aStop);
}

enum class TFileSystem { Other, Simple, Pseudo };

TFileSystem FileSystemOf(int aFd)
{
    struct statfs fs;
    if (::fstatfs(aFd, &fs) != 0)
        return TFileSystem::Other;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return TFileSystem::Simple;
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
        return TFileSystem::Pseudo;
    default:
        return TFileSystem::Other;
    }
}

// Identifies the open folder aFd, a subfolder of a folder on the device aParentDev
// (simple or not); false when it cannot be (errno set) or is not to be read (errno 0).
bool Identify(int aFd, dev_t aParentDev, bool aParentSimple, TListing& aListing)
{
    struct stat st;
    if (::fstat(aFd, &st) != 0)
        return false;
    aListing.Id = TFolderId{st.st_dev, st.st_ino};
    aListing.Simple = aParentSimple;
    if (st.st_dev != aParentDev) {
        const TFileSystem fs = FileSystemOf(aFd);
        aListing.Pseudo = fs == TFileSystem::Pseudo;
        aListing.Simple = fs == TFileSystem::Simple;
    }
    errno = 0;
    return !aListing.Pseudo;
}

// Where a subfolder is opened from: its parent folder's descriptor, device and file
// system, and whether the parent listed it as a folder (not as a link).
struct TSubfolder {
    int ParentFd;
    dev_t ParentDev;
    bool ParentSimple;
    bool Listed;
    const char* Name;
};

// A descriptor of the walk: closed by its owner, and counted while it is open.
class TWalkFd {
public:
    TWalkFd() = default;
    // aOpen has counted aFile already; it counts down when the descriptor closes.
    TWalkFd(TFileHandle aFile, std::atomic<int>& aOpen) : FFile(std::move(aFile)), FOpen(FFile ? &aOpen : nullptr) {}
    TWalkFd(TWalkFd&& aOther) noexcept : FFile(std::move(aOther.FFile)), FOpen(std::exchange(aOther.FOpen, nullptr)) {}
    TWalkFd& operator=(TWalkFd&& aOther) noexcept
    {
        if (this != &aOther) {
            Close();
            FFile = std::move(aOther.FFile);
            FOpen = std::exchange(aOther.FOpen, nullptr);
        }
        return *this;
    }
    TWalkFd(const TWalkFd&) = delete;
    TWalkFd& operator=(const TWalkFd&) = delete;
    ~TWalkFd() { Close(); }

    explicit operator bool() const { return FFile.IsOpen(); }
    int Fd() const { return FFile.Fd(); }
    void Close()
    {
        if (FOpen) {
            FFile.Close();
            FOpen->fetch_sub(1);
            FOpen = nullptr;
        }
    }

private:
    TFileHandle FFile;
    std::atomic<int>* FOpen = nullptr;
};

// A folder descriptor that the walk and the helpers share; closed with its last user.
struct TDirFd {
    explicit TDirFd(TWalkFd aFd) : File(std::move(aFd)), Fd(File.Fd()) {}
    TDirFd(const TDirFd&) = delete;
    TDirFd& operator=(const TDirFd&) = delete;
    TWalkFd File;
    const int Fd;
};

// A subfolder handed to the helpers. Whoever moves State on from Queued (a helper to
// Running, the walk to Dropped) owns the fields below; a helper hands them to the walk
// with Done.
enum class TState { Queued, Running, Done, Dropped };
struct TJob {
    std::atomic<TState> State{TState::Queued};
    std::shared_ptr<TDirFd> Parent; // until a helper has opened the folder
    dev_t ParentDev = 0;
    bool ParentSimple = false;
    std::string Name;
    size_t EntryIndex = 0;
    bool Read = false; // the helper read the folder whole
    TListing Listing;
};

// The jobs of one folder in order: a vector that is taken from the front, so that a
// folder without subfolders costs no allocation.
class TJobQueue {
public:
    bool empty() const { return FFirst == FJobs.size(); }
    size_t size() const { return FJobs.size() - FFirst; }
    std::shared_ptr<TJob>& front() { return FJobs[FFirst]; }
    std::shared_ptr<TJob>& back() { return FJobs.back(); }
    void push_back(std::shared_ptr<TJob> aJob) { FJobs.push_back(std::move(aJob)); }
    void pop_front()
    {
        FJobs[FFirst++].reset();
        if (empty())
            clear();
    }
    void pop_back()
    {
        FJobs.pop_back();
        if (empty())
            clear();
    }
    void clear()
    {
        FJobs.clear();
        FFirst = 0;
    }
    auto begin() const { return FJobs.begin() + static_cast<std::ptrdiff_t>(FFirst); }
    auto end() const { return FJobs.end(); }

private:
    std::vector<std::shared_ptr<TJob>> FJobs;
    size_t FFirst = 0;
};

// One folder on the way down.
struct TLevel {
    std::shared_ptr<TDirFd> Fd;
    TFolderId Id{};
    bool Simple = false;
    // Entered through a link (or a name of unknown type): its ".." may be elsewhere.
    bool ThroughLink = false;
    // It could not be opened again; told once.
    bool Lost = false;
    // The path the system gave for it when it was closed, where needed to reach it
    // again; empty otherwise.
    std::string Way;
    // The path handed out with its entries (TEntry::Path): [WayBegin, WayEnd) of the
    // walk's store of paths, which held WayStart bytes before this folder's part was
    // added; none when WayError is set.
    size_t WayStart = 0;
    size_t WayBegin = 0;
    size_t WayEnd = 0;
    int WayError = 0;
    // That path follows links (the root's, or of folders entered through links): a
    // link added to it may take it past the system's limit of links in one path.
    bool WayLinks = false;
    // That path is the way the walk took (the root as given and the names on the way);
    // otherwise it is the folder's real path.
    bool Taken = false;
    // Its real path with "/", once asked for (HasReal: whether there is one).
    std::string Real;
    std::optional<bool> HasReal;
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
    TJobQueue Pending;
    size_t SubmitNext = 0;
};

class TWalker {
public:
    TWalker(bool aRecurse, const TDirWalk::TVisitor& aVisit, const TDirWalk::TStopRequested& aStop,
            const TDirWalk::TFailed& aFailed)
        : FRecurse(aRecurse),
          FVisit(aVisit),
          FStop(aStop),
          FFailed(aFailed)
    {
        FBuffer.resize(cReadBuffer);
    }
    ~TWalker();

    bool Run(const QByteArray& aRoot);
    // Ends the helpers and gives back every descriptor.
    void Finish();
    TDirWalk::TStats Stats() const { return TDirWalk::TStats{FPeakOpen.load(), FPeakQueued.load(), FOpened.load()}; }

    // Every descriptor of the walk is opened here, and counted while it is open. With
    // aSameMount only a folder on the same mount as aFd is opened, and no link is
    // followed.
    TWalkFd OpenAt(int aFd, const char* aName, bool aSameMount = false);
    // Opens and identifies a subfolder (on this thread with aHere); closed when it
    // cannot be opened (aError tells why) or is not to be read (aError 0). The
    // identity is the opened folder's own: the name may lead elsewhere by now than
    // when the parent was listed.
    TWalkFd OpenSubfolder(const TSubfolder& aSub, bool aHere, TListing& aListing, int& aError);

private:
    // Where the path of an entry comes from: its folder's path, that folder's real
    // path, or nowhere (Error tells why).
    enum class TFrom { None, Way, Real };
    struct TEntryWay {
        TFrom From = TFrom::None;
        // The path follows links.
        bool Links = false;
        int Error = 0;
    };

    std::string_view NameOf(const TName& n) const { return {FStore.data() + n.Offset, n.Length}; }
    int FdOf(size_t aIndex) const { return FLevels[aIndex].Fd ? FLevels[aIndex].Fd->Fd : -1; }
    bool StopRequested();

    void SeedAncestors(const QByteArray& aRoot);
    // Opens on the walk's thread, giving back descriptors of its own when the
    // process is short of them.
    TWalkFd OpenHere(int aFd, const char* aName, bool aSameMount = false);
    // Ends the helpers, which hold descriptors the walk cannot give back itself.
    void GoOnAlone();
    void MakeRoomForOneMore();
    void CloseLevel(size_t aIndex);
    static std::string PathOfOpenFolder(int aFd);
    // The real path of the open folder aFd (the folder aId), with "/", into aPath when
    // the system can follow it; false when it cannot.
    static bool RealPathOf(int aFd, const TFolderId& aId, std::string& aPath);
    // The real path of the folder at aDepth into its Real; false when there is none.
    bool RealPathOf(size_t aDepth);
    // The real path of the subfolder aName (the folder aId, open as aFd where that is
    // not null) of the current folder; false when there is none.
    bool RealPathOfSubfolder(const TFolderId& aId, const TDirFd* aFd, std::string_view aName, std::string& aPath);
    // The path that opens the entry aName of the folder at aDepth (aTarget: what the
    // entry leads to, where it may be a link).
    TEntryWay WayOf(size_t aDepth, const std::string& aName, const struct stat* aTarget);
    std::string_view PathOf(size_t aDepth, const TEntryWay& aWay) const;
    static TFolderId IdOf(int aFd);
    // Opens the folder at aIndex again where it is closed (from aChildFd's "..", when
    // that is its child); false with errno set when it cannot be.
    bool EnsureOpen(size_t aIndex, int aChildFd);
    // EnsureOpen, telling a folder that cannot be opened again.
    bool NeedOpen(size_t aIndex);
    TWalkFd ReopenByPath(size_t aIndex);
    // Tells a folder the walk could not read, unless it vanished.
    void Failed(const std::string& aFolder, int aError);
    bool NeedsFolder(const TLevel& aLevel) const;
    bool MarkSeen(const TFolderId& aId);
    // Opens and reads the subfolder aName of the folder at aDepth on this thread;
    // false when it is not to be entered.
    bool ReadHere(size_t aDepth, const std::string& aName, bool aListed, TListing& aListing,
                  std::shared_ptr<TDirFd>& aFd);
    // The subfolder at the current entry of the folder at aDepth, read ahead or here.
    // Waits until the helper running aJob is done; false when stopped meanwhile.
    bool WaitFor(TJob& aJob);
    // Reads the folder of one job that no helper has begun, as a helper would; false
    // when there is none.
    bool RunNextQueued();
    // The next job to run (the deepest folder's first), now Running; null when
    // there is none.
    std::shared_ptr<TJob> TakeQueued();
    bool TakeSubfolder(size_t aDepth, size_t aEntryIndex, const std::string& aName, TListing& aListing,
                       std::shared_ptr<TDirFd>& aFd);
    // Enters the subfolder aName of the current folder, reached by aWay (the root
    // without one).
    void Enter(TListing& aListing, std::shared_ptr<TDirFd> aFd, std::string_view aName, bool aThroughLink,
               const TEntryWay* aWay);
    void Leave();

    // Reading ahead.
    void SubmitAhead(size_t aDepth);
    bool DropShallowest(size_t aDepth);
    void DropJob(TJob& aJob);
    void DropQueued(TLevel& aLevel);
    void DropAll(TLevel& aLevel);
    void StartHelpers();
    void StopHelpers();
    void Helper();
    // Reads the folder of aJob (on the walk's thread with aHere, where a stop request
    // ends it).
    void RunJob(TJob& aJob, std::shared_ptr<TDirFd> aParent, std::vector<char>& aBuffer, bool aHere);
    bool Reserve(size_t aCount);
    void Unreserve(size_t aCount) { FQueued.fetch_sub(aCount); }

    const bool FRecurse;
    const TDirWalk::TVisitor& FVisit;
    const TDirWalk::TStopRequested& FStop;
    const TDirWalk::TFailed& FFailed;

    QByteArray FRoot;
    std::vector<char> FBuffer;
    std::vector<char> FStore;
    std::vector<TName> FNames;
    std::vector<TLevel> FLevels;
    std::string FPath;
    // The paths handed out for the folders on the way down (see TLevel::WayBegin), and
    // whether the root's own path follows links.
    std::string FWays;
    bool FRootLinks = true;
    std::string FScratch;
    int FOpenLevels = 0;
    size_t FOutstanding = 0;
    // The stop request was seen.
    bool FStopped = false;

    // Folders entered (and the ancestors of the root); written by the walk, read by
    // the helpers before they enter a folder. In parts with a lock each, so that the
    // walk and the helpers seldom wait for one another.
    struct TSeenPart {
        std::mutex Lock;
        TFolderSet Ids;
    };
    static constexpr size_t cSeenParts = 64;
    std::array<TSeenPart, cSeenParts> FSeen;
    TSeenPart& SeenPart(const TFolderId& aId) { return FSeen[TFolderIdHash()(aId) % cSeenParts]; }
    bool Seen(const TFolderId& aId)
    {
        TSeenPart& part = SeenPart(aId);
        const std::lock_guard<std::mutex> lock(part.Lock);
        return part.Ids.Contains(aId);
    }

    std::mutex FLock;
    std::condition_variable FWork;
    std::condition_variable FDone;
    // Helpers waiting for work, and whether the walk waits for a helper.
    unsigned FIdle = 0;
    std::atomic<size_t> FJobCount{0};
    std::atomic<bool> FWaiting{false};
    // Jobs by depth; the helpers serve the deepest first, which the walk needs first.
    std::map<size_t, std::deque<std::shared_ptr<TJob>>> FJobs;
    std::vector<std::thread> FHelpers;
    bool FHelpersStarted = false;
    std::atomic<bool> FShutdown{false};
    // Tells the helpers to give up what they read.
    std::atomic<bool> FAbort{false};

    // Whether the system has openat2.
    std::atomic<bool> FOpenat2{true};
    std::atomic<int> FOpen{0};
    std::atomic<int> FPeakOpen{0};
    std::atomic<size_t> FOpened{0};
    std::atomic<size_t> FQueued{0};
    std::atomic<size_t> FPeakQueued{0};
};

// A short wait in a spin loop; after a while it lets other threads run.
void Pause(int aRound)
{
    if (aRound < 1000) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        std::this_thread::yield();
    }
}

template <class T>
void RaisePeak(std::atomic<T>& aPeak, T aValue)
{
    T seen = aPeak.load();
    while (aValue > seen && !aPeak.compare_exchange_weak(seen, aValue)) {
    }
}

TWalkFd TWalker::OpenAt(int aFd, const char* aName, bool aSameMount)
{
    int fd;
    if (aSameMount) {
        struct open_how how = {};
        how.flags = cOpenFlags | O_NOFOLLOW;
        how.resolve = RESOLVE_NO_XDEV;
        fd = static_cast<int>(::syscall(SYS_openat2, aFd, aName, &how, sizeof how));
    } else {
        fd = ::openat(aFd, aName, cOpenFlags);
    }
    if (fd >= 0) {
        RaisePeak(FPeakOpen, ++FOpen);
        FOpened.fetch_add(1, std::memory_order_relaxed);
    }
    return TWalkFd(TFileHandle(fd), FOpen);
}

TWalkFd TWalker::OpenSubfolder(const TSubfolder& aSub, bool aHere, TListing& aListing, int& aError)
{
    if (aSub.ParentSimple && aSub.Listed && FOpenat2.load(std::memory_order_relaxed)) {
        // On the parent's mount and file system: only the inode is new.
        TWalkFd fd = aHere ? OpenHere(aSub.ParentFd, aSub.Name, true) : OpenAt(aSub.ParentFd, aSub.Name, true);
        if (fd) {
            struct stat st;
            if (::fstat(fd.Fd(), &st) != 0) {
                aError = errno;
                return TWalkFd();
            }
            aListing.Id = TFolderId{st.st_dev, st.st_ino};
            aListing.Simple = true;
            return fd;
        }
        // A mount point or a link is opened and looked at as below; an older system
        // has no openat2.
        if (errno == ENOSYS || errno == EPERM || errno == EINVAL) {
            FOpenat2 = false;
        } else if (errno != EXDEV && errno != ELOOP && errno != ENOTDIR) {
            aError = errno;
            return TWalkFd();
        }
    }
    TWalkFd fd = aHere ? OpenHere(aSub.ParentFd, aSub.Name) : OpenAt(aSub.ParentFd, aSub.Name);
    if (!fd || !Identify(fd.Fd(), aSub.ParentDev, aSub.ParentSimple, aListing)) {
        aError = errno;
        return TWalkFd();
    }
    return fd;
}

TWalker::~TWalker()
{
    Finish();
}

void TWalker::Finish()
{
    StopHelpers();
    FLevels.clear();
}

bool TWalker::StopRequested()
{
    if (!FStopped && FStop && FStop())
        FStopped = true;
    return FStopped;
}

bool TWalker::MarkSeen(const TFolderId& aId)
{
    TSeenPart& part = SeenPart(aId);
    const std::lock_guard<std::mutex> lock(part.Lock);
    return part.Ids.Insert(aId);
}

bool TWalker::Run(const QByteArray& aRoot)
{
    FRoot = aRoot;
    auto rootFd = std::make_shared<TDirFd>(OpenAt(AT_FDCWD, aRoot.constData()));
    const int fd = rootFd->Fd;
    if (fd < 0) {
        Failed(std::string(), errno);
        return false;
    }
    TListing root;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    root.Id = TFolderId{st.st_dev, st.st_ino};
    root.Simple = FileSystemOf(fd) == TFileSystem::Simple;
    SeedAncestors(aRoot);
    MarkSeen(root.Id);
    if (!ReadNames(
            fd, root, FBuffer, [this] { return StopRequested(); }, [](size_t) { return true; }))
        return false;
    Enter(root, std::move(rootFd), {}, false, nullptr);

    while (!FLevels.empty()) {
        if (StopRequested())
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
            if (!NeedOpen(depth) || ::fstatat(FdOf(depth), entryName.c_str(), &target, 0) != 0)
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

        const TEntryWay way = WayOf(depth, entryName, haveTarget ? &target : nullptr);
        FVisit(TDirWalk::TEntry{entryName, kind, FPath, PathOf(depth, way), way.Error});
        if (kind != TDirWalk::TKind::Folder || !FRecurse)
            continue;
        if (haveTarget && Seen(TFolderId{target.st_dev, target.st_ino}))
            continue;
        TListing listing;
        std::shared_ptr<TDirFd> childFd;
        const bool enter = name.Type == DT_DIR ? TakeSubfolder(depth, index, entryName, listing, childFd)
                                               : ReadHere(depth, entryName, false, listing, childFd);
        if (FStopped)
            return false;
        if (enter)
            Enter(listing, std::move(childFd), entryName, name.Type != DT_DIR, &way);
    }
    return true;
}

bool TWalker::TakeSubfolder(size_t aDepth, size_t aEntryIndex, const std::string& aName, TListing& aListing,
                            std::shared_ptr<TDirFd>& aFd)
{
    TLevel& level = FLevels[aDepth];
    std::shared_ptr<TJob> job;
    if (!level.Pending.empty() && level.Pending.front()->EntryIndex == aEntryIndex) {
        job = std::move(level.Pending.front());
        level.Pending.pop_front();
        --FOutstanding;
    }
    bool taken = false;
    if (job) {
        TState state = TState::Queued;
        // Not begun yet: quicker done here than waited for.
        if (job->State.compare_exchange_strong(state, TState::Dropped)) {
            job->Parent.reset();
        } else {
            if (state == TState::Running && !WaitFor(*job))
                return false;
            if (job->Read) {
                aListing = std::move(job->Listing);
                taken = true;
            }
        }
    }
    if (taken)
        Unreserve(aListing.Names.size());
    // The helpers go on with the next subfolders meanwhile.
    SubmitAhead(aDepth);
    if (!taken)
        return ReadHere(aDepth, aName, true, aListing, aFd);
    // Another way may have led to the folder since the helper looked.
    return MarkSeen(aListing.Id);
}

bool TWalker::RunNextQueued()
{
    std::shared_ptr<TJob> job = TakeQueued();
    if (!job)
        return false;
    RunJob(*job, std::move(job->Parent), FBuffer, true);
    // Only this thread gives jobs up, so nobody dropped it meanwhile.
    job->State.store(TState::Done);
    return true;
}

bool TWalker::WaitFor(TJob& aJob)
{
    // Most folders are read in less time than it takes to fall asleep and wake up;
    // meanwhile this thread reads the next subfolders that no helper has begun.
    for (int i = 0; i < 20000; ++i) {
        if (aJob.State.load() != TState::Running)
            return true;
        if (RunNextQueued()) {
            if (FStopped) {
                TState state = TState::Running;
                aJob.State.compare_exchange_strong(state, TState::Dropped);
                FAbort = true;
                return false;
            }
            i = 0;
            continue;
        }
        Pause(i);
    }
    std::unique_lock<std::mutex> lock(FLock);
    FWaiting = true;
    // A stop request is looked at while waiting, too.
    while (aJob.State.load() == TState::Running) {
        FDone.wait_for(lock, std::chrono::milliseconds(20));
        if (StopRequested()) {
            TState state = TState::Running;
            if (aJob.State.compare_exchange_strong(state, TState::Dropped)) {
                FWaiting = false;
                FAbort = true;
                return false;
            }
        }
    }
    FWaiting = false;
    return true;
}

bool TWalker::ReadHere(size_t aDepth, const std::string& aName, bool aListed, TListing& aListing,
                       std::shared_ptr<TDirFd>& aFd)
{
    if (!NeedOpen(aDepth))
        return false;
    MakeRoomForOneMore();
    const TLevel& level = FLevels[aDepth];
    int error = 0;
    TWalkFd opened = OpenSubfolder(TSubfolder{FdOf(aDepth), level.Id.Dev, level.Simple, aListed, aName.c_str()}, true,
                                   aListing, error);
    if (!opened) {
        Failed(FPath + aName + '/', error);
        return false;
    }
    auto handle = std::make_shared<TDirFd>(std::move(opened));
    const int fd = handle->Fd;
    if (!MarkSeen(aListing.Id))
        return false;
    ReadNames(
        fd, aListing, FBuffer, [this] { return StopRequested(); }, [](size_t) { return true; });
    if (FStopped)
        return false;
    // Kept only while something in the folder needs it: subfolders, links and
    // entries of unknown type.
    for (const TName& n : aListing.Names) {
        if (n.Type != DT_REG) {
            aFd = std::move(handle);
            break;
        }
    }
    return true;
}

void TWalker::Enter(TListing& aListing, std::shared_ptr<TDirFd> aFd, std::string_view aName, bool aThroughLink,
                    const TEntryWay* aWay)
{
    TLevel level;
    level.WayStart = FWays.size();
    if (!aWay) {
        FWays.assign(FRoot.constData(), static_cast<size_t>(FRoot.size()));
        if (FWays.back() != '/')
            FWays.push_back('/');
        level.WayLinks = FRootLinks;
        level.Taken = true;
    } else {
        const TLevel& parent = FLevels.back();
        // The way taken goes on; the parent's path is the last one in the store.
        const bool taken = aWay->From == TFrom::Way && parent.Taken;
        std::string real;
        if (!taken && aThroughLink && RealPathOfSubfolder(aListing.Id, aFd.get(), aName, real)) {
            // The way taken cannot be followed: the folder's real path.
            level.WayBegin = FWays.size();
            FWays.append(real);
        } else if (aWay->From == TFrom::None) {
            // Below a folder that no path reaches, a name adds to the length only.
            level.WayError = aWay->Error;
        } else {
            // The name added to the parent's path. Added to a real path it gives the
            // real path of the folder; through a link whose real path the system does
            // not give, a way that follows that link.
            if (aWay->From == TFrom::Way) {
                level.WayBegin = parent.WayBegin;
            } else {
                level.WayBegin = FWays.size();
                FWays.append(parent.Real);
            }
            FWays.append(aName);
            FWays.push_back('/');
            level.Taken = taken;
            level.WayLinks = taken ? aWay->Links || aThroughLink : aThroughLink;
        }
    }
    level.WayEnd = level.WayError == 0 ? FWays.size() : level.WayBegin;

    level.Fd = std::move(aFd);
    if (level.Fd)
        ++FOpenLevels;
    level.Id = aListing.Id;
    level.Simple = aListing.Simple;
    level.ThroughLink = aThroughLink;
    level.PathStart = FPath.size();
    level.StoreStart = FStore.size();
    level.First = FNames.size();
    FPath.append(aName);
    if (!aName.empty())
        FPath.push_back('/');
    level.PathEnd = FPath.size();
    if (aListing.Error != 0)
        Failed(FPath, aListing.Error);
    const auto base = static_cast<std::uint32_t>(FStore.size());
    FStore.insert(FStore.end(), aListing.Store.begin(), aListing.Store.end());
    for (TName name : aListing.Names) {
        name.Offset += base;
        FNames.push_back(name);
    }
    aListing = TListing();
    level.End = FNames.size();
    level.Next = level.First;
    level.SubmitNext = level.First;
    FLevels.push_back(std::move(level));
    if (FRecurse)
        SubmitAhead(FLevels.size() - 1);
}

bool TWalker::NeedsFolder(const TLevel& aLevel) const
{
    for (size_t i = aLevel.Next; i < aLevel.End; ++i) {
        if (FNames[i].Type != DT_REG)
            return true;
    }
    return false;
}

void TWalker::Leave()
{
    TLevel& level = FLevels.back();
    DropAll(level);
    // The parent is opened again from here when its remaining entries need it; the
    // folder above one reached through a link is not its parent.
    if (FLevels.size() > 1 && level.Fd) {
        const size_t parent = FLevels.size() - 2;
        if (!FLevels[parent].Fd && NeedsFolder(FLevels[parent]))
            EnsureOpen(parent, level.ThroughLink ? -1 : level.Fd->Fd);
    }
    if (level.Fd)
        --FOpenLevels;
    FPath.resize(level.PathStart);
    FWays.resize(level.WayStart);
    FNames.resize(level.First);
    FStore.resize(level.StoreStart);
    FLevels.pop_back();
}

void TWalker::Failed(const std::string& aFolder, int aError)
{
    // A folder that is gone, or is no folder any more, was renamed or removed while
    // the walk ran: nothing was there to read.
    if (aError == 0 || aError == ENOENT || aError == ENOTDIR)
        return;
    if (FFailed)
        FFailed(aFolder, aError);
}

bool TWalker::NeedOpen(size_t aIndex)
{
    TLevel& level = FLevels[aIndex];
    if (level.Lost)
        return false;
    if (EnsureOpen(aIndex, -1))
        return true;
    // Told once; what follows in the folder and needs it is passed over.
    level.Lost = true;
    Failed(FPath.substr(0, level.PathEnd), errno);
    return false;
}

void TWalker::CloseLevel(size_t aIndex)
{
    TLevel& level = FLevels[aIndex];
    if (!level.Fd)
        return;
    // The folder below was reached through a link, so its ".." does not lead back
    // here: the path the system knows for this folder does, without the way down.
    if (aIndex + 1 < FLevels.size() && FLevels[aIndex + 1].ThroughLink)
        level.Way = PathOfOpenFolder(level.Fd->Fd);
    DropQueued(level);
    level.Fd.reset();
    --FOpenLevels;
}

bool TWalker::RealPathOf(int aFd, const TFolderId& aId, std::string& aPath)
{
    std::string path = PathOfOpenFolder(aFd);
    if (path.empty())
        return false;
    if (path.back() != '/')
        path.push_back('/');
    // A folder removed meanwhile, or one that something is mounted over, has a path
    // that leads elsewhere or nowhere.
    struct stat st;
    if (!Fits(path.size()) || ::stat(path.c_str(), &st) != 0 || !(TFolderId{st.st_dev, st.st_ino} == aId))
        return false;
    aPath = std::move(path);
    return true;
}

bool TWalker::RealPathOf(size_t aDepth)
{
    TLevel& level = FLevels[aDepth];
    if (!level.HasReal) {
        level.HasReal = NeedOpen(aDepth) && RealPathOf(FdOf(aDepth), level.Id, level.Real);
        if (!*level.HasReal)
            level.Real.clear();
    }
    return *level.HasReal;
}

bool TWalker::RealPathOfSubfolder(const TFolderId& aId, const TDirFd* aFd, std::string_view aName, std::string& aPath)
{
    if (aFd)
        return RealPathOf(aFd->Fd, aId, aPath);
    // Read ahead and closed again: opened once more from the current folder.
    const size_t depth = FLevels.size() - 1;
    if (!NeedOpen(depth))
        return false;
    MakeRoomForOneMore();
    const TWalkFd fd = OpenHere(FdOf(depth), std::string(aName).c_str());
    return fd && RealPathOf(fd.Fd(), aId, aPath);
}

TWalker::TEntryWay TWalker::WayOf(size_t aDepth, const std::string& aName, const struct stat* aTarget)
{
    TLevel& level = FLevels[aDepth];
    if (level.WayError != 0)
        return TEntryWay{TFrom::None, false, level.WayError};
    int error = ENAMETOOLONG;
    const size_t length = level.WayEnd - level.WayBegin;
    if (Fits(length + aName.size())) {
        // A name that is no link adds nothing to follow; nor does a link at the end
        // of a path without links: the walk has followed it from the folder itself.
        if (!aTarget || !level.WayLinks)
            return TEntryWay{TFrom::Way, level.WayLinks, 0};
        FScratch.assign(FWays, level.WayBegin, length);
        FScratch += aName;
        struct stat st;
        if (::stat(FScratch.c_str(), &st) != 0) {
            error = errno;
        } else if (st.st_dev == aTarget->st_dev && st.st_ino == aTarget->st_ino) {
            return TEntryWay{TFrom::Way, true, 0};
        } else {
            // It leads elsewhere by now.
            error = ENOENT;
        }
    }
    // Only a path through links can be longer, or follow more links, than the
    // folder's real path.
    if (level.WayLinks && RealPathOf(aDepth) && Fits(level.Real.size() + aName.size()))
        return TEntryWay{TFrom::Real, false, 0};
    return TEntryWay{TFrom::None, false, error};
}

std::string_view TWalker::PathOf(size_t aDepth, const TEntryWay& aWay) const
{
    const TLevel& level = FLevels[aDepth];
    switch (aWay.From) {
    case TFrom::Way:
        return std::string_view(FWays).substr(level.WayBegin, level.WayEnd - level.WayBegin);
    case TFrom::Real:
        return level.Real;
    case TFrom::None:
        break;
    }
    return {};
}

std::string TWalker::PathOfOpenFolder(int aFd)
{
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", aFd);
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link, path.data(), path.size());
    // Not there (no /proc), cut off, or no path of this namespace.
    if (n <= 0 || static_cast<size_t>(n) >= path.size() || path[0] != '/')
        return std::string();
    path.resize(static_cast<size_t>(n));
    return path;
}

void TWalker::MakeRoomForOneMore()
{
    if (FOpenLevels < cMaxOpenFolders)
        return;
    // The shallowest open folder is needed again last.
    for (size_t i = 0; i + 1 < FLevels.size(); ++i) {
        if (FLevels[i].Fd) {
            CloseLevel(i);
            return;
        }
    }
}

TWalkFd TWalker::OpenHere(int aFd, const char* aName, bool aSameMount)
{
    for (;;) {
        TWalkFd fd = OpenAt(aFd, aName, aSameMount);
        if (fd || (errno != EMFILE && errno != ENFILE))
            return fd;
        const int error = errno;
        // The process is short of descriptors: give back the shallowest one of ours
        // that this open does not start from, and try again; then the helpers'.
        bool freed = false;
        for (size_t i = 0; i < FLevels.size(); ++i) {
            if (FLevels[i].Fd && FLevels[i].Fd->Fd != aFd) {
                CloseLevel(i);
                freed = true;
                break;
            }
        }
        if (!freed && !FHelpers.empty()) {
            GoOnAlone();
            freed = true;
        }
        if (!freed) {
            errno = error;
            return TWalkFd();
        }
    }
}

void TWalker::GoOnAlone()
{
    // The helpers end and give back what they hold; the walk reads every folder
    // itself from here on.
    StopHelpers();
    for (TLevel& level : FLevels)
        DropAll(level);
}

bool TWalker::EnsureOpen(size_t aIndex, int aChildFd)
{
    TLevel& level = FLevels[aIndex];
    if (level.Fd)
        return true;
    MakeRoomForOneMore();
    TWalkFd fd;
    // Usually from the folder just left.
    if (aChildFd >= 0) {
        fd = OpenHere(aChildFd, "..");
        if (fd && !(IdOf(fd.Fd()) == level.Id))
            fd.Close();
    }
    if (!fd)
        fd = ReopenByPath(aIndex);
    if (!fd)
        return false;
    level.Fd = std::make_shared<TDirFd>(std::move(fd));
    ++FOpenLevels;
    return true;
}

TFolderId TWalker::IdOf(int aFd)
{
    struct stat st;
    if (::fstat(aFd, &st) != 0)
        return TFolderId{0, 0};
    return TFolderId{st.st_dev, st.st_ino};
}

TWalkFd TWalker::ReopenByPath(size_t aIndex)
{
    // From the nearest folder above that is open or whose path was kept, or from the
    // root, name by name.
    TWalkFd fd;
    int base = -1;
    size_t from = aIndex + 1;
    while (from > 0) {
        --from;
        TLevel& level = FLevels[from];
        if (from < aIndex && level.Fd) {
            base = level.Fd->Fd;
            break;
        }
        if (!level.Way.empty()) {
            fd = OpenHere(AT_FDCWD, level.Way.c_str());
            if (fd && IdOf(fd.Fd()) == level.Id) {
                base = fd.Fd();
                break;
            }
            // It leads elsewhere by now.
            fd.Close();
            level.Way.clear();
        }
    }
    if (base < 0) {
        from = 0;
        fd = OpenHere(AT_FDCWD, FRoot.constData());
        if (!fd)
            return TWalkFd();
        if (!(IdOf(fd.Fd()) == FLevels[0].Id)) {
            errno = ENOENT;
            return TWalkFd();
        }
        base = fd.Fd();
    }
    // The descriptors opened on the way; each one goes once the next is open.
    for (size_t i = from + 1; i <= aIndex; ++i) {
        const std::string name = FPath.substr(FLevels[i].PathStart, FLevels[i].PathEnd - FLevels[i].PathStart - 1);
        TWalkFd next = OpenHere(base, name.c_str());
        fd = std::move(next);
        if (!fd)
            return TWalkFd();
        if (!(IdOf(fd.Fd()) == FLevels[i].Id)) {
            errno = ENOENT;
            return TWalkFd();
        }
        base = fd.Fd();
    }
    return fd;
}

void TWalker::SubmitAhead(size_t aDepth)
{
    if (FHelpersStarted && FHelpers.empty())
        return;
    // Handed out in batches: one wake-up of the helpers serves several folders.
    if (FLevels[aDepth].Pending.size() > cMaxJobsPerFolder / 2)
        return;
    std::vector<std::shared_ptr<TJob>> jobs;
    for (;;) {
        TLevel& level = FLevels[aDepth];
        if (level.SubmitNext >= level.End || level.Pending.size() >= cMaxJobsPerFolder)
            break;
        const size_t index = level.SubmitNext;
        if (FNames[index].Type != DT_DIR) {
            ++level.SubmitNext;
            continue;
        }
        if (FOutstanding >= cMaxJobs && !DropShallowest(aDepth))
            break;
        if (!EnsureOpen(aDepth, -1))
            break;
        ++level.SubmitNext;
        auto job = std::make_shared<TJob>();
        job->Parent = level.Fd;
        job->ParentDev = level.Id.Dev;
        job->ParentSimple = level.Simple;
        job->Name.assign(NameOf(FNames[index]));
        job->EntryIndex = index;
        level.Pending.push_back(job);
        ++FOutstanding;
        jobs.push_back(std::move(job));
    }
    if (jobs.empty())
        return;
    StartHelpers();
    if (FHelpers.empty()) {
        // No helper threads on this machine: everything is read here.
        DropAll(FLevels[aDepth]);
        return;
    }
    unsigned idle;
    {
        const std::lock_guard<std::mutex> lock(FLock);
        std::deque<std::shared_ptr<TJob>>& queue = FJobs[aDepth];
        for (std::shared_ptr<TJob>& job : jobs)
            queue.push_back(std::move(job));
        FJobCount += jobs.size();
        idle = FIdle;
    }
    if (idle == 0)
        return;
    if (jobs.size() == 1)
        FWork.notify_one();
    else
        FWork.notify_all();
}

void TWalker::DropJob(TJob& aJob)
{
    TState state = aJob.State.load();
    while (state != TState::Dropped && !aJob.State.compare_exchange_weak(state, TState::Dropped)) {
    }
    // A running job is cleared up by its helper.
    if (state == TState::Queued) {
        aJob.Parent.reset();
    } else if (state == TState::Done) {
        if (aJob.Read)
            Unreserve(aJob.Listing.Names.size());
        aJob.Listing = TListing();
    }
}

bool TWalker::DropShallowest(size_t aDepth)
{
    // The jobs of the shallowest folders are needed last; they are handed out again
    // when the walk comes back to them.
    for (size_t i = 0; i < aDepth; ++i) {
        TLevel& level = FLevels[i];
        if (level.Pending.empty())
            continue;
        const std::shared_ptr<TJob> job = std::move(level.Pending.back());
        level.Pending.pop_back();
        --FOutstanding;
        level.SubmitNext = job->EntryIndex;
        DropJob(*job);
        return true;
    }
    return false;
}

void TWalker::DropQueued(TLevel& aLevel)
{
    // The jobs that have not begun hold the folder's descriptor.
    while (!aLevel.Pending.empty() && aLevel.Pending.back()->State.load() == TState::Queued) {
        aLevel.SubmitNext = aLevel.Pending.back()->EntryIndex;
        DropJob(*aLevel.Pending.back());
        aLevel.Pending.pop_back();
        --FOutstanding;
    }
}

void TWalker::DropAll(TLevel& aLevel)
{
    if (aLevel.Pending.empty())
        return;
    for (const std::shared_ptr<TJob>& job : aLevel.Pending)
        DropJob(*job);
    FOutstanding -= aLevel.Pending.size();
    aLevel.SubmitNext = aLevel.Pending.front()->EntryIndex;
    aLevel.Pending.clear();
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
        FJobCount = 0;
    }
    FWork.notify_all();
    for (std::thread& helper : FHelpers)
        helper.join();
    FHelpers.clear();
}

bool TWalker::Reserve(size_t aCount)
{
    const size_t now = FQueued.fetch_add(aCount) + aCount;
    if (now > TDirWalk::cMaxQueuedEntries) {
        FQueued.fetch_sub(aCount);
        return false;
    }
    RaisePeak(FPeakQueued, now);
    return true;
}

void TWalker::Helper()
{
    std::vector<char> buffer(cReadBuffer);
    for (;;) {
        if (FShutdown)
            return;
        const std::shared_ptr<TJob> job = TakeQueued();
        if (!job) {
            // More work usually follows at once: look again a few times first.
            for (int i = 0; i < cHelperSpin && FJobCount.load(std::memory_order_relaxed) == 0 && !FShutdown; ++i)
                Pause(i);
            std::unique_lock<std::mutex> lock(FLock);
            if (FJobs.empty() && !FShutdown) {
                ++FIdle;
                FWork.wait(lock, [this] { return FShutdown || !FJobs.empty(); });
                --FIdle;
            }
            continue;
        }

        RunJob(*job, std::move(job->Parent), buffer, false);
        TState state = TState::Running;
        if (!job->State.compare_exchange_strong(state, TState::Done)) {
            // Given up by the walk while it ran.
            if (job->Read)
                Unreserve(job->Listing.Names.size());
            job->Listing = TListing();
        } else if (FWaiting.load()) {
            const std::lock_guard<std::mutex> wake(FLock);
            FDone.notify_all();
        }
    }
}

std::shared_ptr<TJob> TWalker::TakeQueued()
{
    if (FJobCount.load(std::memory_order_relaxed) == 0)
        return nullptr;
    const std::lock_guard<std::mutex> lock(FLock);
    while (!FJobs.empty()) {
        auto deepest = std::prev(FJobs.end());
        std::shared_ptr<TJob> job = std::move(deepest->second.front());
        deepest->second.pop_front();
        if (deepest->second.empty())
            FJobs.erase(deepest);
        --FJobCount;
        // Jobs given up by the walk stay in the queue until they come up.
        TState state = TState::Queued;
        if (job->State.compare_exchange_strong(state, TState::Running))
            return job;
    }
    return nullptr;
}

void TWalker::RunJob(TJob& aJob, std::shared_ptr<TDirFd> aParent, std::vector<char>& aBuffer, bool aHere)
{
    if (FAbort)
        return;
    TListing& listing = aJob.Listing;
    // Short of descriptors, or gone: the walk reads it itself.
    int error = 0;
    TWalkFd fd = OpenSubfolder(TSubfolder{aParent->Fd, aJob.ParentDev, aJob.ParentSimple, true, aJob.Name.c_str()},
                               false, listing, error);
    aParent.reset();
    if (!fd) {
        listing = TListing();
        return;
    }
    bool read = false;
    size_t reserved = 0;
    // Never a folder that the walk has entered (a bind mount of an ancestor).
    if (!Seen(listing.Id)) {
        read = ReadNames(
            fd.Fd(), listing, aBuffer,
            [&] { return FAbort.load(std::memory_order_relaxed) || (aHere && StopRequested()); },
            [&](size_t aCount) {
                if (!Reserve(aCount))
                    return false;
                reserved += aCount;
                return true;
            });
        if (!read)
            Unreserve(reserved);
    }
    fd.Close();
    if (!read)
        listing = TListing();
    aJob.Read = read;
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
    // The root as given follows no link when it is its real path.
    std::string given(aRoot.constData(), static_cast<size_t>(aRoot.size()));
    while (given.size() > 1 && given.back() == '/')
        given.pop_back();
    FRootLinks = given != path;
    struct stat st;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/')
            continue;
        const std::string prefix = i == 0 ? std::string("/") : path.substr(0, i);
        if (::stat(prefix.c_str(), &st) == 0)
            MarkSeen(TFolderId{st.st_dev, st.st_ino});
    }
}

} // namespace

bool TDirWalk::Walk(const QString& aRoot, bool aRecurse, const TVisitor& aVisit, const TStopRequested& aStopRequested,
                    TStats* aStats, const TFailed& aFailed)
{
    if (aRoot.isEmpty())
        return false;
    TWalker walker(aRecurse, aVisit, aStopRequested, aFailed);
    const bool completed = walker.Run(EncodeFileName(aRoot));
    walker.Finish();
    if (aStats)
        *aStats = walker.Stats();
    return completed;
}

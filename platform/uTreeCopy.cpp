#include "platform/uTreeCopy.h"

#include "platform/uAtomicWrite.h"
#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uSignals.h"
#include "platform/uSysErrors.h"
#include "platform/uSysUtils.h"
#include "platform/uTextCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString Quoted(const QString& s)
{
    return QStringLiteral("\"") + s + QStringLiteral("\"");
}

struct TEntry {
    QString Name;
    QByteArray Raw;
    bool Dir = false;
};

// The folders and files in the open folder aFd (links followed), sorted by name;
// other entries, and links that lead nowhere, are left out. A folder that cannot be
// read ends the copy with an error, as a file that cannot be copied does.
std::vector<TEntry> ListEntries(int aFd, const QString& aFolder)
{
    std::vector<TEntry> entries;
    TDirStream dir(DuplicateHandle(aFd));
    if (!dir)
        throw EVarnError(FileOpenErrorText(aFolder, SysErrorMessage(errno)));
    while (const struct dirent* e = dir.Next()) {
        bool isDir = e->d_type == DT_DIR;
        bool isFile = e->d_type == DT_REG;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(aFd, e->d_name, &st, 0) == 0) {
                isDir = S_ISDIR(st.st_mode);
                isFile = S_ISREG(st.st_mode);
            }
        }
        if (isDir || isFile)
            entries.push_back({DecodeFileName(e->d_name), QByteArray(e->d_name), isDir});
    }
    const int error = errno;
    dir.Close();
    if (error != 0)
        throw EVarnError(FileOpenErrorText(aFolder, SysErrorMessage(error)));
    std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
    return entries;
}

using TVisited = std::set<std::pair<dev_t, ino_t>>;

// Opens the source folder aName of aDirFd (aDirFd -1: the path aName), links
// followed, and notes where it lies. Throws when it cannot be opened.
TFileHandle OpenSourceFolder(int aDirFd, const QByteArray& aName, const QString& aPath, struct stat& aStat)
{
    TFileHandle folder(aDirFd < 0 ? ::open(aName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : ::openat(aDirFd, aName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fstat(folder.Fd(), &aStat) != 0)
        throw EVarnError(FileOpenErrorText(aPath, SysErrorMessage(errno)));
    return folder;
}

[[noreturn]] void ThrowFolderNotCreated(const QString& aTarget)
{
    throw EVarnError(QStringLiteral("Das Verzeichnis ") + Quoted(ExcludeTrailingPathDelimiter(aTarget))
                     + QStringLiteral(" konnte nicht erstellt werden."));
}

// Whether two of the entries have names that are equal without regard to case: then
// the order in which they are copied decides what the target holds.
bool HaveCaseTwins(const std::vector<TEntry>& aEntries)
{
    std::vector<std::size_t> hashes;
    hashes.reserve(aEntries.size());
    for (const TEntry& e : aEntries)
        hashes.push_back(FoldedHash(e.Name));
    std::sort(hashes.begin(), hashes.end());
    return std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end();
}

// Copies everything in the open source folder aSourceFd (named aSource) into the open
// target folder aTarget (named aTargetPath as the caller gave it) as a copy of one
// entry after another in sorted order would. A file that cannot be copied or a folder
// that cannot be created ends the copy with an error; the first such file in that
// order is the one reported. Folders reached twice through links, and the target
// folders themselves, are copied once at most. The files of a folder are shared out
// among the crew where their order does not matter.
void CopyTree(int aSourceFd, const QString& aSource, TFolderCopy& aTarget, const QString& aTargetPath,
              TVisited& aVisited, TCopyCrew& aCrew)
{
    const QString target = IncludeTrailingPathDelimiter(aTargetPath);
    const QString source = IncludeTrailingPathDelimiter(aSource);
    const std::vector<TEntry> entries = ListEntries(aSourceFd, aSource);
    // The files first, all at once where their order does not matter (no two names
    // equal without regard to case, no links in the target that might lead two copies
    // into one file); a failure is reported where the walk in sorted order reaches it,
    // so that the error is the one a copy of one entry after another would give.
    const bool together = !aTarget.HeldLinks() && !HaveCaseTwins(entries);
    std::vector<std::size_t> files;
    if (together) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].Dir)
                files.push_back(i);
        }
    }
    std::vector<QString> errors(entries.size());
    std::vector<char> copied(entries.size(), 0);
    aCrew.Run(files.size(), [&](std::size_t i) {
        if (StopRequested())
            return;
        const TEntry& e = entries[files[i]];
        copied[files[i]] = aTarget.CopyFile(aSourceFd, e.Raw, e.Name, &errors[files[i]]) ? 1 : 0;
    });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The program is asked to end: the copy fails with the entry it has reached.
        if (StopRequested())
            throw EVarnError(StopReason());
        const TEntry& e = entries[i];
        if (!e.Dir) {
            if (!together)
                copied[i] = aTarget.CopyFile(aSourceFd, e.Raw, e.Name, &errors[i]) ? 1 : 0;
            if (!copied[i])
                throw EVarnError(FileCreateErrorText(target + e.Name, errors[i]));
            continue;
        }
        struct stat st;
        const TFileHandle sub = OpenSourceFolder(aSourceFd, e.Raw, source + e.Name, st);
        if (!aVisited.insert({st.st_dev, st.st_ino}).second)
            continue;
        TFolderCopy subTarget;
        if (!subTarget.OpenSub(aTarget, e.Name))
            ThrowFolderNotCreated(target + e.Name);
        // A target inside the source tree is not copied into itself.
        aVisited.insert({subTarget.Device(), subTarget.Inode()});
        CopyTree(sub.Fd(), source + e.Name, subTarget, target + e.Name, aVisited, aCrew);
    }
}

// Every folder level of a copy keeps its source and its target folder open, so a deep
// tree needs more descriptors than the usual soft limit gives: while a copy runs, the
// process may use up to its hard limit.
class TDescriptorRoom {
public:
    TDescriptorRoom()
    {
        if (::getrlimit(RLIMIT_NOFILE, &FSaved) == 0 && FSaved.rlim_cur < FSaved.rlim_max) {
            struct rlimit more = FSaved;
            more.rlim_cur = FSaved.rlim_max;
            FRaised = ::setrlimit(RLIMIT_NOFILE, &more) == 0;
        }
    }
    ~TDescriptorRoom()
    {
        if (FRaised)
            ::setrlimit(RLIMIT_NOFILE, &FSaved);
    }
    TDescriptorRoom(const TDescriptorRoom&) = delete;
    TDescriptorRoom& operator=(const TDescriptorRoom&) = delete;

private:
    struct rlimit FSaved {};
    bool FRaised = false;
};

// Threads that copy files beside the one that walks the tree.
unsigned CopyThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min(3U, cores > 1 ? cores - 1 : 0U);
}

} // namespace

void CopyFolderTree(const QString& aSource, const QString& aTarget)
{
    struct stat st;
    const TFileHandle folder = OpenSourceFolder(-1, EncodeFileName(aSource), aSource, st);
    TVisited visited{{st.st_dev, st.st_ino}};
    TFolderCopy target;
    if (!target.Open(aTarget))
        ThrowFolderNotCreated(aTarget);
    // A target inside the source tree is not copied into itself.
    visited.insert({target.Device(), target.Inode()});
    const TDescriptorRoom room;
    TCopyCrew crew(CopyThreads());
    CopyTree(folder.Fd(), aSource, target, aTarget, visited, crew);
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

#include "platform/uTreeCopy.h"

#include "platform/uAtomicWrite.h"
#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uSignals.h"
#include "platform/uSysErrors.h"
#include "platform/uSysUtils.h"
#include "platform/uTextCodec.h"

#include <QStringList>

#include <algorithm>
#include <cerrno>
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

// A number as German text groups its thousands: 100.000.
QString GroupedNumber(qint64 aNumber)
{
    QString digits = QString::number(aNumber);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, u'.');
    return digits;
}

QString JoinPath(const QString& aFolder, const QString& aName)
{
    if (aFolder.isEmpty())
        return aName;
    if (aName.isEmpty())
        return aFolder;
    return aFolder.endsWith(u'/') ? aFolder + aName : aFolder + u'/' + aName;
}

QString NothingCopied()
{
    return QStringLiteral(" Es wurde nichts kopiert.");
}

QString LoopReason()
{
    return QStringLiteral("Schleife: führt zurück in einen Ordner, in dem er liegt");
}

} // namespace

// --- The plan of a copy --------------------------------------------------------------

QString DotNameReason()
{
    return QStringLiteral("Name beginnt mit einem Punkt");
}

QString UntakableNameReason()
{
    return QStringLiteral("Name mit \"/\", \"\\\" oder einem Steuerzeichen");
}

QString NeitherFileNorFolderReason()
{
    return QStringLiteral("weder Datei noch Ordner");
}

QString InvalidListingText(const QString& aFolder, const QString& aWhy)
{
    return QStringLiteral("Der Server hat eine ungültige Antwort zum Ordner ") + Quoted(aFolder)
           + QStringLiteral(" gesendet (") + aWhy + QStringLiteral(")");
}

QString NullByteNameWhy(const QByteArray& aName)
{
    // The name as the server's Windows-1252 bytes read, the null byte shown as "\0".
    QStringList parts;
    for (const QByteArray& part : aName.split('\0'))
        parts << AnsiToUnicode(part);
    const QString shown = parts.join(QStringLiteral("\\0"));
    return QStringLiteral("ein Name mit einem Nullbyte: ") + Quoted(shown);
}

QString PassedOverText(const QString& aStart, const std::vector<std::pair<QString, QString>>& aPassedOver)
{
    if (aPassedOver.empty())
        return QString();
    QStringList named;
    for (const auto& [path, reason] : aPassedOver)
        named << Quoted(path) + QStringLiteral(" (") + reason + QStringLiteral(")");
    return QStringLiteral("Beim Kopieren des Ordners ") + Quoted(aStart) + QStringLiteral(" ausgelassen: ")
           + named.join(QStringLiteral(", "));
}

void TCopyPlan::Exclude(const QByteArray& aKey, const QString& aReason)
{
    FExcluded.insert(aKey, aReason);
}

const TCopyEntry& TCopyPlan::EntryOf(qsizetype aNode) const
{
    const TNode& node = FNodes[size_t(aNode)];
    return FFolders[size_t(FNodes[size_t(node.Parent)].Folder)].Entries[size_t(node.Entry)];
}

QString TCopyPlan::RelativePath(qsizetype aNode) const
{
    QStringList names;
    for (qsizetype n = aNode; FNodes[size_t(n)].Parent >= 0; n = FNodes[size_t(n)].Parent)
        names.prepend(EntryOf(n).Name);
    return names.join(u'/');
}

QString TCopyPlan::Shown(qsizetype aNode, const QString& aName) const
{
    return JoinPath(JoinPath(FStart, RelativePath(aNode)), aName);
}

void TCopyPlan::Build(const QByteArray& aStartKey, const TLister& aList, const TIdentify& aIdentify)
{
    FNodes.assign(1, TNode());
    FFolders.clear();
    FFolderOfKey.clear();
    FOnPath.clear();
    FLinkedFolders = 0;
    FPassedOver.clear();
    FNodes[0].Folder = ListFolder(0, aStartKey, aList);
    FOnPath.insert(aStartKey);
    Expand(0, false, aList, aIdentify);
}

qsizetype TCopyPlan::ListFolder(qsizetype aNode, const QByteArray& aKey, const TLister& aList)
{
    // A folder reached again (through another link) has been listed already.
    if (const auto known = FFolderOfKey.constFind(aKey); known != FFolderOfKey.constEnd())
        return *known;
    TCopyFolder folder;
    aList(*this, aNode, folder);
    std::sort(folder.Entries.begin(), folder.Entries.end(),
              [](const TCopyEntry& a, const TCopyEntry& b) { return a.Name < b.Name; });
    std::sort(folder.PassedOver.begin(), folder.PassedOver.end());
    FFolders.push_back(std::move(folder));
    const qsizetype index = qsizetype(FFolders.size()) - 1;
    FFolderOfKey.insert(aKey, index);
    return index;
}

void TCopyPlan::Expand(qsizetype aNode, bool aLinked, const TLister& aList, const TIdentify& aIdentify)
{
    // The folders grow while this one is expanded: it is reached by its index.
    const qsizetype folder = FNodes[size_t(aNode)].Folder;
    // The folder's path, where an entry passed over needs it.
    QString here;
    bool known = false;
    const auto path = [&](const QString& aName) {
        if (!known) {
            here = RelativePath(aNode);
            known = true;
        }
        return JoinPath(here, aName);
    };
    for (const auto& [name, reason] : FFolders[size_t(folder)].PassedOver)
        FPassedOver.emplace_back(path(name), reason);
    const size_t count = FFolders[size_t(folder)].Entries.size();
    for (size_t i = 0; i < count; ++i) {
        if (StopRequested())
            throw EVarnError(StopReason());
        const TCopyEntry* entry = &FFolders[size_t(folder)].Entries[i];
        if (entry->Kind == TCopyEntry::File)
            continue;
        const QString name = entry->Name;
        if (entry->Kind == TCopyEntry::Dangling) {
            if (entry->Why.isEmpty()) {
                throw ECopyFailed(QStringLiteral("Der Link ") + Quoted(Shown(aNode, name))
                                  + QStringLiteral(" führt ins Leere: sein Ziel fehlt.") + NothingCopied());
            }
            throw ECopyFailed(QStringLiteral("Dem Link ") + Quoted(Shown(aNode, name))
                              + QStringLiteral(" kann nicht gefolgt werden (") + entry->Why + QStringLiteral(").")
                              + NothingCopied());
        }
        QByteArray key = entry->Key;
        if (key.isEmpty()) {
            key = aIdentify ? aIdentify(*this, aNode, qsizetype(i)) : QByteArray();
            if (key.isEmpty())
                key = Shown(aNode, name).toUtf8();
            FFolders[size_t(folder)].Entries[i].Key = key;
        }
        // Below a link, through a link, or a folder met before (which only a link
        // leads to a second time, also where the access cannot tell links from
        // folders).
        const bool linked = aLinked || entry->Link || FFolderOfKey.contains(key);
        if (const auto excluded = FExcluded.constFind(key); excluded != FExcluded.constEnd()) {
            FPassedOver.emplace_back(path(name), *excluded);
            continue;
        }
        // A folder that is its own ancestor on this path: the loop is cut here.
        if (FOnPath.contains(key)) {
            FPassedOver.emplace_back(path(name), LoopReason());
            continue;
        }
        const int depth = FNodes[size_t(aNode)].Depth + 1;
        if (depth > cMaxDepth) {
            throw ECopyFailed(QStringLiteral("Der Ordner ") + Quoted(Shown(aNode, name))
                              + QStringLiteral(" liegt mehr als %1 Ebenen unter ").arg(GroupedNumber(cMaxDepth))
                              + Quoted(FStart) + QStringLiteral("; so tief geht keine Ordnerkopie.") + NothingCopied());
        }
        if (linked && ++FLinkedFolders > cMaxLinkedFolders) {
            throw ECopyFailed(
                QStringLiteral("Über Links führt der Ordner ") + Quoted(FStart)
                + QStringLiteral(" auf mehr als %1 Ordner; die Kopie endet bei ").arg(GroupedNumber(cMaxLinkedFolders))
                + Quoted(Shown(aNode, name)) + QStringLiteral(".") + NothingCopied());
        }
        const qsizetype child = qsizetype(FNodes.size());
        TNode node;
        node.Parent = aNode;
        node.Entry = qsizetype(i);
        node.Depth = depth;
        FNodes.push_back(std::move(node));
        FNodes[size_t(aNode)].Children.push_back(child);
        FNodes[size_t(child)].Folder = ListFolder(child, key, aList);
        FOnPath.insert(key);
        Expand(child, linked, aList, aIdentify);
        FOnPath.remove(key);
    }
}

// --- The copy of a mirror folder -----------------------------------------------------

namespace {

QByteArray FolderKey(const struct stat& aStat)
{
    QByteArray key;
    key.append(reinterpret_cast<const char*>(&aStat.st_dev), sizeof aStat.st_dev);
    key.append(reinterpret_cast<const char*>(&aStat.st_ino), sizeof aStat.st_ino);
    return key;
}

// The files and folders in the open folder aFd (links followed), unsorted; links that
// lead nowhere stand as such, and other entries are passed over. A plan keeps the
// folders alone (aFiles False), with their identities; the copy of a folder reads its
// files again (aFiles True), so that a copy of many files needs no more memory than
// its folders do. A folder that cannot be read ends the copy with an error, as a file
// that cannot be copied does.
void ListEntries(int aFd, const QString& aFolder, TCopyFolder& aOut, bool aFiles)
{
    // A reading of its own: a duplicate of aFd would share its position, at the end
    // after the first reading.
    TDirStream dir = ReadFolder(aFd);
    if (!dir)
        throw EVarnError(FileOpenErrorText(aFolder, SysErrorMessage(errno)));
    while (const struct dirent* e = dir.Next()) {
        if (e->d_type == DT_REG && !aFiles)
            continue;
        TCopyEntry entry;
        entry.Name = DecodeFileName(e->d_name);
        entry.Where = QByteArray(e->d_name);
        if (e->d_type == DT_REG) {
            aOut.Entries.push_back(std::move(entry));
            continue;
        }
        if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) {
            if (!aFiles)
                aOut.PassedOver.emplace_back(entry.Name, NeitherFileNorFolderReason());
            continue;
        }
        // A plain folder of a folder's second reading needs no more than its name.
        if (e->d_type == DT_DIR && aFiles) {
            entry.Kind = TCopyEntry::Folder;
            aOut.Entries.push_back(std::move(entry));
            continue;
        }
        struct stat st;
        if (::fstatat(aFd, e->d_name, &st, 0) != 0) {
            const int error = errno;
            struct stat own;
            if (::fstatat(aFd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(own.st_mode))
                throw EVarnError(FileOpenErrorText(JoinPath(aFolder, entry.Name), SysErrorMessage(error)));
            entry.Kind = TCopyEntry::Dangling;
            entry.Link = true;
            if (error != ENOENT)
                entry.Why = SysErrorMessage(error);
            aOut.Entries.push_back(std::move(entry));
            continue;
        }
        if (e->d_type != DT_DIR) {
            struct stat own;
            entry.Link = ::fstatat(aFd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
        }
        if (S_ISDIR(st.st_mode)) {
            entry.Kind = TCopyEntry::Folder;
            entry.Key = FolderKey(st);
        } else if (!S_ISREG(st.st_mode)) {
            if (!aFiles)
                aOut.PassedOver.emplace_back(entry.Name, NeitherFileNorFolderReason());
            continue;
        } else if (!aFiles) {
            continue;
        }
        aOut.Entries.push_back(std::move(entry));
    }
    const int error = errno;
    dir.Close();
    if (error != 0)
        throw EVarnError(FileOpenErrorText(aFolder, SysErrorMessage(error)));
}

// The open source folders on the way from the start to the folder in work.
class TMirrorSource {
public:
    explicit TMirrorSource(TFileHandle aStart) { FPath.emplace_back(0, std::move(aStart)); }

    // The open source folder of aNode, opened from the folders on its way.
    int Open(const TCopyPlan& aPlan, qsizetype aNode)
    {
        // The folder, or its parent, is open already: the walk goes down or along.
        const TCopyPlan::TNode& node = aPlan.Nodes()[size_t(aNode)];
        const size_t depth = size_t(node.Depth);
        if (depth < FPath.size() && FPath[depth].first == aNode) {
            FPath.resize(depth + 1);
            return FPath.back().second.Fd();
        }
        if (depth > 0 && depth - 1 < FPath.size() && FPath[depth - 1].first == node.Parent) {
            FPath.resize(depth);
            OpenBelow(aPlan, aNode);
            return FPath.back().second.Fd();
        }
        std::vector<qsizetype> way;
        for (qsizetype n = aNode; n > 0; n = aPlan.Nodes()[size_t(n)].Parent)
            way.push_back(n);
        std::reverse(way.begin(), way.end());
        size_t kept = 1;
        while (kept < FPath.size() && kept - 1 < way.size() && FPath[kept].first == way[kept - 1])
            ++kept;
        FPath.resize(kept);
        for (size_t i = kept - 1; i < way.size(); ++i)
            OpenBelow(aPlan, way[i]);
        return FPath.back().second.Fd();
    }

private:
    // Opens aNode's folder in the last open folder, its parent's.
    void OpenBelow(const TCopyPlan& aPlan, qsizetype aNode)
    {
        const TCopyEntry& entry = aPlan.EntryOf(aNode);
        TFileHandle folder = OpenLinkedFolder(FPath.back().second.Fd(), entry.Where);
        struct stat st;
        if (!folder || ::fstat(folder.Fd(), &st) != 0)
            throw EVarnError(FileOpenErrorText(aPlan.Shown(aNode), SysErrorMessage(errno)));
        // The folder listed is the folder copied.
        if (FolderKey(st) != entry.Key) {
            throw EVarnError(FileOpenErrorText(aPlan.Shown(aNode),
                                               QStringLiteral("Der Ordner wurde während des Kopierens ersetzt.")));
        }
        FPath.emplace_back(aNode, std::move(folder));
    }

    // The start (node 0), then the folders on the way to the one in work.
    std::vector<std::pair<qsizetype, TFileHandle>> FPath;
};

[[noreturn]] void ThrowFolderNotCreated(const QString& aTarget)
{
    throw EVarnError(QStringLiteral("Das Verzeichnis ") + Quoted(ExcludeTrailingPathDelimiter(aTarget))
                     + QStringLiteral(" konnte nicht erstellt werden."));
}

// Whether two of the entries have names that are equal without regard to case: then
// the order in which they are copied decides what the target holds.
bool HaveCaseTwins(const std::vector<TCopyEntry>& aEntries)
{
    std::vector<std::size_t> hashes;
    hashes.reserve(aEntries.size());
    for (const TCopyEntry& e : aEntries)
        hashes.push_back(FoldedHash(e.Name));
    std::sort(hashes.begin(), hashes.end());
    return std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end();
}

// Copies the folder of aNode into the open target folder aTarget (named aTargetPath as
// the caller gave it) as a copy of one entry after another in sorted order would. A
// file that cannot be copied or a folder that cannot be created ends the copy with an
// error; the first such entry in that order is the one reported. The files of a
// folder are shared out among the crew where their order does not matter.
void CopyTree(const TCopyPlan& aPlan, qsizetype aNode, TMirrorSource& aSource, TFolderCopy& aTarget,
              const QString& aTargetPath, TCopyCrew& aCrew)
{
    const QString target = IncludeTrailingPathDelimiter(aTargetPath);
    const int sourceFd = aSource.Open(aPlan, aNode);
    // The plan keeps the folders; the files are read here.
    TCopyFolder listing;
    ListEntries(sourceFd, aPlan.Shown(aNode), listing, true);
    std::vector<TCopyEntry>& entries = listing.Entries;
    std::sort(entries.begin(), entries.end(), [](const TCopyEntry& a, const TCopyEntry& b) { return a.Name < b.Name; });
    // The files first, all at once where their order does not matter (no two names
    // equal without regard to case, no links in the target that might lead two copies
    // into one file); a failure is reported where the walk in sorted order reaches it,
    // so that the error is the one a copy of one entry after another would give.
    const bool together = !aTarget.HeldLinks() && !HaveCaseTwins(entries);
    std::vector<std::size_t> files;
    if (together) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].Kind == TCopyEntry::File)
                files.push_back(i);
        }
    }
    std::vector<QString> errors(entries.size());
    std::vector<char> copied(entries.size(), 0);
    aCrew.Run(files.size(), [&](std::size_t i) {
        if (StopRequested())
            return;
        const TCopyEntry& e = entries[files[i]];
        copied[files[i]] = aTarget.CopyFile(sourceFd, e.Where, e.Name, &errors[files[i]]) ? 1 : 0;
    });
    const std::vector<qsizetype>& children = aPlan.Nodes()[size_t(aNode)].Children;
    size_t next = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The program is asked to end: the copy fails with the entry it has reached.
        if (StopRequested())
            throw EVarnError(StopReason());
        const TCopyEntry& e = entries[i];
        if (e.Kind == TCopyEntry::File) {
            if (!together)
                copied[i] = aTarget.CopyFile(sourceFd, e.Where, e.Name, &errors[i]) ? 1 : 0;
            if (!copied[i])
                throw EVarnError(FileCreateErrorText(target + e.Name, errors[i]));
            continue;
        }
        if (e.Kind == TCopyEntry::Dangling) {
            // A link that has lost its target since the plan was made.
            throw EVarnError(
                FileOpenErrorText(aPlan.Shown(aNode, e.Name), e.Why.isEmpty() ? SysErrorMessage(ENOENT) : e.Why));
        }
        // The plan's folder of that name; a folder cut as a loop has none, nor has one
        // that has come since.
        while (next < children.size() && aPlan.EntryOf(children[next]).Name < e.Name)
            ++next;
        if (next >= children.size() || aPlan.EntryOf(children[next]).Name != e.Name)
            continue;
        const qsizetype child = children[next++];
        TFolderCopy subTarget;
        if (!subTarget.OpenSub(aTarget, e.Name))
            ThrowFolderNotCreated(target + e.Name);
        CopyTree(aPlan, child, aSource, subTarget, target + e.Name, aCrew);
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

void CopyFolderTree(const QString& aSource, const QString& aTarget,
                    std::vector<std::pair<QString, QString>>* aPassedOver)
{
    TFileHandle start = OpenFolder(aSource);
    struct stat st;
    if (!start || ::fstat(start.Fd(), &st) != 0)
        throw EVarnError(FileOpenErrorText(aSource, SysErrorMessage(errno)));
    const TDescriptorRoom room;
    TCopyPlan plan(aSource);
    // A target inside the source tree is not copied into itself.
    struct stat targetStat;
    const QString existingTarget = ResolvePath(ExcludeTrailingPathDelimiter(aTarget));
    if (!existingTarget.isEmpty() && ::stat(EncodeFileName(existingTarget).constData(), &targetStat) == 0
        && S_ISDIR(targetStat.st_mode))
        plan.Exclude(FolderKey(targetStat), QStringLiteral("das Ziel der Kopie selbst"));
    TMirrorSource source(std::move(start));
    plan.Build(FolderKey(st), [&](const TCopyPlan& aPlan, qsizetype aNode, TCopyFolder& aFolder) {
        ListEntries(source.Open(aPlan, aNode), aPlan.Shown(aNode), aFolder, false);
    });
    if (aPassedOver)
        *aPassedOver = plan.PassedOver();
    TFolderCopy target;
    if (!target.Open(aTarget))
        ThrowFolderNotCreated(aTarget);
    TCopyCrew crew(CopyThreads());
    CopyTree(plan, 0, source, target, aTarget, crew);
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

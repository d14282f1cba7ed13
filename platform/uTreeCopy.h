#pragma once
// The copy of a whole folder tree: the rule that every access's folder copy keeps to,
// and the copy of a mirror folder on a local or mounted drive.

#include "platform/uSysUtils.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// --- What every folder copy keeps to ---------------------------------------------
//
// A folder copy gives every path that its source folder shows, as `cp -rL` and
// `find -L` see the tree, whatever it copies from (a mirror folder, an SFTP or an FTP
// server): a link counts as what it leads to, and a folder reached through links is
// copied in full at every place where it appears. Only a loop is cut: a folder that is
// its own ancestor on the path by which the copy reached it; no folder is made for it.
// A link that leads nowhere fails the copy. An access may pass over entries by a rule
// of its own (names it cannot take, entries that are neither file nor folder); it
// names them with their reason, and the copy names them all in one line.
//
// The source is listed before anything is written, every folder once however many
// links lead to it (TCopyPlan). So a copy that would pass one of the bounds, or meets a
// link that leads nowhere, fails before it writes anything.

// An error that ends a folder copy, the reason in its message; the access reports it
// in its own way.
class ECopyFailed : public EVarnError {
public:
    using EVarnError::EVarnError;
};

// One entry of a source folder as its access lists it.
struct TCopyEntry {
    enum TKind : quint8 {
        File,
        Folder,
        // A link whose target cannot be reached: Why tells why, empty when it is missing.
        Dangling
    };
    TKind Kind = File;
    // The entry is a link (to what Kind says).
    bool Link = false;
    // A file with an execute bit (where the access needs to know).
    bool Executable = false;
    QString Name;
    // How the access reaches the entry: its name as bytes, or a folder's path on the
    // server.
    QByteArray Where;
    // A folder's identity on its source (device and inode, the server's real path);
    // empty: the access is asked for it when the copy reaches the folder.
    QByteArray Key;
    // A file's size where the listing tells it.
    std::optional<qint64> Size;
    QString Why;
};

// One source folder as its access lists it.
struct TCopyFolder {
    // Files, folders and links that lead nowhere, sorted by name.
    std::vector<TCopyEntry> Entries;
    // Entries passed over by the access's rule: the name and the reason.
    std::vector<std::pair<QString, QString>> PassedOver;
    // How the access reaches the folder (its path on the server), where it needs that.
    QByteArray Where;
};

// The folders of one copy as it will make them: the source listed, the loops cut, the
// bounds kept.
class TCopyPlan {
public:
    // How deep below its start a copy goes at most, deep enough for any real tree; a
    // server that invents a new folder at every level ends here.
    static constexpr int cMaxDepth = 1000;
    // How many folders a copy enters through links at most (each folder below a link
    // counts): far more than any real tree has, far fewer than a fan-out of links
    // (every level linking twice to the next) would give.
    static constexpr int cMaxLinkedFolders = 100000;

    // A folder of the copy: the start, or a folder entry of its parent's folder.
    struct TNode {
        qsizetype Parent = -1;
        // The entry in the parent's folder.
        qsizetype Entry = -1;
        // The listed source folder.
        qsizetype Folder = -1;
        int Depth = 0;
        // The folders made below it, in the order of their entries.
        std::vector<qsizetype> Children;
    };

    // Lists the source folder of aNode (its Parent and Entry are set; the start has no
    // parent). Throws ECopyFailed, or any other error, when it cannot.
    using TLister = std::function<void(const TCopyPlan& aPlan, qsizetype aNode, TCopyFolder& aFolder)>;
    // The identity of the folder entry aEntry of aNode's folder, for an access that
    // learns it only by going there.
    using TIdentify = std::function<QByteArray(const TCopyPlan& aPlan, qsizetype aNode, qsizetype aEntry)>;

    // aStart: the source folder as the messages name it.
    explicit TCopyPlan(QString aStart) : FStart(std::move(aStart)) {}

    // A folder that is never entered (the copy's own target inside its source), named
    // among the entries passed over with aReason.
    void Exclude(const QByteArray& aKey, const QString& aReason);
    // Lists the source from its start (aStartKey: the start's identity) and makes the
    // plan: every folder the copy makes, in the order of
    // a walk through the sorted entries. Throws ECopyFailed when a bound is passed or a
    // link leads nowhere, and the stop reason when the program is asked to end.
    void Build(const QByteArray& aStartKey, const TLister& aList, const TIdentify& aIdentify = {});

    const std::vector<TNode>& Nodes() const { return FNodes; }
    const TCopyFolder& FolderOf(qsizetype aNode) const { return FFolders[size_t(FNodes[size_t(aNode)].Folder)]; }
    // The entry by which aNode is reached from its parent's folder.
    const TCopyEntry& EntryOf(qsizetype aNode) const;
    // The names from the start to aNode, joined by "/"; empty for the start.
    QString RelativePath(qsizetype aNode) const;
    // The start followed by that path (and aName, where given).
    QString Shown(qsizetype aNode, const QString& aName = QString()) const;
    const QString& Start() const { return FStart; }
    // The entries passed over: each as its path below the start and the reason.
    const std::vector<std::pair<QString, QString>>& PassedOver() const { return FPassedOver; }

private:
    void Expand(qsizetype aNode, bool aLinked, const TLister& aList, const TIdentify& aIdentify);
    qsizetype ListFolder(qsizetype aNode, const QByteArray& aKey, const TLister& aList);

    QString FStart;
    std::vector<TNode> FNodes;
    std::vector<TCopyFolder> FFolders;
    QHash<QByteArray, qsizetype> FFolderOfKey;
    // The identities of the folders on the walk's current path.
    QSet<QByteArray> FOnPath;
    QHash<QByteArray, QString> FExcluded;
    qint64 FLinkedFolders = 0;
    std::vector<std::pair<QString, QString>> FPassedOver;
};

// The line that names the entries a copy of aStart passed over, for the log when
// detailed messages are on; empty when there are none.
QString PassedOverText(const QString& aStart, const std::vector<std::pair<QString, QString>>& aPassedOver);
// Why an access passes an entry over.
QString DotNameReason();
QString UntakableNameReason();
QString NeitherFileNorFolderReason();
// The reason of a listing that the access could not take: an answer of the server
// that is none it can give.
QString InvalidListingText(const QString& aFolder, const QString& aWhy);
// Why a listing is no valid answer: a name with a null byte in it.
QString NullByteNameWhy(const QByteArray& aName);

// Copies everything in the folder aSource (used as given, links followed) into the
// folder aTarget (looked up without regard to case, created with its parents where
// missing), by the rule above, as a copy of one entry after another in name order
// would: files onto the entries that match them without regard to case, each with its
// source's modification time. Entries that are neither file nor folder are passed over
// and named in *aPassedOver (with the plan's other entries passed over), which is
// filled before the first file is copied; a target inside the source is not copied
// into itself. The files of one folder are copied by a few threads at once where their
// order does not matter. A folder that cannot be read or created, or a file that
// cannot be copied, ends the copy with an EVarnError whose message names the first
// such entry in that order.
void CopyFolderTree(const QString& aSource, const QString& aTarget,
                    std::vector<std::pair<QString, QString>>* aPassedOver = nullptr);

// A few threads that share the work of one batch with the thread that hands it in:
// Run returns once every piece is done. Threads start with the first batch big enough
// to be shared and end with the crew.
class TCopyCrew {
public:
    explicit TCopyCrew(unsigned aThreads);
    ~TCopyCrew();
    TCopyCrew(const TCopyCrew&) = delete;
    TCopyCrew& operator=(const TCopyCrew&) = delete;
    // Calls aWork(i) for every i below aCount, in any order and on any of the threads.
    void Run(std::size_t aCount, const std::function<void(std::size_t)>& aWork);

private:
    void Serve();

    unsigned FWanted;
    std::vector<std::thread> FThreads;
    std::mutex FMutex;
    std::condition_variable FWake;
    std::condition_variable FDone;
    const std::function<void(std::size_t)>* FWork = nullptr;
    std::size_t FCount = 0;
    std::atomic<std::size_t> FNext{0};
    std::uint64_t FBatch = 0;
    unsigned FBusy = 0;
    bool FStop = false;
};

#pragma once
// A depth-first walk over a folder tree that enters every folder once.
//
// Folders are opened relative to their parent's descriptor, so the cost of a folder
// does not depend on its depth or on the length of its path, and no path limit of
// the system applies. Names are handed out exactly as the file system gives them.
// A few helper threads read, one folder at a time, the subfolders that the walk will
// enter next (most of a large walk is waiting for the file system), and so does the
// walk itself while it waits for one of them; the walk hands out the entries, in
// order, on the calling thread and decides there which folders it enters.
//
// Its resources stay bounded whatever the tree's shape: it holds at most
// cMaxOpenDescriptors descriptors at once (deeper folders are opened again on the
// way back), and the helpers hold at most cMaxQueuedEntries names read ahead (a
// folder that does not fit is read by the walk itself when it gets there). A folder
// closed on the way down that is needed again is opened from the nearest open folder
// above it, or by the path the system gave for it while it was open, so the way back
// costs the same whichever links led down.
//
// A folder is known by the device and inode of the opened folder itself, never by
// what its parent's listing said: a folder renamed while the walk runs is entered
// once at most. When the process is short of descriptors the walk gives back its own
// and goes on without helpers; a folder it still cannot open is reported.
//
// Each entry also comes with a path by which it opens. That is the way the walk went,
// the root as given followed by the folders' names, wherever the system can follow
// it; where it cannot (more than 40 links to follow in one path, or more bytes than a
// path may have) the entry's folder is named by its real path, which the system gives
// for the open folder. Whether a way through links can be followed is asked of the
// system once for each link that is added to it; a way without links costs nothing
// to check.

#include <QString>

#include <cstddef>
#include <functional>
#include <string_view>

class TDirWalk {
public:
    enum class TKind { File, Folder };

    struct TEntry {
        // The entry's name as the file system gives it (bytes, not decoded).
        std::string_view Name;
        TKind Kind;
        // The path of the entry's folder relative to the root: each folder's name
        // followed by "/"; empty for the root itself.
        std::string_view Folder;
        // A path of the entry's folder, ending with "/", that the system opens with
        // Name added: the root as given followed by Folder where the system can
        // follow that, else the folder's real path (where the system tells none, the
        // way from the real path of the folder above). Empty when there is no such
        // path (the entry lies deeper than a path may reach); PathError then tells
        // why (ENAMETOOLONG, ELOOP).
        std::string_view Path;
        int PathError = 0;
    };
    using TVisitor = std::function<void(const TEntry&)>;
    // Asked between entries and while a large folder is read and sorted; once it
    // answers True the walk ends.
    using TStopRequested = std::function<bool()>;
    // A folder whose contents the walk could not read (not one that vanished while
    // it ran): its path relative to the root as in TEntry::Folder, and the errno.
    using TFailed = std::function<void(std::string_view aFolder, int aError)>;

    static constexpr int cMaxOpenDescriptors = 32;
    static constexpr std::size_t cMaxQueuedEntries = 8192;

    // What one walk used at its peak.
    struct TStats {
        int PeakOpenDescriptors = 0;
        std::size_t PeakQueuedEntries = 0;
        // Folders opened, the walk's and its helpers' (opened again included).
        std::size_t FoldersOpened = 0;
    };

    // Walks the folder aRoot (used as given). The entries of one folder come in name
    // order without regard to case (names equal but for case in code order); a
    // folder's own entry comes before its contents. Only files and folders are
    // handed out: a link counts as what it leads to, and broken links, pipes, devices
    // and sockets are passed over. A folder is entered only once, whichever way it is
    // reached (same device and inode), and never when it holds the root or belongs to
    // one of the kernel's pseudo file systems (/proc, /sys, ...); such a folder is
    // still handed out as an entry. A folder that cannot be read contributes nothing
    // and is told to aFailed (the root too).
    // aStopRequested and aFailed are called on the calling thread only. Returns False
    // when the root cannot be opened or when the walk was stopped.
    static bool Walk(const QString& aRoot, bool aRecurse, const TVisitor& aVisit,
                     const TStopRequested& aStopRequested = {}, TStats* aStats = nullptr, const TFailed& aFailed = {});
};

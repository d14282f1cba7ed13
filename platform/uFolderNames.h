#pragma once
// The case-insensitive lookup of paths. Update scripts were written on Windows, so a
// path that does not exist as written is looked up again without regard to case,
// component by component (ResolvePath); the names of folders are kept for it.
//
// A folder's names are read once and then kept up to date by the kernel's change
// notification (inotify): every name that this or any other process adds, removes or
// renames in a kept folder is applied before the next lookup answers, so a lookup
// sees exactly what a fresh listing would show, at the cost of one stat call. Folders
// on file systems whose notification misses other machines' changes (network and
// FUSE file systems) are listed afresh for every lookup, as are all folders when the
// notification is not available.
//
// Folders are made (MakeFolderIgnoringCase) relative to their parent, held open, as
// long as the path is known to lead there still: every folder on the way is watched
// too, and a folder on the way that is moved, removed, replaced or given other
// permissions makes the path be followed afresh. Paths through symbolic links or such
// file systems are followed afresh every time. A file system mounted onto a folder on
// the way while folders are being made is not noticed: the kernel does not notify it.

#include <QString>

#include <cstddef>
#include <unordered_map>

// A hash of aName that names equal without regard to case (as QString::compare with
// Qt::CaseInsensitive compares) share.
std::size_t FoldedHash(QStringView aName);

// The names of one folder, for the lookup without regard to case (as QString::compare
// with Qt::CaseInsensitive compares).
class TFoldedNames {
public:
    void Add(const QString& aName);
    void Remove(const QString& aName);
    void Clear() { FNames.clear(); }
    // The first name, in sorted order, that equals aName without regard to case.
    const QString* FirstMatch(QStringView aName) const;
    // The name that stands for aName in the folder: aName itself where it is there,
    // else its first match; nullptr for none.
    const QString* Resolve(QStringView aName) const;

private:
    // Keyed by a hash of the folded name; names whose hashes collide are told apart
    // by comparing them.
    std::unordered_multimap<std::size_t, QString> FNames;
};

// The first entry of aFolder, in sorted order, whose name equals aName without regard
// to case (as QString::compare with Qt::CaseInsensitive). False when there is none or
// the folder cannot be read. An empty aFolder is the current folder.
// aFolderFound, when given, tells whether aFolder is a folder that could be read.
bool FindFolderEntryIgnoringCase(const QString& aFolder, const QString& aName, QString& aFound,
                                 bool* aFolderFound = nullptr);

// The path as it exists on disk: native separators, each missing component replaced
// by the first entry of its folder (in sorted order) that matches without regard to
// case. Components that match nothing keep the case given. Empty for an unreachable
// path, so that no file operation turns it into a relative one.
QString ResolvePath(const QString& aPath);

// The result of MakeFolderIgnoringCase.
enum class TQuickFolder {
    // The folder was made.
    Made,
    // A folder whose name matches without regard to case is there already.
    Exists,
    // Not known here: the parent is not a kept folder, the entry is not a folder or
    // the system refused. The caller takes the long way, which tells why.
    Unknown
};

// Makes the folder aPath when its parent exists as written, unless the parent holds
// its name or an entry that matches the name without regard to case, the one
// ResolvePath would choose. One lookup in the kept names and one system call
// relative to the open parent, for scripts that make many folders.
// aPath: the folder's whole path, absolute and of plain names (no "." or "..", no
// doubled separator).
TQuickFolder MakeFolderIgnoringCase(const QString& aPath);

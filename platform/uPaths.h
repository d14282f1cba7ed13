#pragma once
// Paths and files. Local paths use the native separator; "\" and "/" are both read
// as separators in names that come from scripts or settings. Update scripts were
// written on Windows, so a path that does not exist as written is looked up again
// without regard to case, component by component.

#include "platform/uFolderNames.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <vector>

QChar PathDelim();
// Both separators become the native one.
QString ToNativeSeparators(const QString& aPath);
bool IsPathDelimiter(QChar c);

// A drive path ("C:\...") or a network path ("\\srv\...") on a system that has neither;
// also a relative name holding ":" or "\\", which Windows reads as one of these.
bool IsUnreachablePath(const QString& aPath);
bool IsAbsolutePath(const QString& aPath);

// The path as it exists on disk: native separators, each missing component replaced
// by the first entry of its folder (in sorted order) that matches without regard to
// case. Components that match nothing keep the case given. Empty for an unreachable
// path, so that no file operation turns it into a relative one.
QString ResolvePath(const QString& aPath);

QString IncludeTrailingPathDelimiter(const QString& aPath);
QString ExcludeTrailingPathDelimiter(const QString& aPath);
// Everything up to and including the last separator.
QString ExtractFilePath(const QString& aPath);
// The same without the final separator.
QString ExtractFileDir(const QString& aPath);
QString ExtractFileName(const QString& aPath);
// The extension with its dot, or empty.
QString ExtractFileExt(const QString& aPath);
QString ChangeFileExt(const QString& aPath, const QString& aExt);

// Existence tests after case-insensitive lookup; a symbolic link counts when its
// target exists.
bool FileExists(const QString& aPath);
bool DirectoryExists(const QString& aPath);
bool PathExists(const QString& aPath);
// Creates the folder and every missing parent. On failure aError receives the
// system's reason for the level that could not be made.
bool ForceDirectories(const QString& aPath, QString* aError = nullptr);
// Whether aPath is a folder whose entries can be listed; otherwise aError receives
// the reason.
bool FolderReadable(const QString& aPath, QString* aError = nullptr);

bool ReadFileBytes(const QString& aPath, QByteArray& aBytes, QString* aError = nullptr);
// Writes a temporary file in the target's folder and renames it over the target once
// complete: a failed write never destroys the file it would have replaced.
bool WriteFileAtomic(const QString& aPath, const QByteArray& aBytes, QString* aError = nullptr);
// The same for content that arrives in pieces: aWriter gets the open temporary file
// and returns False to give up, which leaves the target as it was.
bool WriteFileAtomicWith(const QString& aPath, const std::function<bool(int aFd)>& aWriter, QString* aError = nullptr);
// Copies through a temporary file and a rename; replaces the target and, when asked,
// gives the copy the source's modification time. The kernel copies where the file
// systems allow it (copy_file_range); otherwise one buffer per thread serves every copy.
bool CopyFileAtomic(const QString& aSource, const QString& aTarget, bool aKeepTime, QString* aError = nullptr);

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

// A folder that receives copies: it stays open, every file is
// created relative to it, and its names are read once (not at all for a folder it has
// just made) and kept as copies add names, so that the case-insensitive lookup of a
// name costs no listing. A new file is written without a name and appears under its
// own name only once complete; an existing one is replaced as CopyFileAtomic does.
class TFolderCopy {
public:
    TFolderCopy() = default;
    ~TFolderCopy();
    TFolderCopy(const TFolderCopy&) = delete;
    TFolderCopy& operator=(const TFolderCopy&) = delete;

    // Opens the folder aPath (looked up without regard to case), creating it and its
    // parents where missing. False when that fails or the path is no folder.
    bool Open(const QString& aPath);
    // Opens the entry aName of aParent as a folder in the same way.
    bool OpenSub(TFolderCopy& aParent, const QString& aName);
    int Fd() const { return FFd; }
    dev_t Device() const { return FDevice; }
    ino_t Inode() const { return FInode; }
    // Whether the folder held symbolic links (or entries of unknown type) when it was
    // opened: copies onto them write where they lead, maybe into one and the same file.
    bool HeldLinks() const { return FHeldLinks; }
    // Copies the file aSourceName of the open folder aSourceDirFd into this folder under
    // the same name, aName being that name as text: onto the entry that matches it
    // without regard to case where there is one. The copy gets the source's
    // modification time. Several threads may copy at once, names that differ without
    // regard to case.
    bool CopyFile(int aSourceDirFd, const QByteArray& aSourceName, const QString& aName, QString* aError = nullptr);

private:
    bool Adopt(int aFd, const QString& aPath, bool aMadeNow);

    int FFd = -1;
    dev_t FDevice = 0;
    ino_t FInode = 0;
    bool FHeldLinks = false;
    QString FPath;
    std::mutex FNamesMutex;
    TFoldedNames FNames;
};

// Temporary files. A file is written under a temporary name in its target's folder
// and renamed over the target once complete. The name is derived from the target's
// name (".<name>.part", shortened with a hash of the name where that would exceed the
// 255 bytes a file name may have) and the file carries a mark (an extended attribute)
// that only this program writes: a leftover is removed only when it carries the mark,
// is a plain file on the folder's own file system and no writer holds it, so a user's
// own ".notes.part" stays. A writer holds a lock on its temporary file until it has
// been renamed; a second writer of the same target at that moment (or a name held by
// a file that is not ours) uses a name with a random tail instead.
//
// Replacing writes keep what the user set: a symbolic link is written through to its
// target, the replaced file's mode, owner and group go to the new file (owner and
// group as far as the process may set them), and the new file reaches the disk
// before the rename (the folder after it). A new file is created with 0666 (0777
// where its source is executable) less the umask. Extended attributes, ACLs and
// further hard links of a replaced file are not carried over.
QString TemporaryFileName(const QString& aFileName, const QString& aUniqueTail = QString());
// Whether a folder entry has the name of a temporary file of this scheme.
bool IsTemporaryFileName(const QString& aFileName);
// Creates, marks and locks a temporary file for the target file aFileName inside the
// folder aDirFd (a stale one of ours under that name goes first). -1 with errno set on
// failure; aTempName receives the name used.
int OpenTemporaryFile(int aDirFd, const QString& aFileName, QByteArray& aTempName, unsigned aCreateMode = 0666);
// Writes the new file aName in the folder aDirFd: aWriter fills the file it is handed
// (False when that fails), and the file gets its name only once it is complete.
// Where the file system allows it the file has no name at all until then, else it is
// written under its temporary name and renamed; either way a failed or killed write
// leaves nothing under aName. Should a file of that name appear meanwhile, it is
// replaced as a whole. A leftover of an interrupted write of the same name goes.
// aModificationTime, where given, becomes the file's modification time (a time that
// cannot be set leaves the file as written). The file does not wait for the disk (one
// of many of a bulk write). aLeftoverPossible False tells that the folder holds no
// leftover (the caller made it, or listed it and saw none), which saves the look for
// one. False on failure.
bool WriteNewFileAt(int aDirFd, const QByteArray& aName, const std::function<bool(int aFd)>& aWriter,
                    const std::optional<std::time_t>& aModificationTime = std::nullopt, bool aExecutable = false,
                    bool aLeftoverPossible = true);
// Replaces the existing entry aName of the folder aDirFd as every replacing write does
// (through a link to its target, keeping mode, owner and group, on the disk before the
// rename). False with aError set on failure; the old file then stays as it was.
bool ReplaceFileAt(int aDirFd, const QByteArray& aName, const std::function<bool(int aFd)>& aWriter,
                   const std::optional<std::time_t>& aModificationTime = std::nullopt, QString* aError = nullptr);
// Removes the temporary files of interrupted writes in aFolder (and, when asked, in
// every folder below it on the same file system) that carry this program's mark and
// that no running writer holds. Symbolic links are not followed. Returns how many
// were removed.
int RemoveStaleTemporaries(const QString& aFolder, bool aRecursive);

// While one of these lives (an update run), the first write into a folder removes the
// stale temporary files of that folder; folders the run does not write to are not
// looked at.
class TLeftoverSweep {
public:
    TLeftoverSweep();
    ~TLeftoverSweep();
    TLeftoverSweep(const TLeftoverSweep&) = delete;
    TLeftoverSweep& operator=(const TLeftoverSweep&) = delete;
};

// A folder of the run's own for the files the program writes for itself (downloaded
// scripts and texts): created with mode 0700 in the user's runtime folder (else the
// system's temporary folder) and removed with everything in it when it goes.
class TPrivateFolder {
public:
    TPrivateFolder();
    ~TPrivateFolder();
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;
    // False when the folder could not be created; Error() then tells why.
    bool IsOpen() const { return !FPath.isEmpty(); }
    QString Error() const { return FError; }
    // The path of aName inside the folder.
    QString File(const QString& aName) const;

private:
    QString FPath;
    QString FError;
};

// A lock on a folder that other processes respect: one update of an installation at
// a time. Held until the object goes (or the process ends).
class TFolderLock {
public:
    TFolderLock() = default;
    ~TFolderLock();
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;
    // Takes the lock of aFolder, waiting up to aWaitMs for another holder to let it go.
    // False only when another holder keeps it; a folder that cannot be opened or a file
    // system without locks gives True (the run then finds out for itself).
    bool Lock(const QString& aFolder, int aWaitMs);

private:
    int FFd = -1;
};

// Adds bytes to the end of the file aPath (created where missing, a link followed)
// under an exclusive lock that every appending process takes: aAddition gets the
// file's current bytes and returns what to add. The addition is one write, on the
// disk before the lock goes; a write that fails takes back what it wrote. False with
// aError set on failure.
bool AppendToFile(const QString& aPath, const std::function<QByteArray(const QByteArray& aCurrent)>& aAddition,
                  QString* aError = nullptr);

// Renames aOld onto aNew in one step, replacing a file of that name: at every moment
// aNew names either its old or its new content.
bool RenameReplacing(const QString& aOld, const QString& aNew, QString* aError = nullptr);
// Never replaces an existing target.
bool RenameNoReplace(const QString& aOld, const QString& aNew, QString* aError = nullptr);
// Deletes one file (or a symbolic link itself).
bool DeleteOneFile(const QString& aPath, QString* aError = nullptr);
// Deletes a folder tree; symbolic links inside it are removed, never followed. What
// can be deleted goes; on failure aError receives the reason and aFailedPath the
// first entry that stayed.
bool DeleteTree(const QString& aPath, QString* aError = nullptr, QString* aFailedPath = nullptr);

// Replaces %NAME% by the environment variable NAME; unknown names stay as written.
QString ExpandEnvironmentStrings(const QString& aText);
// The longest text an expansion of a script path may give (the Windows buffer held
// 1,024 characters with the terminating null).
constexpr qsizetype cMaxExpandedLength = 1023;
// Stands in for a local path that cannot be formed (an expansion past its limit): the
// file layer treats it as unreachable, also with a suffix appended.
QString UnreachablePathFor(const QString& aText);
bool IsUnreachableMarker(const QString& aPath);

// The German system message for an errno value.
QString SysErrorMessage(int aErrno);

// The run-time library's texts for a file that cannot be opened or created, with the
// reason (a system message) after them.
QString FileOpenErrorText(const QString& aFilename, const QString& aReason);
QString FileCreateErrorText(const QString& aFilename, const QString& aReason);

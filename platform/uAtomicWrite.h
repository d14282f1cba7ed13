#pragma once
// Writes that never leave a half file: a file is written under a temporary name (or
// none at all) and gets its name once complete; the temporary files of interrupted
// writes are recognised by a mark and swept. Also the copies of single files and of
// the files of one folder, and the locked append.

#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"

#include <QByteArray>
#include <QString>

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/types.h>

// Writes a temporary file in the target's folder and renames it over the target once
// complete: a failed write never destroys the file it would have replaced.
bool WriteFileAtomic(const QString& aPath, const QByteArray& aBytes, QString* aError = nullptr);
// The same for content that arrives in pieces (downloads): aWriter gets the open
// temporary file and returns False to give up, which leaves the target as it was. A
// file that replaces another reaches the disk before the rename; a new file does not
// wait for the disk (one of many of a folder's download).
bool WriteFileAtomicWith(const QString& aPath, const std::function<bool(int aFd)>& aWriter, QString* aError = nullptr);
// Copies through a temporary file and a rename; replaces the target and, when asked,
// gives the copy the source's modification time. The kernel copies where the file
// systems allow it (copy_file_range); otherwise one buffer per thread serves every copy.
bool CopyFileAtomic(const QString& aSource, const QString& aTarget, bool aKeepTime, QString* aError = nullptr);

// Whether a file of the mode aSourceMode (a mirror file's, or the permissions a server
// tells) makes its copy executable: any execute bit does. A new copy is then created
// with 0777 less the umask, else with 0666 less the umask.
bool CopyIsExecutable(unsigned aSourceMode);
// Whether anything (a file, a folder, a link even to nothing) stands at aPath, looked up
// without regard to case: a write there replaces it and keeps its mode.
bool EntryExists(const QString& aPath);
// Gives the file aPath, just written as a new file (0666 less the umask), the mode a new
// executable copy gets: 0777 less the umask. A link is not followed. False with aError
// set when that fails.
bool MakeNewFileExecutable(const QString& aPath, QString* aError = nullptr);

// A folder that receives copies: it stays open, every file is
// created relative to it, and its names are read once (not at all for a folder it has
// just made) and kept as copies add names, so that the case-insensitive lookup of a
// name costs no listing. A new file is written without a name and appears under its
// own name only once complete; an existing one is replaced as CopyFileAtomic does.
struct TWriteOptions;

class TFolderCopy {
public:
    TFolderCopy() = default;
    TFolderCopy(const TFolderCopy&) = delete;
    TFolderCopy& operator=(const TFolderCopy&) = delete;

    // Opens the folder aPath (looked up without regard to case), creating it and its
    // parents where missing. False when that fails or the path is no folder.
    bool Open(const QString& aPath);
    // Opens the entry aName of aParent as a folder in the same way.
    bool OpenSub(TFolderCopy& aParent, const QString& aName);
    int Fd() const { return FFd.Fd(); }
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
    // Writes the file aName into this folder with aWriter, onto the entry that matches
    // it without regard to case where there is one (replaced as WriteFileAtomicWith
    // replaces it); a new file does not wait for the disk. One thread at a time per
    // name, as CopyFile.
    bool WriteFile(const QString& aName, const std::function<bool(int aFd)>& aWriter, QString* aError = nullptr);

private:
    bool Adopt(TFileHandle aFd, const QString& aPath, bool aMadeNow);
    // Writes the entry aName (aRawName on the disk) with aWriter: onto the entry that
    // matches it without regard to case, else as a new file.
    bool WriteEntry(const QString& aName, const QByteArray& aRawName, const std::function<bool(int aFd)>& aWriter,
                    TWriteOptions& aOptions, QString* aError);

    TFileHandle FFd;
    dev_t FDevice = 0;
    ino_t FInode = 0;
    bool FHeldLinks = false;
    QString FPath;
    std::mutex FNamesMutex;
    TFoldedNames FNames;
};

// Temporary files. A file is written as a temporary file in its target's folder and
// renamed over the target once complete. The temporary file has no name while it is
// written, where the file system allows that; it is marked and locked before it gets
// a name, so no moment exists in which it has its name but not the mark, and it keeps
// the mark until it has been renamed. Its name is derived from the target's name
// (".<name>.part", shortened with a hash of the name where that would exceed the 255
// bytes a file name may have) and the mark is an extended attribute that only this
// program writes, which names the target. A leftover is removed only when it is a
// plain file on the folder's own file system that no writer holds, and carries the
// mark, under one of the temporary names of the file the mark names: a user's own
// ".notes.part" stays, and so does a finished file whose writer was killed before it
// took the mark off (the mark names the file itself), which loses the mark instead.
// Where the mark cannot be set (a file system without user extended attributes, such
// as FAT or exFAT) or the file must be created under its name (no unnamed files
// there), the temporary file is named ".<name>.varnpart": that name marks it as ours
// by itself, on every file system. Second and further writers of one target at the
// same moment take the numbered names ".<name>.part-<n>" or ".<name>.varnpart-<n>"
// (up to 15); a write takes a stale leftover's name over, so leftovers of one target
// never accumulate.
//
// Replacing writes keep what the user set: a symbolic link is written through to its
// target, the replaced file's mode, owner and group go to the new file (owner and
// group as far as the process may set them), and the new file reaches the disk
// before the rename (the folder after it). A new file is created with 0666 (0777
// where its source is executable) less the umask. Extended attributes, ACLs and
// further hard links of a replaced file are not carried over.
QString TemporaryFileName(const QString& aFileName, const QString& aUniqueTail = QString());
// Whether a folder entry has the name of a temporary file of this scheme (either
// family, and the random tails ".part-<tail>" of earlier versions).
bool IsTemporaryFileName(const QString& aFileName);
// Creates, marks and locks a temporary file for the target file aFileName inside the
// folder aDirFd and gives it its temporary name (a stale one of ours under that name
// goes first). A closed handle with errno set on failure; aTempName receives the name
// used.
TFileHandle OpenTemporaryFile(int aDirFd, const QString& aFileName, QByteArray& aTempName, unsigned aCreateMode = 0666);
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
// every folder below it on the same file system) that are leftovers by the rules above
// and that no running writer holds; a finished file that kept the mark loses it.
// Symbolic links are not followed. Returns how many were removed.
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

// Adds bytes to the end of the file aPath (created where missing, a link followed)
// under an exclusive lock that every appending process takes: aAddition gets the
// file's current bytes and returns what to add. The addition is one write, not waited
// for on the disk; a write that fails takes back what it wrote. The wait for another
// appender's lock ends at the program's stop request (aError: the stop's reason, the
// file untouched). False with aError set on failure.
bool AppendToFile(const QString& aPath, const std::function<QByteArray(const QByteArray& aCurrent)>& aAddition,
                  QString* aError = nullptr);

#pragma once
// Files and folders by path: existence, creating folders, reading a whole file,
// renaming and deleting, the run's private folder and the lock of an installation
// folder. Update scripts were written on Windows, so a path that does not exist as
// written is looked up again without regard to case, component by component
// (ResolvePath).

#include "platform/uFileHandle.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Existence tests after case-insensitive lookup; a symbolic link counts when its
// target exists. FileExists tells in *aError, where given, why there is no file: the
// system's reason, or that a folder has the name.
bool FileExists(const QString& aPath, QString* aError = nullptr);
bool DirectoryExists(const QString& aPath);
bool PathExists(const QString& aPath);
// Whether something that is no regular file is at aPath (a link followed): a folder, a
// pipe, a socket or a device. Nothing of the kind is ever read as a file (see
// OpenForReading); where a file is to be read, such a path is told as NotAFileText says.
bool ExistsAsNoFile(const QString& aPath);
// Creates the folder and every missing parent. On failure aError receives the
// system's reason for the level that could not be made.
bool ForceDirectories(const QString& aPath, QString* aError = nullptr);
// Whether aPath is a folder whose entries can be listed; otherwise aError receives
// the reason.
bool FolderReadable(const QString& aPath, QString* aError = nullptr);

// Reads the whole file, as OpenForReading opens it: what is no regular file fails
// with the reason of cNotAFileError.
bool ReadFileBytes(const QString& aPath, QByteArray& aBytes, QString* aError = nullptr);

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

// A folder of the run's own for the files the program writes for itself (downloaded
// scripts, texts and archives): created with mode 0700 and removed with everything in
// it when it goes. Small files go to the user's runtime folder (else the system's
// temporary folder); with aLargeFiles (update archives) the folder is made in the
// system's temporary folder ($TMPDIR, else /tmp), as the runtime folder is a small
// one in memory.
//
// The folder holds a lock file that the run keeps locked while the folder lives. A
// run that was killed leaves its folder behind; the first private folder a program
// makes in a place removes the folders there that an ended run left (see
// RemoveStalePrivateFolders).
class TPrivateFolder {
public:
    explicit TPrivateFolder(bool aLargeFiles = false);
    ~TPrivateFolder();
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;
    // False when the folder could not be created; Error() then tells why.
    bool IsOpen() const { return !FPath.isEmpty(); }
    QString Error() const { return FError; }
    // The path of aName inside the folder.
    QString File(const QString& aName) const;
    // The folder itself (tests).
    QString Path() const { return FPath; }

    // The places where private folders are made: the runtime folder and the temporary
    // folder.
    static QStringList Places();

private:
    QString FPath;
    QString FError;
    TFileHandle FLock;
};

// Removes, in the folder aPlace, the private folders of this user that no live run
// holds: folders named VarnUpdateAll- and six letters or digits, owned by this user,
// with mode 0700, holding the lock file, whose lock can be taken. Nothing else is
// touched. The number of folders removed.
int RemoveStalePrivateFolders(const QString& aPlace);
// The same for each of TPrivateFolder::Places(), once per place and program run.
void RemoveStalePrivateFoldersOnce();

// Takes the exclusive lock of the open file or folder aFd that other processes take
// too, waiting while another holder keeps it: it tries again in short steps, calling
// aWhileWaiting (if given) between the tries, until aWaitMs have passed (a negative
// aWaitMs: no bound) or the program's stop request comes. 0 when the lock is taken,
// EWOULDBLOCK when the wait ended without it, else the system's reason (ENOLCK or
// EOPNOTSUPP: a file system without locks).
int WaitForLock(int aFd, int aWaitMs, const std::function<void()>& aWhileWaiting = {});

// A lock on a folder that other processes respect: one update of an installation at
// a time. Held until the object goes (or the process ends).
class TFolderLock {
public:
    TFolderLock() = default;
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;
    // Takes the lock of aFolder, waiting up to aWaitMs for another holder to let it go;
    // aWhileWaiting, if given, is called between the tries (a window handles its events
    // meanwhile); the program's stop request ends the wait. False only when another
    // holder keeps it; a folder that cannot be opened or a file system without locks
    // gives True (the run then finds out for itself).
    bool Lock(const QString& aFolder, int aWaitMs, const std::function<void()>& aWhileWaiting = {});

private:
    TFileHandle FFd;
};

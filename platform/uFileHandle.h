#pragma once
// Open files, folders and sockets of the system, and the few operations the engine
// and the server accesses need on them. This unit and the rest of platform/ are the
// only places that call the system directly.
//
// Every read and write here is repeated when a signal interrupts it. A failure is
// reported as the system reports it: the function returns False (or -1, or a closed
// handle) and errno tells why, so that SysErrorMessage(errno) gives the user's text.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string_view>

class QFile;
struct dirent;

// Owns one descriptor and closes it when it goes; moves, never copies.
class TFileHandle {
public:
    TFileHandle() = default;
    // Takes over aFd (-1 for none).
    explicit TFileHandle(int aFd) : FFd(aFd) {}
    ~TFileHandle();
    TFileHandle(TFileHandle&& aOther) noexcept : FFd(aOther.Release()) {}
    TFileHandle& operator=(TFileHandle&& aOther) noexcept;
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    bool IsOpen() const { return FFd >= 0; }
    explicit operator bool() const { return IsOpen(); }
    int Fd() const { return FFd; }
    // Gives the descriptor up without closing it.
    int Release();
    // Closes now. False when the close reports an error (a write that failed late,
    // on a network file system for example); the handle is closed all the same.
    bool Close();

private:
    int FFd = -1;
};

// Reads the entries of one folder, "." and ".." left out, in the order the file system
// gives them. Owns its folder stream and the descriptor under it, and closes both
// when it goes; moves, never copies.
class TDirStream {
public:
    TDirStream() = default;
    // Reads through aFolder, which the stream takes over: it is closed with the
    // stream, or at once when no stream can be made (IsOpen False, errno telling why).
    explicit TDirStream(TFileHandle aFolder);
    ~TDirStream();
    TDirStream(TDirStream&& aOther) noexcept : FStream(aOther.FStream) { aOther.FStream = nullptr; }
    TDirStream& operator=(TDirStream&& aOther) noexcept;
    TDirStream(const TDirStream&) = delete;
    TDirStream& operator=(const TDirStream&) = delete;

    bool IsOpen() const { return FStream != nullptr; }
    explicit operator bool() const { return IsOpen(); }
    // The descriptor the stream reads through, for the ...At operations on its entries.
    int Fd() const;
    // The next entry; null at the end (errno 0) or when reading fails (errno set).
    // The entry lives until the next call.
    const struct dirent* Next();
    void Close();

private:
    // The system's folder stream (a DIR), kept opaque here.
    void* FStream = nullptr;
};

// A stream over a descriptor of its own for the folder aDirFd, which keeps its
// position and stays open.
TDirStream ReadFolder(int aDirFd);

// ---------------------------------------------------------------------------------
// Opening

// Opens an existing file for reading. The path is used as given. Only a regular file
// (or a link to one) is opened, and the open never waits: a folder, a pipe, a socket or
// a device gives a closed handle with errno cNotAFileError (uSysErrors.h), so that no
// read waits for a writer that never comes. Every read of a file goes through here.
TFileHandle OpenForReading(const QString& aPath);
// The same for the entry aName of the folder aDirFd (AT_FDCWD: aName is a path), a
// link followed.
TFileHandle OpenForReadingAt(int aDirFd, const char* aName);
// Opens aName of aDirFd with the open flags aFlags (O_RDWR | O_CREAT for example; the
// mode for a new file), as OpenForReadingAt does: only a regular file is kept, and the
// open waits for no pipe or device.
TFileHandle OpenRegularFileAt(int aDirFd, const char* aName, int aFlags, unsigned aMode = 0);
// Tells the system that the file will be read once from start to end.
void AdviseSequentialReading(const TFileHandle& aFile);
// Opens an existing file for reading into aFile (a QFile that reads through the
// descriptor, so that the name takes the program's file name codec, not Qt's), as
// OpenForReading opens it.
bool OpenQFileForReading(const QString& aPath, QFile& aFile);
// Opens the folder aPath as the base of the ...At operations below.
TFileHandle OpenFolder(const QString& aPath);
// Opens the subfolder aName of the folder aDirFd; a symbolic link is not followed
// (fails), so nothing opened this way leads out of the tree.
TFileHandle OpenSubfolder(int aDirFd, const QByteArray& aName);
// Opens the entry aName of the folder aDirFd as a folder, following a symbolic link.
TFileHandle OpenLinkedFolder(int aDirFd, const QByteArray& aName);
// A second handle to what aFd refers to.
TFileHandle DuplicateHandle(int aFd);
// ---------------------------------------------------------------------------------
// Names of the system, decoded as every file name is

// aPath with every link and "." and ".." resolved; empty when it does not exist.
QString CanonicalFilePath(const QString& aPath);
// aPath, made absolute against the current folder when it is relative.
QString AbsoluteFilePath(const QString& aPath);
// The running program's file.
QString ProgramFilePath();
// True for an existing regular file that the user may run.
bool IsExecutableFile(const QString& aPath);

// The open flag of "read only", for libraries that take the system's open flags.
int ReadOnlyOpenFlag();

// ---------------------------------------------------------------------------------
// Reading and writing

// Reads what is there, up to aSize bytes. 0 at the end of the file, -1 on failure.
qint64 ReadSome(int aFd, void* aBuffer, std::size_t aSize);
// Reads exactly aSize bytes from aOffset; False on failure and when the file ends
// before (errno is then left as it was).
bool ReadFullyAt(int aFd, void* aBuffer, std::size_t aSize, quint64 aOffset);
// Writes every byte.
bool WriteAll(int aFd, const void* aData, std::size_t aSize);
// Writes every byte at aOffset; the file position stays where it is.
bool WriteAllAt(int aFd, const void* aData, std::size_t aSize, quint64 aOffset);

// ---------------------------------------------------------------------------------
// What a file is

struct TFileInfo {
    enum class TKind { File, Folder, SymbolicLink, Other };
    TKind Kind = TKind::Other;
    quint64 Size = 0;
    // The permission bits (owner, group, others and the special bits).
    unsigned Permissions = 0;
    bool IsFile() const { return Kind == TKind::File; }
    bool IsFolder() const { return Kind == TKind::Folder; }
};

// The open file aFd.
bool GetFileInfo(int aFd, TFileInfo& aInfo);
// The entry aName of the folder aDirFd itself: a symbolic link is not followed.
bool GetEntryInfo(int aDirFd, const QByteArray& aName, TFileInfo& aInfo);
// Whether a new entry may be made in the folder aPath (links followed): False, with
// errno telling why, when it is missing, no folder or closed to writing.
bool MayCreateIn(const QString& aPath);
// Whether both paths lead to the same file (links followed). False when either is
// missing.
bool IsSameFile(const QString& aPath1, const QString& aPath2);

// ---------------------------------------------------------------------------------
// Changing files and folders

void SetPermissions(int aFd, unsigned aPermissions);
// Sets the time of the last change; the time of the last access stays.
bool SetModificationTime(int aFd, std::time_t aTime);
// Creates the folder aName in aDirFd with 0777 less the umask; True also when that
// name exists already.
bool MakeFolderAt(int aDirFd, const QByteArray& aName);
// Renames within the folder aDirFd, replacing a file of the new name.
bool RenameAt(int aDirFd, const QByteArray& aOldName, const QByteArray& aNewName);
// Removes the file (not a folder) aName from aDirFd.
bool RemoveFileAt(int aDirFd, const QByteArray& aName);
// Renames aOld to aNew, both used exactly as given (no lookup without regard to
// case), unless something (a dangling link included) is called aNew already.
bool RenameExactNoReplace(const QString& aOld, const QString& aNew);

// Hands each entry name of the folder aDirFd to aVisit ("." and ".." left out), in
// the order the file system gives them. False when the folder cannot be read.
bool ListFolder(int aDirFd, const std::function<void(std::string_view aName)>& aVisit);
// The same, telling also of each entry whether it may be a symbolic link: it is one,
// or the file system does not tell the kind.
bool ListFolderMarkingLinks(int aDirFd, const std::function<void(std::string_view aName, bool aMayBeLink)>& aVisit);

// ---------------------------------------------------------------------------------
// Sockets

// A socket for a connection (family, type and protocol as the system defines them,
// for example from a library's address record). A stream socket sends each write at
// once rather than wait to join it with the next one. -1 on failure.
int OpenConnectionSocket(int aFamily, int aType, int aProtocol);
// Whether the socket aFd is connected to a peer.
bool IsSocketConnected(int aFd);
// False once the peer has closed the connection or it broke; data waiting to be read
// counts as alive. Never waits.
bool IsConnectionAlive(int aFd);
// Ends both directions of the connection at once: every wait on it returns.
void ShutdownSocket(int aFd);

// ---------------------------------------------------------------------------------
// Waiting

// Waits until aFd can be read (a socket has data, a process handle's process has
// ended) or the deadline has passed: 1 readable, 0 time over, -1 failure.
int WaitUntilReadable(int aFd, const QDeadlineTimer& aDeadline);

// ---------------------------------------------------------------------------------
// Standard streams

// Whether the stream writes to a terminal.
bool IsTerminal(std::FILE* aStream);

#include "server/uLocalAccess.h"

#include "engine/uGlobals.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <thread>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

QString Quoted(const QString& s)
{
    return QStringLiteral("\"") + s + QStringLiteral("\"");
}

// A root written as a network path ("\\srv\share" or "//srv/share").
bool HasNetworkPrefix(const QString& aPath)
{
    return aPath.size() >= 2 && IsPathDelimiter(aPath.at(0)) && IsPathDelimiter(aPath.at(1));
}

struct TEntry {
    QString Name;
    QByteArray Raw;
    bool Dir = false;
};

// The folders and files in the open folder aFd (links followed), sorted by name;
// other entries, and links that lead nowhere, are left out. A folder that cannot be
// read ends the copy with an error, as a file that cannot be copied does.
std::vector<TEntry> ListFolder(int aFd, const QString& aFolder)
{
    std::vector<TEntry> entries;
    const int listFd = ::dup(aFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        const int error = errno;
        if (listFd >= 0)
            ::close(listFd);
        throw EVarnError(FileOpenErrorText(aFolder, SysErrorMessage(error)));
    }
    errno = 0;
    while (const struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            errno = 0;
            continue;
        }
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
            entries.push_back({QFile::decodeName(e->d_name), QByteArray(e->d_name), isDir});
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        throw EVarnError(FileOpenErrorText(aFolder, SysErrorMessage(error)));
    std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
    return entries;
}

using TVisited = std::set<std::pair<dev_t, ino_t>>;

// Closes a folder of the source when the copy leaves it.
struct TOpenFolder {
    int Fd = -1;
    ~TOpenFolder()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
};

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
    const std::vector<TEntry> entries = ListFolder(aSourceFd, aSource);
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
        const TEntry& e = entries[files[i]];
        copied[files[i]] = aTarget.CopyFile(aSourceFd, e.Raw, e.Name, &errors[files[i]]) ? 1 : 0;
    });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TEntry& e = entries[i];
        if (!e.Dir) {
            if (!together)
                copied[i] = aTarget.CopyFile(aSourceFd, e.Raw, e.Name, &errors[i]) ? 1 : 0;
            if (!copied[i])
                throw EVarnError(FileCreateErrorText(target + e.Name, errors[i]));
            continue;
        }
        TOpenFolder sub;
        sub.Fd = ::openat(aSourceFd, e.Raw.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (sub.Fd < 0 || ::fstat(sub.Fd, &st) != 0)
            throw EVarnError(FileOpenErrorText(source + e.Name, SysErrorMessage(errno)));
        if (!aVisited.insert({st.st_dev, st.st_ino}).second)
            continue;
        TFolderCopy subTarget;
        if (!subTarget.OpenSub(aTarget, e.Name))
            ThrowFolderNotCreated(target + e.Name);
        // A target inside the source tree is not copied into itself.
        aVisited.insert({subTarget.Device(), subTarget.Inode()});
        CopyTree(sub.Fd, source + e.Name, subTarget, target + e.Name, aVisited, aCrew);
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

QString TLocalAccess::GetLocalPath(const QString& aServerPath) const
{
    QString joined;
    if (aServerPath.startsWith(u'/'))
        joined = FServerRoot + aServerPath.mid(1);
    else
        joined = FServerDirectory + aServerPath;
    joined = ToNativeSeparators(joined);

    // Doubled separators become single ones, in one scan over pairs that do not
    // overlap. The leading pair of a network root stays.
    const QString doubled = QString(PathDelim()) + PathDelim();
    QString prefix;
    if (HasNetworkPrefix(FServerRoot) && joined.startsWith(doubled)) {
        prefix = doubled;
        joined = joined.mid(2);
    }
    joined.replace(doubled, QString(PathDelim()));
    return prefix + joined;
}

bool TLocalAccess::ChangeServerDir(const QString& aServerDirectory)
{
    FServerDirectory = IncludeTrailingPathDelimiter(GetLocalPath(aServerDirectory));
    const bool exists = DirectoryExists(FServerDirectory);
    if (!exists)
        FLogger->Write(QStringLiteral("Verzeichnis ") + Quoted(aServerDirectory) + QStringLiteral(" existiert nicht!"));
    return exists;
}

bool TLocalAccess::Connect()
{
    Init();
    gConnected = true;
    FLogger->Write(QStringLiteral("Lokalen Zugang zu ") + FServerRoot + QStringLiteral(" eingerichtet"));
    return true;
}

void TLocalAccess::Disconnect()
{
    FLogger->Write(QStringLiteral("Lokaler Zugang gesperrt"));
}

bool TLocalAccess::GetDir(const QString& aServerDirectory, const QString& aLocalDirectory)
{
    const QString source = IncludeTrailingPathDelimiter(GetLocalPath(aServerDirectory));
    if (!DirectoryExists(source)) {
        FLogger->Write(QStringLiteral("Verzeichnis ") + Quoted(source) + QStringLiteral(" existiert nicht!"));
        return false;
    }
    try {
        const QString from = ResolvePath(source);
        TOpenFolder folder;
        folder.Fd = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (folder.Fd < 0 || ::fstat(folder.Fd, &st) != 0)
            throw EVarnError(FileOpenErrorText(from, SysErrorMessage(errno)));
        TVisited visited{{st.st_dev, st.st_ino}};
        TFolderCopy target;
        if (!target.Open(aLocalDirectory))
            ThrowFolderNotCreated(aLocalDirectory);
        // A target inside the source tree is not copied into itself.
        visited.insert({target.Device(), target.Inode()});
        const TDescriptorRoom room;
        TCopyCrew crew(CopyThreads());
        CopyTree(folder.Fd, from, target, aLocalDirectory, visited, crew);
    } catch (const EVarnError& e) {
        FLogger->Write(QStringLiteral("Fehler beim Kopieren des Verzeichnisses ") + Quoted(aServerDirectory)
                       + QStringLiteral("!"));
        FLogger->Write(QStringLiteral("Fehlermeldung: ") + e.Message());
        return false;
    }
    return true;
}

bool TLocalAccess::GetFile(const QString& aServerFilename, const QString& aLocalFilename)
{
    const QString source = GetLocalPath(aServerFilename);
    if (!FileExists(source)) {
        FLogger->Write(QStringLiteral("Datei ") + Quoted(source) + QStringLiteral(" existiert nicht!"));
        return false;
    }
    QString error;
    if (!CopyFileAtomic(source, aLocalFilename, true, &error))
        throw EVarnError(error);
    return true;
}

void TLocalAccess::GetServerStatus(TStringList& aList)
{
    aList.Clear();
    aList.Add(QStringLiteral("Lokal gibt es keinen Server-Status"));
}

void TLocalAccess::Init()
{
    FServerRoot = IncludeTrailingPathDelimiter(ToNativeSeparators(FConfig->GetURL()));
    FServerDirectory = FServerRoot;
}

bool TLocalAccess::MakeDir(const QString& aServerDirectory)
{
    const bool ok = ForceDirectories(IncludeTrailingPathDelimiter(GetLocalPath(aServerDirectory)));
    if (!ok) {
        FLogger->Write(QStringLiteral("Verzeichnis ") + Quoted(aServerDirectory)
                       + QStringLiteral(" konnte nicht erstellt werden!"));
    }
    return ok;
}

bool TLocalAccess::PutFile(const QString& aLocalFilename, const QString& aServerFilename, bool /*aAppend*/)
{
    if (!FileExists(aLocalFilename)) {
        FLogger->Write(QStringLiteral("Datei ") + Quoted(aLocalFilename) + QStringLiteral(" existiert nicht!"));
        return false;
    }
    QString error;
    if (!CopyFileAtomic(aLocalFilename, GetLocalPath(aServerFilename), true, &error))
        throw EVarnError(error);
    return true;
}

void Register_uLocalAccess(TContainer& aContainer)
{
    aContainer.RegisterType<TLocalAccess>()
        .Implements<IFTPClient>(cServiceLocalAccess)
        .Inject(&TLocalAccess::FConfig)
        .Inject(&TLocalAccess::FLogger);
}

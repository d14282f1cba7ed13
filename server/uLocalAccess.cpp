#include "server/uLocalAccess.h"

#include "engine/uGlobals.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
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

// Copies one file of a tree; a file that cannot be copied (a full disk, a source
// that cannot be read) ends the copy with an error, so the folder is never reported
// as copied while a file is missing.
void CopyOneFile(const QString& aSource, const QString& aTarget)
{
    QString error;
    if (!CopyFileAtomic(aSource, aTarget, true, &error))
        throw EVarnError(FileCreateErrorText(aTarget, error));
}

struct TEntry {
    QString Name;
    bool Dir = false;
};

// The folders and files in aFolder (links followed), sorted by name; other entries,
// and links that lead nowhere, are left out. A folder that cannot be read ends the
// copy with an error, as a file that cannot be copied does.
std::vector<TEntry> ListFolder(const QString& aFolder)
{
    std::vector<TEntry> entries;
    const int fd = ::open(QFile::encodeName(aFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        throw EVarnError(FileOpenErrorText(aFolder, SysErrorMessage(error)));
    }
    while (const struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        bool isDir = e->d_type == DT_DIR;
        bool isFile = e->d_type == DT_REG;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0) {
                isDir = S_ISDIR(st.st_mode);
                isFile = S_ISREG(st.st_mode);
            }
        }
        if (isDir || isFile)
            entries.push_back({QFile::decodeName(e->d_name), isDir});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
    return entries;
}

// Copies the folder aSource (existing, resolved) with everything below it into
// aTarget. A file that cannot be copied or a folder that cannot be created ends the
// copy with an error. Folders reached twice through links, and the target folders
// themselves, are copied once at most.
void CopyTree(const QString& aSource, const QString& aTarget, std::set<QString>& aVisited)
{
    const QString canonical = QFileInfo(aSource).canonicalFilePath();
    if (!aVisited.insert(canonical).second)
        return;
    if (!ForceDirectories(aTarget)) {
        throw EVarnError(QStringLiteral("Das Verzeichnis ") + Quoted(ExcludeTrailingPathDelimiter(aTarget))
                         + QStringLiteral(" konnte nicht erstellt werden."));
    }
    // A target inside the source tree is not copied into itself.
    aVisited.insert(QFileInfo(ResolvePath(ExcludeTrailingPathDelimiter(aTarget))).canonicalFilePath());
    const QString target = IncludeTrailingPathDelimiter(aTarget);
    const QString source = IncludeTrailingPathDelimiter(aSource);
    for (const TEntry& e : ListFolder(aSource)) {
        if (e.Dir)
            CopyTree(source + e.Name, target + e.Name, aVisited);
        else
            CopyOneFile(source + e.Name, target + e.Name);
    }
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
        std::set<QString> visited;
        CopyTree(ResolvePath(source), aLocalDirectory, visited);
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

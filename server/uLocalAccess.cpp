#include "server/uLocalAccess.h"

#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "platform/uAtomicWrite.h"
#include "platform/uContainer.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSysErrors.h"
#include "platform/uTreeCopy.h"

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

// Why the mirror cannot be used with aRoot as its root; empty when it can. The folder
// is opened and its first entries are read: nothing there waits for a writer.
QString RootProblem(const QString& aRoot)
{
    QString error;
    if (FolderReadable(aRoot, &error))
        return QString();
    const QString folder = ExcludeTrailingPathDelimiter(aRoot);
    QString reason;
    if (!PathExists(folder))
        reason = QStringLiteral("Das Verzeichnis existiert nicht.");
    else if (!DirectoryExists(folder))
        reason = QStringLiteral("Das ist kein Verzeichnis.");
    else
        reason = QStringLiteral("Das Verzeichnis kann nicht gelesen werden. ") + error;
    return QStringLiteral("Der lokale Zugang zu ") + Quoted(aRoot) + QStringLiteral(" kann nicht eingerichtet werden: ")
           + reason;
}

} // namespace

void TLocalAccess::RequireRoot() const
{
    if (!FRootProblem.isEmpty())
        throw EVarnError(FRootProblem);
}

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

bool TLocalAccess::SourceFileThere(const QString& aSource)
{
    // A pipe, a folder or a device is never read: a copy of it would wait for a writer.
    if (ExistsAsNoFile(aSource)) {
        FLogger->Write(Quoted(aSource) + QStringLiteral(" ist keine Datei!"));
        return false;
    }
    if (!FileExists(aSource)) {
        FLogger->Write(QStringLiteral("Datei ") + Quoted(aSource) + QStringLiteral(" existiert nicht!"));
        return false;
    }
    return true;
}

bool TLocalAccess::ChangeServerDir(const QString& aServerDirectory)
{
    RequireRoot();
    FServerDirectory = IncludeTrailingPathDelimiter(GetLocalPath(aServerDirectory));
    const bool exists = DirectoryExists(FServerDirectory);
    if (!exists)
        FLogger->Write(QStringLiteral("Verzeichnis ") + Quoted(aServerDirectory) + QStringLiteral(" existiert nicht!"));
    return exists;
}

bool TLocalAccess::Connect()
{
    Init();
    // A root that is missing or cannot be read is a server that cannot be reached:
    // no connection stands, and the reason is told here and by every later call.
    FRootProblem = RootProblem(FServerRoot);
    if (!FRootProblem.isEmpty()) {
        FLogger->Write(FRootProblem);
        return true;
    }
    if (const std::shared_ptr<TSession> session = FSession.lock())
        session->Connected = true;
    FLogger->Write(QStringLiteral("Lokalen Zugang zu ") + FServerRoot + QStringLiteral(" eingerichtet"));
    return true;
}

void TLocalAccess::Disconnect()
{
    // Nothing was set up where the root could not be used.
    if (FRootProblem.isEmpty())
        FLogger->Write(QStringLiteral("Lokaler Zugang gesperrt"));
}

bool TLocalAccess::GetDir(const QString& aServerDirectory, const QString& aLocalDirectory)
{
    RequireRoot();
    const QString source = IncludeTrailingPathDelimiter(GetLocalPath(aServerDirectory));
    if (!DirectoryExists(source)) {
        FLogger->Write(QStringLiteral("Verzeichnis ") + Quoted(source) + QStringLiteral(" existiert nicht!"));
        return false;
    }
    // What the copy passes over by rule (entries that are neither file nor folder,
    // loops) is named with detailed messages, before any failure of the copy.
    std::vector<std::pair<QString, QString>> passedOver;
    const QString resolved = ResolvePath(source);
    const auto namePassedOver = [&] {
        const std::shared_ptr<TSession> session = FSession.lock();
        if (session && session->Verbose && !passedOver.empty())
            FLogger->Write(PassedOverText(resolved, passedOver));
    };
    try {
        CopyFolderTree(resolved, aLocalDirectory, &passedOver);
    } catch (const EVarnError& e) {
        namePassedOver();
        FLogger->Write(QStringLiteral("Fehler beim Kopieren des Verzeichnisses ") + Quoted(aServerDirectory)
                       + QStringLiteral("!"));
        FLogger->Write(QStringLiteral("Fehlermeldung: ") + e.Message());
        return false;
    }
    namePassedOver();
    return true;
}

bool TLocalAccess::GetFile(const QString& aServerFilename, const QString& aLocalFilename)
{
    RequireRoot();
    const QString source = GetLocalPath(aServerFilename);
    if (!SourceFileThere(source))
        return false;
    QString error;
    if (!CopyFileAtomic(source, aLocalFilename, true, &error))
        throw EVarnError(FileCreateErrorText(aLocalFilename, error));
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
    RequireRoot();
    const bool ok = ForceDirectories(IncludeTrailingPathDelimiter(GetLocalPath(aServerDirectory)));
    if (!ok) {
        FLogger->Write(QStringLiteral("Verzeichnis ") + Quoted(aServerDirectory)
                       + QStringLiteral(" konnte nicht erstellt werden!"));
    }
    return ok;
}

bool TLocalAccess::PutFile(const QString& aLocalFilename, const QString& aServerFilename, bool /*aAppend*/)
{
    RequireRoot();
    if (!SourceFileThere(aLocalFilename))
        return false;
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
        .Inject(&TLocalAccess::FLogger)
        .Inject(&TLocalAccess::FSession);
}

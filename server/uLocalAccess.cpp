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
    if (const std::shared_ptr<TSession> session = FSession.lock())
        session->Connected = true;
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
    const QString source = GetLocalPath(aServerFilename);
    if (!FileExists(source)) {
        FLogger->Write(QStringLiteral("Datei ") + Quoted(source) + QStringLiteral(" existiert nicht!"));
        return false;
    }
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
        .Inject(&TLocalAccess::FLogger)
        .Inject(&TLocalAccess::FSession);
}

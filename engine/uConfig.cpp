/*
 * Keeps the lines of a name=value file loaded by Init and answers each setting by looking its name
 * up in them. Init must run first for any setting to come from the file, and the container shares
 * one instance.
 */
#include "engine/uConfig.h"

#include "platform/uContainer.h"
#include "platform/uPaths.h"

bool TConfig::ConfigFileExists()
{
    return FConfigdaten && FConfigdaten->Count() > 0;
}

QString TConfig::Lookup(const QString& aKey) const
{
    if (!FConfigdaten)
        return QString();
    return FConfigdaten->Values(aKey);
}

QString TConfig::GetHost()
{
    return Lookup(QStringLiteral("Host"));
}

int TConfig::GetPort()
{
    int port = 0;
    if (!TryStrToInt(Lookup(QStringLiteral("Port")), port))
        return 0;
    return port;
}

QString TConfig::GetPValue()
{
    return Lookup(QStringLiteral("Password"));
}

QString TConfig::GetType()
{
    // This default applies only before the first Init. Afterwards the list exists even when
    // loading failed, so a missing Protokoll line gives empty text.
    if (!FConfigdaten)
        return QStringLiteral("sftp");
    return Lookup(QStringLiteral("Protokoll"));
}

QString TConfig::GetURL()
{
    return Lookup(QStringLiteral("LocalURL"));
}

QString TConfig::GetUser()
{
    return Lookup(QStringLiteral("User"));
}

bool TConfig::Init(const QString& aFilename)
{
    if (!FConfigdaten)
        FConfigdaten = std::make_unique<TStringList>();
    // The list is not cleared here, so a failed Init keeps what an earlier one loaded.
    if (!FileExists(aFilename))
        return false;
    // A file that exists but cannot be read counts as missing: the program then runs
    // with its built-in settings.
    TStringList lines;
    if (!lines.LoadFromFile(aFilename))
        return false;
    FConfigdaten->Assign(lines);
    return true;
}

void Register_uConfig(TContainer& aContainer)
{
    aContainer.RegisterType<TConfig>().Implements<IConfig>().AsSingleton();
}

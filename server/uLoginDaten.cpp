/*
 * Supplies the login values for the server accesses: host, port, user name and password. A value
 * from an existing configuration file wins when it is set (non-empty, or a port other than 0);
 * otherwise the built-in value applies. IsValidPort and InvalidPortText let callers refuse a
 * configured port outside 1 to 65535.
 */
#include "server/uLoginDaten.h"

#include "platform/uContainer.h"

namespace {

const QString cBuiltInUser = QStringLiteral(VARN_LOGIN_USER);
const QString cBuiltInPassword = QStringLiteral(VARN_LOGIN_PASSWORD);
const QString cBuiltInFtpHost = QStringLiteral(VARN_LOGIN_FTP_HOST);
// Replaces the first three characters of the FTP host name in the SFTP variant.
const QString cBuiltInSftpPrefix = QStringLiteral(VARN_LOGIN_SFTP_PREFIX);

constexpr int cFtpPort = 21;
constexpr int cSftpPort = 22;

} // namespace

bool TLoginDaten::ConfigFileExists()
{
    // Without an injected configuration, or without its file, every getter falls back to its
    // built-in value.
    return FConfig && FConfig->ConfigFileExists();
}

QString TLoginDaten::GetHost(bool aFTP)
{
    const QString configured = ConfigFileExists() ? FConfig->GetHost() : QString();
    if (!configured.isEmpty())
        return configured;
    QString host = cBuiltInFtpHost;
    // Only a built-in host is altered this way; a configured host serves both variants unchanged.
    if (!aFTP)
        host.replace(0, 3, cBuiltInSftpPrefix);
    return host;
}

int TLoginDaten::GetPort(bool aFTP)
{
    const int configured = ConfigFileExists() ? FConfig->GetPort() : 0;
    // Only 0 means unset, so an out-of-range value such as 70000 or -5 is returned as it stands.
    if (configured != 0)
        return configured;
    return aFTP ? cFtpPort : cSftpPort;
}

QString TLoginDaten::GetPValue()
{
    const QString configured = ConfigFileExists() ? FConfig->GetPValue() : QString();
    return configured.isEmpty() ? cBuiltInPassword : configured;
}

QString TLoginDaten::GetUsername()
{
    const QString configured = ConfigFileExists() ? FConfig->GetUser() : QString();
    return configured.isEmpty() ? cBuiltInUser : configured;
}

bool IsValidPort(int aPort)
{
    // For example, 0 and 65536 fail, while 1 and 65535 pass.
    return aPort >= 1 && aPort <= 65535;
}

QString InvalidPortText(int aPort)
{
    return QStringLiteral("Der Port ") + QString::number(aPort)
           + QStringLiteral(" aus \"VarnUpdateAll.cfg\" ist ungültig (erlaubt sind 1 bis 65535); "
                            "es wird keine Verbindung aufgebaut.");
}

void Register_uLoginDaten(TContainer& aContainer)
{
    aContainer.RegisterType<TLoginDaten>().Implements<ILoginDaten>().Inject(&TLoginDaten::FConfig);
}

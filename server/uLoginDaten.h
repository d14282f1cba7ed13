#pragma once
// The login with which the SFTP and FTP accesses reach the update server: host, port,
// user name and password. A value given in the configuration file wins; without it
// the program's built-in login applies. The built-in values are build settings
// (see the top-level CMakeLists.txt), not texts of the code.

#include "engine/uInterfaces.h"

#include <memory>

class TContainer;

class TLoginDaten : public ILoginDaten {
public:
    // aFTP: True for the FTP variant, False for the SFTP variant.
    QString GetHost(bool aFTP) override;
    // The configured port when one is set (not 0), else 21 (FTP) or 22 (SFTP).
    int GetPort(bool aFTP) override;
    QString GetPValue() override;
    QString GetUsername() override;

    // Injected.
    std::shared_ptr<IConfig> FConfig;

private:
    bool ConfigFileExists();
};

// A TCP port is 1 to 65535. A configured port outside that range is given out as it
// stands (never cut to 16 bits, which would name another port); the accesses refuse
// to connect with it and log InvalidPortText.
bool IsValidPort(int aPort);
QString InvalidPortText(int aPort);

void Register_uLoginDaten(TContainer& aContainer);

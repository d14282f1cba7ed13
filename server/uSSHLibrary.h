#pragma once
// libssh, loaded when the SFTP access first needs it. The program links no libssh:
// a batch run or a window that uses a mirror folder never loads it (nor libcrypto's
// Kerberos and GSS-API companions that it brings along). The calls of the SFTP access
// go to the functions of this unit, which bind the library on first use.

#include <QString>

// Loads libssh now; False (with the reason in aError) when it cannot be loaded.
bool LoadSshLibrary(QString* aError = nullptr);

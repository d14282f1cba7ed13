#pragma once
// libcurl, loaded when the FTP access first needs it. The program links no libcurl:
// a batch run or a window that uses the SFTP access or a mirror folder never loads it
// (nor the many libraries that it brings along). The calls of the FTP access go to the
// functions of this unit, which bind the library on first use.

#include <QString>

// Loads libcurl now; False (with the reason in aError) when it cannot be loaded.
bool LoadCurlLibrary(QString* aError = nullptr);

#pragma once
// Program-wide state: the flags the main window and the command line set, the one
// shared server access, and a few text constants.

#include "engine/uInterfaces.h"

#include <QString>
#include <atomic>
#include <memory>

extern bool gShowAll;
// Set by a server access once a connection stands; written on the search thread.
extern std::atomic<bool> gConnected;
// The program folder with a trailing separator.
extern QString gProgramDir;
extern bool gVerbose;
extern bool gBatchMode;
extern bool gBatchParamsComplete;
extern bool gBatchServerDirGiven;
extern bool gBatchOutput;
extern bool gBatchSilent;
extern bool gBatchVerbose;
extern QString gBatchLocalDir;
extern QString gBatchServerDir;
// The one shared server access.
extern std::shared_ptr<IFTPClient> gFTPClient;

inline const QString cCRLF = QStringLiteral("\r\n");
inline const QString cTmpExtension = QStringLiteral(".tmp");

// Puts every global back to its starting value (tests).
void ResetGlobals();

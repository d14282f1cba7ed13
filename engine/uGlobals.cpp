/*
 * Defines the process-wide run state: display and logging flags, batch-mode options and folders,
 * the program folder and the shared FTP client. ResetGlobals puts every one of them back to its
 * initial value.
 */
#include "engine/uGlobals.h"

bool gShowAll = false;
// std::atomic lets several threads read and set this flag without a data race.
std::atomic<bool> gConnected{false};
QString gProgramDir;
bool gVerbose = false;
bool gBatchMode = false;
bool gBatchParamsComplete = false;
bool gBatchServerDirGiven = false;
bool gBatchOutput = false;
bool gBatchSilent = false;
bool gBatchVerbose = false;
QString gBatchLocalDir;
QString gBatchServerDir;
std::shared_ptr<IFTPClient> gFTPClient;

void ResetGlobals()
{
    gShowAll = false;
    gConnected = false;
    gProgramDir.clear();
    gVerbose = false;
    gBatchMode = false;
    gBatchParamsComplete = false;
    gBatchServerDirGiven = false;
    gBatchOutput = false;
    gBatchSilent = false;
    gBatchVerbose = false;
    gBatchLocalDir.clear();
    gBatchServerDir.clear();
    // Drops only this reference; the client lives on while any other shared_ptr still holds it.
    gFTPClient.reset();
}

/*
 * Registers every engine service with the dependency container in one call, through one
 * registration function per engine unit.
 */
#include "engine/uEngineRegistration.h"

#include "engine/uBatchRun.h"
#include "engine/uCheckVersion.h"
#include "engine/uConfig.h"
#include "engine/uCreator.h"
#include "engine/uDataList.h"
#include "engine/uDataRecord.h"
#include "engine/uDirectoryList.h"
#include "engine/uEventPump.h"
#include "engine/uExtractFunctions.h"
#include "engine/uFileFunctions.h"
#include "engine/uFindAllFiles.h"
#include "engine/uHistory.h"
#include "engine/uProgrammVersion.h"
#include "engine/uRegistryFunctions.h"
#include "engine/uSelfUpdate.h"
#include "engine/uServerUpdateList.h"
#include "engine/uSession.h"
#include "engine/uSingleIpdate.h"
#include "engine/uThreadUpdateCheck.h"
#include "engine/uUpdateCheck.h"
#include "engine/uUpdateExecute.h"
#include "engine/uUpdateProcess.h"
#include "engine/uUtilities.h"

// A unit's Register_ function, as the data list and directory list show, names the interface its
// class implements, whether one object is shared, and which members the container fills.
void RegisterEngineServices(TContainer& aContainer)
{
    Register_uBatchRun(aContainer);
    Register_uCheckVersion(aContainer);
    Register_uConfig(aContainer);
    // TCreator's injected factories make their objects through this container, which is where
    // Register_uDataRecord below adds IDataRecord.
    Register_uCreator(aContainer);
    Register_uDataList(aContainer);
    Register_uDataRecord(aContainer);
    Register_uDirectoryList(aContainer);
    // Registers the quiet pump as a singleton; the window layer registers the window's pump when
    // there is a window.
    Register_uEventPump(aContainer);
    Register_uExtractFunctions(aContainer);
    Register_uFileFunctions(aContainer);
    Register_uFindAllFiles(aContainer);
    Register_uHistory(aContainer);
    Register_uProgrammVersion(aContainer);
    Register_uRegistryFunctions(aContainer);
    Register_uSelfUpdate(aContainer);
    Register_uServerUpdateList(aContainer);
    Register_uSession(aContainer);
    Register_uSingleIpdate(aContainer);
    Register_uThreadUpdateCheck(aContainer);
    Register_uUpdateCheck(aContainer);
    Register_uUpdateExecute(aContainer);
    Register_uUpdateProcess(aContainer);
    Register_uUtilities(aContainer);
}

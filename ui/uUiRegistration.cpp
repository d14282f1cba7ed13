/*
 * Gathers the registration calls of the window layer, and of the whole program, into one
 * container; nothing is built here.
 */
#include "ui/uUiRegistration.h"

#include "engine/uEngineRegistration.h"
#include "server/uServerRegistration.h"
#include "ui/uLogger.h"
#include "ui/uMenuItems.h"
#include "ui/uShowProgress.h"
#include "ui/uUpdatesListView.h"
#include "ui/uWindowEventPump.h"

void RegisterUiServices(TContainer& aContainer)
{
    Register_uLogger(aContainer);
    Register_uMenuItems(aContainer);
    Register_uShowProgress(aContainer);
    Register_uUpdatesListView(aContainer);
    Register_uWindowEventPump(aContainer);
}

void RegisterAllServices(TContainer& aContainer)
{
    // The window layer registers last, after the engine and the server.
    RegisterEngineServices(aContainer);
    RegisterServerServices(aContainer);
    RegisterUiServices(aContainer);
}

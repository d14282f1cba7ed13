#include "ui/uUiRegistration.h"

#include "engine/uEngineRegistration.h"
#include "server/uServerRegistration.h"

void RegisterUiServices(TContainer& /*aContainer*/)
{
}

void RegisterAllServices(TContainer& aContainer)
{
    RegisterEngineServices(aContainer);
    RegisterServerServices(aContainer);
    RegisterUiServices(aContainer);
}

#include "server/uServerRegistration.h"

#include "server/uLocalAccess.h"

void RegisterServerServices(TContainer& aContainer)
{
    Register_uLocalAccess(aContainer);
}

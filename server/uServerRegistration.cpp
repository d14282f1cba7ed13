#include "server/uServerRegistration.h"

#include "server/uFTPClient.h"
#include "server/uLocalAccess.h"

void RegisterServerServices(TContainer& aContainer)
{
    Register_uFTPClient(aContainer);
    Register_uLocalAccess(aContainer);
}

/*
 * Registers the FTP and SFTP accesses, the login data and the local access in the given container.
 */
#include "server/uServerRegistration.h"

#include "server/uFTPClient.h"
#include "server/uLocalAccess.h"
#include "server/uLoginDaten.h"
#include "server/uSFTPClient.h"

void RegisterServerServices(TContainer& aContainer)
{
    Register_uFTPClient(aContainer);
    Register_uLoginDaten(aContainer);
    Register_uSFTPClient(aContainer);
    Register_uLocalAccess(aContainer);
}

#include "server/uServerRegistration.h"

void RegisterServerServices(TContainer& /*aContainer*/)
{
}

/*
 * Registers every service of the program, window layer included.
 */
#include "support/TestSupport.h"

#include "ui/uUiRegistration.h"

void RegisterTestServices(TContainer& aContainer)
{
    RegisterAllServices(aContainer);
}

#include "engine/uCreator.h"

#include "platform/uContainer.h"

std::shared_ptr<IDataRecord> TCreator::CreateDataRecord()
{
    return TServiceLocator::GetService<IDataRecord>();
}

std::shared_ptr<ILoginDaten> TCreator::CreateLoginDaten()
{
    return TServiceLocator::GetService<ILoginDaten>();
}

void Register_uCreator(TContainer& aContainer)
{
    aContainer.RegisterType<TCreator>().Implements<ICreator>();
}

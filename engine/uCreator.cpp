/*
 * Hands out new data records and login data by calling the factories that the container injects
 * into TCreator when it registers it.
 */
#include "engine/uCreator.h"

std::shared_ptr<IDataRecord> TCreator::CreateDataRecord()
{
    return FDataRecords();
}

std::shared_ptr<ILoginDaten> TCreator::CreateLoginDaten()
{
    return FLoginDaten();
}

void Register_uCreator(TContainer& aContainer)
{
    aContainer.RegisterType<TCreator>()
        .Implements<ICreator>()
        .InjectFactory(&TCreator::FDataRecords)
        .InjectFactory(&TCreator::FLoginDaten);
}

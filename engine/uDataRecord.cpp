#include "engine/uDataRecord.h"

#include "platform/uContainer.h"

// Registered without AsSingleton, so each resolved record is separate.
void Register_uDataRecord(TContainer& aContainer)
{
    aContainer.RegisterType<TDataRecord>().Implements<IDataRecord>();
}

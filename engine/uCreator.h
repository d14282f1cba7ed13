#pragma once
// Factory for new data records and login data.

#include "engine/uInterfaces.h"
#include "platform/uContainer.h"

class TCreator : public ICreator {
public:
    std::shared_ptr<IDataRecord> CreateDataRecord() override;
    std::shared_ptr<ILoginDaten> CreateLoginDaten() override;

    // Injected: each call makes a new object.
    TServiceFactory<IDataRecord> FDataRecords;
    TServiceFactory<ILoginDaten> FLoginDaten;
};

void Register_uCreator(TContainer& aContainer);

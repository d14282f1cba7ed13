#pragma once
// Factory for new data records and login data.

#include "engine/uInterfaces.h"

class TContainer;

class TCreator : public ICreator {
public:
    std::shared_ptr<IDataRecord> CreateDataRecord() override;
    std::shared_ptr<ILoginDaten> CreateLoginDaten() override;
};

void Register_uCreator(TContainer& aContainer);

#pragma once
// Prepares the one data record of a batch run.

#include "engine/uInterfaces.h"

class TContainer;

class TSingleUpdate : public ISingleUpdate {
public:
    // Appends the record "Batch-Update" for the folder aUpdateDir (with a trailing
    // separator) to aDataList; False when that raised an error.
    bool Prepare(const QString& aUpdateDir, const std::shared_ptr<IDataList>& aDataList) override;

    // Injected.
    std::shared_ptr<ICreator> FCreator;
};

void Register_uSingleIpdate(TContainer& aContainer);

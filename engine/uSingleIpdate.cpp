/*
 * Creates one data record through the injected creator for a single batch folder and appends it to
 * the given list. The record is marked available and chosen for update, with an empty protocol and
 * readme.
 */
#include "engine/uSingleIpdate.h"

#include "engine/uDataList.h"
#include "platform/uContainer.h"

bool TSingleUpdate::Prepare(const QString& aUpdateDir, const std::shared_ptr<IDataList>& aDataList)
{
    // Without a creator or a list nothing is created and the answer is false.
    if (!FCreator || !aDataList)
        return false;
    try {
        const std::shared_ptr<IDataRecord> record = FCreator->CreateDataRecord();
        if (!record)
            return false;
        record->SetName(QStringLiteral("Batch-Update"));
        record->SetPath(aUpdateDir);
        record->SetStatus(RecordStatus::Available);
        record->SetUpdate(true);
        record->SetProtokoll(QString());
        record->SetReadme(QString());
        aDataList->Append(record);
        return true;
    } catch (...) {
        return false;
    }
}

void Register_uSingleIpdate(TContainer& aContainer)
{
    aContainer.RegisterType<TSingleUpdate>().Implements<ISingleUpdate>().Inject(&TSingleUpdate::FCreator);
}

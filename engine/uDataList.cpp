/*
 * Keeps the program's single shared list of data records: each record gets an ID as it is
 * appended, and the list counts or marks the records whose status allows an update.
 */
#include "engine/uDataList.h"

#include "platform/uContainer.h"

TDataList::TDataList() : FDataRecords(std::make_shared<IList<IDataRecord>>())
{
}

void TDataList::Append(const std::shared_ptr<IDataRecord>& aDataRecord)
{
    // The index that AddAndIndex hands to the lambda becomes the record's ID.
    FDataRecords->AddAndIndex(aDataRecord, [](const std::shared_ptr<IDataRecord>& r, int index) { r->SetID(index); });
}

void TDataList::Clear()
{
    FDataRecords->Clear();
}

IDataRecordList TDataList::GetDataList()
{
    return FDataRecords;
}

int TDataList::GetUpdateCount()
{
    return static_cast<int>(
        FDataRecords->Where([](const auto& r) { return r->GetStatus() == RecordStatus::Available; }).size());
}

void TDataList::SetUpdateAll(bool aValue)
{
    // Clearing reaches every record, whatever its status; setting reaches only records whose
    // update is available or already done.
    if (!aValue) {
        for (const auto& r : FDataRecords->ToVector())
            r->SetUpdate(false);
        return;
    }
    const auto selected = FDataRecords->Where([](const auto& r) {
        const QString status = r->GetStatus();
        return status == RecordStatus::Available || status == RecordStatus::Updated;
    });
    for (const auto& r : selected)
        r->SetUpdate(true);
}

void Register_uDataList(TContainer& aContainer)
{
    aContainer.RegisterType<TDataList>().Implements<IDataList>().AsSingleton();
}

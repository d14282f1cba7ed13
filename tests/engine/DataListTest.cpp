/*
 * Tests data records made by ICreator and the shared IDataList: the empty state of a new record,
 * the numbering that Append gives, the live view from GetDataList, and how status decides
 * GetUpdateCount and SetUpdateAll. Record makes a record with a given status for these cases.
 */
#include "engine/uDataList.h"
#include "engine/uInterfaces.h"
#include "platform/uContainer.h"
#include "support/TestSupport.h"

namespace {
class DataListTest : public TServiceTest {
protected:
    std::shared_ptr<IDataRecord> Record(const QString& aStatus)
    {
        auto r = TServiceLocator::GetService<ICreator>()->CreateDataRecord();
        r->SetStatus(aStatus);
        return r;
    }
};
} // namespace

TEST_F(DataListTest, NewRecordIsEmpty)
{
    auto r = TServiceLocator::GetService<ICreator>()->CreateDataRecord();
    EXPECT_EQ(r->GetID(), 0);
    EXPECT_EQ(r->GetLocalVersion(), 0);
    EXPECT_EQ(r->GetServerVersion(), 0);
    EXPECT_TRUE(r->GetName().isEmpty() && r->GetPath().isEmpty() && r->GetStatus().isEmpty());
    EXPECT_FALSE(r->GetUpdate());
    // Each call to CreateDataRecord makes a new record.
    EXPECT_NE(r, TServiceLocator::GetService<ICreator>()->CreateDataRecord());
}

TEST_F(DataListTest, AppendNumbersRecordsAndListIsLive)
{
    auto list = TServiceLocator::GetService<IDataList>();
    EXPECT_EQ(list, TServiceLocator::GetService<IDataList>());
    // The view is taken before any Append and still sees the later appends and the Clear.
    auto live = list->GetDataList();
    for (int i = 0; i < 3; ++i)
        list->Append(Record(RecordStatus::Found));
    EXPECT_EQ(live->Count(), 3);
    // Append numbers records by position from 0, so the third one gets ID 2.
    EXPECT_EQ(live->Items(2)->GetID(), 2);
    list->Clear();
    auto r = Record(RecordStatus::Found);
    list->Append(r);
    // After Clear the numbering starts again at 0.
    EXPECT_EQ(r->GetID(), 0);
    EXPECT_EQ(live->Count(), 1);
}

TEST_F(DataListTest, UpdateCountAndSetUpdateAll)
{
    auto list = TServiceLocator::GetService<IDataList>();
    EXPECT_EQ(list->GetUpdateCount(), 0);
    auto available = Record(RecordStatus::Available);
    auto wrongCase = Record(QStringLiteral("update verfügbar"));
    auto updated = Record(RecordStatus::Updated);
    auto current = Record(RecordStatus::Current);
    for (const auto& r : {available, wrongCase, updated, current})
        list->Append(r);
    // Only the Available record counts; Updated, Current and the hand-written status do not.
    EXPECT_EQ(list->GetUpdateCount(), 1);
    list->SetUpdateAll(true);
    EXPECT_TRUE(available->GetUpdate());
    EXPECT_TRUE(updated->GetUpdate());
    EXPECT_FALSE(current->GetUpdate());
    EXPECT_FALSE(wrongCase->GetUpdate());
    current->SetUpdate(true);
    // SetUpdateAll(false) clears the flag on every record, including one set by hand on a Current
    // record.
    list->SetUpdateAll(false);
    for (const auto& r : {available, wrongCase, updated, current})
        EXPECT_FALSE(r->GetUpdate());
}

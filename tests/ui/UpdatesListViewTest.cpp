/*
 * Tests the list view that shows update records in a six-column QTableWidget. The fixture builds
 * the table, fetches the shared "ListView" service and binds it to the table with Init. Each test
 * feeds it records made by Record, through Append, SetRow or Repaint, and reads the result back
 * with Row and IDs. The record's ID is in column 0 and its status in column 2. Which records get a
 * row depends on Session().ShowAll, the Update flag and the status text, so tests set these before
 * they append.
 */
#include "support/TestSupport.h"

#include "engine/uDataList.h"
#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "ui/uUpdatesListView.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTableWidget>
#include <QThread>

#include <functional>

namespace {

// Each test starts from a fresh table bound to the shared view; Init empties the table, so rows
// from an earlier binding do not carry over.
class UpdatesListViewTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        FTable.setColumnCount(6);
        // Column 0 must hold the ID and column 2 the status: IDs() and the SetRow tests look rows
        // up by these two columns.
        FTable.setHorizontalHeaderLabels({QStringLiteral("Nr"), QString(37, u' ') + QStringLiteral("Name"),
                                          QStringLiteral("Status"), QStringLiteral("Version"),
                                          QStringLiteral("Protokoll"), QStringLiteral("Readme")});
        // The named lookup and the default lookup give the same instance, as the first test
        // checks, so the view under test is the one every other caller of the service reaches.
        FListView = TServiceLocator::GetService<IUpdateList>(QStringLiteral("ListView"));
        FListView->Init(&FTable, nullptr);
    }

    // Local version 3 and server version 5 make the version column read "3 -> 5" unless a test
    // changes one of them; the default path gives the short name "Sims/Alpha".
    std::shared_ptr<IDataRecord> Record(int aID, const QString& aStatus, bool aUpdate,
                                        const QString& aPath = QStringLiteral("/spiele/Sims/Alpha/"))
    {
        auto r = TServiceLocator::GetService<ICreator>()->CreateDataRecord();
        r->SetID(aID);
        r->SetStatus(aStatus);
        r->SetUpdate(aUpdate);
        r->SetPath(aPath);
        r->SetLocalVersion(3);
        r->SetServerVersion(5);
        return r;
    }

    // A missing cell reads "<leer>", so a row that lacks an item can be told apart from an item
    // with empty text, which reads as QString().
    QStringList Row(int aRow) const
    {
        QStringList texts;
        for (int c = 0; c < FTable.columnCount(); ++c)
            texts << (FTable.item(aRow, c) ? FTable.item(aRow, c)->text() : QStringLiteral("<leer>"));
        return texts;
    }

    // Reads column 0 of each row in table order and assumes every row has an item there.
    QStringList IDs() const
    {
        QStringList ids;
        for (int r = 0; r < FTable.rowCount(); ++r)
            ids << FTable.item(r, 0)->text();
        return ids;
    }

    QTableWidget FTable;
    std::shared_ptr<IUpdateList> FListView;
};

// Besides the list view, the logger, the progress display and the menu items also come back as one
// instance on every lookup.
TEST_F(UpdatesListViewTest, OneSharedInstanceByNameAndAsDefault)
{
    EXPECT_EQ(TServiceLocator::GetService<IUpdateList>(), FListView);
    EXPECT_EQ(TServiceLocator::GetService<IUpdateList>(QStringLiteral("ListView")), FListView);
    EXPECT_NE(dynamic_cast<TUpdatesListView*>(FListView.get()), nullptr);
    EXPECT_EQ(TServiceLocator::GetService<ILogger>(), TServiceLocator::GetService<ILogger>());
    EXPECT_EQ(TServiceLocator::GetService<IShowProgress>(), TServiceLocator::GetService<IShowProgress>());
    EXPECT_EQ(TServiceLocator::GetService<IMenuItems>(), TServiceLocator::GetService<IMenuItems>());
}

TEST_F(UpdatesListViewTest, FilterShowsMarkedAndUpdatedRecordsUnlessShowAll)
{
    // A record gets a row when ShowAll is set, when its Update flag is set, or when its status is
    // exactly "Aktualisiert". The lower-case form and the form with a trailing space stay hidden,
    // so the comparison is exact.
    const struct {
        const char* Status;
        bool Update;
        bool ShowAll;
        bool Shown;
    } cases[] = {
        {"Version ist aktuell", false, false, false},
        {"Version ist aktuell", false, true, true},
        {"Update verfügbar", true, false, true},
        {"Aktualisiert", false, false, true},
        {"aktualisiert", false, false, false},
        {"Aktualisiert ", false, false, false},
        {"Fehler", false, true, true},
        {"Kein Update möglich", false, false, false},
        {"Kein Update möglich", false, true, true},
    };
    for (const auto& c : cases) {
        // Clearing first means the row count reflects only this case's record.
        FListView->Clear();
        Session().ShowAll = c.ShowAll;
        // The literals contain umlauts, so they are read as UTF-8.
        FListView->Append(Record(0, QString::fromUtf8(c.Status), c.Update));
        EXPECT_EQ(FTable.rowCount(), c.Shown ? 1 : 0) << c.Status << " update " << c.Update << " all " << c.ShowAll;
    }
}

TEST_F(UpdatesListViewTest, RowTexts)
{
    auto r = Record(4, RecordStatus::Available, true);
    r->SetProtokoll(QStringLiteral("vorhanden"));
    FListView->Append(r);
    ASSERT_EQ(FTable.rowCount(), 1);
    // Readme is QString() and not "<leer>": the view creates an item for every column, even one
    // with empty text.
    EXPECT_EQ(Row(0),
              (QStringList{QStringLiteral("4"), QStringLiteral("Sims/Alpha"), QStringLiteral("Update verfügbar"),
                           QStringLiteral("3 -> 5"), QStringLiteral("vorhanden"), QString()}));
    // The name cell is read-only; the other columns are not checked here.
    EXPECT_FALSE(FTable.item(0, 1)->flags() & Qt::ItemIsEditable);
}

// The name is built from the last two pieces of the path, with either separator and with or
// without a trailing one. If those two pieces plus the slash exceed 57 characters, only ".../" and
// the last piece are shown. For example, 28+1+28 is 57 and is shown in full, while 29+1+28 is 58
// and is shortened. A last piece of 70 characters still appears in full after ".../".
TEST_F(UpdatesListViewTest, ShortNameFromThePath)
{
    const QString twentyEight(28, u'x');
    const QString twentyNine(29, u'y');
    const struct {
        QString Path;
        QString Name;
    } cases[] = {
        {QStringLiteral("C:\\Spiele\\Sims\\Alpha\\"), QStringLiteral("Sims/Alpha")},
        {QStringLiteral("D:\\Alpha\\"), QStringLiteral("Alpha")},
        {QStringLiteral("/home/spieler/Sims/Alpha/"), QStringLiteral("Sims/Alpha")},
        {QStringLiteral("/home/spieler/Sims/Alpha"), QStringLiteral("Sims/Alpha")},
        {QStringLiteral("/Alpha/"), QStringLiteral("Alpha")},
        // The last two pieces make 57 characters: shown in full; 58: shortened.
        {QStringLiteral("/a/") + twentyEight + u'/' + twentyEight + u'/', twentyEight + u'/' + twentyEight},
        {QStringLiteral("/a/") + twentyNine + u'/' + twentyEight + u'/', QStringLiteral(".../") + twentyEight},
        {QStringLiteral("/a/b/") + QString(70, u'z'), QStringLiteral(".../") + QString(70, u'z')},
        // Fewer pieces than the rule reads: the last piece, or the path itself.
        {QStringLiteral("Alpha"), QStringLiteral("Alpha")},
        {QStringLiteral("D:\\"), QStringLiteral("D:")},
        {QStringLiteral("/"), QStringLiteral("/")},
        {QString(), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TUpdatesListView::ShortName(c.Path), c.Name) << c.Path.toStdString();
}

// The arrow appears only when the local version is lower; otherwise the local version stands
// alone, so 6 and 5 give "6".
TEST_F(UpdatesListViewTest, VersionText)
{
    EXPECT_EQ(TUpdatesListView::VersionText(3, 5), QStringLiteral("3 -> 5"));
    EXPECT_EQ(TUpdatesListView::VersionText(5, 5), QStringLiteral("5"));
    EXPECT_EQ(TUpdatesListView::VersionText(6, 5), QStringLiteral("6"));
}

TEST_F(UpdatesListViewTest, CellsTakeTheAlignmentOfTheirColumnHeader)
{
    // Column 1's header has no alignment set, so its cells carry no alignment data at all.
    FTable.horizontalHeaderItem(3)->setTextAlignment(Qt::AlignCenter);
    FListView->Append(Record(0, RecordStatus::Available, true));
    EXPECT_EQ(FTable.item(0, 3)->textAlignment(), int(Qt::AlignCenter));
    EXPECT_FALSE(FTable.item(0, 1)->data(Qt::TextAlignmentRole).isValid());
}

// SetRow only refills rows that already exist. The hidden record becomes "Aktualisiert", which
// would pass the filter, yet it gets no new row.
TEST_F(UpdatesListViewTest, SetRowRefillsTheRecordsRowsOnly)
{
    auto shown = Record(0, RecordStatus::Available, true);
    auto hidden = Record(1, RecordStatus::Current, false);
    FListView->Append(shown);
    FListView->Append(hidden);
    ASSERT_EQ(FTable.rowCount(), 1);

    shown->SetStatus(RecordStatus::Updated);
    shown->SetLocalVersion(5);
    shown->SetReadme(QStringLiteral("vorhanden"));
    FListView->SetRow(shown);
    // With local version 5 equal to the server version, the version column shows "5". The
    // Protokoll column is emptied because the record has none.
    EXPECT_EQ(Row(0), (QStringList{QStringLiteral("0"), QStringLiteral("Sims/Alpha"), QStringLiteral("Aktualisiert"),
                                   QStringLiteral("5"), QString(), QStringLiteral("vorhanden")}));

    hidden->SetStatus(RecordStatus::Updated);
    FListView->SetRow(hidden);
    EXPECT_EQ(FTable.rowCount(), 1);
    EXPECT_EQ(FTable.item(0, 2)->text(), QStringLiteral("Aktualisiert"));
}

// While the table is sorted by status, changing "C" to "A" moves the row to the top. Every column
// of both rows is checked, so no cell may end up in the other record's row during the move.
TEST_F(UpdatesListViewTest, SetRowKeepsARowTogetherInASortedTable)
{
    FTable.setSortingEnabled(true);
    FTable.sortItems(2);
    auto first = Record(0, QStringLiteral("B"), true, QStringLiteral("/spiele/Sims/Alpha/"));
    auto second = Record(1, QStringLiteral("C"), true, QStringLiteral("/spiele/Sims/Beta/"));
    FListView->Append(first);
    FListView->Append(second);

    second->SetStatus(QStringLiteral("A"));
    second->SetLocalVersion(5);
    second->SetReadme(QStringLiteral("vorhanden"));
    FListView->SetRow(second);
    ASSERT_EQ(FTable.rowCount(), 2);
    EXPECT_EQ(Row(0), (QStringList{QStringLiteral("1"), QStringLiteral("Sims/Beta"), QStringLiteral("A"),
                                   QStringLiteral("5"), QString(), QStringLiteral("vorhanden")}));
    EXPECT_EQ(Row(1), (QStringList{QStringLiteral("0"), QStringLiteral("Sims/Alpha"), QStringLiteral("B"),
                                   QStringLiteral("3 -> 5"), QString(), QString()}));
}

// Rows moved, removed or rekeyed by others: SetRow fills exactly the rows that hold
// the record's ID at that moment, every one of them.
TEST_F(UpdatesListViewTest, SetRowFindsTheRowsAfterChangesByOthers)
{
    // ID 4 gets two rows, so one SetRow must fill both of them.
    for (int id = 0; id < 6; ++id)
        FListView->Append(Record(id, QStringLiteral("S%1").arg(id), true));
    FListView->Append(Record(4, QStringLiteral("S4b"), true));
    const auto statusOf = [&](int aID) {
        QStringList texts;
        for (int r = 0; r < FTable.rowCount(); ++r) {
            if (FTable.item(r, 0)->text() == QString::number(aID))
                texts << (FTable.item(r, 2) ? FTable.item(r, 2)->text() : QStringLiteral("<leer>"));
        }
        return texts;
    };
    // The cases share one table, and each change stays in place for the cases after it.
    const struct {
        std::function<void()> Change;
        int ID;
        QStringList Expected;
    } cases[] = {
        {[] {}, 4, {QStringLiteral("neu"), QStringLiteral("neu")}},
        {[&] { FTable.sortItems(2, Qt::DescendingOrder); }, 1, {QStringLiteral("neu")}},
        {[&] { FTable.removeRow(0); }, 2, {QStringLiteral("neu")}},
        {[&] { FTable.item(FTable.rowCount() - 1, 0)->setText(QStringLiteral("3")); },
         3,
         {QStringLiteral("neu"), QStringLiteral("neu")}},
        {[&] {
             FTable.insertRow(0);
             // The inserted row has only an ID item and no status item, yet SetRow still fills it.
             FTable.setItem(0, 0, new QTableWidgetItem(QStringLiteral("1")));
         },
         1,
         {QStringLiteral("neu"), QStringLiteral("neu")}},
    };
    for (const auto& c : cases) {
        c.Change();
        const QStringList before = IDs();
        FListView->SetRow(Record(c.ID, QStringLiteral("neu"), true));
        EXPECT_EQ(statusOf(c.ID), c.Expected) << c.ID;
        // SetRow must not add, remove or reorder rows; sorting is not enabled here, so the new
        // status text moves nothing.
        EXPECT_EQ(IDs(), before) << c.ID;
    }
}

TEST_F(UpdatesListViewTest, RepaintRebuildsInListOrderWithTheCurrentFilter)
{
    auto dataList = TServiceLocator::GetService<IDataList>();
    // The data list numbers its records 0 to 3 in append order, whatever ID Record set. The filter
    // keeps the Available record, which has Update set, and the Updated one, giving IDs 1 and 3.
    dataList->Append(Record(0, RecordStatus::Current, false));
    dataList->Append(Record(0, RecordStatus::Available, true));
    dataList->Append(Record(0, RecordStatus::Error, false));
    dataList->Append(Record(0, RecordStatus::Updated, false));
    for (const auto& r : dataList->GetDataList()->ToVector())
        FListView->Append(r);
    EXPECT_EQ(IDs(), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));

    Session().ShowAll = true;
    FListView->Repaint(dataList->GetDataList());
    EXPECT_EQ(IDs(), (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
    Session().ShowAll = false;
    // The second Repaint drops back to two rows, so Repaint empties the table before refilling it.
    FListView->Repaint(dataList->GetDataList());
    EXPECT_EQ(IDs(), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
}

TEST_F(UpdatesListViewTest, InitBindsOnlyATableAndEmptiesIt)
{
    // A view bound to no table ignores every call.
    TUpdatesListView unbound;
    QLabel notATable;
    unbound.Init(&notATable, nullptr);
    unbound.Append(Record(0, RecordStatus::Updated, true));
    unbound.Repaint(TServiceLocator::GetService<IDataList>()->GetDataList());
    unbound.Clear();
    unbound.SetRow(Record(0, RecordStatus::Updated, true));

    FListView->Append(Record(0, RecordStatus::Updated, true));
    // Init with a non-table keeps the earlier binding, so the next Append still reaches FTable.
    FListView->Init(&notATable, nullptr);
    FListView->Append(Record(1, RecordStatus::Updated, true));
    EXPECT_EQ(FTable.rowCount(), 2);
    FListView->Init(&FTable, nullptr);
    EXPECT_EQ(FTable.rowCount(), 0);
}

TEST_F(UpdatesListViewTest, RowsAppendedFromAWorkerArriveInOrderOnTheUiThread)
{
    bool insertedOffUiThread = false;
    // With a direct connection the slot runs on whichever thread inserts the row, which is what
    // lets the test detect an insert off the UI thread.
    QObject::connect(
        FTable.model(), &QAbstractItemModel::rowsInserted, &FTable,
        [&] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                insertedOffUiThread = true;
        },
        Qt::DirectConnection);
    auto dataList = TServiceLocator::GetService<IDataList>();
    RunOnWorkerThread([&] {
        for (int i = 0; i < 40; ++i) {
            auto r = Record(0, i % 2 ? RecordStatus::Available : RecordStatus::Current, i % 2 == 1,
                            QStringLiteral("/spiele/Sims/Sim%1/").arg(i));
            dataList->Append(r);
            FListView->Append(r);
        }
    });

    // The records get IDs 0 to 39 in order, and only the odd ones have Update set. That leaves 20
    // rows with ID 2*row+1, all present once RunOnWorkerThread has returned.
    ASSERT_EQ(FTable.rowCount(), 20);
    for (int row = 0; row < 20; ++row) {
        EXPECT_EQ(FTable.item(row, 0)->text(), QString::number(2 * row + 1));
        EXPECT_EQ(FTable.item(row, 1)->text(), QStringLiteral("Sims/Sim%1").arg(2 * row + 1));
    }
    EXPECT_FALSE(insertedOffUiThread);
}

} // namespace

/*
 * Keeps a bound table widget in step with the data records; each public call runs on the UI thread
 * and does nothing until Init has bound a table. AppendRow filters a record and adds a row, and
 * FillRow writes every column but the ID. SetRow finds a record's rows through RowsOf, whose
 * ID-to-rows map is marked stale by the model signals connected in Bind and is read again from the
 * ID cells at the next lookup.
 */
#include "ui/uUpdatesListView.h"

#include "engine/uDataList.h"
#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"
#include "platform/uTextCodec.h"
#include "platform/uThreads.h"
#include "ui/uPathCaptions.h"

#include <QTableWidget>

namespace {

// Indices into the bound table's columns; SetCell skips any column the table lacks, so a layout
// with fewer columns just shows fewer cells.
enum TColumn { colID, colName, colStatus, colVersion, colProtokoll, colReadme };

constexpr qsizetype cMaxNameLength = 57;

bool PassesFilter(IDataRecord& aDataRecord, bool aShowAll)
{
    return aShowAll || aDataRecord.GetUpdate() || aDataRecord.GetStatus() == RecordStatus::Updated;
}

} // namespace

QString TUpdatesListView::ShortName(const QString& aPath)
{
    const QString name = LastTwoPathPieces(aPath);
    if (name.size() <= cMaxNameLength)
        return name;
    const QStringList pieces = SplitPathPieces(aPath);
    // With fewer than three pieces the name is already the last piece alone, so adding "..." would
    // only make it longer.
    if (pieces.size() < 3)
        return name;
    return QStringLiteral("...") + PathDelim() + pieces.last();
}

QString TUpdatesListView::VersionText(int aLocalVersion, int aServerVersion)
{
    QString text = QString::number(aLocalVersion);
    // (4, 4) gives "4" and (6, 5) gives "6": only an older local version shows the arrow.
    if (aLocalVersion < aServerVersion)
        text += QStringLiteral(" -> ") + QString::number(aServerVersion);
    return text;
}

void TUpdatesListView::Append(const std::shared_ptr<IDataRecord>& aDataRecord)
{
    RunOnUiThread([&] { AppendRow(aDataRecord); });
}

void TUpdatesListView::Clear()
{
    RunOnUiThread([&] {
        if (FList)
            RemoveAllRows();
    });
}

TUpdatesListView::~TUpdatesListView()
{
    // Disconnecting keeps the model signals from reaching lambdas that capture this once the view
    // is gone.
    Unbind();
}

void TUpdatesListView::Init(QObject* aList, const std::shared_ptr<IGridColumnsPosition>& /*aGridColumnsPosition*/)
{
    RunOnUiThread([&] {
        if (auto* table = qobject_cast<QTableWidget*>(aList)) {
            // Binding the same table again would connect its signals twice; its rows are cleared
            // either way.
            if (table != FList)
                Bind(table);
            RemoveAllRows();
        }
    });
}

void TUpdatesListView::Bind(QTableWidget* aTable)
{
    Unbind();
    FList = aTable;
    FRowsStale = true;
    const QAbstractItemModel* model = aTable->model();
    const auto stale = [this] { FRowsStale = true; };
    // The table is the context of each connection, so the connections end with it; any change that
    // can shift rows or IDs marks the map stale.
    FConnections = {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, aTable, stale),
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, aTable, stale),
        QObject::connect(model, &QAbstractItemModel::rowsMoved, aTable, stale),
        QObject::connect(model, &QAbstractItemModel::columnsInserted, aTable, stale),
        QObject::connect(model, &QAbstractItemModel::columnsRemoved, aTable, stale),
        QObject::connect(model, &QAbstractItemModel::columnsMoved, aTable, stale),
        QObject::connect(model, &QAbstractItemModel::layoutChanged, aTable, stale),
        QObject::connect(model, &QAbstractItemModel::modelReset, aTable, stale),
        QObject::connect(model, &QAbstractItemModel::dataChanged, aTable,
                         [this](const QModelIndex& aTopLeft, const QModelIndex& aBottomRight) {
                             // Only an edit range that covers the ID column can change a row's ID.
                             if (aTopLeft.column() <= colID && colID <= aBottomRight.column())
                                 FRowsStale = true;
                         }),
    };
}

void TUpdatesListView::Unbind()
{
    for (const QMetaObject::Connection& c : FConnections)
        QObject::disconnect(c);
    FConnections.clear();
    FRowsByID.clear();
    FRowsStale = true;
}

void TUpdatesListView::RemoveAllRows()
{
    // Clearing the rows emits rowsRemoved, which marks the map stale; the flag is reset after
    // that, because an empty map matches an empty table.
    FList->setRowCount(0);
    FRowsByID.clear();
    FRowsStale = false;
}

const std::vector<int>& TUpdatesListView::RowsOf(int aID)
{
    if (FRowsStale) {
        FRowsByID.clear();
        // Rows whose ID cell is missing or not a number are left out. IDs "7", "3", "7" in rows 0
        // to 2 map 7 to rows 0 and 2, and 3 to row 1.
        for (int row = 0; row < FList->rowCount(); ++row) {
            const QTableWidgetItem* caption = FList->item(row, colID);
            bool ok = false;
            const int id = caption ? caption->text().toInt(&ok) : 0;
            if (ok)
                FRowsByID[id].push_back(row);
        }
        FRowsStale = false;
    }
    // The static empty vector lets an unknown ID be answered by reference; a returned vector holds
    // only until the map is next cleared.
    static const std::vector<int> cNone;
    const auto it = FRowsByID.find(aID);
    return it == FRowsByID.end() ? cNone : it->second;
}

void TUpdatesListView::Repaint(const IDataRecordList& aList)
{
    RunOnUiThread([&] {
        if (!FList)
            return;
        RemoveAllRows();
        if (!aList)
            return;
        for (const auto& record : aList->ToVector())
            AppendRow(record);
    });
}

void TUpdatesListView::SetRow(const std::shared_ptr<IDataRecord>& aDataRecord)
{
    RunOnUiThread([&] {
        if (!FList || !aDataRecord)
            return;
        const int id = aDataRecord->GetID();
        // A sorted table would move the row while it is being refilled.
        const bool sorting = FList->isSortingEnabled();
        FList->setSortingEnabled(false);
        // Filling a row leaves its ID and the order of the rows as they are.
        for (const int row : RowsOf(id))
            FillRow(row, aDataRecord);
        // Turning sorting back on may sort the table again, which the model signals record as a
        // stale map.
        FList->setSortingEnabled(sorting);
    });
}

void TUpdatesListView::AppendRow(const std::shared_ptr<IDataRecord>& aDataRecord)
{
    // Without a session, "Alles anzeigen" counts as unticked.
    if (!FList || !aDataRecord || !PassesFilter(*aDataRecord, FSession && FSession->ShowAll))
        return;
    // A sorted table would move the row while it is being filled.
    const bool sorting = FList->isSortingEnabled();
    FList->setSortingEnabled(false);
    // Read first, because insertRow and setItem mark the map stale through the model signals.
    const bool wasStale = FRowsStale;
    const int row = FList->rowCount();
    FList->insertRow(row);
    // The ID is written only when a row is inserted, since FillRow also serves SetRow.
    SetCell(row, colID, QString::number(aDataRecord->GetID()));
    FillRow(row, aDataRecord);
    // The new last row is the only change; anything else still marks the rows stale.
    if (!wasStale && colID < FList->columnCount()) {
        FRowsByID[aDataRecord->GetID()].push_back(row);
        FRowsStale = false;
    }
    FList->setSortingEnabled(sorting);
}

void TUpdatesListView::FillRow(int aRow, const std::shared_ptr<IDataRecord>& aDataRecord)
{
    SetCell(aRow, colName, FileNameForDisplay(ShortName(aDataRecord->GetPath())));
    SetCell(aRow, colStatus, aDataRecord->GetStatus());
    SetCell(aRow, colVersion, VersionText(aDataRecord->GetLocalVersion(), aDataRecord->GetServerVersion()));
    SetCell(aRow, colProtokoll, aDataRecord->GetProtokoll());
    SetCell(aRow, colReadme, aDataRecord->GetReadme());
}

void TUpdatesListView::SetCell(int aRow, int aColumn, const QString& aText)
{
    if (aColumn >= FList->columnCount())
        return;
    auto* item = new QTableWidgetItem(aText);
    // Leaving out Qt::ItemIsEditable keeps the user from changing any cell, the ID cell included.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    if (const QTableWidgetItem* header = FList->horizontalHeaderItem(aColumn)) {
        const QVariant alignment = header->data(Qt::TextAlignmentRole);
        if (alignment.isValid())
            item->setData(Qt::TextAlignmentRole, alignment);
    }
    FList->setItem(aRow, aColumn, item);
}

void Register_uUpdatesListView(TContainer& aContainer)
{
    // One shared instance is the default IUpdateList and is also registered under the name
    // cServiceListView; the session is injected into FSession.
    aContainer.RegisterType<TUpdatesListView>()
        .Implements<IUpdateList>(cServiceListView)
        .AsSingleton()
        .AsDefault()
        .Inject(&TUpdatesListView::FSession);
}

#include "ui/uUpdatesListView.h"

#include "engine/uDataList.h"
#include "engine/uGlobals.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"
#include "platform/uThreads.h"
#include "ui/uPathCaptions.h"

#include <QTableWidget>

namespace {

enum TColumn { colID, colName, colStatus, colVersion, colProtokoll, colReadme };

constexpr qsizetype cMaxNameLength = 57;

bool PassesFilter(IDataRecord& aDataRecord)
{
    return gShowAll || aDataRecord.GetUpdate() || aDataRecord.GetStatus() == RecordStatus::Updated;
}

} // namespace

QString TUpdatesListView::ShortName(const QString& aPath)
{
    const QString name = LastTwoPathPieces(aPath);
    if (name.size() <= cMaxNameLength)
        return name;
    const QStringList pieces = SplitPathPieces(aPath);
    if (pieces.size() < 3)
        return name;
    return QStringLiteral("...") + PathDelim() + pieces.last();
}

QString TUpdatesListView::VersionText(int aLocalVersion, int aServerVersion)
{
    QString text = QString::number(aLocalVersion);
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
            FList->setRowCount(0);
    });
}

void TUpdatesListView::Init(QObject* aList, const std::shared_ptr<IGridColumnsPosition>& /*aGridColumnsPosition*/)
{
    RunOnUiThread([&] {
        if (auto* table = qobject_cast<QTableWidget*>(aList)) {
            FList = table;
            FList->setRowCount(0);
        }
    });
}

void TUpdatesListView::Repaint(const IDataRecordList& aList)
{
    RunOnUiThread([&] {
        if (!FList)
            return;
        FList->setRowCount(0);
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
        for (int row = 0; row < FList->rowCount(); ++row) {
            const QTableWidgetItem* caption = FList->item(row, colID);
            bool ok = false;
            if (caption && caption->text().toInt(&ok) == id && ok)
                FillRow(row, aDataRecord);
        }
        FList->setSortingEnabled(sorting);
    });
}

void TUpdatesListView::AppendRow(const std::shared_ptr<IDataRecord>& aDataRecord)
{
    if (!FList || !aDataRecord || !PassesFilter(*aDataRecord))
        return;
    // A sorted table would move the row while it is being filled.
    const bool sorting = FList->isSortingEnabled();
    FList->setSortingEnabled(false);
    const int row = FList->rowCount();
    FList->insertRow(row);
    SetCell(row, colID, QString::number(aDataRecord->GetID()));
    FillRow(row, aDataRecord);
    FList->setSortingEnabled(sorting);
}

void TUpdatesListView::FillRow(int aRow, const std::shared_ptr<IDataRecord>& aDataRecord)
{
    SetCell(aRow, colName, ShortName(aDataRecord->GetPath()));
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
    aContainer.RegisterType<TUpdatesListView>().Implements<IUpdateList>(cServiceListView).AsSingleton().AsDefault();
}

#pragma once
// The main window's list of found installations: one row per data record that is
// marked for updating or was updated, or per every record while "Alles anzeigen" is
// ticked.
//
// The bound table's columns belong to the window layout: the record's ID (a hidden
// column that keys the rows), "Name", "Status", "Version", "Protokoll" and "Readme".
// A cell takes the alignment of its column's header item. Calls from other threads
// (the search adds rows while it checks the installations) run on the UI thread, in
// order; the caller waits until its row stands.

#include "engine/uInterfaces.h"

#include <QMetaObject>
#include <QPointer>

#include <unordered_map>
#include <vector>

class TSession;
class QTableWidget;
class TContainer;

class TUpdatesListView : public IUpdateList {
public:
    ~TUpdatesListView() override;

    void Append(const std::shared_ptr<IDataRecord>& aDataRecord) override;
    void Clear() override;
    // Binds aList when it is a table widget and removes its rows; anything else is ignored.
    void Init(QObject* aList, const std::shared_ptr<IGridColumnsPosition>& aGridColumnsPosition) override;
    // Rebuilds all rows from aList, in its order, with the current filter.
    void Repaint(const IDataRecordList& aList) override;
    // Refills every row that belongs to the record; a record without a row gets none.
    void SetRow(const std::shared_ptr<IDataRecord>& aDataRecord) override;

    // The name column's text for an installation folder: its last two folder names,
    // or "..." and the last one when the two make more than 57 characters.
    static QString ShortName(const QString& aPath);
    // "3 -> 5" while the local version is older than the server's, else the local one.
    static QString VersionText(int aLocalVersion, int aServerVersion);

    // Injected: what the run shares (the check box "Alles anzeigen").
    std::shared_ptr<TSession> FSession;

private:
    void AppendRow(const std::shared_ptr<IDataRecord>& aDataRecord);
    void FillRow(int aRow, const std::shared_ptr<IDataRecord>& aDataRecord);
    void SetCell(int aRow, int aColumn, const QString& aText);
    // The rows whose ID cell holds aID, in table order.
    const std::vector<int>& RowsOf(int aID);
    void RemoveAllRows();
    void Bind(QTableWidget* aTable);
    void Unbind();

    // Not owned; cleared by Qt when the table goes.
    QPointer<QTableWidget> FList;
    // The rows of each ID. Changes of the table that do not come from this class
    // (sorting, rows removed or moved, an ID cell rewritten) mark it stale; it is then
    // read again from the table once.
    std::unordered_map<int, std::vector<int>> FRowsByID;
    bool FRowsStale = true;
    std::vector<QMetaObject::Connection> FConnections;
};

void Register_uUpdatesListView(TContainer& aContainer);

#pragma once
// The one shared list of data records: the search fills it, the list view shows it
// and the update run works through it.

#include "engine/uInterfaces.h"

class TContainer;

// Status texts of a data record.
namespace RecordStatus {
inline const QString Found = QStringLiteral("gefunden");
inline const QString CheckPossible = QStringLiteral("Check Update möglich");
inline const QString NoUpdatePossible = QStringLiteral("Kein Update möglich");
inline const QString Current = QStringLiteral("Version ist aktuell");
inline const QString Available = QStringLiteral("Update verfügbar");
inline const QString Error = QStringLiteral("Fehler");
inline const QString Updated = QStringLiteral("Aktualisiert");
inline const QString UpdateFailed = QStringLiteral("Update fehlerhaft");
} // namespace RecordStatus

class TDataList : public IDataList {
public:
    TDataList();
    void Append(const std::shared_ptr<IDataRecord>& aDataRecord) override;
    void Clear() override;
    IDataRecordList GetDataList() override;
    int GetUpdateCount() override;
    void SetUpdateAll(bool aValue) override;

private:
    IDataRecordList FDataRecords;
};

void Register_uDataList(TContainer& aContainer);

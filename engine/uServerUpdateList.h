#pragma once
// The server's list of published updates, "/UPDATES/UpdateListe.dat": fetched once at
// start-up, its date compared with the program's previous start, its lines shown in
// the server-list window.

#include "engine/uInterfaces.h"

class TSession;
class TContainer;

class TServerUpdateList : public IServerUpdateList {
public:
    // 1 when the list is dated on the day of the previous start ("LastRunDate") or
    // later, -1 when on an earlier day, 0 when the previous start is unknown or lay at
    // 23:59:59 of the list's day.
    int CompareUpdateDateWithLastRunDate() override;
    // Sets the lines as the "plainText" of the given plain-text edit; an empty list
    // leaves it untouched.
    void CopyListIntoMemo(QObject* aMemo) override;
    // Downloads the list and reads its date from the first ten characters of line 1.
    bool CreateUpdateList() override;
    int GetListCount() override;
    TDateTime GetServerUpdateDate() override;

    // Injected: what the run shares (program folder, server access, connection, check boxes).
    std::shared_ptr<TSession> FSession;
    std::shared_ptr<IFileFunctions> FFileFunctions;
    std::shared_ptr<IRegistryFunctions> FRegistryFunctions;
    std::shared_ptr<IUtilities> FUtilities;

private:
    bool DownloadUpdateList();
    // -1, 0 or 1 as aDateTime lies before, on (to the millisecond) or after the
    // date and time written in aText; 0 when aText is no German date and time.
    int CompareDateTimeWithString(const TDateTime& aDateTime, const QString& aText);

    TDateTime FUpdateDate = TDateTime::MinDateTime();
    TStringList FUpdateList;
};

void Register_uServerUpdateList(TContainer& aContainer);

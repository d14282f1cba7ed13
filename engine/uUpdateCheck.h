#pragma once
// The check of one found installation against the update server, and the search for
// the installation marker files below the root folder.
//
// An installation folder holds the marker file "qvx_____.chr", whose first line names
// the simulation. Its server folder is "/UPDATES/" followed by that name without any
// "-" and without trailing blanks or control characters.

#include "engine/uInterfaces.h"

class TSession;
class TContainer;

class TUpdateCheck : public IUpdateCheck {
public:
    // Checks the installation of the marker file aDirList[aIndex] (aDirCountMax marker
    // files in all): installations of the simulations "Vesko", "Dunra" and "Ödrath"
    // are passed over, an installation without a server folder is dropped, a marker
    // file that cannot be reached any more is told to aLogWrite with the reason and
    // gets no record; every other installation gets a data record with its status,
    // appended to aDataList and to the update list view. The server's "version.txt"
    // is fetched into a folder of the check's own for the comparison and removed with
    // it. aLogWrite receives the check's own log lines. Runs on the search thread;
    // the data list is changed on the UI thread.
    void CheckObjectForUpdate(int aDirCountMax, int aIndex, TStringList& aDirList,
                              const std::shared_ptr<IDataList>& aDataList, const TLogWrite& aLogWrite) override;
    // Every marker file below aRoot into aOutputList; False when aRoot is no folder.
    bool GetUpdateDirectories(const QString& aRoot, TStringList& aOutputList) override;

    // The server folder of an installation name.
    static QString ServerFolder(const QString& aName);
    // True for the names of the simulations that the search passes over.
    static bool IsExcluded(const QString& aName);

    // Injected.
    // What the run shares (program folder, server access, connection, check boxes).
    std::shared_ptr<TSession> FSession;
    std::shared_ptr<ICheckVersion> FCheckVersion;
    std::shared_ptr<ICreator> FCreator;
    std::shared_ptr<IDirectoryList> FDirectoryList;
    std::shared_ptr<IFileFunctions> FFileFunctions;
    std::shared_ptr<IUpdateList> FUpdateList;
};

// The installation marker file.
inline const QString cMarkerFileName = QStringLiteral("qvx_____.chr");

void Register_uUpdateCheck(TContainer& aContainer);

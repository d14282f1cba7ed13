#pragma once
// The update of the program itself. The server's folder "/VarnUpdateAll/" holds
// "V_update.txt": its first line is the newest program version, the rest an update
// script for the program folder, run by the script interpreter once the user agrees.

#include "engine/uInterfaces.h"

class TSession;
class TContainer;

class TSelfUpdate : public ISelfUpdate {
public:
    // -1 when the server access reports a failed connection, 1 when the server offers
    // a newer program version, 0 otherwise. aDirectory (with a trailing separator)
    // receives the downloaded copy, which is deleted again.
    int Check(const QString& aDirectory) override;
    // Downloads the script again and runs it against aDirectory; writes
    // "V_protokoll.txt" there and the history lines.
    void Execute(const QString& aDirectory) override;
    // Asks whether the new version is to be installed; True for Yes only.
    bool ShowMessage(QObject* aForm) override;

    // Injected.
    // What the run shares (program folder, server access, connection, check boxes).
    std::shared_ptr<TSession> FSession;
    std::shared_ptr<ICheckVersion> FCheckVersion;
    std::shared_ptr<IFileFunctions> FFileFunctions;
    std::shared_ptr<IHistory> FHistory;
    std::shared_ptr<IProgrammVersion> FProgrammVersion;
    std::shared_ptr<IUpdateExecute> FUpdateExecute;
    std::shared_ptr<IUtilities> FUtilities;

    static const QString cServerDirectory;
    static const QString cScriptFilename;
    static const QString cProtokollFilename;
};

void Register_uSelfUpdate(TContainer& aContainer);

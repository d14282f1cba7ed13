/*
 * Checks for, confirms and runs an update of the program itself through the session's shared
 * server access. Check and Execute each connect, fetch "V_update.txt" from the program's server
 * folder into aDirectory and disconnect again, so they need no order between them. Execute
 * downloads the script again rather than relying on a copy left by Check. Execute then hands the
 * script lines to the script interpreter and records the run in the history. ShowMessage only asks
 * the user and touches neither the server nor files.
 */
#include "engine/uSelfUpdate.h"

#include "engine/uGlobals.h"
#include "engine/uProgrammVersion.h"
#include "engine/uSession.h"
#include "platform/uContainer.h"

const QString TSelfUpdate::cServerDirectory = QStringLiteral("/VarnUpdateAll/");
const QString TSelfUpdate::cScriptFilename = QStringLiteral("V_update.txt");
const QString TSelfUpdate::cProtokollFilename = QStringLiteral("V_protokoll.txt");

int TSelfUpdate::Check(const QString& aDirectory)
{
    // A failed Connect ends the check before any server folder is entered; a Connect that succeeds
    // without a standing connection gives 0.
    if (!FSession->Server->Connect())
        return -1;
    if (!FSession->Connected)
        return 0;

    int result = 0;
    const QString copy = aDirectory + cScriptFilename;
    if (FSession->Server->ChangeServerDir(cServerDirectory) && FSession->Server->GetFile(cScriptFilename, copy)) {
        const QString running = FProgrammVersion->GetCurrentVersion(ApplicationExeName());
        const QString offered = FFileFunctions->ReadFirstLine(copy);
        // Only a true answer from the comparison of the running version with the script's first
        // line makes the result 1; an unreadable or equal line leaves 0.
        if (FCheckVersion->CompareProgramVersion(running, offered))
            result = 1;
    }
    // Runs whether or not the download worked, so no copy stays behind for a later call.
    FFileFunctions->Delete(copy);
    FSession->Server->Disconnect();
    return result;
}

void TSelfUpdate::Execute(const QString& aDirectory)
{
    TStringList script;
    // Connect's result is not checked here; only the download below decides whether anything runs.
    FSession->Server->Connect();

    // Only a copy fetched from the program's own server folder by this very call is
    // ever run: an old copy goes first, and nothing is fetched from another folder
    // when that folder cannot be entered.
    const QString copy = aDirectory + cScriptFilename;
    FFileFunctions->Delete(copy);
    const bool downloaded = FSession->Server->ChangeServerDir(cServerDirectory)
                            && FSession->Server->GetFile(cScriptFilename, copy);

    if (downloaded && FFileFunctions->ReadFileIntoStringList(copy, script)) {
        FHistory->Write(DateTimeToStr(TDateTime::Now()));

        TStringList protokoll;
        // The script already sits in memory, so its file and the previous protocol can go before
        // the interpreter runs.
        FFileFunctions->Delete(aDirectory + cProtokollFilename);
        FFileFunctions->Delete(copy);

        FUpdateExecute->Execute(cServerDirectory, aDirectory, script, protokoll);

        FFileFunctions->SaveFileFromStringList(aDirectory + cProtokollFilename, protokoll);
        const QString version = script.Count() > 0 ? script[0] : QString();
        FHistory->Write(QStringLiteral("Setup mit neuer Version ") + version + QStringLiteral(" heruntergeladen"));
        FHistory->Write(QStringLiteral("------------------- "));
        FHistory->Write(QString());
        // The timestamp and the three lines above reach the history file only with this Save.
        FHistory->Save();
    } else {
        // A copy that a failed download may have left is never kept for later.
        FFileFunctions->Delete(copy);
    }
    FSession->Server->Disconnect();
}

bool TSelfUpdate::ShowMessage(QObject* aForm)
{
    const QString text = QStringLiteral("Es gibt eine neue Programmversion!") + cCRLF
                         + QStringLiteral("Soll die neue Version geladen und installiert werden?") + cCRLF
                         + QStringLiteral("(Programm wird restartet)");
    // No, Cancel and closing the dialog all give false.
    return FUtilities->MessageDlgPosCenter(text, TMsgDlgType::mtConfirmation, mbYes | mbNo | mbCancel, aForm, -1,
                                           QString())
           == mrYes;
}

void Register_uSelfUpdate(TContainer& aContainer)
{
    aContainer.RegisterType<TSelfUpdate>()
        .Implements<ISelfUpdate>()
        .Inject(&TSelfUpdate::FCheckVersion)
        .Inject(&TSelfUpdate::FFileFunctions)
        .Inject(&TSelfUpdate::FHistory)
        .Inject(&TSelfUpdate::FProgrammVersion)
        .Inject(&TSelfUpdate::FUpdateExecute)
        .Inject(&TSelfUpdate::FUtilities)
        .Inject(&TSelfUpdate::FSession);
}

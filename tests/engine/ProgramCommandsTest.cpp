// The script commands for programs and versions, run through whole scripts.

#include "engine/ZipBuilder.h"
#include "engine/uProgrammVersion.h"
#include "engine/uSession.h"
#include "engine/uUpdateExecute.h"
#include "platform/uContainer.h"
#include "platform/uProcess.h"
#include "support/RecordingServices.h"
#include "support/TestPeFile.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace {

class ProgramCommandsTest : public TServiceTest {
protected:
    // Registers the recording logger and history before anything resolves them. It then writes a
    // config whose LocalURL points at the temp server folder and connects the local-access client,
    // so script commands read from server/sim and write into local.
    void SetUp() override
    {
        TServiceTest::SetUp();
        FLogger = std::make_shared<TRecordingLogger>();
        FHistory = std::make_shared<TRecordingHistory>();
        TContainer::Instance().RegisterInstance<ILogger>(FLogger);
        TContainer::Instance().RegisterInstance<IHistory>(FHistory);
        QDir().mkpath(FTemp.File(QStringLiteral("server/sim")));
        QDir().mkpath(FTemp.File(QStringLiteral("local")));
        WriteAll(FTemp.File(QStringLiteral("VarnUpdateAll.cfg")),
                 "LocalURL=" + FTemp.File(QStringLiteral("server")).toUtf8() + "\r\n");
        TContainer::Instance().Resolve<IConfig>()->Init(FTemp.File(QStringLiteral("VarnUpdateAll.cfg")));
        Session().Server = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("LocalAccess"));
        Session().Server->Connect();
        FExecute = TContainer::Instance().Resolve<IUpdateExecute>();
        FVersion = TContainer::Instance().Resolve<IProgrammVersion>();
    }

    // The cast reaches into the concrete TUpdateExecute to shorten how long a started program is
    // waited for. It holds only because the container resolves IUpdateExecute to that type here.
    void SetWaitTimeout(int aMs) { dynamic_cast<TUpdateExecute&>(*FExecute).FProgramWaitTimeout = aMs; }

    QString Server(const QString& aName) const { return FTemp.File(QStringLiteral("server/sim/") + aName); }
    QString Local(const QString& aName) const { return FTemp.File(QStringLiteral("local/") + aName); }

    // An executable shell script in the installation folder.
    QString Script(const QString& aName, const QByteArray& aBody)
    {
        const QString path = FTemp.Write(QStringLiteral("local/") + aName, "#!/bin/sh\n" + aBody + "\n");
        // Without the owner's execute bit the start commands could not run the script.
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
        return path;
    }

    // Runs the script; FLines receives the protocol between "Update-Start" and the
    // closing result line.
    bool Run(const QStringList& aLines)
    {
        // Clearing first limits FLogger->Lines() to this run, so the "weiter" checks see only the
        // current script.
        FLogger->Clear();
        TStringList script;
        for (const QString& l : aLines)
            script.Add(l);
        TStringList protokoll;
        // Runs the script with "/sim/" as server folder and the local folder as target. The
        // returned flag is false once a failing step has ended the script.
        const bool result = FExecute->Execute(QStringLiteral("/sim/"), FTemp.File(QStringLiteral("local/")), script,
                                              protokoll);
        const QStringList all = protokoll.Lines();
        // Four protocol lines come before the step lines and two after; mid(4, size - 6) keeps
        // just the steps. For example, a protocol of seven lines yields only its fifth line.
        FLines = all.mid(4, all.size() - 6);
        // The result line is the second-last protocol line. value() gives empty text instead of
        // failing when the protocol is too short.
        FResult = all.value(all.size() - 2);
        return result;
    }

    std::shared_ptr<TRecordingLogger> FLogger;
    std::shared_ptr<TRecordingHistory> FHistory;
    std::shared_ptr<IUpdateExecute> FExecute;
    std::shared_ptr<IProgrammVersion> FVersion;
    // Both are overwritten by each Run, so a test reads them only right after the run it checks.
    QStringList FLines;
    QString FResult;
};

TEST_F(ProgramCommandsTest, ProgVersionStopsScriptsForANewerProgram)
{
    // The cases are built from this program's own build version, so the test keeps working when
    // the version changes.
    const QString own = BuildVersion();
    const QStringList parts = own.split(u'.');
    const QString newer = QString::number(parts[0].toInt() + 1);
    struct {
        QString Version;
        bool Passes;
    } cases[] = {
        {own, true},
        {parts[0] + u'.' + parts[1], true},
        {QStringLiteral("0.9.9.9"), true},
        {newer, false},
        {own + QStringLiteral(".1"), true}, // a fifth part is ignored
        {QStringLiteral("1.7a"), false},    // no version at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Version.toStdString());
        // Passing means the script went on to the Log step, so the returned flag and the logged
        // "weiter" must agree.
        EXPECT_EQ(Run({QStringLiteral("ProgVersion ") + c.Version, QStringLiteral("Log weiter")}), c.Passes);
        EXPECT_EQ(FLogger->Lines().contains(QStringLiteral("weiter")), c.Passes);
        // Only the refused newer version writes a protocol line, which is checked below. Every
        // other case leaves none, including the unreadable "1.7a" that still stops the script.
        if (c.Version != newer) {
            EXPECT_EQ(FLines, QStringList());
        }
    }
    Run({QStringLiteral("ProgVersion ") + newer});
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Die Version von VarnUpdateAll (") + own
                                  + QStringLiteral(") ist älter als die für das Update benötigte Version (") + newer
                                  + QStringLiteral(")!\r\n==> VarnUpdate muss zuerst aktualisiert werden")});
}

TEST_F(ProgramCommandsTest, CopyNewProgramReplacesOnlyOlderPrograms)
{
    FTemp.Write(QStringLiteral("server/sim/tool.exe"), MakePEFile(1, 3, 0, 0));

    // No local file: copied without comparing.
    EXPECT_TRUE(Run({QStringLiteral("CopyNewProgram \"tool.exe\":\"1.3\"")}));
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Kopiere Datei \"tool.exe\"")});
    EXPECT_EQ(FVersion->GetCurrentVersion(Local(QStringLiteral("tool.exe"))), QStringLiteral("1.3.0.0"));

    // Same version: kept, and the script goes on.
    FTemp.Write(QStringLiteral("local/tool.exe"), MakePEFile(1, 3, 0, 0) + "local");
    EXPECT_TRUE(Run({QStringLiteral("CopyNewProgram \"tool.exe\":\"1.3\""), QStringLiteral("Log weiter")}));
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Datei \"tool.exe\" wurde nicht kopiert, da deren Version 1.3 gleich "
                                                 "oder älter als die lokale Datei ist")});
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("weiter")));
    EXPECT_TRUE(FTemp.Read(QStringLiteral("local/tool.exe")).endsWith("local"));

    // A single unquoted value: the version is empty and never newer.
    EXPECT_TRUE(Run({QStringLiteral("CopyNewProgram tool.exe")}));
    // The double blank in the message is where the empty version would stand.
    EXPECT_EQ(
        FLines,
        QStringList{QStringLiteral(
            "Datei \"tool.exe\" wurde nicht kopiert, da deren Version  gleich oder älter als die lokale Datei ist")});

    // Older local file: replaced.
    FTemp.Write(QStringLiteral("local/tool.exe"), MakePEFile(1, 2, 9, 9));
    EXPECT_TRUE(Run({QStringLiteral("CopyNewProgram \"tool.exe\":\"1.3\"")}));
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Kopiere Datei \"tool.exe\"")});
    EXPECT_EQ(FVersion->GetCurrentVersion(Local(QStringLiteral("tool.exe"))), QStringLiteral("1.3.0.0"));
}

TEST_F(ProgramCommandsTest, ExtractNewProgramUnpacksTheArchiveAndRemovesIt)
{
    // The archive is found by the program name plus .zip. Besides the executable it holds a data
    // file that is extracted as well.
    BuildZip(Server(QStringLiteral("tool.zip")), {{"tool.exe", MakePEFile(2, 0, 0, 0), DosStamp(2024, 5, 6, 7, 8, 0)},
                                                  {"tool.dat", "data", DosStamp(2024, 5, 6, 7, 8, 0)}});
    // An older local 1.0 makes the script's 2.0 newer, so the archive is fetched.
    FTemp.Write(QStringLiteral("local/tool.exe"), MakePEFile(1, 0, 0, 0));

    EXPECT_TRUE(Run({QStringLiteral("ExtractNewProgram \"tool\":\"2.0\"")}));
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Extrahiere \"tool.exe\"")});
    EXPECT_EQ(FVersion->GetCurrentVersion(Local(QStringLiteral("tool.exe"))), QStringLiteral("2.0.0.0"));
    EXPECT_EQ(FTemp.Read(QStringLiteral("local/tool.dat")), QByteArray("data"));
    // After extraction the downloaded archive is gone from the local folder.
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("local/tool.zip")));

    // Now up to date: nothing fetched.
    EXPECT_TRUE(Run({QStringLiteral("ExtractNewProgram \"tool\":\"2.0\"")}));
    EXPECT_EQ(
        FLines,
        QStringList{QStringLiteral(
            "Datei \"tool\" wurde nicht kopiert, da deren Version 2.0 gleich oder älter als die lokale Datei ist")});

    // A broken archive fails its step and is removed all the same.
    FTemp.Write(QStringLiteral("server/sim/bad.zip"), "no archive");
    EXPECT_FALSE(Run({QStringLiteral("ExtractNewProgram \"bad\":\"1.0\""), QStringLiteral("Log weiter")}));
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Extrahiere \"bad.exe\" - Fehler")});
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("local/bad.zip")));
    // The failed extract ends the script, so the Log step after it never runs.
    EXPECT_FALSE(FLogger->Lines().contains(QStringLiteral("weiter")));

    // No archive on the server: the step fails, and the script ends.
    EXPECT_FALSE(Run({QStringLiteral("ExtractNewProgram \"missing\":\"1.0\"")}));
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Extrahiere \"missing.exe\" - Fehler")});
    // FResult holds the closing result line, here the failure message.
    EXPECT_TRUE(FResult.startsWith(QStringLiteral("Update nicht erfolgreich!")));
}

TEST_F(ProgramCommandsTest, CompareMD5MatchesTheUpperCaseDigestOnly)
{
    // The expected digest in the cases is the one the MD5 tests give for "abc". The lower-case
    // form fails because the comparison is plain text.
    FTemp.Write(QStringLiteral("local/data.bin"), "abc");
    struct {
        const char* Line;
        bool Result;
    } cases[] = {
        {"CompareMD5 \"data.bin\":\"900150983CD24FB0D6963F7D28E17F72\"", true},
        {"CompareMD5 \"DATA.BIN\":\"900150983CD24FB0D6963F7D28E17F72\"", true},
        {"CompareMD5 \"data.bin\":\"900150983cd24fb0d6963f7d28e17f72\"", false},
        {"CompareMD5 \"data.bin\":\"00000000000000000000000000000000\"", false},
        {"CompareMD5 data.bin", false},
        {"CompareMD5 \"missing.bin\":\"900150983CD24FB0D6963F7D28E17F72\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        // The unquoted form, a missing file and a wrong digest all fail the same way, each with
        // the single "- Fehler" line.
        EXPECT_EQ(Run({QString::fromUtf8(c.Line)}), c.Result);
        EXPECT_EQ(FLines, QStringList{c.Result ? QStringLiteral("Vergleiche Prüfsumme")
                                               : QStringLiteral("Vergleiche Prüfsumme - Fehler")});
    }
}

TEST_F(ProgramCommandsTest, StartAsksFirstAndNeverStopsTheScript)
{
    // The script writes this marker, the only sign that the program really ran.
    const QString marker = Local(QStringLiteral("started"));
    Script(QStringLiteral("Mein Programm.sh"), "echo ja > \"" + QFile::encodeName(marker) + "\"");

    // The dialog fake returns queued answers in the order the dialogs are shown.
    FDialogs->QueueAnswer(mrYes);
    EXPECT_TRUE(Run({QStringLiteral("Start Mein Programm.sh")}));
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Starte Programm \"Mein Programm.sh\"")});
    // Start returns without waiting for the program, so the test waits for the marker to appear.
    EXPECT_EQ(WaitForFile(marker), QByteArray("ja"));
    const auto shown = FDialogs->Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Message, QStringLiteral("Soll das Programm \"Mein Programm.sh\" jetzt gestartet werden?"));
    EXPECT_EQ(shown[0].Type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(shown[0].Buttons, TMsgDlgButtons(mbYes | mbNo | mbCancel));

    // No and Cancel both skip the start but return true, so the script carries on to the Log step.
    for (int answer : {mrNo, mrCancel}) {
        FDialogs->QueueAnswer(answer);
        EXPECT_TRUE(Run({QStringLiteral("Start Mein Programm.sh"), QStringLiteral("Log weiter")}));
        EXPECT_EQ(FLines, QStringList{QStringLiteral("Programm \"Mein Programm.sh\" wurde nicht gestartet")});
        EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("weiter")));
    }

    // StartImmediate asks nothing, and a missing program does not stop the script.
    EXPECT_TRUE(Run({QStringLiteral("StartImmediate missing.exe"), QStringLiteral("Log weiter")}));
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Starte Programm \"missing.exe\"")});
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("weiter")));
    // Three dialogs in all: one for Yes and one each for No and Cancel. StartImmediate added none.
    EXPECT_EQ(FDialogs->Shown().size(), 3u);
}

TEST_F(ProgramCommandsTest, CopyAndStartStartsOnlyWhatWasCopied)
{
    FTemp.Write(QStringLiteral("server/sim/Setup.exe"), MakePEFile(1, 0, 0, 0));
    FDialogs->QueueAnswer(mrYes);
    EXPECT_TRUE(Run({QStringLiteral("CopyAndStart Setup.exe")}));
    EXPECT_EQ(FLines, (QStringList{QStringLiteral("Kopiere Datei \"Setup.exe\""),
                                   QStringLiteral("Starte Programm \"Setup.exe\"")}));
    EXPECT_EQ(FDialogs->Shown().size(), 1u);

    // The second run copies again and then asks; No skips only the start.
    FDialogs->QueueAnswer(mrNo);
    EXPECT_TRUE(Run({QStringLiteral("CopyAndStart Setup.exe")}));
    EXPECT_EQ(FLines, (QStringList{QStringLiteral("Kopiere Datei \"Setup.exe\""),
                                   QStringLiteral("Programm \"Setup.exe\" wurde nicht gestartet")}));

    // A failed copy asks nothing and starts nothing.
    EXPECT_TRUE(Run({QStringLiteral("CopyAndStart missing.exe")}));
    // The run above still returned true: a failed copy in CopyAndStart does not end the script,
    // and only the protocol line carries "- Fehler".
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Kopiere Datei \"missing.exe\" - Fehler")});
    // Still two dialogs, because the failed copy asked nothing.
    EXPECT_EQ(FDialogs->Shown().size(), 2u);
}

TEST_F(ProgramCommandsTest, StartProgramAndWaitReportsExitCodesAndFailures)
{
    // Exit code 0 passes and 1 reports its code. The cases show 2 for SetupA.sh reported as
    // cancelled and 5 for a program in a SETUP folder reported as another error. Only the file
    // name, without its folder, appears in the protocol.
    Script(QStringLiteral("ok.sh"), "exit 0");
    Script(QStringLiteral("fail.sh"), "exit 1");
    Script(QStringLiteral("SetupA.sh"), "exit 2");
    Script(QStringLiteral("SETUP/install.sh"), "exit 5");
    struct {
        const char* Program;
        bool Result;
        QStringList Lines;
    } cases[] = {
        {"ok.sh", true, {QStringLiteral("Starte Programm \"ok.sh\"")}},
        {"fail.sh",
         false,
         {QStringLiteral("Starte Programm \"fail.sh\""),
          QStringLiteral("Programm \"fail.sh\"-Programmende mit Fehlercode (1)")}},
        {"SetupA.sh",
         false,
         {QStringLiteral("Starte Programm \"SetupA.sh\""),
          QStringLiteral("Programm \"SetupA.sh\": wurde abgebrochen")}},
        {"SETUP/install.sh",
         false,
         {QStringLiteral("Starte Programm \"install.sh\""),
          QStringLiteral("Programm \"install.sh\": Sonstiger Fehler (5)")}},
        {"missing.exe",
         false,
         {QStringLiteral("Starte Programm \"missing.exe\" - Fehler"),
          QStringLiteral("Programm \"missing.exe\": Das System kann die angegebene Datei nicht finden")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Program);
        EXPECT_EQ(
            Run({QStringLiteral("StartProgramAndWait ") + QString::fromUtf8(c.Program), QStringLiteral("Log weiter")}),
            c.Result);
        EXPECT_EQ(FLines, c.Lines);
        // Every failure ends the script, so "weiter" is logged only for ok.sh.
        EXPECT_EQ(FLogger->Lines().contains(QStringLiteral("weiter")), c.Result);
    }
    // StartProgramAndWait never asks before starting.
    EXPECT_TRUE(FDialogs->Shown().empty());

    // With detailed messages the log shows the step as done, then the result line.
    Session().Verbose = true;
    Run({QStringLiteral("StartProgramAndWait fail.sh")});
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("Starte Programm \"fail.sh\" - ok")));
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("Programm \"fail.sh\"-Programmende mit Fehlercode (1)")));
}

TEST_F(ProgramCommandsTest, TimedOutProgramKeepsRunningUntilTerminateProcess)
{
    // A program that runs until the test lets it go.
    THeldProgram held(Local(QStringLiteral("sleeper.sh")));
    // The program waits a minute; the test does not.
    EXPECT_EQ(dynamic_cast<TUpdateExecute&>(*TContainer::Instance().Resolve<IUpdateExecute>()).FProgramWaitTimeout,
              60000);
    // The wait drops to 300 ms, yet the protocol still says more than one minute, because that
    // text is fixed.
    SetWaitTimeout(300);
    EXPECT_FALSE(Run({QStringLiteral("StartProgramAndWait sleeper.sh")}));
    EXPECT_EQ(FLines, (QStringList{QStringLiteral("Starte Programm \"sleeper.sh\" - Fehler"),
                                   QStringLiteral("Programm \"sleeper.sh\": Zeitüberschreitung (> 1 Min)")}));

    // WaitForStart gives the pid of the held program. The held program must still be running after
    // the step gave up waiting.
    const QString pid = QString::number(held.WaitForStart());
    ASSERT_NE(pid, QStringLiteral("0"));
    TProcessHandle process;
    ASSERT_TRUE(process.Open(pid.toLongLong()));
    // A zero wait that times out shows the process outlived the failed step.
    EXPECT_EQ(process.Wait(0), cWaitTimeout);

    EXPECT_TRUE(Run({QStringLiteral("TerminateProcess ") + pid, QStringLiteral("Log weiter")}));
    EXPECT_EQ(FLines, QStringList{QStringLiteral("Programm mit PID \"") + pid + QStringLiteral("\" wird beendet")});
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("weiter")));
    // After TerminateProcess the handle is signalled, so the process has ended.
    EXPECT_EQ(process.Wait(0), cWaitObject0);
}

TEST_F(ProgramCommandsTest, TerminateProcessFailures)
{
    // Not a number: the line goes to the log even without detailed messages.
    EXPECT_FALSE(Run({QStringLiteral("TerminateProcess abc")}));
    EXPECT_EQ(FLines, QStringList{QStringLiteral("PID \"abc\" ist keine Zahl")});
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("PID \"abc\" ist keine Zahl")));

    // No such process: the script ends without a line of its own.
    EXPECT_FALSE(Run({QStringLiteral("TerminateProcess 2147483647")}));
    EXPECT_EQ(FLines, QStringList());
}

} // namespace

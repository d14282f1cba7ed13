// The self-update against a mirror folder as the server and a temporary program
// folder, with the real interpreter, file services and history.

#include "engine/uSelfUpdate.h"

#include "engine/uHistory.h"
#include "engine/uProgrammVersion.h"
#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "support/RecordingServices.h"
#include "support/TestSupport.h"

#include <QDir>

namespace {

// Each test runs the self-update services against a temporary tree: "programm/" is the program
// folder and the session's ProgramDir, "mirror" is the server root reached through the local
// access, and the history writes to VarnUpdateAll.log in the program folder.
class SelfUpdateTest : public TServiceTest {
protected:
    // The base SetUp runs first, because FTemp and the container's registrations come from it. The
    // recording logger is registered before UseMirror resolves the access and before the history
    // is fetched.
    void SetUp() override
    {
        TServiceTest::SetUp();
        FLogger = std::make_shared<TRecordingLogger>();
        TContainer::Instance().RegisterInstance<ILogger>(FLogger);
        // FProgram ends in "/", so the paths below are built by plain appending, as in FProgram +
        // "VarnUpdateAll.log".
        FProgram = FTemp.File(QStringLiteral("programm/"));
        QDir().mkpath(FProgram);
        QDir().mkpath(FTemp.File(QStringLiteral("mirror")));
        UseMirror(FTemp.File(QStringLiteral("mirror")));
        Session().ProgramDir = FProgram;
        // The cast to THistory lets the tests write lines directly and read FHistoryData;
        // dynamic_pointer_cast yields null if the registered IHistory is of another type.
        FHistory = std::dynamic_pointer_cast<THistory>(TServiceLocator::GetService<IHistory>());
        FHistory->Init(FProgram + QStringLiteral("VarnUpdateAll.log"));
    }

    // Writes the one-line config "LocalURL=<root>\r\n", initialises IConfig from it and sets the
    // session's server to the "LocalAccess" client. A test calls it again to move the server to
    // another root, such as a folder that does not exist.
    void UseMirror(const QString& aRoot)
    {
        const QString cfg = FTemp.Write(QStringLiteral("VarnUpdateAll.cfg"), ("LocalURL=" + aRoot + "\r\n").toUtf8());
        ASSERT_TRUE(TServiceLocator::GetService<IConfig>()->Init(cfg));
        // The access is resolved only after the config has been initialised from the new file.
        Session().Server = TServiceLocator::GetService<IFTPClient>(QStringLiteral("LocalAccess"));
    }
    // Puts "V_update.txt" into the server's "/VarnUpdateAll/".
    void Publish(const QByteArray& aContent, const QString& aFolder = QStringLiteral("mirror/VarnUpdateAll/"))
    {
        // With "mirror" as the server root, the default folder is the server's "/VarnUpdateAll/".
        // Passing "mirror/" puts the script into the server's root instead, where the tests check
        // that it is not picked up.
        FTemp.Write(aFolder + QStringLiteral("V_update.txt"), aContent);
    }
    std::shared_ptr<ISelfUpdate> SelfUpdate() { return TServiceLocator::GetService<ISelfUpdate>(); }
    // Reads the history back from the file on disk, so the tests see what was written and not what
    // THistory holds in memory.
    QStringList HistoryFile() const
    {
        TStringList l;
        l.LoadFromFile(FProgram + QStringLiteral("VarnUpdateAll.log"));
        return l.Lines();
    }
    // The running version with its last part raised or lowered.
    static QString BuildVersionPlus(int aDelta)
    {
        QStringList parts = BuildVersion().split(u'.');
        parts[3] = QString::number(parts[3].toInt() + aDelta);
        return parts.join(u'.');
    }

    std::shared_ptr<TRecordingLogger> FLogger;
    std::shared_ptr<THistory> FHistory;
    QString FProgram;
};

// Check is expected to give 1 only for the two higher versions: the tweak raised by one, and the
// major raised by one with nothing after it. An equal version, an equal "major.minor" prefix, a
// lower version, an empty line and a non-numeric line all give 0.
TEST_F(SelfUpdateTest, CheckComparesTheServerVersionWithTheRunningProgram)
{
    // Pins BuildVersion to the four VARN_VERSION macros, so the cases built from them compare as
    // listed.
    ASSERT_EQ(BuildVersion(), QStringLiteral("%1.%2.%3.%4")
                                  .arg(VARN_VERSION_MAJOR)
                                  .arg(VARN_VERSION_MINOR)
                                  .arg(VARN_VERSION_PATCH)
                                  .arg(VARN_VERSION_TWEAK));
    const struct {
        QString FirstLine;
        int Result;
    } cases[] = {
        {BuildVersionPlus(1), 1},
        {QString::number(VARN_VERSION_MAJOR + 1), 1},
        {BuildVersion(), 0},
        {QStringLiteral("%1.%2").arg(VARN_VERSION_MAJOR).arg(VARN_VERSION_MINOR), 0},
        {QStringLiteral("0.9.9.9"), 0},
        {QString(), 0},
        {QStringLiteral("neu"), 0},
    };
    for (const auto& c : cases) {
        // The first line carries the version the cases vary; the rest of the script is the same in
        // every round.
        Publish(c.FirstLine.toUtf8() + "\r\nCopy Setup.exe\r\n");
        // Cleared per round, so the last-line check below sees only this round's log lines.
        FLogger->Clear();
        EXPECT_EQ(SelfUpdate()->Check(FProgram), c.Result) << c.FirstLine.toStdString();
        // Whatever Check does with the script, no V_update.txt is left in the program folder
        // afterwards.
        EXPECT_FALSE(FTemp.Exists(QStringLiteral("programm/V_update.txt"))) << c.FirstLine.toStdString();
        // The session still counts as connected after Check, although the last line logged is the
        // local access's "Lokaler Zugang gesperrt".
        EXPECT_TRUE(Session().Connected);
        ASSERT_FALSE(FLogger->Lines().isEmpty());
        EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Lokaler Zugang gesperrt"));
    }
}

TEST_F(SelfUpdateTest, CheckWithoutAServerFileGivesZeroAndRemovesAnOldCopy)
{
    // The file lies in the server's root instead of "/VarnUpdateAll/", then the folder
    // is there without the file.
    Publish("99.0\r\n", QStringLiteral("mirror/"));
    // A stale copy naming "99.0" sits in the program folder. Check must not read it in place of
    // the server file, and in both rounds it is deleted.
    FTemp.Write(QStringLiteral("programm/V_update.txt"), "99.0\r\n");
    EXPECT_EQ(SelfUpdate()->Check(FProgram), 0);
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("programm/V_update.txt")));

    // Second round: the server folder now exists but holds no V_update.txt.
    QDir().mkpath(FTemp.File(QStringLiteral("mirror/VarnUpdateAll")));
    EXPECT_EQ(SelfUpdate()->Check(FProgram), 0);
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("programm/V_update.txt")));
    // Neither round asks the user anything.
    EXPECT_TRUE(FDialogs->Shown().empty());
}

// An access whose Connect reports what it is told, recording the calls.
class TAccessStub : public IFTPClient {
public:
    bool ChangeServerDir(const QString&) override { return Call(QStringLiteral("ChangeServerDir"), false); }
    bool Connect() override
    {
        // Connect marks the session connected only if it already was or FConnects is set. With the
        // default false, a Connect that returns true leaves Session().Connected false.
        Session().Connected = Session().Connected || FConnects;
        return Call(QStringLiteral("Connect"), FConnectResult);
    }
    void Disconnect() override { Call(QStringLiteral("Disconnect"), true); }
    bool GetDir(const QString&, const QString&) override { return Call(QStringLiteral("GetDir"), false); }
    bool GetFile(const QString&, const QString&) override { return Call(QStringLiteral("GetFile"), false); }
    void GetServerStatus(TStringList&) override {}
    void Init() override {}
    bool MakeDir(const QString&) override { return false; }
    bool PutFile(const QString&, const QString&, bool) override { return false; }

    // Records the call's name in order and returns the given result, so a test can compare FCalls
    // with the exact sequence of calls Check made.
    bool Call(const QString& aName, bool aResult)
    {
        FCalls << aName;
        return aResult;
    }
    // FConnectResult is what Connect returns; FConnects decides whether Connect also marks the
    // session connected.
    bool FConnectResult = true;
    bool FConnects = false;
    QStringList FCalls;
};

// Check gives -1 when Connect returns false, and 0 when Connect returns true but the session is
// not connected. In both cases Connect is the sole recorded call: no folder change, no download
// and no Disconnect.
TEST_F(SelfUpdateTest, CheckReportsAFailedConnection)
{
    auto stub = std::make_shared<TAccessStub>();
    Session().Server = stub;
    stub->FConnectResult = false;
    EXPECT_EQ(SelfUpdate()->Check(FProgram), -1);
    EXPECT_EQ(stub->FCalls, QStringList{QStringLiteral("Connect")});

    // Connect reports success without a connection (as the SFTP access does).
    stub->FCalls.clear();
    stub->FConnectResult = true;
    EXPECT_EQ(SelfUpdate()->Check(FProgram), 0);
    EXPECT_EQ(stub->FCalls, QStringList{QStringLiteral("Connect")});
}

// Execute fetches the script and Setup.exe from the server folder, copies Setup.exe into the
// program folder and removes V_update.txt. The old V_protokoll.txt is replaced, not appended to.
TEST_F(SelfUpdateTest, ExecuteRunsTheScriptAgainstTheProgramFolder)
{
    FTemp.Write(QStringLiteral("mirror/VarnUpdateAll/Setup.exe"), "neues Setup");
    Publish("9.1.0.0\r\nCopy Setup.exe\r\n(Neue Version installiert\r\n");
    FTemp.Write(QStringLiteral("programm/V_protokoll.txt"), "altes Protokoll\r\n");
    // A line already in the history must stay first, so Execute appends to the history instead of
    // rewriting it.
    FHistory->Write(QStringLiteral("frühere Zeile"));

    SelfUpdate()->Execute(FProgram);

    EXPECT_EQ(FTemp.Read(QStringLiteral("programm/Setup.exe")), QByteArray("neues Setup"));
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("programm/V_update.txt")));
    TStringList protokoll;
    ASSERT_TRUE(protokoll.LoadFromFile(FProgram + QStringLiteral("V_protokoll.txt")));
    EXPECT_FALSE(protokoll.Lines().contains(QStringLiteral("altes Protokoll")));
    EXPECT_TRUE(protokoll.Lines().contains(QStringLiteral("Kopiere Datei \"Setup.exe\"")));
    EXPECT_TRUE(protokoll.Lines().contains(QStringLiteral("(Neue Version installiert")));
    EXPECT_TRUE(protokoll.Lines().contains(QStringLiteral("Update erfolgreich")));

    const QStringList history = HistoryFile();
    // Six lines: the earlier line, a date-time stamp, the result, the download line with the
    // script's version, the separator and a trailing empty line.
    ASSERT_EQ(history.size(), 6);
    EXPECT_EQ(history[0], QStringLiteral("frühere Zeile"));
    TDateTime written;
    // Only the stamp's form is checked, since its value depends on when the test runs.
    EXPECT_TRUE(TServiceLocator::GetService<IUtilities>()->ConvertStringToDateTime(history[1], written))
        << history[1].toStdString();
    EXPECT_EQ(history.mid(2), (QStringList{QStringLiteral("Update erfolgreich"),
                                           QStringLiteral("Setup mit neuer Version 9.1.0.0 heruntergeladen"),
                                           QStringLiteral("------------------- "), QString()}));
    EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Lokaler Zugang gesperrt"));
}

TEST_F(SelfUpdateTest, ExecuteOfAFailingScriptStillWritesProtocolAndHistory)
{
    // The Copy of a file missing on the server fails, so the protocol line after it is never
    // reached.
    Publish("9.2\r\nCopy Fehlt.exe\r\n(nie erreicht\r\n");
    SelfUpdate()->Execute(FProgram);

    TStringList protokoll;
    ASSERT_TRUE(protokoll.LoadFromFile(FProgram + QStringLiteral("V_protokoll.txt")));
    EXPECT_FALSE(protokoll.Lines().contains(QStringLiteral("(nie erreicht")));
    // The failure result carries more than this phrase, so the joined text is searched.
    EXPECT_TRUE(protokoll.Lines().join(u'\n').contains(QStringLiteral("Update nicht erfolgreich!")));
    const QStringList history = HistoryFile();
    // Five lines: stamp, result, download line, separator and empty line; mid(1) skips the stamp,
    // whose value varies.
    ASSERT_EQ(history.size(), 5);
    EXPECT_EQ(history.mid(1), (QStringList{QStringLiteral("Update nicht erfolgreich!"),
                                           QStringLiteral("Setup mit neuer Version 9.2 heruntergeladen"),
                                           QStringLiteral("------------------- "), QString()}));
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("programm/V_update.txt")));
}

TEST_F(SelfUpdateTest, ExecuteRunsNothingWithoutAFreshCopyFromTheServerFolder)
{
    // An old copy in the program folder and a server without "/VarnUpdateAll/"; a
    // script in the server's root must not be taken instead.
    FTemp.Write(QStringLiteral("mirror/Setup.exe"), "fremd");
    Publish("9.3\r\nCopy Setup.exe\r\n", QStringLiteral("mirror/"));
    const QByteArray old = "9.0\r\nCopy Setup.exe\r\n";
    // A mirror folder that is gone is no server: the error names it, as an SFTP server
    // that cannot be reached fails the download.
    for (const QString& root : {FTemp.File(QStringLiteral("mirror")), FTemp.File(QStringLiteral("fehlt"))}) {
        // The second root, "fehlt", is never created.
        const bool gone = root.endsWith(QStringLiteral("fehlt"));
        UseMirror(root);
        // The old copy is put back in each round, so each round shows its own removal.
        FTemp.Write(QStringLiteral("programm/V_update.txt"), old);
        QString error;
        // Only the missing mirror is expected to throw; otherwise error stays empty.
        try {
            SelfUpdate()->Execute(FProgram);
        } catch (const EVarnError& e) {
            error = e.Message();
        }
        if (gone) {
            // The exception's message is MissingMirrorProblem(root), and it is also the last line
            // logged.
            EXPECT_EQ(error, MissingMirrorProblem(root));
            EXPECT_EQ(FLogger->Lines().last(), error);
        } else {
            EXPECT_EQ(error, QString());
            EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Lokaler Zugang gesperrt"));
        }
        // In both rounds nothing is left or created in the program folder. The old copy is gone,
        // the Setup.exe in the server root was not copied, and no protocol or history file was
        // written.
        EXPECT_FALSE(FTemp.Exists(QStringLiteral("programm/V_update.txt"))) << root.toStdString();
        EXPECT_FALSE(FTemp.Exists(QStringLiteral("programm/Setup.exe"))) << root.toStdString();
        EXPECT_FALSE(FTemp.Exists(QStringLiteral("programm/V_protokoll.txt"))) << root.toStdString();
        EXPECT_FALSE(FTemp.Exists(QStringLiteral("programm/VarnUpdateAll.log"))) << root.toStdString();
    }
    // The history holds nothing in memory either.
    EXPECT_TRUE(FHistory->FHistoryData.Lines().isEmpty());
}

// ShowMessage returns true for mrYes and false for mrNo and mrCancel.
TEST_F(SelfUpdateTest, ShowMessageIsTrueForYesOnly)
{
    const struct {
        int Answer;
        bool Result;
    } cases[] = {{mrYes, true}, {mrNo, false}, {mrCancel, false}};
    for (const auto& c : cases) {
        // Each answer is queued just before the call that takes it.
        FDialogs->QueueAnswer(c.Answer);
        EXPECT_EQ(SelfUpdate()->ShowMessage(nullptr), c.Result) << c.Answer;
    }
    // Unanswered (no display): the safe answer.
    EXPECT_FALSE(SelfUpdate()->ShowMessage(nullptr));

    // Four dialogs were shown: three with queued answers and a fourth with none left.
    const auto shown = FDialogs->Shown();
    ASSERT_EQ(shown.size(), 4u);
    // Only the first dialog's text, type and buttons are checked.
    EXPECT_EQ(shown[0].Message, QStringLiteral("Es gibt eine neue Programmversion!\r\n"
                                               "Soll die neue Version geladen und installiert werden?\r\n"
                                               "(Programm wird restartet)"));
    EXPECT_EQ(shown[0].Type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(shown[0].Buttons, TMsgDlgButtons(mbYes | mbNo | mbCancel));
}

} // namespace

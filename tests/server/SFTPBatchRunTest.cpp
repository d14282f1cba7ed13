// The program itself in batch mode without a display, against SFTP servers that do not
// answer: one that never greets, and a scripted one (tests/server/sftp_script_server.py
// behind a real sshd) that stalls a folder or dribbles a download. What the caller
// reads: the reason once on standard error, "Update nicht erfolgreich!" as its last
// line, nothing of it on standard output, and the stop signal as the program's end.

#include "platform/uContainer.h"
#include "server/SshdServer.h"
#include "server/uSFTPClient.h"
#include "support/SilentServer.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <functional>
#include <sys/wait.h>

namespace {

const QString cHost = QStringLiteral("127.0.0.1");
const QString cFailed = QStringLiteral("Update nicht erfolgreich!");

// Waits for aCondition, checking every few milliseconds, up to a minute.
bool WaitFor(const std::function<bool()>& aCondition)
{
    QElapsedTimer waited;
    waited.start();
    while (!aCondition()) {
        if (waited.elapsed() > 60000)
            return false;
        QThread::msleep(2);
    }
    return true;
}

QStringList Lines(const QByteArray& aBytes)
{
    return QString::fromUtf8(aBytes).split(u'\n', Qt::SkipEmptyParts);
}

class SFTPBatchRunTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        if (!QFileInfo::exists(QStringLiteral(VARN_PROGRAM_FILE)))
            GTEST_SKIP() << "the program " << VARN_PROGRAM_FILE << " has not been built";
        FInstallation = FTemp.File(QStringLiteral("sims/Stapel/"));
        QDir().mkpath(FInstallation);
        QDir().mkpath(FTemp.File(QStringLiteral("arbeit")));
    }

    // The program copy with a configuration that names the server.
    bool PlaceProgram(int aPort, const QString& aPassword)
    {
        FProgram = PlaceProgramCopy(FTemp, QStringLiteral(VARN_PROGRAM_FILE),
                                    QStringLiteral("Host=%1\r\nPort=%2\r\nUser=%3\r\nPassword=%4\r\n")
                                        .arg(cHost)
                                        .arg(aPort)
                                        .arg(QString::fromLatin1(TSshdServer::cUser), aPassword)
                                        .toUtf8());
        return !FProgram.isEmpty();
    }
    bool StartRun(TProgramRun& aRun, const QString& aMode, const QString& aServerFolder, const QByteArray& aScript)
    {
        WriteAll(FInstallation + QStringLiteral("update.txt"), aScript);
        // Standard output and error go to two files.
        TProgramRun::TOptions options;
        options.WorkDir = FTemp.File(QStringLiteral("arbeit"));
        options.ErrorFile = FTemp.File(QStringLiteral("err.txt"));
        options.OutputFile = FTemp.File(QStringLiteral("out.txt"));
        return aRun.Start(FProgram, {QStringLiteral("batch"), aMode, aServerFolder, FInstallation}, options);
    }
    QStringList Out() const { return Lines(FTemp.Read(QStringLiteral("out.txt"))); }
    QStringList Err() const { return Lines(FTemp.Read(QStringLiteral("err.txt"))); }

    QString FProgram;
    QString FInstallation;
};

TEST_F(SFTPBatchRunTest, AStopWhileConnectingGivesTheStopsReasonAlone)
{
    // The server takes the connection and never greets: the run waits for it when the
    // stop comes. No connection was lost and none failed.
    TSilentServer server;
    ASSERT_NE(server.Port(), 0);
    ASSERT_TRUE(PlaceProgram(server.Port(), QStringLiteral("geheim")));
    const QString reason = QStringLiteral(
        "Fehlermeldung: Das Update wurde abgebrochen: VarnUpdateAll wird durch das Signal SIGTERM beendet.");
    int connections = 0;
    for (const QString& mode : {QStringLiteral("-silent"), QStringLiteral("-verbose")}) {
        SCOPED_TRACE(mode.toStdString());
        TProgramRun run;
        ASSERT_TRUE(StartRun(run, mode, QStringLiteral("UPDATES/Stapel"), "CreateDir Neu\r\n"));
        ASSERT_TRUE(WaitFor([&] { return server.Connections() > connections || !run.Running(); }));
        connections = server.Connections();
        ASSERT_TRUE(run.Running()) << Err().join(u'\n').toStdString();
        run.Signal(SIGTERM);
        const int status = run.Wait(60000);
        ASSERT_NE(status, -1) << "the run did not end";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(Err(), (QStringList{reason, cFailed}));
        for (const QString& line : Out())
            EXPECT_FALSE(line.contains(QStringLiteral("Fehler")) || line.contains(QStringLiteral("abgebrochen")))
                << line.toStdString();
        // The script did not run and stays for a later run; the history has the failure.
        EXPECT_FALSE(QFileInfo::exists(FInstallation + QStringLiteral("Neu")));
        EXPECT_TRUE(QFileInfo::exists(FInstallation + QStringLiteral("update.txt")));
        EXPECT_TRUE(FTemp.Read(QStringLiteral("programm/VarnUpdateAll.log")).endsWith("Update nicht erfolgreich!\r\n"));
    }
}

// Against the scripted server.
class SFTPBatchRunScriptedTest : public SFTPBatchRunTest {
public:
    static void SetUpTestSuite()
    {
        if (!TSshdServer::Installed())
            return;
        FServer = std::make_unique<TSshdServer>();
        const QString script = QStringLiteral(VARN_SOURCE_DIR "/tests/server/sftp_script_server.py");
        if (!FServer->Start(FStartError, script))
            FServer.reset();
    }
    static void TearDownTestSuite() { FServer.reset(); }

protected:
    void SetUp() override
    {
        SFTPBatchRunTest::SetUp();
        if (IsSkipped())
            return;
        if (!TSshdServer::Installed())
            GTEST_SKIP() << "OpenSSH server " << TSshdServer::cSshd << " is not installed; SFTP tests skipped";
        ASSERT_TRUE(FServer) << "sshd could not be started: " << FStartError.toStdString();
        // The program finds the server's key stored (the settings file is the test's).
        TContainer::Instance().Resolve<IRegistryFunctions>()->WriteBinaryValue(TSFTPClient::KeyStoragePath(), cHost,
                                                                               FServer->RsaPem());
        ASSERT_TRUE(PlaceProgram(FServer->Port(), FServer->Password()));
    }

    static inline std::unique_ptr<TSshdServer> FServer;
    static inline QString FStartError;
};

TEST_F(SFTPBatchRunScriptedTest, AStopDuringADownloadGivesTheStopsReasonOnce)
{
    // The first answer with data comes a byte a second: the download is running while
    // the program holds its file in the installation folder open, and the stop comes
    // then.
    TProgramRun run;
    ASSERT_TRUE(StartRun(run, QStringLiteral("-verbose"), QStringLiteral("UPDATES"), "Copy tropfen.bin\r\n"));
    ASSERT_TRUE(WaitFor([&] { return !run.Running() || run.HoldsFileIn(FInstallation); }));
    ASSERT_TRUE(run.Running()) << Err().join(u'\n').toStdString();
    run.Signal(SIGTERM);
    const int status = run.Wait(60000);
    ASSERT_NE(status, -1) << "the run did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    const QStringList err = Err();
    const QString all = err.join(u'\n');
    // The stop's reason, once; no connection was lost.
    EXPECT_EQ(err.filter(QStringLiteral("durch das Signal SIGTERM beendet")),
              QStringList{QStringLiteral("Fehlermeldung: Das Update wurde abgebrochen: VarnUpdateAll wird durch das "
                                         "Signal SIGTERM beendet.")})
        << all.toStdString();
    EXPECT_TRUE(err.filter(QStringLiteral("unterbrochen")).isEmpty()) << all.toStdString();
    ASSERT_FALSE(err.isEmpty());
    EXPECT_EQ(err.last(), cFailed);
    // The step failed on standard output; its reason is not repeated there.
    const QStringList out = Out();
    EXPECT_TRUE(out.contains(QStringLiteral("Kopiere Datei \"tropfen.bin\" - Fehler")))
        << out.join(u'\n').toStdString();
    EXPECT_TRUE(out.filter(QStringLiteral("Fehlermeldung")).isEmpty()) << out.join(u'\n').toStdString();
    // Neither the file nor its temporary stays.
    EXPECT_EQ(QDir(FInstallation).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(SFTPBatchRunScriptedTest, AServerThatStallsWhileTheRunChangesIntoItsFolderFailsTheRun)
{
    // No request about the folder is ever answered: after the time-out the run fails
    // with that reason, and ends as every failed run ends.
    TProgramRun run;
    ASSERT_TRUE(StartRun(run, QStringLiteral("-verbose"), QStringLiteral("stumm"), "CreateDir Neu\r\n"));
    const int status = run.Wait(180000);
    ASSERT_NE(status, -1) << "the run did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(Err(), (QStringList{QStringLiteral("Fehlermeldung: Die Verbindung zum Server ist unterbrochen (keine "
                                                 "Antwort innerhalb von 30 Sekunden)"),
                                  cFailed}));
    // Standard output has the run's own lines, not the reason a second time.
    const QStringList out = Out();
    EXPECT_TRUE(out.filter(QStringLiteral("unterbrochen")).isEmpty()) << out.join(u'\n').toStdString();
    EXPECT_TRUE(out.filter(QStringLiteral("Fehler")).isEmpty()) << out.join(u'\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(FInstallation + QStringLiteral("Neu")));
}

} // namespace

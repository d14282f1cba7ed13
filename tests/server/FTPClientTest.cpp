// The FTP access against a real FTP server: pyftpdlib on 127.0.0.1 with one virtual
// user, started and stopped for each test (tests/server/ftp_server.py). The login
// comes from the configuration file through the program's login data.

#include "server/uFTPClient.h"

#include "engine/uProgrammVersion.h"
#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "platform/uSysErrors.h"
#include "platform/uTreeCopy.h"
#include "server/FanOutTree.h"
#include "support/RecordingServices.h"
#include "support/SilentServer.h"
#include "support/SpecialFiles.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// The server's error output, for failure messages.
static std::string ReadLog(const QString& aFile)
{
    QFile file(aFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// Readable texts in failure messages.
[[maybe_unused]] static void PrintTo(const QString& aText, std::ostream* aOut)
{
    *aOut << aText.toStdString();
}

namespace {

// A file whose name is the given bytes, as a server that stores its names in
// Windows-1252 holds it.
void WriteRawName(const QString& aFolder, const QByteArray& aName, const QByteArray& aContent)
{
    QDir().mkpath(aFolder);
    // The name may name a folder below aFolder, which is created as well.
    if (aName.contains('/'))
        ::mkdir((QFile::encodeName(aFolder) + '/' + aName.left(aName.lastIndexOf('/'))).constData(), 0755);
    const QByteArray path = QFile::encodeName(aFolder) + '/' + aName;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path.toStdString();
    ASSERT_EQ(::write(fd, aContent.constData(), size_t(aContent.size())), aContent.size());
    ::close(fd);
}

const QString cUser = QStringLiteral("varn");
const QString cPassword = QStringLiteral("G3heim!Wort-7");

class FTPClientTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        FLogger = std::make_shared<TRecordingLogger>();
        TContainer::Instance().RegisterInstance<ILogger>(FLogger);
        FRoot = FTemp.File(QStringLiteral("ftproot/"));
        QDir().mkpath(FRoot);
        StartServer();
        UseLogin(cPassword);
        FClient = TServiceLocator::GetService<IFTPClient>();
        FLocal = FTemp.File(QStringLiteral("lokal/"));
        QDir().mkpath(FLocal);
    }
    void TearDown() override
    {
        FClient.reset();
        StopServer();
        // The server's tree holds names that are no UTF-8 (an old server's Latin-1
        // names), which Qt's removal of the temporary folder cannot name: the
        // program's own removal, which takes names as bytes, removes the tree.
        QString error;
        EXPECT_TRUE(DeleteTree(FRoot, &error)) << error.toStdString();
        EXPECT_TRUE(DeleteTree(FLocal, &error)) << error.toStdString();
        TServiceTest::TearDown();
    }

    // aOptions: see ftp_server.py.
    void StartServer(const QStringList& aOptions = {})
    {
        // The server script lies beside this file in the source tree.
        const QString script = QStringLiteral(VARN_SOURCE_DIR "/tests/server/ftp_server.py");
        const QString log = FTemp.File(QStringLiteral("ftp_server.log"));
        QString error;
        ASSERT_TRUE(
            FServer.Start(QStringLiteral("/usr/bin/python3"), QStringList{script, FRoot, cUser} + aOptions, log, error))
            << error.toStdString();
        ASSERT_TRUE(FServer.Write((cPassword + u'\n').toUtf8()));
        QByteArray line;
        // A bound for a test that fails, far beyond a start on a busy machine.
        ASSERT_TRUE(FServer.ReadLine(line, 120000)) << ReadLog(log);
        FPort = line.trimmed().toInt();
        ASSERT_GT(FPort, 0);
    }
    void StopServer() { FServer.Stop(SIGKILL, 10000); }
    // A new server with other options, and the access logged in to it.
    void RestartServer(const QStringList& aOptions)
    {
        FClient->Disconnect();
        StopServer();
        StartServer(aOptions);
        UseLogin(cPassword);
        Connected();
    }
    void UseLogin(const QString& aPassword)
    {
        const QString cfg = FTemp.Write(QStringLiteral("VarnUpdateAll.cfg"),
                                        QStringLiteral("Host=127.0.0.1\r\nPort=%1\r\nUser=%2\r\nPassword=%3\r\n")
                                            .arg(FPort)
                                            .arg(cUser, aPassword)
                                            .toUtf8());
        ASSERT_TRUE(TServiceLocator::GetService<IConfig>()->Init(cfg));
    }
    void Connected()
    {
        ASSERT_TRUE(FClient->Connect());
        ASSERT_TRUE(Session().Connected);
        FLogger->Clear();
    }
    TFTPClient& Impl() { return dynamic_cast<TFTPClient&>(*FClient); }
    QString Server(const QString& aRelative) const { return FRoot + aRelative; }

    // Everything the access said: log lines and dialog texts.
    QString AllOutput() const { return FLogger->Lines().join(u'\n') + u'\n' + FDialogs->Messages().join(u'\n'); }

    std::shared_ptr<TRecordingLogger> FLogger;
    std::shared_ptr<IFTPClient> FClient;
    TTestProcess FServer;
    int FPort = 0;
    QString FRoot;
    QString FLocal;
};

TEST_F(FTPClientTest, IsTheSharedDefaultAccess)
{
    EXPECT_NE(dynamic_cast<TFTPClient*>(FClient.get()), nullptr);
    EXPECT_EQ(TServiceLocator::GetService<IFTPClient>(), FClient);
    EXPECT_EQ(dynamic_cast<TFTPClient*>(TServiceLocator::GetService<IFTPClient>(QStringLiteral("LocalAccess")).get()),
              nullptr);
}

TEST_F(FTPClientTest, ConnectLogsInAndDisconnectLogsOut)
{
    EXPECT_TRUE(FClient->Connect());
    EXPECT_TRUE(Session().Connected);
    EXPECT_EQ(FLogger->Lines(),
              (QStringList{QStringLiteral("Verbindungsaufbau"), QStringLiteral("Verbindung zum Server aufgebaut")}));
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/"));

    FClient->Disconnect();
    EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Verbindung zum Server abgebaut"));
    EXPECT_TRUE(Session().Connected);
    // Closed already: nothing more to log; the access is logged out.
    FClient->Disconnect();
    EXPECT_EQ(FLogger->Lines().size(), 3);
    EXPECT_FALSE(FClient->ChangeServerDir(QStringLiteral("/")));
    EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Nicht verbunden"));

    // Logged in again on a new connection.
    EXPECT_TRUE(FClient->Connect());
    EXPECT_TRUE(FClient->ChangeServerDir(QStringLiteral("/")));
    EXPECT_TRUE(FDialogs->Shown().empty());
    EXPECT_FALSE(AllOutput().contains(cPassword));
}

TEST_F(FTPClientTest, RefusedLoginIsReportedWithoutThePassword)
{
    const QString wrong = QStringLiteral("Falsch%Wort:42");
    UseLogin(wrong);
    EXPECT_TRUE(FClient->Connect());
    EXPECT_FALSE(Session().Connected);
    const QString error = QStringLiteral("Fehler!\r\nResponse-Code = 530: Der Server hat die Anmeldung abgelehnt; "
                                         "Benutzername oder Passwort ist falsch. (Antwort des Servers: "
                                         "Authentication failed.)");
    EXPECT_EQ(FLogger->Lines(), (QStringList{QStringLiteral("Verbindungsaufbau"),
                                             QStringLiteral("Verbindung zum Server abgebaut"), error}));
    const auto shown = FDialogs->Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Message, error);
    EXPECT_EQ(shown[0].Type, TMsgDlgType::mtWarning);
    EXPECT_EQ(shown[0].Buttons, TMsgDlgButtons(mbOK));
    EXPECT_FALSE(AllOutput().contains(wrong));
    EXPECT_FALSE(AllOutput().contains(cPassword));

    // Still logged out.
    EXPECT_FALSE(FClient->GetFile(QStringLiteral("a.txt"), FLocal + QStringLiteral("a.txt")));
    EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Nicht verbunden"));

    // A batch run tells the reason once, in its log: no box says it a second time.
    Session().Batch.Batch = true;
    FLogger->Clear();
    EXPECT_TRUE(FClient->Connect());
    Session().Batch.Batch = false;
    EXPECT_EQ(FLogger->Lines().last(), error);
    EXPECT_EQ(FDialogs->Shown().size(), 1u);
}

TEST_F(FTPClientTest, ServerThatRefusesConnectionsGivesFalse)
{
    StopServer();
    EXPECT_FALSE(FClient->Connect());
    EXPECT_FALSE(Session().Connected);
    EXPECT_TRUE(FLogger->Lines().isEmpty());
    EXPECT_EQ(FDialogs->Messages(), QStringList{QStringLiteral("Keine Verbindung zum Server!\r\n")});
    EXPECT_EQ(FDialogs->Shown()[0].Type, TMsgDlgType::mtError);
}

TEST_F(FTPClientTest, AServerThatHangsNeverFreezesTheAccess)
{
    Impl().FTimeoutSeconds = 1;

    // A server that takes the connection and never greets: no connection.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = FPort;
    FPort = ntohs(address.sin_port);
    UseLogin(cPassword);
    EXPECT_FALSE(FClient->Connect());
    ::close(silent);
    EXPECT_FALSE(Session().Connected);
    EXPECT_EQ(FDialogs->Messages(), QStringList{QStringLiteral("Keine Verbindung zum Server!\r\n")});
    // The connection stood before the greeting was awaited, and was closed again.
    EXPECT_EQ(FLogger->Lines(),
              (QStringList{QStringLiteral("Verbindungsaufbau"), QStringLiteral("Verbindung zum Server abgebaut")}));
    FLogger->Clear();

    FPort = port;
    UseLogin(cPassword);
    // A server that stops answering: the log-out does not wait for it. The log-ins
    // themselves get a roomy time-out, so that a busy machine cannot fail them.
    Impl().FTimeoutSeconds = 20;
    Connected();
    ::kill(FServer.Pid(), SIGSTOP);
    FClient->Disconnect();
    ::kill(FServer.Pid(), SIGCONT);
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Verbindung zum Server abgebaut")});
    FLogger->Clear();

    // A download that stalls: given up, the old file stays, the access is logged out.
    FTemp.Write(QStringLiteral("ftproot/haengt.bin"), QByteArray(300000, 'h'));
    FTemp.Write(QStringLiteral("lokal/Setup.exe"), "alt");
    Connected();
    Impl().FTimeoutSeconds = 1;
    EXPECT_FALSE(FClient->GetFile(QStringLiteral("/haengt.bin"), FLocal + QStringLiteral("Setup.exe")));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/Setup.exe")), QByteArray("alt"));
    EXPECT_EQ(QDir(FLocal).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Setup.exe")});
    // No reply belongs to a time-out: no code (the transfer's start, 125, is no answer
    // to the failure).
    const QString error = QStringLiteral(
        "Fehler!\r\nResponse-Code = : Zeitüberschreitung bei der Verbindung zum Server.");
    EXPECT_EQ(FDialogs->Messages().last(), error);
    EXPECT_EQ(FLogger->Lines(), (QStringList{QStringLiteral("Verbindung zum Server abgebaut"), error}));
    EXPECT_FALSE(FClient->ChangeServerDir(QStringLiteral("/")));
}

TEST_F(FTPClientTest, AStopRequestBreaksOffADownloadWithItsReason)
{
    // A download that the program's stop request (a signal) breaks off gives that as its
    // reason, not the server's, and logs out. The reason is the caller's to report, as
    // a lost connection's is: the access shows no box and logs no line of it.
    FTemp.Write(QStringLiteral("ftproot/haengt.bin"), QByteArray(300000, 'h'));
    FTemp.Write(QStringLiteral("lokal/Setup.exe"), "alt");
    // Far beyond the test's wait: only the stop ends the download.
    Impl().FTimeoutSeconds = 600;
    Connected();
    FLogger->Clear();
    QString reason;
    // The stop comes while the download waits: once the server has sent the first
    // block and fallen silent.
    bool hanging = false;
    std::thread stopper([this, &reason, &hanging] {
        QByteArray line;
        hanging = FServer.ReadLine(line, 120000) && line.trimmed() == "haengt";
        RequestStop();
        reason = StopReason();
    });
    QString error;
    try {
        FClient->GetFile(QStringLiteral("/haengt.bin"), FLocal + QStringLiteral("Setup.exe"));
    } catch (const EVarnError& e) {
        error = e.Message();
    }
    stopper.join();
    ResetStopRequest();
    EXPECT_EQ(error, reason);
    EXPECT_TRUE(hanging);
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/Setup.exe")), QByteArray("alt"));
    EXPECT_EQ(FDialogs->Messages(), QStringList());
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Verbindung zum Server abgebaut")});
    EXPECT_FALSE(FClient->ChangeServerDir(QStringLiteral("/")));
}

TEST_F(FTPClientTest, AStopRequestWhileConnectingGivesOnlyTheStopsReason)
{
    // A server that takes the connection and never greets; the stop comes while the
    // access waits for the greeting.
    TSilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    FPort = silent.Port();
    UseLogin(cPassword);
    Impl().FTimeoutSeconds = 600;
    QString reason;
    std::thread stopper([&silent, &reason] {
        // A bound far beyond any connection; the stop follows the contact.
        for (int i = 0; i < 60000 && !silent.Contacted(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        RequestStop();
        reason = StopReason();
    });
    const bool result = FClient->Connect();
    stopper.join();
    ResetStopRequest();
    // No connection failed: no "Keine Verbindung zum Server!" box, only the stop.
    EXPECT_TRUE(result);
    EXPECT_FALSE(Session().Connected);
    EXPECT_EQ(FDialogs->Messages(), QStringList());
    EXPECT_EQ(FLogger->Lines().filter(QStringLiteral("Fehler")),
              QStringList{QStringLiteral("Fehlermeldung: ") + reason});
}

TEST_F(FTPClientTest, CallsBeforeConnect)
{
    EXPECT_FALSE(FClient->ChangeServerDir(QStringLiteral("/")));
    EXPECT_FALSE(FClient->GetFile(QStringLiteral("a.txt"), FLocal + QStringLiteral("a.txt")));
    EXPECT_EQ(FLogger->Lines(), (QStringList{QStringLiteral("Nicht verbunden"), QStringLiteral("Nicht verbunden")}));
    TStringList status{QStringLiteral("alt")};
    FClient->GetServerStatus(status);
    EXPECT_EQ(status.Lines(), QStringList{QStringLiteral("Nicht mit dem Server verbunden")});
    EXPECT_TRUE(FDialogs->Shown().empty());

    // The others try and report the failure; no reply has come yet.
    EXPECT_FALSE(FClient->MakeDir(QStringLiteral("Neu")));
    EXPECT_FALSE(FClient->PutFile(FTemp.Write(QStringLiteral("x.txt"), "x"), QString(), false));
    EXPECT_EQ(FDialogs->Messages(), (QStringList{QStringLiteral("Fehler!\r\nResponse-Code = : Nicht verbunden"),
                                                 QStringLiteral("Fehler!\r\nResponse-Code = : Nicht verbunden")}));
    // GetDir cannot reach its folder: it fails.
    EXPECT_FALSE(FClient->GetDir(QStringLiteral("/"), FLocal + QStringLiteral("ziel")));
    EXPECT_EQ(FDialogs->Shown().size(), 2u);
    EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Nicht verbunden"));
    EXPECT_TRUE(QFileInfo(FLocal + QStringLiteral("ziel")).isDir());
}

TEST_F(FTPClientTest, ChangeServerDirFollowsTheServer)
{
    QDir().mkpath(Server(QStringLiteral("UPDATES/Abc Def")));
    Connected();
    EXPECT_TRUE(FClient->ChangeServerDir(QStringLiteral("/UPDATES/")));
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/UPDATES"));
    EXPECT_TRUE(FClient->ChangeServerDir(QStringLiteral("Abc Def")));
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/UPDATES/Abc Def"));
    EXPECT_TRUE(FClient->ChangeServerDir(QStringLiteral("..")));
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/UPDATES"));

    // A missing folder: False, the folder stays; a log line only with detailed messages.
    EXPECT_FALSE(FClient->ChangeServerDir(QStringLiteral("Fehlt")));
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/UPDATES"));
    EXPECT_TRUE(FLogger->Lines().isEmpty());
    Session().Verbose = true;
    EXPECT_FALSE(FClient->ChangeServerDir(QStringLiteral("/Fehlt/")));
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Verzeichnis \"/Fehlt/\" nicht vorhanden")});
    // A batch run, where the folder decides the run, names it in every mode.
    Session().Verbose = false;
    Session().Batch.Batch = true;
    FLogger->Clear();
    EXPECT_FALSE(FClient->ChangeServerDir(QStringLiteral("/Fehlt/")));
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Verzeichnis \"/Fehlt/\" nicht vorhanden")});
    EXPECT_TRUE(FDialogs->Shown().empty());
}

TEST_F(FTPClientTest, NamesWithLineBreaksNeverReachTheServer)
{
    QDir().mkpath(Server(QStringLiteral("UPDATES")));
    FTemp.Write(QStringLiteral("ftproot/wichtig.txt"), "bleibt");
    Connected();
    EXPECT_FALSE(FClient->ChangeServerDir(QStringLiteral("UPDATES\r\nDELE /wichtig.txt")));
    EXPECT_FALSE(FClient->GetFile(QStringLiteral("x\nDELE /wichtig.txt"), FLocal + QStringLiteral("x")));
    EXPECT_TRUE(FTemp.Exists(QStringLiteral("ftproot/wichtig.txt")));
    ASSERT_EQ(FDialogs->Shown().size(), 2u);
    EXPECT_EQ(FDialogs->Shown()[0].Message,
              QStringLiteral("Fehler!\r\nResponse-Code = : Der Name \"UPDATES??DELE /wichtig.txt\" enthält "
                             "Steuerzeichen und wird nicht an den Server gesandt."));
    EXPECT_EQ(FLogger->Lines(), FDialogs->Messages());
}

TEST_F(FTPClientTest, GetFileReplacesTheLocalFileAtomically)
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes += char(i);
    bytes += "\r\n\n\r" + QByteArray(300000, 'x');
    WriteRawName(Server(QStringLiteral("UPDATES")), "Setup \xe4.exe", bytes);
    FTemp.Write(QStringLiteral("ftproot/UPDATES/leer.txt"), QByteArray());
    FTemp.Write(QStringLiteral("lokal/Setup.exe"), "alt");
    Connected();
    ASSERT_TRUE(FClient->ChangeServerDir(QStringLiteral("/UPDATES")));

    EXPECT_TRUE(FClient->GetFile(QStringLiteral("Setup ä.exe"), FLocal + QStringLiteral("Setup.exe")));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/Setup.exe")), bytes);
    EXPECT_TRUE(FClient->GetFile(QStringLiteral("/UPDATES/leer.txt"), FLocal + QStringLiteral("leer.txt")));
    EXPECT_TRUE(FTemp.Exists(QStringLiteral("lokal/leer.txt")));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/leer.txt")), QByteArray());

    // A file the server does not have: False without a word; the old file stays.
    FTemp.Write(QStringLiteral("lokal/Setup.exe"), "alt");
    EXPECT_FALSE(FClient->GetFile(QStringLiteral("Fehlt.exe"), FLocal + QStringLiteral("Setup.exe")));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/Setup.exe")), QByteArray("alt"));
    EXPECT_TRUE(FLogger->Lines().isEmpty());
    EXPECT_TRUE(FDialogs->Shown().empty());
    QStringList files = QDir(FLocal).entryList(QDir::Files | QDir::Hidden);
    files.sort();
    EXPECT_EQ(files, (QStringList{QStringLiteral("Setup.exe"), QStringLiteral("leer.txt")}));

    // A transfer that breaks off: the warning (with the code of the last reply, the
    // start of the transfer); the old file stays and no partial copy is left beside it.
    FTemp.Write(QStringLiteral("ftproot/UPDATES/abbruch.bin"), QByteArray(200000, 'n'));
    EXPECT_FALSE(FClient->GetFile(QStringLiteral("abbruch.bin"), FLocal + QStringLiteral("Setup.exe")));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/Setup.exe")), QByteArray("alt"));
    files = QDir(FLocal).entryList(QDir::Files | QDir::Hidden);
    files.sort();
    EXPECT_EQ(files, (QStringList{QStringLiteral("Setup.exe"), QStringLiteral("leer.txt")}));
    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    // The server's own reply to the broken transfer.
    EXPECT_TRUE(FDialogs->Shown()[0].Message.startsWith(QStringLiteral("Fehler!\r\nResponse-Code = 426: ")))
        << FDialogs->Shown()[0].Message.toStdString();
    EXPECT_EQ(FDialogs->Shown()[0].Type, TMsgDlgType::mtWarning);
    // The connection stands on.
    EXPECT_TRUE(FClient->GetFile(QStringLiteral("leer.txt"), FLocal + QStringLiteral("leer.txt")));

    // A local folder that does not exist: the warning without a code, since no reply
    // of the server belongs to it.
    EXPECT_FALSE(FClient->GetFile(QStringLiteral("leer.txt"), FLocal + QStringLiteral("fehlt/leer.txt")));
    ASSERT_EQ(FDialogs->Shown().size(), 2u);
    EXPECT_EQ(FDialogs->Shown()[1].Message, QStringLiteral("Fehler!\r\nResponse-Code = : Datei \"") + FLocal
                                                + QStringLiteral("fehlt/leer.txt\" kann nicht erstellt werden. ")
                                                + SysErrorMessage(ENOENT));
    EXPECT_EQ(FLogger->Lines(), FDialogs->Messages());
}

TEST_F(FTPClientTest, GetDirCopiesTheTreeButNoDotFolders)
{
    FTemp.Write(QStringLiteral("ftproot/Paket/a.txt"), "A");
    FTemp.Write(QStringLiteral("ftproot/Paket/b c.bin"), Bytes("\0\1\2"));
    FTemp.Write(QStringLiteral("ftproot/Paket/.svn/x.txt"), "X");
    FTemp.Write(QStringLiteral("ftproot/Paket/Unter/c.txt"), "C");
    FTemp.Write(QStringLiteral("ftproot/Paket/Unter/Tiefer/d.txt"), "D");
    QDir().mkpath(Server(QStringLiteral("Paket/Leer")));
    Connected();

    EXPECT_TRUE(FClient->GetDir(QStringLiteral("/Paket"), FLocal + QStringLiteral("ziel")));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/ziel/a.txt")), QByteArray("A"));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/ziel/b c.bin")), Bytes("\0\1\2"));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/ziel/Unter/c.txt")), QByteArray("C"));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/ziel/Unter/Tiefer/d.txt")), QByteArray("D"));
    EXPECT_TRUE(QFileInfo(FLocal + QStringLiteral("ziel/Leer")).isDir());
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("lokal/ziel/.svn")));
    // The walk ends where it started.
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/Paket"));
    EXPECT_TRUE(FDialogs->Shown().empty());

    // A download that fails ends the walk: reported, and the copy fails.
    FTemp.Write(QStringLiteral("ftproot/Kaputt/abbruch.bin"), QByteArray(200000, 'n'));
    EXPECT_FALSE(FClient->GetDir(QStringLiteral("/Kaputt"), FLocal + QStringLiteral("kaputt")));
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("lokal/kaputt/abbruch.bin")));
    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    // The server's own reply to the broken transfer.
    EXPECT_TRUE(FDialogs->Shown()[0].Message.startsWith(QStringLiteral("Fehler!\r\nResponse-Code = 426: ")))
        << FDialogs->Shown()[0].Message.toStdString();
    EXPECT_EQ(FLogger->Lines().last(), FDialogs->Shown()[0].Message);

    // A folder that is missing on the server copies nothing (and never the folder the
    // server happens to stand in).
    Connected();
    EXPECT_FALSE(FClient->GetDir(QStringLiteral("/Fehlt"), FLocal + QStringLiteral("fehlt")));
    EXPECT_EQ(QDir(FLocal + QStringLiteral("fehlt")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 0);
}

TEST_F(FTPClientTest, MakeDirAndPutFile)
{
    Connected();
    EXPECT_TRUE(FClient->MakeDir(QStringLiteral("Neu")));
    EXPECT_TRUE(QFileInfo(Server(QStringLiteral("Neu"))).isDir());
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/Neu"));
    // Already there (reply 550): True, the folder stays.
    EXPECT_TRUE(FClient->MakeDir(QStringLiteral("/")));
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/Neu"));

    // A store always replaces the server file, into the current folder.
    const QString local = FTemp.Write(QStringLiteral("lokal/bericht.txt"), "erster Inhalt");
    EXPECT_TRUE(FClient->PutFile(local, QStringLiteral("bericht.txt"), false));
    FTemp.Write(QStringLiteral("lokal/bericht.txt"), "zweiter");
    EXPECT_TRUE(FClient->PutFile(local, QStringLiteral("bericht.txt"), true));
    EXPECT_EQ(FTemp.Read(QStringLiteral("ftproot/Neu/bericht.txt")), QByteArray("zweiter"));
    // No server name: the local file's name.
    EXPECT_TRUE(FClient->PutFile(local, QString(), false));
    EXPECT_TRUE(FClient->PutFile(local, QStringLiteral("/oben.txt"), false));
    EXPECT_EQ(FTemp.Read(QStringLiteral("ftproot/oben.txt")), QByteArray("zweiter"));
    EXPECT_TRUE(FDialogs->Shown().empty());

    // Refused by the server: False with the warning.
    EXPECT_FALSE(FClient->PutFile(local, QStringLiteral("/Fehlt/x.txt"), false));
    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    EXPECT_TRUE(FDialogs->Shown()[0].Message.startsWith(QStringLiteral("Fehler!\r\nResponse-Code = 550: ")));
    // A local file that is missing.
    EXPECT_FALSE(FClient->PutFile(FLocal + QStringLiteral("fehlt.txt"), QString(), false));
    ASSERT_EQ(FDialogs->Shown().size(), 2u);
    EXPECT_TRUE(FDialogs->Shown()[1].Message.endsWith(QStringLiteral("fehlt.txt\" kann nicht geöffnet werden. ")
                                                      + SysErrorMessage(ENOENT)));
    // A folder, or a pipe that no one writes to, in place of the local file: refused at
    // once, before the server file is touched.
    QDir().mkpath(FLocal + QStringLiteral("oben.txt"));
    const TWaitingPipe pipe(FLocal + QStringLiteral("pipe.txt"));
    ASSERT_TRUE(pipe.Made());
    for (const QString& name : {QStringLiteral("oben.txt"), QStringLiteral("pipe.txt")}) {
        const size_t shown = FDialogs->Shown().size();
        EXPECT_FALSE(FClient->PutFile(FLocal + name, QStringLiteral("/oben.txt"), false));
        EXPECT_EQ(FTemp.Read(QStringLiteral("ftproot/oben.txt")), QByteArray("zweiter"));
        ASSERT_EQ(FDialogs->Shown().size(), shown + 1);
        EXPECT_TRUE(FDialogs->Shown().back().Message.endsWith(NotAFileText(FLocal + name)))
            << FDialogs->Shown().back().Message.toStdString();
    }
    EXPECT_FALSE(pipe.LetReaderGo());
}

TEST_F(FTPClientTest, ServerStatusLines)
{
    Connected();
    TStringList status{QStringLiteral("alt")};
    FClient->GetServerStatus(status);
    ASSERT_GT(status.Count(), 1);
    EXPECT_FALSE(status.Lines().contains(QStringLiteral("alt")));
    EXPECT_TRUE(status.Lines().join(u'\n').contains(QStringLiteral("Connected to: 127.0.0.1")));
}

TEST_F(FTPClientTest, SelfUpdateCheckOverFTP)
{
    Session().Server = FClient;
    FTemp.Write(QStringLiteral("ftproot/VarnUpdateAll/V_update.txt"), "99.0.0.0\r\nCopy Setup.exe\r\n");
    const QString program = FTemp.File(QStringLiteral("programm/"));
    QDir().mkpath(program);
    auto selfUpdate = TServiceLocator::GetService<ISelfUpdate>();
    EXPECT_EQ(selfUpdate->Check(program), 1);
    EXPECT_FALSE(QFileInfo::exists(program + QStringLiteral("V_update.txt")));
    EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Verbindung zum Server abgebaut"));

    StopServer();
    EXPECT_EQ(selfUpdate->Check(program), -1);
    Session().Server.reset();
}

TEST_F(FTPClientTest, ALostConnectionLogsOutUntilTheNextConnect)
{
    // The server dies in the middle of a download, or drops this client while it
    // runs on: either way the access is logged out, says so, and logs in again only
    // when Connect is called.
    FTemp.Write(QStringLiteral("ftproot/stirbt.bin"), QByteArray(300000, 's'));
    FTemp.Write(QStringLiteral("ftproot/trennt.bin"), QByteArray(300000, 't'));
    FTemp.Write(QStringLiteral("ftproot/gut.txt"), "gut");
    for (const char* name : {"/trennt.bin", "/stirbt.bin"}) {
        SCOPED_TRACE(name);
        const size_t shown = FDialogs->Shown().size();
        Connected();
        FTemp.Write(QStringLiteral("lokal/ziel.bin"), "alt");
        EXPECT_FALSE(FClient->GetFile(QString::fromLatin1(name), FLocal + QStringLiteral("ziel.bin")));
        EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/ziel.bin")), QByteArray("alt"));
        ASSERT_FALSE(FLogger->Lines().isEmpty());
        EXPECT_EQ(FLogger->Lines().first(), QStringLiteral("Verbindung zum Server abgebaut"));
        EXPECT_EQ(FDialogs->Shown().size(), shown + 1);

        FLogger->Clear();
        EXPECT_FALSE(FClient->GetFile(QStringLiteral("/gut.txt"), FLocal + QStringLiteral("gut.txt")));
        EXPECT_FALSE(FClient->ChangeServerDir(QStringLiteral("/")));
        EXPECT_EQ(FLogger->Lines(),
                  (QStringList{QStringLiteral("Nicht verbunden"), QStringLiteral("Nicht verbunden")}));
        EXPECT_FALSE(FTemp.Exists(QStringLiteral("lokal/gut.txt")));
        FClient->Disconnect();
        EXPECT_EQ(FLogger->Lines().size(), 2);

        // Connect logs in anew, on a server that runs.
        if (std::strcmp(name, "/stirbt.bin") == 0) {
            StopServer();
            StartServer();
            UseLogin(cPassword);
        }
        Connected();
        EXPECT_TRUE(FClient->GetFile(QStringLiteral("/gut.txt"), FLocal + QStringLiteral("gut.txt")));
        EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/gut.txt")), QByteArray("gut"));
        FClient->Disconnect();
        QFile::remove(FLocal + QStringLiteral("gut.txt"));
    }
}

TEST_F(FTPClientTest, ServerNamesTravelAsWindows1252Bytes)
{
    // "äbung.txt" and "Öl/süß.txt" as an old server stores them.
    WriteRawName(Server(QStringLiteral("Umlaut")),
                 "\xe4"
                 "bung.txt",
                 "Uebung");
    WriteRawName(Server(QStringLiteral("Umlaut")), "\xd6l/s\xfc\xdf.txt", "suess");
    Connected();
    EXPECT_TRUE(FClient->GetDir(QStringLiteral("/Umlaut"), FLocal + QStringLiteral("U")));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/U/äbung.txt")), QByteArray("Uebung"));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/U/Öl/süß.txt")), QByteArray("suess"));
    ASSERT_TRUE(FClient->ChangeServerDir(QStringLiteral("/Umlaut/Öl")));
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/Umlaut/Öl"));
    EXPECT_TRUE(FClient->GetFile(QStringLiteral("süß.txt"), FLocal + QStringLiteral("s.txt")));
    EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/s.txt")), QByteArray("suess"));
    EXPECT_TRUE(FDialogs->Shown().empty());
    EXPECT_TRUE(FLogger->Lines().isEmpty());

    // A name that Windows-1252 cannot hold never goes out as another name.
    EXPECT_FALSE(FClient->GetFile(QStringLiteral("Дом.txt"), FLocal + QStringLiteral("d.txt")));
    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    EXPECT_TRUE(FDialogs->Shown()[0].Message.contains(QStringLiteral("Дом.txt")));
}

// --- Listings ----------------------------------------------------------------------

struct TListCase {
    const char* Line;
    bool Machine;
    TFTPListLine Result;
    TFTPListEntry::TKind Kind;
    const char* Name;
    qint64 Size; // -1: none
};

TEST(FTPListingTest, LinesOfEveryFormKeepEveryCharacterOfTheName)
{
    using K = TFTPListEntry::TKind;
    const TFTPListLine entry = TFTPListLine::Entry;
    const TListCase cases[] = {
        // ls -l as Unix servers send it.
        {"-rw-r--r--   1 owner    group        1234 Dec 14 09:00 setup.exe", false, entry, K::File, "setup.exe", 1234},
        {"drwxr-xr-x   2 owner    group        4096 Dec  4  2023 Daten", false, entry, K::Directory, "Daten", -1},
        {"-rw-r--r--   1 owner    group          12 Dec 14 09:00   zwei vorne.txt", false, entry, K::File,
         "  zwei vorne.txt", 12},
        {"-rw-r--r-- 1 owner group 5 Dec 14 09:00 mit  zwei Blanks ", false, entry, K::File, "mit  zwei Blanks ", 5},
        {"-rw-r--r-- 1 ftp 99 Dec 14 09:00 ohne Gruppe.txt", false, entry, K::File, "ohne Gruppe.txt", 99},
        {"lrwxrwxrwx   1 owner    group           2 Dec 14 09:00 Zurueck -> ..", false, entry, K::Link, "Zurueck", -1},
        {"-rw-r--r-- 1 owner group 8589934592 Jan  1  1999 groß.bin", false, entry, K::File, "groß.bin", 8589934592},
        // ISO dates (ls --time-style=long-iso and full-iso).
        {"-rw-r--r-- 1 owner group 2048 2026-12-14 09:00 iso.txt", false, entry, K::File, "iso.txt", 2048},
        {"drwxr-xr-x 2 owner group 4096 2026-12-14 09:00:12.123456789 +0100  Ordner", false, entry, K::Directory,
         " Ordner", -1},
        // IIS (DOS form): the name's own leading blanks are kept.
        {"12-14-26  09:00AM       <DIR>          Daten", false, entry, K::Directory, "Daten", -1},
        {"12-14-26  09:00AM       <DIR>            zwei vorne", false, entry, K::Directory, "  zwei vorne", -1},
        {"12-14-26  09:00AM                 1973 readme.txt", false, entry, K::File, "readme.txt", 1973},
        {"12-14-26  09:00PM                   12   vorne.txt", false, entry, K::File, "  vorne.txt", 12},
        {"12-14-2026  21:05       <DIR>          Ordner 2026", false, entry, K::Directory, "Ordner 2026", -1},
        {"2026-12-14  21:05                   7 iso dos.txt", false, entry, K::File, "iso dos.txt", 7},
        {"12-14-26  09:00AM <DIR> knapp", false, entry, K::Directory, "knapp", -1},
        // Lines that hold nothing.
        {"total 12", false, TFTPListLine::Nothing, K::Other, "", -1},
        {"", false, TFTPListLine::Nothing, K::Other, "", -1},
        {"", true, TFTPListLine::Nothing, K::Other, "", -1},
        // MLSD: facts, one blank, the name.
        {"type=file;size=1234;modify=20261214090000;perm=r; setup.exe", true, entry, K::File, "setup.exe", 1234},
        {"type=dir;sizd=4096;modify=20261214090000;perm=el; Daten", true, entry, K::Directory, "Daten", -1},
        {"Type=File;Size=5;  eins vorne.txt", true, entry, K::File, " eins vorne.txt", 5},
        {"type=file; ohne Größe", true, entry, K::File, "ohne Größe", -1},
        {"type=cdir;perm=el; /Paket", true, entry, K::Self, "/Paket", -1},
        {"type=pdir;perm=el; ..", true, entry, K::Self, "..", -1},
        {"type=OS.unix=slink:/Paket;size=6; Verweis", true, entry, K::Link, "Verweis", -1},
        {"type=OS.unix=chr-1/3; null", true, entry, K::Other, "null", -1},
        {"crw-rw-rw- 1 owner group 0 Dec 14 09:00 null", false, entry, K::Other, "null", -1},
        // Lines of no known form.
        {"Dies ist keine Zeile einer Liste", false, TFTPListLine::Unreadable, K::Other, "", -1},
        {"-rw-r--r-- 1 owner group 1234 gestern setup.exe", false, TFTPListLine::Unreadable, K::Other, "", -1},
        {"drwxr-xr-x 2 owner group 4096 Dec 14 09:00", false, TFTPListLine::Unreadable, K::Other, "", -1},
        {"12-14-26  09:00AM  <DATEI>  x.txt", false, TFTPListLine::Unreadable, K::Other, "", -1},
        {"bruch.txt", false, TFTPListLine::Unreadable, K::Other, "", -1},
        {"bruch.txt", true, TFTPListLine::Unreadable, K::Other, "", -1},
        {"modify=20261214090000; ohne Art", true, TFTPListLine::Unreadable, K::Other, "", -1},
        {"type=file;size=viel; x.txt", true, TFTPListLine::Unreadable, K::Other, "", -1},
        {"type=file;size=1;x.txt", true, TFTPListLine::Unreadable, K::Other, "", -1},
        // A LIST line is no MLSD line, nor the other way round.
        {"-rw-r--r-- 1 owner group 1 Dec 14 09:00 a.txt", true, TFTPListLine::Unreadable, K::Other, "", -1},
        {"type=file;size=1; a.txt", false, TFTPListLine::Unreadable, K::Other, "", -1},
    };
    for (const TListCase& c : cases) {
        SCOPED_TRACE(std::string(c.Line) + (c.Machine ? " (MLSD)" : " (LIST)"));
        TFTPListEntry e;
        const TFTPListLine result = ParseFTPListLine(QString::fromUtf8(c.Line), c.Machine, e);
        EXPECT_EQ(result, c.Result);
        if (result != TFTPListLine::Entry)
            continue;
        EXPECT_EQ(e.Kind, c.Kind);
        EXPECT_EQ(e.Name, QString::fromUtf8(c.Name));
        EXPECT_EQ(e.Size, c.Size < 0 ? std::nullopt : std::optional<qint64>(c.Size));
    }
}

TEST(FTPListingTest, AListingWithALineThatCannotBeReadIsRefusedWhole)
{
    QString bad;
    const QByteArray good = "total 8\r\n-rw-r--r-- 1 o g 3 Dec 14 09:00 a.txt\r\n"
                            "drwxr-xr-x 2 o g 4096 Dec 14 09:00 Unter\r\n";
    const auto entries = ParseFTPListing(good, false, bad);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2);
    EXPECT_EQ((*entries)[0].Name, QStringLiteral("a.txt"));
    EXPECT_EQ((*entries)[1].Kind, TFTPListEntry::Directory);
    // Names are Windows-1252 bytes.
    const auto umlaut = ParseFTPListing("type=file;size=1; \xe4.txt\n", true, bad);
    ASSERT_TRUE(umlaut.has_value());
    EXPECT_EQ(umlaut->value(0).Name, QStringLiteral("ä.txt"));

    EXPECT_FALSE(ParseFTPListing(good + "2026-12-14T09:00 neu.txt\r\n" + good, false, bad).has_value());
    EXPECT_EQ(bad, QStringLiteral("2026-12-14T09:00 neu.txt"));
}

TEST_F(FTPClientTest, ListingsUseMlsdWhereTheServerOffersItAndLISTElsewhere)
{
    FTemp.Write(QStringLiteral("ftproot/Paket/a.txt"), "A");
    FTemp.Write(QStringLiteral("ftproot/Paket/  zwei vorne.txt"), "vorne");
    FTemp.Write(QStringLiteral("ftproot/Paket/hinten .txt"), "hinten");
    FTemp.Write(QStringLiteral("ftproot/Paket/ Unter/c.txt"), "C");
    // A link to a file arrives as that file, whichever way the server lists it.
    ASSERT_EQ(::symlink("a.txt", QFile::encodeName(Server(QStringLiteral("Paket/Verweis.txt"))).constData()), 0);
    for (const bool listOnly : {false, true}) {
        SCOPED_TRACE(listOnly ? "LIST" : "MLSD");
        RestartServer(listOnly ? QStringList{QStringLiteral("--list-only")} : QStringList{});
        EXPECT_EQ(Impl().UsesMachineListings(), !listOnly);
        const QString target = FLocal + (listOnly ? QStringLiteral("list") : QStringLiteral("mlsd"));
        EXPECT_TRUE(FClient->GetDir(QStringLiteral("/Paket"), target));
        QDir copy(target);
        EXPECT_EQ(ReadAll(target + QStringLiteral("/a.txt")), QByteArray("A"));
        EXPECT_EQ(ReadAll(target + QStringLiteral("/  zwei vorne.txt")), QByteArray("vorne"));
        EXPECT_EQ(ReadAll(target + QStringLiteral("/hinten .txt")), QByteArray("hinten"));
        EXPECT_EQ(ReadAll(target + QStringLiteral("/ Unter/c.txt")), QByteArray("C"));
        // MLSD follows the link to the file and calls it a file; LIST shows the link,
        // which the access follows.
        EXPECT_EQ(ReadAll(target + QStringLiteral("/Verweis.txt")), QByteArray("A"));
        EXPECT_FALSE(QFileInfo(target + QStringLiteral("/Verweis.txt")).isSymLink());
        EXPECT_TRUE(FDialogs->Shown().empty());
    }
}

TEST_F(FTPClientTest, AListingLineThatCannotBeReadFailsTheCopy)
{
    // A name with a line break splits its line in two; the second half is no line of
    // a listing. Nothing is fetched from a folder that cannot be read whole.
    WriteRawName(Server(QStringLiteral("Bruch")), "a.txt", "A");
    WriteRawName(Server(QStringLiteral("Bruch")), "zeilen\nbruch.txt", "B");
    for (const bool listOnly : {false, true}) {
        SCOPED_TRACE(listOnly ? "LIST" : "MLSD");
        RestartServer(listOnly ? QStringList{QStringLiteral("--list-only")} : QStringList{});
        const size_t shown = FDialogs->Shown().size();
        const QString target = FLocal + (listOnly ? QStringLiteral("list") : QStringLiteral("mlsd"));
        EXPECT_FALSE(FClient->GetDir(QStringLiteral("/Bruch"), target));
        ASSERT_EQ(FDialogs->Shown().size(), shown + 1);
        EXPECT_EQ(
            FDialogs->Shown().back().Message,
            QStringLiteral("Die Liste des Ordners \"/Bruch\" auf dem Server enthält eine Zeile, die nicht gelesen "
                           "werden kann: \"bruch.txt\". Der Ordner wird nicht kopiert."));
        EXPECT_EQ(FDialogs->Shown().back().Type, TMsgDlgType::mtError);
        EXPECT_TRUE(QDir(target).isEmpty());
    }
}

TEST_F(FTPClientTest, ALoopIsCutWhereTheServerTellsWhichFolderIsWhich)
{
    // "Zurueck" leads from /Paket/Unter back to /Paket. A server whose machine listings
    // carry the "unique" fact (pyftpdlib's) tells it at once, as one that names a
    // folder by its real path does: the loop is cut, the copy is complete. On a server
    // that tells neither, every folder looks new: the copy fails where the server can
    // no longer follow the links, and nothing is written.
    FTemp.Write(QStringLiteral("ftproot/Paket/a.txt"), "A");
    FTemp.Write(QStringLiteral("ftproot/Paket/Unter/c.txt"), "C");
    ASSERT_EQ(::symlink("..", QFile::encodeName(Server(QStringLiteral("Paket/Unter/Zurueck"))).constData()), 0);
    ASSERT_EQ(::symlink(".", QFile::encodeName(Server(QStringLiteral("Paket/Selbst"))).constData()), 0);
    FTemp.Write(QStringLiteral("ftproot/Paket/.svn/x.txt"), "X");
    // With detailed messages the copy names what it left out.
    Session().Verbose = true;
    const QString loop = QStringLiteral(" (Schleife: führt zurück in einen Ordner, in dem er liegt)");
    const QString passedOver = QStringLiteral("Beim Kopieren des Ordners \"/Paket\" ausgelassen: \".svn\" (Name "
                                              "beginnt mit einem Punkt), \"Selbst\"")
                               + loop + QStringLiteral(", \"Unter/Zurueck\"") + loop;
    const struct {
        const char* Name;
        QStringList Options;
        bool Unique;
        bool Complete;
    } cases[] = {
        {"MLSD", {}, true, true},
        {"MLSD, echte Pfade", {QStringLiteral("--real-paths")}, true, true},
        {"LIST, echte Pfade", {QStringLiteral("--list-only"), QStringLiteral("--real-paths")}, false, true},
        {"LIST", {QStringLiteral("--list-only")}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        RestartServer(c.Options);
        EXPECT_EQ(Impl().UsesUniqueFacts(), c.Unique);
        const size_t shown = FDialogs->Shown().size();
        const QString target = FLocal + QString::fromUtf8(c.Name);
        EXPECT_EQ(FClient->GetDir(QStringLiteral("/Paket"), target), c.Complete);
        EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/Paket"));
        if (c.Complete) {
            EXPECT_EQ(ReadAll(target + QStringLiteral("/a.txt")), QByteArray("A"));
            EXPECT_EQ(ReadAll(target + QStringLiteral("/Unter/c.txt")), QByteArray("C"));
            EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/Unter/Zurueck")));
            EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/Selbst")));
            EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/.svn")));
            EXPECT_EQ(FLogger->Lines(), QStringList{passedOver});
            EXPECT_EQ(FDialogs->Shown().size(), shown);
            continue;
        }
        ASSERT_EQ(FDialogs->Shown().size(), shown + 1);
        const QString message = FDialogs->Shown().back().Message;
        EXPECT_TRUE(message.startsWith(QStringLiteral("Fehler!\r\nResponse-Code = : Dem Link \"/Paket/Selbst/Selbst/")))
            << message.toStdString();
        EXPECT_TRUE(message.endsWith(QStringLiteral(" kann nicht gefolgt werden (Too many levels of symbolic links.). "
                                                    "Es wurde nichts kopiert.")))
            << message.toStdString();
        EXPECT_TRUE(QDir(target).isEmpty());
    }
}

TEST_F(FTPClientTest, AnOddEntryFailsTheCopyBeforeAnythingIsWritten)
{
    // A listing that fails, a name with a null byte (which would name another file
    // when cut there) and a link that leads nowhere: the copy fails with the reason,
    // and nothing of the folder arrives, whichever way the server lists.
    FTemp.Write(QStringLiteral("ftproot/kaputteliste/a.txt"), "A");
    FTemp.Write(QStringLiteral("ftproot/nullname/gut.txt"), "G");
    FTemp.Write(QStringLiteral("ftproot/InsLeere/gut.txt"), "G");
    ASSERT_EQ(::symlink("fehlt.txt", QFile::encodeName(Server(QStringLiteral("InsLeere/kaputt"))).constData()), 0);
    const struct {
        const char* Folder;
        bool ListOnly;
        // The message's start; an error dialog (a listing that cannot be taken), else
        // the warning of a failed copy.
        QString Message;
        TMsgDlgType Type;
    } cases[] = {
        {"kaputteliste", false,
         QStringLiteral("Die Liste des Ordners \"/kaputteliste\" auf dem Server kann nicht gelesen werden (550 "
                        "Input/output error.). Der Ordner wird nicht kopiert."),
         TMsgDlgType::mtError},
        {"kaputteliste", true,
         QStringLiteral("Die Liste des Ordners \"/kaputteliste\" auf dem Server kann nicht gelesen werden (550 "
                        "Input/output error.). Der Ordner wird nicht kopiert."),
         TMsgDlgType::mtError},
        {"nullname", false,
         QStringLiteral("Der Server hat eine ungültige Antwort zum Ordner \"/nullname\" gesendet (ein Name mit einem "
                        "Nullbyte: \"evil\\0.txt\")"),
         TMsgDlgType::mtError},
        {"nullname", true,
         QStringLiteral("Der Server hat eine ungültige Antwort zum Ordner \"/nullname\" gesendet (ein Name mit einem "
                        "Nullbyte: \"evil\\0.txt\")"),
         TMsgDlgType::mtError},
        // A machine listing leaves the link out; the names alone show it.
        {"InsLeere", false,
         QStringLiteral("Fehler!\r\nResponse-Code = : Dem Link \"/InsLeere/kaputt\" kann nicht gefolgt werden (der "
                        "Server nennt den Namen, sagt aber nicht, was er ist: No such file or directory.). Es wurde "
                        "nichts kopiert."),
         TMsgDlgType::mtWarning},
        {"InsLeere", true,
         QStringLiteral("Fehler!\r\nResponse-Code = : Dem Link \"/InsLeere/kaputt\" kann nicht gefolgt werden (No "
                        "such file or directory.). Es wurde nichts kopiert."),
         TMsgDlgType::mtWarning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Folder) + (c.ListOnly ? " (LIST)" : " (MLSD)"));
        RestartServer(c.ListOnly ? QStringList{QStringLiteral("--list-only")} : QStringList{});
        const size_t shown = FDialogs->Shown().size();
        const QString target = FLocal + QLatin1String(c.Folder) + (c.ListOnly ? QStringLiteral("-list") : QString());
        EXPECT_FALSE(FClient->GetDir(u'/' + QLatin1String(c.Folder), target));
        ASSERT_EQ(FDialogs->Shown().size(), shown + 1);
        EXPECT_EQ(FDialogs->Shown().back().Message, c.Message);
        EXPECT_EQ(FDialogs->Shown().back().Type, c.Type);
        EXPECT_TRUE(QDir(target).isEmpty());
        // The connection stands on.
        EXPECT_TRUE(FClient->ChangeServerDir(QStringLiteral("/")));
    }
}

TEST_F(FTPClientTest, AFanOutOfLinksStopsAtTheBoundBeforeWritingAnything)
{
    // 17 levels, each linking twice to the next: 262,142 folders through links. The
    // server's "unique" facts let the access list each level once; the bound stops the
    // copy before it writes. A machine listing does not tell a link from a folder: the
    // first way down counts as plain folders, every folder met again as one reached
    // through a link.
    const int levels = 17;
    for (int i = 0; i <= levels; ++i) {
        const QString level = QStringLiteral("Faecher/L%1").arg(i, 2, 10, QLatin1Char('0'));
        QDir().mkpath(Server(level));
        if (i == levels) {
            FTemp.Write(QStringLiteral("ftproot/") + level + QStringLiteral("/ende.txt"), "E");
            continue;
        }
        const QByteArray next = QStringLiteral("../L%1").arg(i + 1, 2, 10, QLatin1Char('0')).toUtf8();
        for (const char* name : {"/a", "/b"})
            ASSERT_EQ(::symlink(next.constData(), QFile::encodeName(Server(level) + QLatin1String(name)).constData()),
                      0);
    }
    Connected();
    ASSERT_TRUE(Impl().UsesUniqueFacts());
    EXPECT_FALSE(FClient->GetDir(QStringLiteral("/Faecher/L00"), FLocal + QStringLiteral("faecher")));
    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    EXPECT_EQ(FDialogs->Shown()[0].Message,
              QStringLiteral("Fehler!\r\nResponse-Code = : Über Links führt der Ordner \"/Faecher/L00\" auf mehr als "
                             "100.000 Ordner; die Kopie endet bei \"/Faecher/L00/")
                  + FanOutPath(levels, TCopyPlan::cMaxLinkedFolders + 1 + levels)
                  + QStringLiteral("\". Es wurde nichts kopiert."));
    EXPECT_TRUE(QDir(FLocal + QStringLiteral("faecher")).isEmpty());
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/Faecher/L00"));
}

TEST_F(FTPClientTest, AGetFileAfterAListingIsCheckedAgainstTheSize)
{
    // The server ends the transfer of "kuerzer.bin" early with its usual 226: only the
    // size tells. A listing leaves the connection in ASCII type, in which the server
    // refuses SIZE; the download switches to binary type before it asks.
    FTemp.Write(QStringLiteral("ftproot/Paket/kuerzer.bin"), QByteArray(200000, 'k'));
    // A copy of a folder that holds only a folder ends with a listing.
    QDir().mkpath(Server(QStringLiteral("Liste/Leer")));
    FTemp.Write(QStringLiteral("ftproot/gut.txt"), "gut");
    FTemp.Write(QStringLiteral("lokal/ziel.bin"), "alt");
    for (const bool listOnly : {false, true}) {
        SCOPED_TRACE(listOnly ? "LIST" : "MLSD");
        RestartServer(listOnly ? QStringList{QStringLiteral("--list-only")} : QStringList{});
        const size_t shown = FDialogs->Shown().size();
        // A download (binary type), then a listing (ASCII type).
        ASSERT_TRUE(FClient->GetFile(QStringLiteral("/gut.txt"), FLocal + QStringLiteral("gut.txt")));
        ASSERT_TRUE(FClient->GetDir(QStringLiteral("/Liste"), FLocal + QStringLiteral("liste")));
        EXPECT_FALSE(FClient->GetFile(QStringLiteral("/Paket/kuerzer.bin"), FLocal + QStringLiteral("ziel.bin")));
        EXPECT_EQ(FTemp.Read(QStringLiteral("lokal/ziel.bin")), QByteArray("alt"));
        ASSERT_EQ(FDialogs->Shown().size(), shown + 1);
        EXPECT_EQ(FDialogs->Shown().back().Message,
                  QStringLiteral("Fehler!\r\nResponse-Code = : Die Übertragung der Datei brach vor ihrem Ende ab."));
        // The listing's size holds a folder copy to the same check.
        EXPECT_FALSE(FClient->GetDir(QStringLiteral("/Paket"), FLocal + QStringLiteral("paket")));
        EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("paket/kuerzer.bin")));
        // The connection stands on.
        EXPECT_TRUE(FClient->GetFile(QStringLiteral("/gut.txt"), FLocal + QStringLiteral("gut.txt")));
    }
}

// A log that lets a test act while the access writes to it.
class THookLogger : public TRecordingLogger {
public:
    void Write(const QString& aLogtext) override
    {
        TRecordingLogger::Write(aLogtext);
        if (FHook) {
            const auto hook = std::move(FHook);
            FHook = nullptr;
            hook();
        }
    }
    std::function<void()> FHook;
};

TEST_F(FTPClientTest, ACallWhileAnotherRunsIsRefusedAndChangesNothing)
{
    FTemp.Write(QStringLiteral("ftproot/Kaputt/abbruch.bin"), QByteArray(200000, 'n'));
    FTemp.Write(QStringLiteral("ftproot/Anders/b.txt"), "B");
    auto logger = std::make_shared<THookLogger>();
    Impl().FLogger = logger;
    Connected();
    ASSERT_TRUE(FClient->ChangeServerDir(QStringLiteral("/Anders")));
    logger->Clear();
    // GetDir's warning about the broken download reaches the log while GetDir still
    // runs: the calls made from there are refused.
    bool changed = true;
    bool fetched = true;
    bool made = true;
    QString folder;
    logger->FHook = [&] {
        changed = FClient->ChangeServerDir(QStringLiteral("/"));
        folder = Impl().ServerDirectory();
        fetched = FClient->GetFile(QStringLiteral("/Anders/b.txt"), FLocal + QStringLiteral("b.txt"));
        made = FClient->MakeDir(QStringLiteral("/Neu"));
        FClient->Disconnect();
    };
    EXPECT_FALSE(FClient->GetDir(QStringLiteral("/Kaputt"), FLocal + QStringLiteral("kaputt")));
    EXPECT_FALSE(changed);
    EXPECT_EQ(folder, QStringLiteral("/Kaputt"));
    EXPECT_FALSE(fetched);
    EXPECT_FALSE(made);
    EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("b.txt")));
    EXPECT_FALSE(QFileInfo::exists(Server(QStringLiteral("Neu"))));
    const QString busy = QStringLiteral("Der Zugang zum Server ist noch mit einer anderen Anfrage beschäftigt");
    const QStringList lines = logger->Lines();
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Fehler!\r\nResponse-Code = 426: ")));
    EXPECT_EQ(lines.mid(1), (QStringList{busy, busy, busy, busy}));
    EXPECT_EQ(FDialogs->Shown().size(), 1u);

    // Still logged in, and every call works again.
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/Kaputt"));
    EXPECT_TRUE(FClient->GetFile(QStringLiteral("/Anders/b.txt"), FLocal + QStringLiteral("b.txt")));
    EXPECT_TRUE(FClient->ChangeServerDir(QStringLiteral("/")));
}

} // namespace

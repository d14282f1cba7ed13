// The FTP access against a real FTP server: pyftpdlib on 127.0.0.1 with one virtual
// user, started and stopped for each test (tests/server/ftp_server.py). The login
// comes from the configuration file through the program's login data.

#include "server/uFTPClient.h"

#include "engine/uGlobals.h"
#include "engine/uProgrammVersion.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"
#include "support/RecordingServices.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>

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
        TServiceTest::TearDown();
    }

    void StartServer()
    {
        // The server script lies beside this file.
        const QString script = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/ftp_server.py");
        const QString log = FTemp.File(QStringLiteral("ftp_server.log"));
        QString error;
        ASSERT_TRUE(FServer.Start(QStringLiteral("/usr/bin/python3"), {script, FRoot, cUser}, log, error))
            << error.toStdString();
        ASSERT_TRUE(FServer.Write((cPassword + u'\n').toUtf8()));
        QByteArray line;
        ASSERT_TRUE(FServer.ReadLine(line, 10000)) << ReadLog(log);
        FPort = line.trimmed().toInt();
        ASSERT_GT(FPort, 0);
    }
    void StopServer() { FServer.Stop(SIGKILL, 10000); }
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
        ASSERT_TRUE(gConnected);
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
    EXPECT_TRUE(gConnected);
    EXPECT_EQ(FLogger->Lines(),
              (QStringList{QStringLiteral("Verbindungsaufbau"), QStringLiteral("Verbindung zum Server aufgebaut")}));
    EXPECT_EQ(Impl().ServerDirectory(), QStringLiteral("/"));

    FClient->Disconnect();
    EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Verbindung zum Server abgebaut"));
    EXPECT_TRUE(gConnected);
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
    EXPECT_FALSE(gConnected);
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
}

TEST_F(FTPClientTest, ServerThatRefusesConnectionsGivesFalse)
{
    StopServer();
    EXPECT_FALSE(FClient->Connect());
    EXPECT_FALSE(gConnected);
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
    EXPECT_FALSE(gConnected);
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
    const QString error = QStringLiteral(
        "Fehler!\r\nResponse-Code = 125: Zeitüberschreitung bei der Verbindung zum Server.");
    EXPECT_EQ(FDialogs->Messages().last(), error);
    EXPECT_EQ(FLogger->Lines(), (QStringList{QStringLiteral("Verbindung zum Server abgebaut"), error}));
    EXPECT_FALSE(FClient->ChangeServerDir(QStringLiteral("/")));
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
    gVerbose = true;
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
              QStringLiteral("Fehler!\r\nResponse-Code = 257: Der Name \"UPDATES??DELE /wichtig.txt\" enthält "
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

    // A local folder that does not exist: the warning with the last reply's code.
    EXPECT_FALSE(FClient->GetFile(QStringLiteral("leer.txt"), FLocal + QStringLiteral("fehlt/leer.txt")));
    ASSERT_EQ(FDialogs->Shown().size(), 2u);
    EXPECT_EQ(FDialogs->Shown()[1].Message, QStringLiteral("Fehler!\r\nResponse-Code = 226: Datei \"") + FLocal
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
    // A folder in place of the local file: refused before the server file is touched.
    QDir().mkpath(FLocal + QStringLiteral("oben.txt"));
    EXPECT_FALSE(FClient->PutFile(FLocal + QStringLiteral("oben.txt"), QStringLiteral("/oben.txt"), false));
    EXPECT_EQ(FTemp.Read(QStringLiteral("ftproot/oben.txt")), QByteArray("zweiter"));
    ASSERT_EQ(FDialogs->Shown().size(), 3u);
    EXPECT_TRUE(FDialogs->Shown()[2].Message.endsWith(QStringLiteral("oben.txt\" kann nicht geöffnet werden. ")
                                                      + SysErrorMessage(EISDIR)));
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
    gFTPClient = FClient;
    FTemp.Write(QStringLiteral("ftproot/VarnUpdateAll/V_update.txt"), "99.0.0.0\r\nCopy Setup.exe\r\n");
    const QString program = FTemp.File(QStringLiteral("programm/"));
    QDir().mkpath(program);
    auto selfUpdate = TServiceLocator::GetService<ISelfUpdate>();
    EXPECT_EQ(selfUpdate->Check(program), 1);
    EXPECT_FALSE(QFileInfo::exists(program + QStringLiteral("V_update.txt")));
    EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Verbindung zum Server abgebaut"));

    StopServer();
    EXPECT_EQ(selfUpdate->Check(program), -1);
    gFTPClient.reset();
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

} // namespace

#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "platform/uSignals.h"
#include "server/FanOutTree.h"
#include "server/SshdServer.h"
#include "server/StallingProxy.h"
#include "server/uLocalAccess.h"
#include "server/uSFTPClient.h"
#include "support/RecordingServices.h"
#include "support/SilentServer.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTimer>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const QString cHost = QStringLiteral("127.0.0.1");
const QString cConnecting = QStringLiteral("Verbindungsaufbau zum Server");
const QString cConnected = QStringLiteral("Verbindung aufgebaut");
const QString cConnectError = QStringLiteral("Fehler beim Verbindungsaufbau zum Server");
const QString cDisconnected = QStringLiteral("Verbindung zum Server abgebaut");

QString Question(const QString& aFingerprint, int aBits)
{
    return QStringLiteral("The authenticity of server can not be verified.\r\n"
                          "Fingerprint for the key received from server: %1.\r\n"
                          "Key length: %2 bits.\r\n"
                          "Are you sure you want to continue connecting?")
        .arg(aFingerprint)
        .arg(aBits);
}

// A public key's fingerprints as OpenSSH's ssh-keygen prints them.
struct TFingerprints {
    QString Sha256; // "SHA256:..."
    QString Md5;    // "aa:bb:..."
};

QByteArray RunKeygen(const QStringList& aArguments)
{
    QByteArray output;
    QString error;
    EXPECT_TRUE(RunTestProgram(QStringLiteral("/usr/bin/ssh-keygen"), aArguments, output, error))
        << error.toStdString();
    return output;
}

// aKey: a PEM-encoded PKCS#1 RSA key or a key in OpenSSH form.
TFingerprints FingerprintsOf(const QByteArray& aKey, const TTempDir& aTemp)
{
    QString file = aTemp.Write(QStringLiteral("key.pub"), aKey);
    if (aKey.contains("BEGIN RSA PUBLIC KEY")) {
        file = aTemp.Write(QStringLiteral("key.pub"), RunKeygen({QStringLiteral("-i"), QStringLiteral("-m"),
                                                                 QStringLiteral("PEM"), QStringLiteral("-f"), file}));
    }
    // "3072 SHA256:abc... comment (RSA)"
    const auto field = [&](const char* aHash) {
        const QList<QByteArray> fields = RunKeygen({QStringLiteral("-l"), QStringLiteral("-E"),
                                                    QString::fromLatin1(aHash), QStringLiteral("-f"), file})
                                             .split(' ');
        return fields.size() > 1 ? QString::fromLatin1(fields[1]) : QString();
    };
    return {field("sha256"), field("md5").mid(4)};
}

// The access without a server: the key pinning of its construction.
class SFTPClientInitTest : public TServiceTest {
protected:
    QByteArray Stored(const QString& aHost)
    {
        QByteArray value;
        TContainer::Instance().Resolve<IRegistryFunctions>()->ReadBinaryValue(TSFTPClient::KeyStoragePath(), aHost,
                                                                              value);
        return value;
    }
};

TEST_F(SFTPClientInitTest, ThePinnedKeyIsStoredForTheHostOnceAndNeverReplaced)
{
    const QString cfg = FTemp.Write(QStringLiteral("VarnUpdateAll.cfg"), "Host=sftp.example.org\r\n");
    TContainer::Instance().Resolve<IConfig>()->Init(cfg);
    auto access = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("SFTP"));
    EXPECT_EQ(access, TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("SFTP")));
    EXPECT_EQ(Stored(QStringLiteral("sftp.example.org")), TSFTPClient::PinnedServerKey());
    EXPECT_EQ(dynamic_cast<TSFTPClient&>(*access).ServerDirectory(), QStringLiteral("/"));

    // At the next start a stored value stays, whatever it holds.
    TContainer::Instance().Resolve<IRegistryFunctions>()->WriteBinaryValue(
        TSFTPClient::KeyStoragePath(), QStringLiteral("sftp.example.org"), QByteArray("ssh-ed25519 AAAA"));
    TSFTPClient second;
    second.FRegistryFunctions = TContainer::Instance().Resolve<IRegistryFunctions>();
    second.FLoginDaten = TContainer::Instance().Resolve<ILoginDaten>();
    second.Init();
    EXPECT_EQ(Stored(QStringLiteral("sftp.example.org")), QByteArray("ssh-ed25519 AAAA"));
}

TEST_F(SFTPClientInitTest, ThePinnedKeyIsAPemEncodedRsaPublicKey)
{
    const QByteArray pem = TSFTPClient::PinnedServerKey();
    const QList<QByteArray> lines = pem.split('\n');
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines.first(), QByteArray("-----BEGIN RSA PUBLIC KEY-----"));
    EXPECT_EQ(lines[lines.size() - 2], QByteArray("-----END RSA PUBLIC KEY-----"));
    EXPECT_TRUE(lines.last().isEmpty());
    for (int i = 1; i < lines.size() - 2; ++i)
        EXPECT_LE(lines[i].size(), 64);
    EXPECT_FALSE(pem.contains('\r'));
}

TEST_F(SFTPClientInitTest, WithoutAConnectionFolderWorkFailsAsAnErrorOfTheCaller)
{
    auto access = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("SFTP"));
    EXPECT_THROW(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")), EVarnError);
    EXPECT_EQ(dynamic_cast<TSFTPClient&>(*access).ServerDirectory(), QStringLiteral("/UPDATES/Abc/"));
    EXPECT_THROW(access->GetFile(QStringLiteral("version.txt"), FTemp.File(QStringLiteral("v.txt"))), EVarnError);
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("v.txt")));
    EXPECT_FALSE(access->MakeDir(QStringLiteral("/neu")));
    EXPECT_FALSE(access->PutFile(FTemp.File(QStringLiteral("v.txt")), QStringLiteral("/v.txt"), false));
    TStringList status;
    access->GetServerStatus(status);
    EXPECT_EQ(status.Count(), 0);
}

// A server that takes the connection and never answers; the access waits for its
// greeting with a time-out far beyond the test's bound. A Disconnect from an event
// handled meanwhile, or a Stop from another thread, ends that wait.
class SFTPClientSilentServerTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        ASSERT_NE(FServer.Port(), 0);
        FLogger = std::make_shared<TRecordingLogger>();
        TContainer::Instance().RegisterInstance<ILogger>(FLogger);
        // The window goes on handling its events while the access waits.
        TContainer::Instance().RegisterInstance<IEventPump>(std::make_shared<TProcessingEventPump>());
        const QString cfg = FTemp.Write(
            QStringLiteral("VarnUpdateAll.cfg"),
            QStringLiteral("Host=%1\r\nPort=%2\r\n").arg(cHost).arg(FServer.Port()).toUtf8());
        TContainer::Instance().Resolve<IConfig>()->Init(cfg);
        FAccess = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("SFTP"));
        Client().SetTimeout(600000);
    }
    TSFTPClient& Client() { return dynamic_cast<TSFTPClient&>(*FAccess); }
    // Runs aEnd once the access has connected and waits.
    QTimer* WhenContacted(const std::function<void()>& aEnd)
    {
        auto* timer = new QTimer(QCoreApplication::instance());
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, aEnd] {
            if (!FServer.Contacted())
                return;
            timer->stop();
            timer->deleteLater();
            aEnd();
        });
        timer->start(10);
        return timer;
    }
    void ExpectConnectionEnded()
    {
        EXPECT_FALSE(Session().Connected);
        EXPECT_EQ(FLogger->Lines(), (QStringList{cConnectError, QStringLiteral("Fehlermeldung: Die Verbindung zum "
                                                                               "Server ist unterbrochen")}));
        FLogger->Clear();
    }

    TSilentServer FServer;
    std::shared_ptr<TRecordingLogger> FLogger;
    std::shared_ptr<IFTPClient> FAccess;
};

TEST_F(SFTPClientSilentServerTest, ADisconnectWhileConnectingEndsTheWait)
{
    WhenContacted([this] { FAccess->Disconnect(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(FAccess->Connect());
    // A generous bound: without the Disconnect the wait lasts ten minutes.
    EXPECT_LT(clock.elapsed(), 30000);
    ExpectConnectionEnded();
}

TEST_F(SFTPClientSilentServerTest, AStopFromAnotherThreadEndsTheWaitAndEveryLaterOne)
{
    // The search's thread connects; the window's thread stops the access.
    WhenContacted([this] { Client().Stop(); });
    QElapsedTimer clock;
    clock.start();
    RunOnWorkerThread([this] { FAccess->Connect(); });
    EXPECT_LT(clock.elapsed(), 30000);
    ExpectConnectionEnded();

    // Stopped for good: the next connection is not even tried.
    clock.restart();
    FAccess->Connect();
    EXPECT_LT(clock.elapsed(), 30000);
    ExpectConnectionEnded();
    EXPECT_THROW(FAccess->ChangeServerDir(QStringLiteral("/UPDATES")), EVarnError);
}

TEST_F(SFTPClientSilentServerTest, TheProgramsStopRequestEndsTheWaitWithTheStopsReasonAlone)
{
    // As a SIGTERM does: the request that waits for the server ends, not only the next.
    // No connection was lost and none failed: the stop is the only reason.
    WhenContacted([] { RequestStop(); });
    QElapsedTimer clock;
    clock.start();
    FAccess->Connect();
    const qint64 waited = clock.elapsed();
    const QString reason = StopReason();
    // Every later call meets the stop as well.
    QString later;
    try {
        FAccess->ChangeServerDir(QStringLiteral("/UPDATES"));
    } catch (const EVarnError& e) {
        later = e.Message();
    }
    ResetStopRequest();
    EXPECT_LT(waited, 30000);
    EXPECT_FALSE(Session().Connected);
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Fehlermeldung: ") + reason});
    EXPECT_EQ(later, reason);
}

// --- Against a real OpenSSH server -------------------------------------------------

class SFTPClientTest : public TServiceTest {
public:
    static void SetUpTestSuite()
    {
        if (!TSshdServer::Installed())
            return;
        FServer = std::make_unique<TSshdServer>();
        if (!FServer->Start(FStartError)) {
            FServer.reset();
            return;
        }
        const TSshdServer& s = *FServer;
        s.WriteFile(QStringLiteral("UPDATES/UpdateListe.dat"), "Liste\r\n");
        s.WriteFile(QStringLiteral("UPDATES/Abc/version.txt"), "5\r\n");
        s.WriteFile(QStringLiteral("UPDATES/Abc/geschlossen.txt"), "nein", 0000);
        s.MakeDir(QStringLiteral("UPDATES/Geschlossen"), 0000);
        s.WriteFile(QStringLiteral("UPDATES/Baum/a.txt"), "A");
        s.WriteFile(QStringLiteral("UPDATES/Baum/.versteckt"), "H");
        s.MakeLink(QStringLiteral("UPDATES/Baum/verweis.txt"), QStringLiteral("a.txt"));
        s.WriteFile(QStringLiteral("UPDATES/Baum/unter/b.txt"), "B");
        s.WriteFile(QStringLiteral("UPDATES/Baum/unter/tief/c.txt"), "C");
        s.WriteFile(QStringLiteral("UPDATES/data/x/data/d.txt"), "D");
        s.WriteFile(QStringLiteral("UPDATES/Teil/zu.dat"), "Z", 0000);
        // Names as an old server stores them: Windows-1252 bytes ("äbung.txt", "Öl",
        // "süß.txt").
        s.MakeDir(QStringLiteral("UPDATES/Umlaut"));
        s.WriteFileRaw("UPDATES/Umlaut/\xe4"
                       "bung.txt",
                       "Uebung");
        s.MakeDirRaw("UPDATES/Umlaut/\xd6l");
        s.WriteFileRaw("UPDATES/Umlaut/\xd6l/s\xfc\xdf.txt", "suess");
        // A file of several read blocks that does not end on a block's border.
        FBig = QByteArray(3 * 1024 * 1024 + 12345, Qt::Uninitialized);
        for (char& c : FBig)
            c = char(QRandomGenerator::global()->generate());
        s.WriteFile(QStringLiteral("UPDATES/Gross/setup.bin"), FBig);
        // Sizes around the borders of the read blocks and of the reads sent at once.
        const qint64 block = TSFTPClient::cReadBlock;
        const qint64 batch = block * TSFTPClient::cReadsInFlight;
        for (const qint64 size : {qint64(0), qint64(1), block - 1, block, block + 1, 3 * block, batch, batch + 1}) {
            QByteArray bytes(size, Qt::Uninitialized);
            for (char& c : bytes)
                c = char(QRandomGenerator::global()->generate());
            const QString name = QStringLiteral("groesse%1.bin").arg(size);
            s.WriteFile(QStringLiteral("UPDATES/Groessen/") + name, bytes);
            FSized.insert(name, bytes);
        }
    }
    static void TearDownTestSuite() { FServer.reset(); }

protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        if (!TSshdServer::Installed())
            GTEST_SKIP() << "OpenSSH server " << TSshdServer::cSshd << " is not installed; SFTP tests skipped";
        ASSERT_TRUE(FServer) << "sshd could not be started: " << FStartError.toStdString();
        FLogger = std::make_shared<TRecordingLogger>();
        TContainer::Instance().RegisterInstance<ILogger>(FLogger);
        // The window goes on handling its events while the access waits.
        TContainer::Instance().RegisterInstance<IEventPump>(std::make_shared<TProcessingEventPump>());
        FLocal = FTemp.Path() + QStringLiteral("lokal/");
        QDir().mkpath(FLocal);
        // Every test is a new start of the program.
        TSFTPClient::ForgetRefusedKeys();
    }

    // The shared access as the program builds it from its configuration file.
    std::shared_ptr<IFTPClient> Access(const QString& aPassword = QString(), int aPort = 0)
    {
        const QString cfg = FTemp.Write(
            QStringLiteral("VarnUpdateAll.cfg"),
            QStringLiteral("Host=%1\r\nPort=%2\r\nUser=%3\r\nPassword=%4\r\n")
                .arg(cHost)
                .arg(aPort ? aPort : FServer->Port())
                .arg(QString::fromLatin1(TSshdServer::cUser), aPassword.isEmpty() ? FServer->Password() : aPassword)
                .toUtf8());
        TContainer::Instance().Resolve<IConfig>()->Init(cfg);
        return TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("SFTP"));
    }
    // Stores a host key for the test server as if it had been pinned or accepted.
    void StoreKey(const QByteArray& aKey)
    {
        TContainer::Instance().Resolve<IRegistryFunctions>()->WriteBinaryValue(TSFTPClient::KeyStoragePath(), cHost,
                                                                               aKey);
    }
    void ForgetKey()
    {
        TContainer::Instance().Resolve<IRegistryFunctions>()->DeleteValue(TSFTPClient::KeyStoragePath(), cHost);
    }
    QByteArray StoredKey()
    {
        QByteArray value;
        TContainer::Instance().Resolve<IRegistryFunctions>()->ReadBinaryValue(TSFTPClient::KeyStoragePath(), cHost,
                                                                              value);
        return value;
    }
    // Connected with the server's known key; the log emptied.
    std::shared_ptr<IFTPClient> Connected()
    {
        StoreKey(FServer->RsaPem());
        auto access = Access();
        access->Connect();
        EXPECT_TRUE(Session().Connected);
        FLogger->Clear();
        return access;
    }
    static QString Dir(const std::shared_ptr<IFTPClient>& a)
    {
        return dynamic_cast<TSFTPClient&>(*a).ServerDirectory();
    }
    void ExpectNoSecretShown()
    {
        const QString password = FServer->Password();
        for (const QString& line : FLogger->Lines())
            EXPECT_FALSE(line.contains(password)) << line.toStdString();
        for (const QString& message : FDialogs->Messages())
            EXPECT_FALSE(message.contains(password)) << message.toStdString();
    }

    static inline std::unique_ptr<TSshdServer> FServer;
    static inline QString FStartError;
    static inline QByteArray FBig;
    static inline QMap<QString, QByteArray> FSized;
    std::shared_ptr<TRecordingLogger> FLogger;
    QString FLocal;
};

TEST_F(SFTPClientTest, AServerWithTheStoredKeyConnectsWithoutAQuestion)
{
    // The stored key is the pinned PEM form of the server's RSA key; the server also
    // has an Ed25519 key, which the client would otherwise prefer.
    StoreKey(FServer->RsaPem());
    auto access = Access();
    EXPECT_FALSE(Session().Connected);
    EXPECT_TRUE(access->Connect());
    EXPECT_TRUE(Session().Connected);
    EXPECT_TRUE(FDialogs->Shown().empty());
    EXPECT_EQ(FLogger->Lines(), (QStringList{cConnecting, cConnected}));

    // A second Connect without Disconnect keeps the session and resets the folder.
    access->ChangeServerDir(QStringLiteral("/UPDATES/Abc"));
    EXPECT_TRUE(access->Connect());
    EXPECT_EQ(Dir(access), QStringLiteral("/"));
    access->Disconnect();
    EXPECT_EQ(FLogger->Lines(), (QStringList{cConnecting, cConnected, cConnecting, cConnected, cDisconnected}));

    // After Disconnect the next Connect builds a new session.
    FLogger->Clear();
    EXPECT_TRUE(access->Connect());
    EXPECT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")));
    access->Disconnect();
    EXPECT_EQ(FLogger->Lines(), (QStringList{cConnecting, cConnected, cDisconnected}));
    EXPECT_TRUE(FDialogs->Shown().empty());
    ExpectNoSecretShown();
}

TEST_F(SFTPClientTest, AKeyTheStoreDoesNotHoldIsUsedAndStoredOnlyAfterOk)
{
    // No key is stored for the host: the first contact's question about the key the
    // server shows first (its Ed25519 key), Cancel being the default.
    auto access = Access();
    ForgetKey();
    FDialogs->QueueAnswer(mrOk);
    EXPECT_TRUE(access->Connect());
    EXPECT_TRUE(Session().Connected);
    const auto shown = FDialogs->Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Message, Question(FServer->Ed25519Md5(), 256));
    EXPECT_EQ(shown[0].Type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(shown[0].Buttons, mbOK | mbCancel);
    EXPECT_EQ(shown[0].DefaultButton, TMsgDlgButtons(mbCancel));
    EXPECT_EQ(FLogger->Lines(), (QStringList{cConnecting, cConnected}));
    EXPECT_EQ(StoredKey(), FServer->Ed25519Public());

    // From now on the stored key is known: no further question.
    access->Disconnect();
    EXPECT_TRUE(access->Connect());
    EXPECT_EQ(FDialogs->Shown().size(), 1u);
    access->Disconnect();
    ExpectNoSecretShown();
}

TEST_F(SFTPClientTest, AChangedKeyIsAWarningOfItsOwnThatNamesBothFingerprints)
{
    // The server shows its RSA key; the key stored for the host is another one: the
    // program's built-in pinned key, or the key of another host.
    const TFingerprints server = FingerprintsOf(FServer->RsaPublic(), FTemp);
    ASSERT_EQ(server.Md5, FServer->RsaMd5());
    const struct {
        const char* Name;
        QByteArray Stored;
        int Bits;
    } cases[] = {
        {"pinned key", TSFTPClient::PinnedServerKey(), 1024},
        {"another host's key", FServer->OtherRsaPem(), 3072},
    };
    auto access = Access();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSFTPClient::ForgetRefusedKeys();
        StoreKey(c.Stored);
        const TFingerprints stored = FingerprintsOf(c.Stored, FTemp);
        ASSERT_TRUE(stored.Sha256.startsWith(QStringLiteral("SHA256:"))) << stored.Sha256.toStdString();

        // Cancel: nothing connects and the stored key stays.
        FLogger->Clear();
        const size_t before = FDialogs->Shown().size();
        FDialogs->QueueAnswer(mrCancel);
        EXPECT_TRUE(access->Connect());
        EXPECT_FALSE(Session().Connected);
        EXPECT_EQ(FLogger->Lines(), (QStringList{cConnectError, QStringLiteral("Fehlermeldung: Der Schlüssel des "
                                                                               "Servers wurde nicht bestätigt")}));
        EXPECT_THROW(access->ChangeServerDir(QStringLiteral("/UPDATES")), EVarnError);
        EXPECT_EQ(StoredKey(), c.Stored);
        const auto shown = FDialogs->Shown();
        ASSERT_EQ(shown.size(), before + 1);
        const auto& asked = shown.back();
        const QString warning = asked.Message;
        EXPECT_EQ(asked.Type, TMsgDlgType::mtWarning);
        EXPECT_EQ(asked.Buttons, mbOK | mbCancel);
        EXPECT_EQ(asked.DefaultButton, TMsgDlgButtons(mbCancel));
        for (const QString& part :
             {QStringLiteral("Der Schlüssel des Servers 127.0.0.1 hat sich seit der letzten Verbindung geändert!"),
              QStringLiteral("dass jemand die Verbindung abfängt"),
              QStringLiteral("Gespeicherter Schlüssel (RSA, %1 Bit):\r\n%2\r\nMD5: %3")
                  .arg(c.Bits)
                  .arg(stored.Sha256, stored.Md5),
              QStringLiteral("Neuer Schlüssel des Servers (RSA, 3072 Bit):\r\n%1\r\nMD5: %2")
                  .arg(server.Sha256, server.Md5)})
            EXPECT_TRUE(warning.contains(part)) << part.toStdString() << "\n" << warning.toStdString();
        EXPECT_FALSE(warning.contains(QStringLiteral("authenticity"))) << warning.toStdString();
        // The user can answer: the text ends with what the answer does.
        EXPECT_TRUE(warning.endsWith(QStringLiteral("\"Abbrechen\" baut keine Verbindung auf.")))
            << warning.toStdString();
        EXPECT_TRUE(warning.contains(QStringLiteral("Wählen Sie \"OK\" nur, wenn"))) << warning.toStdString();

        // At the next start OK replaces the stored key, and the server connects.
        TSFTPClient::ForgetRefusedKeys();
        FDialogs->QueueAnswer(mrOk);
        EXPECT_TRUE(access->Connect());
        EXPECT_TRUE(Session().Connected);
        EXPECT_EQ(FDialogs->Shown().size(), before + 2);
        EXPECT_EQ(StoredKey(), FServer->RsaPublic());
        access->Disconnect();
        Session().Connected = false;
    }
    ExpectNoSecretShown();
}

TEST_F(SFTPClientTest, AChangedKeyIsRefusedWithoutADisplay)
{
    // No display: the warning goes to standard error and is answered Cancel.
    StoreKey(FServer->OtherRsaPem());
    auto access = Access();
    SetDialogs(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(access->Connect());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("hat sich seit der letzten Verbindung geändert"), std::string::npos) << err;
    EXPECT_NE(err.find(FServer->RsaMd5().toStdString()), std::string::npos) << err;
    EXPECT_EQ(err.find(FServer->Password().toStdString()), std::string::npos);
    // Nobody can choose "OK" here: the text says instead how the key is accepted on
    // purpose, by the window and the fingerprint that the server's operator gives.
    const TFingerprints server = FingerprintsOf(FServer->RsaPublic(), FTemp);
    EXPECT_NE(err.find(server.Sha256.toStdString()), std::string::npos) << err;
    EXPECT_EQ(err.find("Wählen Sie \"OK\" nur"), std::string::npos) << err;
    EXPECT_EQ(err.find("\"Abbrechen\""), std::string::npos) << err;
    EXPECT_NE(err.find("starten Sie VarnUpdateAll einmal mit seinem Fenster und vergleichen Sie den SHA-256-"
                       "Fingerabdruck des neuen Schlüssels mit dem, den Ihnen der Betreiber des Servers nennt."),
              std::string::npos)
        << err;
    EXPECT_FALSE(Session().Connected);
    EXPECT_EQ(StoredKey(), FServer->OtherRsaPem());
    access->Disconnect();
    EXPECT_EQ(FLogger->Lines().count(cDisconnected), 0);
}

TEST_F(SFTPClientTest, ARefusedKeyIsAskedAboutOnceInARun)
{
    // The start-up connects twice (the self-update check, then the server's update
    // list); the key refused at the first is refused again at once, for the same
    // reason, without a second question.
    const QStringList refused{cConnectError,
                              QStringLiteral("Fehlermeldung: Der Schlüssel des Servers wurde nicht bestätigt")};
    StoreKey(FServer->OtherRsaPem());
    auto access = Access();
    FDialogs->QueueAnswer(mrCancel);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        FLogger->Clear();
        EXPECT_TRUE(access->Connect());
        access->Disconnect();
        EXPECT_EQ(FLogger->Lines(), refused);
        EXPECT_EQ(FDialogs->Shown().size(), 1u);
    }
    // Another access of the same run does not ask either.
    {
        TSFTPClient other;
        other.FLogger = FLogger;
        other.FRunSession = TServiceLocator::GetService<TSession>();
        other.FRegistryFunctions = TServiceLocator::GetService<IRegistryFunctions>();
        other.FLoginDaten = TServiceLocator::GetService<ILoginDaten>();
        other.Init();
        other.Connect();
        EXPECT_EQ(FDialogs->Shown().size(), 1u);
    }
    EXPECT_FALSE(Session().Connected);
    EXPECT_EQ(StoredKey(), FServer->OtherRsaPem());

    // The refusal holds for that key only: the server's stored key still connects.
    StoreKey(FServer->RsaPem());
    access->Connect();
    EXPECT_TRUE(Session().Connected);
    access->Disconnect();
    EXPECT_EQ(FDialogs->Shown().size(), 1u);

    // The next start asks again.
    StoreKey(FServer->OtherRsaPem());
    TSFTPClient::ForgetRefusedKeys();
    access->Connect();
    EXPECT_EQ(FDialogs->Shown().size(), 2u);
    access->Disconnect();
}

TEST_F(SFTPClientTest, ARefusedLoginIsReportedInGermanWithoutThePassword)
{
    StoreKey(FServer->RsaPem());
    const QString wrong = QStringLiteral("Falsch-") + FServer->Password();
    auto access = Access(wrong);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(access->Connect());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Session().Connected);
    EXPECT_EQ(FLogger->Lines(),
              (QStringList{cConnectError, QStringLiteral("Fehlermeldung: Die Anmeldung am Server wurde abgelehnt "
                                                         "(Benutzername oder Passwort falsch)")}));
    EXPECT_TRUE(FDialogs->Shown().empty());
    EXPECT_EQ(err.find(wrong.toStdString()), std::string::npos) << err;
    for (const QString& line : FLogger->Lines())
        EXPECT_FALSE(line.contains(wrong));
}

TEST_F(SFTPClientTest, AnUnreachableServerIsReportedAndConnectStillGivesTrue)
{
    int closedPort = FServer->Port() + 1;
    auto access = Access(QString(), closedPort);
    EXPECT_TRUE(access->Connect());
    EXPECT_FALSE(Session().Connected);
    const QStringList lines = FLogger->Lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], cConnectError);
    EXPECT_TRUE(lines[1].startsWith(
        QStringLiteral("Fehlermeldung: Der Server 127.0.0.1:%1 ist nicht erreichbar (").arg(closedPort)))
        << lines[1].toStdString();
}

TEST_F(SFTPClientTest, ChangeServerDirResolvesTheFolderAndTellsWhetherItExists)
{
    auto access = Connected();
    const struct {
        const char* Path;
        const char* Resolved;
        bool Exists;
    } cases[] = {
        {"/UPDATES/Abc", "/UPDATES/Abc/", true},
        {"/UPDATES/Abc/", "/UPDATES/Abc/", true},
        {"/", "/", true},
        {"/UPDATES", "/UPDATES/", true},
        {"Abc", "/UPDATES/Abc/", true},
        {"/UPDATES//Abc/", "/UPDATES/Abc/", true},
        {"/UPDATES/Fehlt", "/UPDATES/Fehlt/", false},
        // A file is no folder, and not reported as an error either.
        {"/UPDATES/Abc/version.txt", "/UPDATES/Abc/version.txt/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(access->ChangeServerDir(QString::fromLatin1(c.Path)), c.Exists);
        EXPECT_EQ(Dir(access), QString::fromLatin1(c.Resolved));
    }
    // A missing folder is logged only with detailed messages, and never in a box;
    // relative names then resolve below it.
    EXPECT_TRUE(FLogger->Lines().isEmpty());
    Session().Verbose = true;
    EXPECT_FALSE(access->ChangeServerDir(QStringLiteral("/UPDATES/Fehlt/")));
    EXPECT_EQ(FLogger->Lines(),
              QStringList{QStringLiteral("Verzeichnis \"/UPDATES/Fehlt/\" ist auf dem Server nicht vorhanden")});
    EXPECT_FALSE(access->ChangeServerDir(QStringLiteral("Abc")));
    EXPECT_EQ(Dir(access), QStringLiteral("/UPDATES/Fehlt/Abc/"));
    // A batch run, where the folder decides the run, names it in every mode.
    Session().Verbose = false;
    Session().Batch.Batch = true;
    FLogger->Clear();
    EXPECT_FALSE(access->ChangeServerDir(QStringLiteral("/UPDATES/Fehlt")));
    EXPECT_EQ(FLogger->Lines(),
              QStringList{QStringLiteral("Verzeichnis \"/UPDATES/Fehlt\" ist auf dem Server nicht vorhanden")});
    Session().Batch.Batch = false;
    EXPECT_TRUE(FDialogs->Shown().empty());

    // Another status shows a warning box and logs it.
    FLogger->Clear();
    EXPECT_FALSE(access->ChangeServerDir(QStringLiteral("/UPDATES/Geschlossen")));
    const QString message = QStringLiteral("Fehlermeldung: Permission denied (/UPDATES/Geschlossen/)");
    EXPECT_EQ(FLogger->Lines(), QStringList{message});
    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    EXPECT_EQ(FDialogs->Shown()[0].Message, message);
    EXPECT_EQ(FDialogs->Shown()[0].Type, TMsgDlgType::mtWarning);
    access->Disconnect();
}

TEST_F(SFTPClientTest, GetFileDownloadsRelativeAndAbsoluteNames)
{
    auto access = Connected();
    ASSERT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")));
    FTemp.Write(QStringLiteral("lokal/version.txt"), "alt");
    EXPECT_TRUE(access->GetFile(QStringLiteral("version.txt"), FLocal + QStringLiteral("version.txt")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("version.txt")), QByteArray("5\r\n"));
    // An absolute name whatever the current folder.
    EXPECT_TRUE(access->GetFile(QStringLiteral("/UPDATES/UpdateListe.dat"), FLocal + QStringLiteral("liste.dat")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("liste.dat")), QByteArray("Liste\r\n"));
    EXPECT_TRUE(FLogger->Lines().isEmpty());
    access->Disconnect();
}

TEST_F(SFTPClientTest, AFailedDownloadLeavesTheEarlierLocalFile)
{
    auto access = Connected();
    ASSERT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc/")));
    const QString local = FTemp.Write(QStringLiteral("lokal/ziel.txt"), "bisher");

    EXPECT_FALSE(access->GetFile(QStringLiteral("fehlt.txt"), local));
    EXPECT_FALSE(access->GetFile(QStringLiteral("geschlossen.txt"), local));
    // A folder named as a file.
    EXPECT_FALSE(access->GetFile(QStringLiteral("/UPDATES/Baum"), local));
    EXPECT_EQ(FLogger->Lines(),
              (QStringList{QStringLiteral("Datei \"fehlt.txt\" existiert nicht!"),
                           QStringLiteral("GetFile-Error: 3 (Permission denied) bei Datei "
                                          "\"/UPDATES/Abc/geschlossen.txt\""),
                           QStringLiteral("GetFile-Error: 4 (Failure) bei Datei \"/UPDATES/Baum\"")}));
    EXPECT_EQ(ReadAll(local), QByteArray("bisher"));
    EXPECT_EQ(QDir(FLocal).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("ziel.txt")});

    // A local file that cannot be created is the caller's error; nothing arrives.
    EXPECT_THROW(access->GetFile(QStringLiteral("version.txt"), FTemp.File(QStringLiteral("fehlt/ordner/v.txt"))),
                 EVarnError);
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("fehlt")));
    EXPECT_TRUE(FDialogs->Shown().empty());
    access->Disconnect();
}

TEST_F(SFTPClientTest, GetDirDownloadsTheTreeAndRestoresTheFolder)
{
    auto access = Connected();
    ASSERT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")));
    EXPECT_TRUE(access->GetDir(QStringLiteral("/UPDATES/Baum"), FLocal + QStringLiteral("Baum")));
    EXPECT_EQ(Dir(access), QStringLiteral("/UPDATES/Abc/"));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Baum/a.txt")), QByteArray("A"));
    // A link counts as a file; hidden names are left out.
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Baum/verweis.txt")), QByteArray("A"));
    EXPECT_FALSE(QFileInfo(FLocal + QStringLiteral("Baum/verweis.txt")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("Baum/.versteckt")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Baum/unter/b.txt")), QByteArray("B"));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Baum/unter/tief/c.txt")), QByteArray("C"));

    // A folder whose name also stands earlier in the server path, named relatively.
    ASSERT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/data")));
    EXPECT_TRUE(access->GetDir(QStringLiteral("x"), FLocal + QStringLiteral("x")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("x/data/d.txt")), QByteArray("D"));
    EXPECT_EQ(Dir(access), QStringLiteral("/UPDATES/data/"));
    EXPECT_TRUE(FLogger->Lines().isEmpty()) << FLogger->Lines().join(u'|').toStdString();
    EXPECT_TRUE(FDialogs->Shown().empty());
    access->Disconnect();
}

TEST_F(SFTPClientTest, GetDirFailsWhenAFileOrAFolderCannotBeFetched)
{
    // An incomplete copy is never reported as done.
    auto access = Connected();
    EXPECT_FALSE(access->GetDir(QStringLiteral("/UPDATES/Teil"), FLocal + QStringLiteral("Teil")));
    // The failed file is named.
    EXPECT_EQ(FLogger->Lines(),
              QStringList{QStringLiteral("GetFile-Error: 3 (Permission denied) bei Datei \"/UPDATES/Teil/zu.dat\"")});
    EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("Teil/zu.dat")));

    // A folder that cannot be listed contributes nothing; its reason is told once.
    FLogger->Clear();
    EXPECT_FALSE(access->GetDir(QStringLiteral("/UPDATES/Geschlossen"), FLocal + QStringLiteral("G")));
    const QString message = QStringLiteral(
        "Fehlermeldung: Der Ordner \"/UPDATES/Geschlossen/\" auf dem Server kann nicht gelesen werden (Permission "
        "denied)");
    EXPECT_EQ(FLogger->Lines(), QStringList{message});
    EXPECT_EQ(FDialogs->Messages(), QStringList{message});

    // A folder the server does not have.
    FLogger->Clear();
    EXPECT_FALSE(access->GetDir(QStringLiteral("/UPDATES/Fehlt"), FLocal + QStringLiteral("F")));
    EXPECT_EQ(FLogger->Lines(),
              QStringList{
                  QStringLiteral("Fehlermeldung: Der Ordner \"/UPDATES/Fehlt/\" ist auf dem Server nicht vorhanden")});
    EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("F")));
    EXPECT_EQ(QDir(FLocal + QStringLiteral("G")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 0);
    EXPECT_EQ(Dir(access), QStringLiteral("/"));
    access->Disconnect();
}

TEST_F(SFTPClientTest, GetServerStatusAppendsThePropertiesWhileASessionStands)
{
    auto access = Connected();
    TStringList status;
    status.Add(QStringLiteral("vorher"));
    access->GetServerStatus(status);
    ASSERT_GE(status.Count(), 5);
    EXPECT_EQ(status[0], QStringLiteral("vorher"));
    EXPECT_EQ(status[1], QStringLiteral("  Server-Properties:"));
    EXPECT_TRUE(status[2].startsWith(QStringLiteral("    FilenameCharsetAvailable: ")));
    access->Disconnect();
    TStringList after;
    access->GetServerStatus(after);
    EXPECT_EQ(after.Count(), 0);
}

TEST_F(SFTPClientTest, AServerThatStopsAnsweringCountsAsALostConnection)
{
    // The server keeps the connection open but answers nothing; without a time-out
    // each request would wait until the server goes on (here after 60 s).
    auto access = Connected();
    dynamic_cast<TSFTPClient&>(*access).SetTimeout(1000);
    ASSERT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")));
    const QString local = FTemp.Write(QStringLiteral("lokal/version.txt"), "bisher");
    FServer->PauseSessions(60000);
    EXPECT_THROW(access->GetFile(QStringLiteral("version.txt"), local), EVarnError);
    EXPECT_THROW(access->ChangeServerDir(QStringLiteral("/UPDATES")), EVarnError);
    FServer->ResumeSessions();
    EXPECT_EQ(ReadAll(local), QByteArray("bisher"));
    access->Disconnect();

    // The next Connect builds a new session (with a roomy time-out: a busy machine
    // must not fail the log-in).
    dynamic_cast<TSFTPClient&>(*access).SetTimeout(20000);
    FLogger->Clear();
    access->Connect();
    EXPECT_EQ(FLogger->Lines(), (QStringList{cConnecting, cConnected}));
    EXPECT_TRUE(access->GetFile(QStringLiteral("/UPDATES/Abc/version.txt"), local));
    access->Disconnect();
}

TEST_F(SFTPClientTest, ALoginThatStallsEndsAsALostConnectionWhileEventsGoOn)
{
    // The key exchange passes, then the server hears nothing more: the password login
    // waits for an answer that never comes.
    StoreKey(FServer->RsaPem());
    TStallingProxy proxy(FServer->Port());
    auto access = Access(QString(), proxy.Port());
    dynamic_cast<TSFTPClient&>(*access).SetTimeout(3000);
    bool handled = false;
    QTimer::singleShot(0, [&handled] { handled = true; });
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(access->Connect());
    // A generous bound: without a limit the login waited for minutes.
    EXPECT_LT(clock.elapsed(), 25000);
    EXPECT_TRUE(proxy.Swallowed());
    // The window's events were handled while the access waited.
    EXPECT_TRUE(handled);
    EXPECT_FALSE(Session().Connected);
    EXPECT_EQ(FLogger->Lines(),
              (QStringList{cConnectError, QStringLiteral("Fehlermeldung: Die Verbindung zum Server ist unterbrochen "
                                                         "(keine Antwort innerhalb von 3 Sekunden)")}));
    EXPECT_THROW(access->ChangeServerDir(QStringLiteral("/UPDATES")), EVarnError);
    ExpectNoSecretShown();
}

TEST_F(SFTPClientTest, ServerNamesTravelAsWindows1252Bytes)
{
    auto access = Connected();
    // The folder with its Windows-1252 names arrives whole, under the same names.
    EXPECT_TRUE(access->GetDir(QStringLiteral("/UPDATES/Umlaut"), FLocal + QStringLiteral("U")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("U/äbung.txt")), QByteArray("Uebung"));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("U/Öl/süß.txt")), QByteArray("suess"));
    // Folder changes and single downloads name them the same way.
    ASSERT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Umlaut/Öl")));
    EXPECT_TRUE(access->GetFile(QStringLiteral("süß.txt"), FLocal + QStringLiteral("s.txt")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("s.txt")), QByteArray("suess"));
    EXPECT_TRUE(access->GetFile(QStringLiteral("/UPDATES/Umlaut/äbung.txt"), FLocal + QStringLiteral("a.txt")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("a.txt")), QByteArray("Uebung"));
    EXPECT_TRUE(FLogger->Lines().isEmpty());
    // A name that Windows-1252 cannot hold cannot be on the server.
    EXPECT_FALSE(access->GetFile(QStringLiteral("Дом.txt"), FLocal + QStringLiteral("d.txt")));
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Datei \"Дом.txt\" existiert nicht!")});
    EXPECT_TRUE(FDialogs->Shown().empty());
    access->Disconnect();
}

TEST_F(SFTPClientTest, ListDirShowsTheCurrentFolder)
{
    StoreKey(FServer->RsaPem());
    auto access = Access();
    auto& client = dynamic_cast<TSFTPClient&>(*access);
    // The random source is prepared before the first connection.
    EXPECT_FALSE(client.Randomized());
    access->Connect();
    EXPECT_TRUE(client.Randomized());
    ASSERT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Umlaut")));
    FLogger->Clear();
    TStringList memo{QStringLiteral("alt")};
    EXPECT_TRUE(client.ListDir(memo));
    QStringList lines = memo.Lines();
    lines.sort();
    EXPECT_EQ(lines, (QStringList{QStringLiteral("D:Öl"), QStringLiteral("F:äbung.txt")}));
    EXPECT_EQ(FLogger->Lines(), (QStringList{QStringLiteral("List Folder \"/UPDATES/Umlaut/\" ..."),
                                             QStringLiteral("List Folder \"/UPDATES/Umlaut/\" completed")}));
    access->Disconnect();
}

TEST_F(SFTPClientTest, ALargeFileArrivesWhole)
{
    auto access = Connected();
    const QString local = FTemp.Write(QStringLiteral("lokal/setup.bin"), "alt");
    EXPECT_TRUE(access->GetFile(QStringLiteral("/UPDATES/Gross/setup.bin"), local));
    EXPECT_TRUE(ReadAll(local) == FBig);
    // Through a folder copy, where the listing gives the size.
    EXPECT_TRUE(access->GetDir(QStringLiteral("/UPDATES/Gross"), FLocal + QStringLiteral("G")));
    EXPECT_TRUE(ReadAll(FLocal + QStringLiteral("G/setup.bin")) == FBig);
    EXPECT_EQ(QDir(FLocal).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("setup.bin")});
    EXPECT_TRUE(FLogger->Lines().isEmpty());
    access->Disconnect();
}

TEST_F(SFTPClientTest, EveryFileArrivesExactlyWhateverItsSize)
{
    // Empty, one byte, around one read block, a whole number of blocks, and the reads
    // that go out at once: alone (the size asked from the server) and in a folder copy
    // (the size from the listing).
    auto access = Connected();
    for (auto it = FSized.cbegin(); it != FSized.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QString local = FTemp.Write(QStringLiteral("lokal/") + it.key(), "alt und etwas laenger");
        EXPECT_TRUE(access->GetFile(QStringLiteral("/UPDATES/Groessen/") + it.key(), local));
        EXPECT_TRUE(ReadAll(local) == it.value());
    }
    EXPECT_TRUE(access->GetDir(QStringLiteral("/UPDATES/Groessen"), FLocal + QStringLiteral("G")));
    EXPECT_EQ(QDir(FLocal + QStringLiteral("G")).entryList(QDir::Files | QDir::Hidden), QStringList(FSized.keys()));
    for (auto it = FSized.cbegin(); it != FSized.cend(); ++it)
        EXPECT_TRUE(ReadAll(FLocal + QStringLiteral("G/") + it.key()) == it.value()) << it.key().toStdString();
    EXPECT_TRUE(FLogger->Lines().isEmpty()) << FLogger->Lines().join(u'|').toStdString();
    // The session serves further requests after all these.
    EXPECT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")));
    access->Disconnect();
}

TEST_F(SFTPClientTest, FilesArriveWholeWhenTheServerAnswersReadsShort)
{
    // Reads larger than the server answers (OpenSSH sends at most 255 KiB at a time):
    // the rest of each block is asked for again, also once the file has been closed
    // behind its last read.
    auto access = Connected();
    dynamic_cast<TSFTPClient&>(*access).SetReadBlock(TSFTPClient::cMaxReadBlock);
    QMap<QString, QByteArray> files = FSized;
    files.insert(QStringLiteral("../Gross/setup.bin"), FBig);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QString local = FLocal + QStringLiteral("kurz.bin");
        EXPECT_TRUE(access->GetFile(QStringLiteral("/UPDATES/Groessen/") + it.key(), local));
        EXPECT_TRUE(ReadAll(local) == it.value());
    }
    EXPECT_TRUE(FLogger->Lines().isEmpty()) << FLogger->Lines().join(u'|').toStdString();
    access->Disconnect();
}

TEST_F(SFTPClientTest, ALocalFileThatCannotBeWrittenEndsTheDownloadAndTheSessionGoesOn)
{
    // No file of this process may grow past 1 MiB: the download fails as the caller's
    // error and leaves the earlier file; the answers still on the way are taken in, so
    // the next requests on the same session work.
    auto access = Connected();
    const QString local = FTemp.Write(QStringLiteral("lokal/setup.bin"), "bisher");
    struct sigaction ignore {};
    struct sigaction savedAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &savedAction), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    QString message;
    try {
        access->GetFile(QStringLiteral("/UPDATES/Gross/setup.bin"), local);
    } catch (const EVarnError& e) {
        message = e.Message();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &savedAction, nullptr);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Die Datei \"") + local
                                   + QStringLiteral("\" konnte nicht geschrieben werden: ")))
        << message.toStdString();
    EXPECT_EQ(ReadAll(local), QByteArray("bisher"));
    EXPECT_EQ(QDir(FLocal).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("setup.bin")});

    EXPECT_TRUE(access->GetFile(QStringLiteral("/UPDATES/Gross/setup.bin"), local));
    EXPECT_TRUE(ReadAll(local) == FBig);
    EXPECT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")));
    EXPECT_TRUE(access->GetFile(QStringLiteral("version.txt"), FLocal + QStringLiteral("version.txt")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("version.txt")), QByteArray("5\r\n"));
    EXPECT_TRUE(FLogger->Lines().isEmpty()) << FLogger->Lines().join(u'|').toStdString();
    access->Disconnect();
}

TEST_F(SFTPClientTest, ACallRefusedAsBusyChangesNothing)
{
    // While a request waits for the server the window handles its events; a call of
    // the access from one of them is refused and leaves the current folder, the
    // session and the local files as they were.
    auto access = Connected();
    dynamic_cast<TSFTPClient&>(*access).SetTimeout(600000);
    ASSERT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")));
    const QString local = FTemp.Write(QStringLiteral("lokal/version.txt"), "bisher");
    const QString other = FTemp.Write(QStringLiteral("lokal/liste.dat"), "anders");
    const QString busy = QStringLiteral("Der Zugang zum Server ist noch mit einer anderen Anfrage beschäftigt");
    FServer->PauseSessions(60000);
    QStringList refused;
    QString during;
    QStringList logged;
    QTimer::singleShot(0, [&] {
        const std::function<void()> calls[] = {
            [&] { access->ChangeServerDir(QStringLiteral("/UPDATES")); },
            [&] { access->ChangeServerDir(QStringLiteral("Baum")); },
            [&] { access->GetFile(QStringLiteral("/UPDATES/UpdateListe.dat"), other); },
            [&] { access->GetDir(QStringLiteral("/UPDATES/Baum"), FLocal + QStringLiteral("Baum")); },
        };
        for (const auto& call : calls) {
            try {
                call();
            } catch (const EVarnError& e) {
                refused << e.Message();
            }
        }
        EXPECT_TRUE(access->Connect());
        logged = FLogger->Lines();
        during = Dir(access);
        access->Disconnect();
    });
    EXPECT_THROW(access->GetFile(QStringLiteral("version.txt"), local), EVarnError);
    FServer->ResumeSessions();
    EXPECT_EQ(refused, QStringList(4, busy));
    EXPECT_EQ(logged, (QStringList{cConnectError, QStringLiteral("Fehlermeldung: ") + busy}));
    EXPECT_EQ(during, QStringLiteral("/UPDATES/Abc/"));
    EXPECT_EQ(Dir(access), QStringLiteral("/UPDATES/Abc/"));
    EXPECT_EQ(ReadAll(local), QByteArray("bisher"));
    EXPECT_EQ(ReadAll(other), QByteArray("anders"));
    EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("Baum")));
    EXPECT_TRUE(FDialogs->Shown().empty());
}

TEST_F(SFTPClientTest, ADisconnectWhileARequestWaitsEndsTheRequest)
{
    // The window handles its events while a request waits; one of them disconnects
    // (the program is being closed): the request ends at once as a lost connection.
    auto access = Connected();
    dynamic_cast<TSFTPClient&>(*access).SetTimeout(600000);
    const QString local = FTemp.Write(QStringLiteral("lokal/version.txt"), "bisher");
    FServer->PauseSessions(60000);
    QTimer::singleShot(0, [&access] { access->Disconnect(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(access->GetFile(QStringLiteral("/UPDATES/Abc/version.txt"), local), EVarnError);
    EXPECT_LT(clock.elapsed(), 30000);
    FServer->ResumeSessions();
    EXPECT_EQ(ReadAll(local), QByteArray("bisher"));
    EXPECT_EQ(FLogger->Lines(), QStringList{cDisconnected});
    EXPECT_THROW(access->ChangeServerDir(QStringLiteral("/UPDATES")), EVarnError);
}

// --- Folder copies as from a mirror ---------------------------------------------------

// One entry of a test tree: a file (with its mode), a folder, or a link to aTarget.
struct TTreeEntry {
    enum TKind { File, Folder, Link } Kind;
    const char* Path;
    const char* Content; // a file's bytes, a link's target
    int Mode = 0644;
};

// What a local copy holds: per path below it the kind, the content (a file's bytes)
// and the mode.
QMap<QString, QString> Snapshot(const QString& aRoot)
{
    QMap<QString, QString> result;
    QDir root(aRoot);
    QDirIterator::IteratorFlags flags = QDirIterator::Subdirectories;
    QDirIterator it(aRoot, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, flags);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        const QString mode = QString::number(st.st_mode & 07777, 8);
        const QString relative = root.relativeFilePath(path);
        if (S_ISLNK(st.st_mode))
            result.insert(relative, QStringLiteral("Link ") + QFileInfo(path).symLinkTarget());
        else if (S_ISDIR(st.st_mode))
            result.insert(relative, QStringLiteral("Ordner"));
        else
            result.insert(relative, QStringLiteral("Datei ") + mode + u' ' + QString::fromLatin1(ReadAll(path)));
    }
    return result;
}

QString Describe(const QMap<QString, QString>& aTree)
{
    QStringList lines;
    for (auto it = aTree.constBegin(); it != aTree.constEnd(); ++it)
        lines << it.key() + QStringLiteral(": ") + it.value();
    return lines.join(u'\n');
}

// The paths below aRoot as `find -L` shows them (links followed, loops left out). Run
// without QProcess, which the ThreadSanitizer build cannot start children with.
QStringList FoundPaths(const QString& aRoot)
{
    const QString root = QDir::cleanPath(aRoot);
    QByteArray output;
    QString error;
    // find reports the loops it leaves out on its error output and ends with 1.
    RunTestProgram(QStringLiteral("/usr/bin/find"),
                   {QStringLiteral("-L"), root, QStringLiteral("-mindepth"), QStringLiteral("1")}, output, error);
    const QByteArray prefix = QFile::encodeName(root) + '/';
    QStringList paths;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith(prefix))
            paths << QFile::decodeName(line.mid(prefix.size()));
    }
    paths.sort();
    return paths;
}

QStringList PathsOf(const QMap<QString, QString>& aTree)
{
    QStringList paths = aTree.keys();
    paths.sort();
    return paths;
}

// The same tree on the server and in a mirror folder, copied by both accesses: every
// path that `find -L` shows on the tree, with the same names, contents and modes. A
// new file with an execute bit on the server becomes 0777 less the umask, any other
// 0666 less the umask; a file that is replaced keeps its mode. A link to a file is that
// file, a link to a folder that folder, copied in full wherever it appears; a link
// back into a folder the copy came through is left out; a link that leads nowhere
// fails both copies with its name, before anything is written.
TEST_F(SFTPClientTest, AFolderCopyGivesWhatTheMirrorGives)
{
    // A plain tree of 70 levels.
    QString deep = QStringLiteral("ebene");
    for (int i = 1; i < 70; ++i)
        deep += QStringLiteral("/ebene");
    const QByteArray deepFile = (deep + QStringLiteral("/unten.txt")).toUtf8();
    const struct {
        const char* Name;
        std::vector<TTreeEntry> Tree;
        // Files in the local folder before the copy, with their modes.
        std::vector<TTreeEntry> Before;
        // The link that leads nowhere, below the case's folder; empty when the copy
        // succeeds.
        const char* Dangling;
    } cases[] = {
        {"Dateilink",
         {{TTreeEntry::File, "daten.txt", "D", 0644},
          {TTreeEntry::File, "prog.sh", "#!/bin/sh\n", 0755},
          {TTreeEntry::File, "nur_andere", "A", 0645},
          {TTreeEntry::Link, "verweis.txt", "daten.txt"},
          {TTreeEntry::Link, "werkzeug", "prog.sh"}},
         {{TTreeEntry::File, "alt.sh", "alt", 0600}},
         ""},
        {"Ersetzt",
         {{TTreeEntry::File, "alt.sh", "neu\n", 0755}, {TTreeEntry::File, "text.txt", "neu", 0644}},
         {{TTreeEntry::File, "alt.sh", "alt", 0600}, {TTreeEntry::File, "text.txt", "alt", 0751}},
         ""},
        // A folder with two links to it, and a link from it across to a sibling.
        {"Ordnerlink",
         {{TTreeEntry::Folder, "echt", ""},
          {TTreeEntry::File, "echt/b.txt", "B", 0644},
          {TTreeEntry::File, "echt/start", "S", 0755},
          {TTreeEntry::Link, "echt/zum_nachbarn", "../nachbar"},
          {TTreeEntry::File, "nachbar/n.txt", "N", 0644},
          {TTreeEntry::Link, "aaa_zuerst", "echt"},
          {TTreeEntry::Link, "zzz_danach", "echt"}},
         {},
         ""},
        // Loops to the folder itself and to its parents.
        {"Elternlink",
         {{TTreeEntry::File, "c.txt", "C", 0644},
          {TTreeEntry::Folder, "unter", ""},
          {TTreeEntry::File, "unter/d.sh", "D", 0755},
          {TTreeEntry::Link, "unter/hoch", ".."},
          {TTreeEntry::Link, "unter/ganz_hoch", "../.."},
          {TTreeEntry::Link, "selbst", "."}},
         {},
         ""},
        {"Tief", {{TTreeEntry::File, deepFile.constData(), "U", 0644}}, {}, ""},
        {"InsLeere",
         {{TTreeEntry::File, "ok.txt", "O", 0644}, {TTreeEntry::Link, "kaputt", "fehlt.txt"}},
         {},
         "kaputt"},
    };
    auto access = Connected();
    const QString mirrorRoot = FTemp.Path() + QStringLiteral("spiegel/");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString folder = QStringLiteral("Vergleich/") + QLatin1String(c.Name) + u'/';
        // The case's folder stands in a folder of its own, so that "../.." leads to
        // a folder that holds nothing else.
        const QString tree = folder + QStringLiteral("Baum/");
        FServer->MakeDir(tree);
        QDir().mkpath(mirrorRoot + tree);
        for (const TTreeEntry& e : c.Tree) {
            const QString path = tree + QString::fromUtf8(e.Path);
            const QString local = mirrorRoot + path;
            switch (e.Kind) {
            case TTreeEntry::File:
                FServer->WriteFile(path, e.Content, e.Mode);
                WriteAll(local, e.Content);
                ASSERT_EQ(::chmod(QFile::encodeName(local).constData(), mode_t(e.Mode)), 0);
                break;
            case TTreeEntry::Folder:
                FServer->MakeDir(path);
                QDir().mkpath(local);
                break;
            case TTreeEntry::Link:
                FServer->MakeLink(path, QLatin1String(e.Content));
                ASSERT_TRUE(QFile::link(QLatin1String(e.Content), local));
                break;
            }
        }
        const QString sftpTarget = FLocal + QStringLiteral("sftp/") + QLatin1String(c.Name);
        const QString mirrorTarget = FLocal + QStringLiteral("spiegel/") + QLatin1String(c.Name);
        for (const QString& target : {sftpTarget, mirrorTarget}) {
            QDir().mkpath(target);
            for (const TTreeEntry& e : c.Before) {
                const QString local = target + u'/' + QLatin1String(e.Path);
                WriteAll(local, e.Content);
                ASSERT_EQ(::chmod(QFile::encodeName(local).constData(), mode_t(e.Mode)), 0);
            }
        }

        // A umask that shows which bits come from where.
        const mode_t saved = ::umask(027);
        FLogger->Clear();
        const bool sftpDone = access->GetDir(QStringLiteral("/") + tree, sftpTarget);
        const QStringList sftpLines = FLogger->Lines();

        WriteAll(FTemp.File(QStringLiteral("spiegel.cfg")), ("LocalURL=" + mirrorRoot + "\r\n").toUtf8());
        TContainer::Instance().Resolve<IConfig>()->Init(FTemp.File(QStringLiteral("spiegel.cfg")));
        auto mirror = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("LocalAccess"));
        mirror->Connect();
        FLogger->Clear();
        const bool mirrorDone = mirror->GetDir(QStringLiteral("/") + tree, mirrorTarget);
        const QStringList mirrorLines = FLogger->Lines();
        // One file at a time (Copy of a script) gives the same modes as the folder copy.
        QMap<QString, QString> singleSftp;
        QMap<QString, QString> singleMirror;
        if (!*c.Dangling) {
            for (const TTreeEntry& e : c.Tree) {
                if (e.Kind == TTreeEntry::Folder)
                    continue;
                const QString name = QString::fromUtf8(e.Path);
                if (QFileInfo(mirrorRoot + tree + name).isDir())
                    continue;
                const QString server = QStringLiteral("/") + tree + name;
                const QString sftpFile = sftpTarget + QStringLiteral("-einzeln/") + name;
                const QString mirrorFile = mirrorTarget + QStringLiteral("-einzeln/") + name;
                QDir().mkpath(QFileInfo(sftpFile).path());
                QDir().mkpath(QFileInfo(mirrorFile).path());
                EXPECT_TRUE(access->GetFile(server, sftpFile)) << name.toStdString();
                EXPECT_TRUE(mirror->GetFile(server, mirrorFile)) << name.toStdString();
            }
            singleSftp = Snapshot(sftpTarget + QStringLiteral("-einzeln"));
            singleMirror = Snapshot(mirrorTarget + QStringLiteral("-einzeln"));
        }
        ::umask(saved);
        EXPECT_EQ(singleSftp, singleMirror) << "SFTP:\n"
                                            << Describe(singleSftp).toStdString() << "\nSpiegel:\n"
                                            << Describe(singleMirror).toStdString();

        if (*c.Dangling) {
            // Both name the link, and neither has written anything.
            const QString reason = QStringLiteral("\" führt ins Leere: sein Ziel fehlt. Es wurde nichts kopiert.");
            const QString link = tree + QLatin1String(c.Dangling);
            EXPECT_FALSE(sftpDone);
            EXPECT_EQ(sftpLines, QStringList{QStringLiteral("Fehlermeldung: Der Link \"/") + link + reason});
            EXPECT_FALSE(mirrorDone);
            EXPECT_EQ(mirrorLines,
                      (QStringList{QStringLiteral("Fehler beim Kopieren des Verzeichnisses \"/") + tree
                                       + QStringLiteral("\"!"),
                                   QStringLiteral("Fehlermeldung: Der Link \"") + mirrorRoot + link + reason}));
            EXPECT_TRUE(Snapshot(sftpTarget).isEmpty());
            EXPECT_TRUE(Snapshot(mirrorTarget).isEmpty());
            continue;
        }
        EXPECT_TRUE(sftpDone) << sftpLines.join(u'|').toStdString();
        EXPECT_TRUE(sftpLines.isEmpty()) << sftpLines.join(u'|').toStdString();
        EXPECT_TRUE(mirrorDone) << mirrorLines.join(u'|').toStdString();
        const QMap<QString, QString> fromSftp = Snapshot(sftpTarget);
        const QMap<QString, QString> fromMirror = Snapshot(mirrorTarget);
        EXPECT_EQ(fromSftp, fromMirror) << "SFTP:\n"
                                        << Describe(fromSftp).toStdString() << "\nSpiegel:\n"
                                        << Describe(fromMirror).toStdString();
        EXPECT_FALSE(fromSftp.isEmpty());
        // Every path that find -L shows, and nothing else (besides the files that were
        // there before).
        QStringList expected = FoundPaths(mirrorRoot + tree);
        for (const TTreeEntry& e : c.Before) {
            if (!expected.contains(QLatin1String(e.Path)))
                expected << QLatin1String(e.Path);
        }
        expected.sort();
        EXPECT_EQ(PathsOf(fromSftp), expected);
    }
    // What both give, spelled out: executables 0777 less the umask, others 0666 less it,
    // replaced files as they were.
    const QMap<QString, QString> files = Snapshot(FLocal + QStringLiteral("sftp"));
    EXPECT_EQ(files.value(QStringLiteral("Dateilink/prog.sh")), QStringLiteral("Datei 750 #!/bin/sh\n"));
    EXPECT_EQ(files.value(QStringLiteral("Dateilink/werkzeug")), QStringLiteral("Datei 750 #!/bin/sh\n"));
    EXPECT_EQ(files.value(QStringLiteral("Dateilink/nur_andere")), QStringLiteral("Datei 750 A"));
    EXPECT_EQ(files.value(QStringLiteral("Dateilink/daten.txt")), QStringLiteral("Datei 640 D"));
    EXPECT_EQ(files.value(QStringLiteral("Dateilink-einzeln/werkzeug")), QStringLiteral("Datei 750 #!/bin/sh\n"));
    EXPECT_EQ(files.value(QStringLiteral("Dateilink-einzeln/daten.txt")), QStringLiteral("Datei 640 D"));
    EXPECT_EQ(files.value(QStringLiteral("Dateilink/verweis.txt")), QStringLiteral("Datei 640 D"));
    EXPECT_EQ(files.value(QStringLiteral("Ersetzt/alt.sh")), QStringLiteral("Datei 600 neu\n"));
    EXPECT_EQ(files.value(QStringLiteral("Ersetzt/text.txt")), QStringLiteral("Datei 751 neu"));
    // The folder and both links to it, each in full, the sibling through each of them.
    for (const char* place : {"echt", "aaa_zuerst", "zzz_danach"}) {
        const QString at = QStringLiteral("Ordnerlink/") + QLatin1String(place);
        EXPECT_EQ(files.value(at + QStringLiteral("/start")), QStringLiteral("Datei 750 S"));
        EXPECT_EQ(files.value(at + QStringLiteral("/zum_nachbarn/n.txt")), QStringLiteral("Datei 640 N"));
    }
    EXPECT_EQ(files.value(QStringLiteral("Ordnerlink/nachbar/n.txt")), QStringLiteral("Datei 640 N"));
    EXPECT_EQ(files.value(QStringLiteral("Elternlink/unter/ganz_hoch")), QStringLiteral("Ordner"));
    EXPECT_FALSE(files.contains(QStringLiteral("Elternlink/unter/hoch")));
    EXPECT_FALSE(files.contains(QStringLiteral("Elternlink/selbst")));
    EXPECT_EQ(files.value(QStringLiteral("Tief/") + QString::fromUtf8(deepFile)), QStringLiteral("Datei 640 U"));
    EXPECT_TRUE(FDialogs->Messages().size() == 1);
    access->Disconnect();
}

// A tree deeper than the bound, and one whose links fan out (17 levels, each linking
// twice to the next: 262,142 folders through links), through the mirror and over
// SFTP: both stop at the same folder with the bound's reason, and neither writes
// anything.
TEST_F(SFTPClientTest, AFolderCopyStopsAtItsBoundsBeforeWritingAnything)
{
    const QString mirrorRoot = FTemp.Path() + QStringLiteral("spiegel/");
    QString deep = QStringLiteral("Tief/Start");
    for (int i = 0; i <= TCopyPlan::cMaxDepth; ++i)
        deep += QStringLiteral("/t");
    FServer->WriteFile(deep + QStringLiteral("/unten.txt"), "U");
    WriteAll(mirrorRoot + deep + QStringLiteral("/unten.txt"), "U");
    const int levels = 17;
    for (int i = 0; i <= levels; ++i) {
        const QString level = QStringLiteral("Faecher/L%1").arg(i, 2, 10, QLatin1Char('0'));
        FServer->MakeDir(level);
        QDir().mkpath(mirrorRoot + level);
        if (i == levels) {
            FServer->WriteFile(level + QStringLiteral("/ende.txt"), "E");
            WriteAll(mirrorRoot + level + QStringLiteral("/ende.txt"), "E");
            continue;
        }
        const QString next = QStringLiteral("../L%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        for (const QString& name : {QStringLiteral("/a"), QStringLiteral("/b")}) {
            FServer->MakeLink(level + name, next);
            ASSERT_TRUE(QFile::link(next, mirrorRoot + level + name));
        }
    }
    QString deepest = QStringLiteral("t");
    for (int i = 0; i < TCopyPlan::cMaxDepth; ++i)
        deepest += QStringLiteral("/t");

    const struct {
        const char* Name;
        QString Start;
        // The reason, with %1 for the start folder.
        QString Reason;
    } cases[] = {
        {"Tiefe", QStringLiteral("Tief/Start/"),
         QStringLiteral("Der Ordner \"%1") + deepest
             + QStringLiteral("\" liegt mehr als 1.000 Ebenen unter \"%1\"; so tief geht keine Ordnerkopie. Es wurde "
                              "nichts kopiert.")},
        {"Faecher", QStringLiteral("Faecher/L00/"),
         QStringLiteral("Über Links führt der Ordner \"%1\" auf mehr als 100.000 Ordner; die Kopie endet bei \"%1")
             + FanOutPath(levels, TCopyPlan::cMaxLinkedFolders + 1) + QStringLiteral("\". Es wurde nichts kopiert.")},
    };
    auto access = Connected();
    WriteAll(FTemp.File(QStringLiteral("spiegel.cfg")), ("LocalURL=" + mirrorRoot + "\r\n").toUtf8());
    TContainer::Instance().Resolve<IConfig>()->Init(FTemp.File(QStringLiteral("spiegel.cfg")));
    auto mirror = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("LocalAccess"));
    mirror->Connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString sftpTarget = FLocal + QStringLiteral("sftp/") + QLatin1String(c.Name);
        const QString mirrorTarget = FLocal + QStringLiteral("spiegel/") + QLatin1String(c.Name);
        FLogger->Clear();
        EXPECT_FALSE(access->GetDir(u'/' + c.Start, sftpTarget));
        EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Fehlermeldung: ") + c.Reason.arg(u'/' + c.Start)});
        FLogger->Clear();
        EXPECT_FALSE(mirror->GetDir(u'/' + c.Start, mirrorTarget));
        EXPECT_EQ(FLogger->Lines(),
                  (QStringList{QStringLiteral("Fehler beim Kopieren des Verzeichnisses \"/") + c.Start
                                   + QStringLiteral("\"!"),
                               QStringLiteral("Fehlermeldung: ") + c.Reason.arg(mirrorRoot + c.Start)}));
        EXPECT_FALSE(QFileInfo::exists(sftpTarget));
        EXPECT_FALSE(QFileInfo::exists(mirrorTarget));
    }
    // One level less deep is copied whole.
    FLogger->Clear();
    const QString shallower = QStringLiteral("/Tief/Start/t");
    EXPECT_TRUE(access->GetDir(shallower, FLocal + QStringLiteral("sftp/flacher")));
    EXPECT_TRUE(mirror->GetDir(shallower, FLocal + QStringLiteral("spiegel/flacher")));
    EXPECT_TRUE(FLogger->Lines().isEmpty()) << FLogger->Lines().join(u'|').toStdString();
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("sftp/flacher/") + deepest.mid(2) + QStringLiteral("/unten.txt")),
              QByteArray("U"));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("spiegel/flacher/") + deepest.mid(2) + QStringLiteral("/unten.txt")),
              QByteArray("U"));
    access->Disconnect();
}

// Over SFTP hidden names and names with "\" are passed over, as are entries that are
// neither file nor folder and loops; through the mirror only the last two. With
// detailed messages each copy names what it left out, in one line; without them it
// says nothing.
TEST_F(SFTPClientTest, EntriesPassedOverByRuleAreNamedWithDetailedMessages)
{
    const QString mirrorRoot = FTemp.Path() + QStringLiteral("spiegel/");
    const QString tree = QStringLiteral("Ausgelassen/");
    FServer->WriteFile(tree + QStringLiteral("a.txt"), "A");
    FServer->WriteFile(tree + QStringLiteral(".versteckt"), "V");
    FServer->WriteFile(tree + QStringLiteral("mit\\strich.txt"), "S");
    FServer->WriteFile(tree + QStringLiteral("unter/.svn/x.txt"), "X");
    FServer->MakeFifo(tree + QStringLiteral("rohr"));
    FServer->MakeLink(tree + QStringLiteral("unter/zurueck"), QStringLiteral(".."));
    WriteAll(mirrorRoot + tree + QStringLiteral("a.txt"), "A");
    WriteAll(mirrorRoot + tree + QStringLiteral(".versteckt"), "V");
    WriteAll(mirrorRoot + tree + QStringLiteral("mit\\strich.txt"), "S");
    WriteAll(mirrorRoot + tree + QStringLiteral("unter/.svn/x.txt"), "X");
    ASSERT_EQ(::mkfifo(QFile::encodeName(mirrorRoot + tree + QStringLiteral("rohr")).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(QStringLiteral(".."), mirrorRoot + tree + QStringLiteral("unter/zurueck")));

    auto access = Connected();
    WriteAll(FTemp.File(QStringLiteral("spiegel.cfg")), ("LocalURL=" + mirrorRoot + "\r\n").toUtf8());
    TContainer::Instance().Resolve<IConfig>()->Init(FTemp.File(QStringLiteral("spiegel.cfg")));
    auto mirror = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("LocalAccess"));
    mirror->Connect();
    const QString loop = QStringLiteral("\"unter/zurueck\" (Schleife: führt zurück in einen Ordner, in dem er liegt)");
    const QString sftpLine =
        QStringLiteral("Beim Kopieren des Ordners \"/Ausgelassen/\" ausgelassen: \".versteckt\" (Name beginnt mit "
                       "einem Punkt), \"mit\\strich.txt\" (Name mit \"/\", \"\\\" oder einem Steuerzeichen), \"rohr\" "
                       "(weder Datei noch Ordner), \"unter/.svn\" (Name beginnt mit einem Punkt), ")
        + loop;
    const QString mirrorLine = QStringLiteral("Beim Kopieren des Ordners \"") + mirrorRoot + tree
                               + QStringLiteral("\" ausgelassen: \"rohr\" (weder Datei noch Ordner), ") + loop;
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "ausführlich" : "knapp");
        Session().Verbose = verbose;
        const QString target = FLocal + (verbose ? QStringLiteral("ausfuehrlich/") : QStringLiteral("knapp/"));
        FLogger->Clear();
        EXPECT_TRUE(access->GetDir(QStringLiteral("/Ausgelassen"), target + QStringLiteral("sftp")));
        EXPECT_TRUE(mirror->GetDir(QStringLiteral("/Ausgelassen"), target + QStringLiteral("spiegel")));
        EXPECT_EQ(FLogger->Lines(), (verbose ? QStringList{sftpLine, mirrorLine} : QStringList()));
        EXPECT_EQ(PathsOf(Snapshot(target + QStringLiteral("sftp"))),
                  (QStringList{QStringLiteral("a.txt"), QStringLiteral("unter")}));
        EXPECT_EQ(
            PathsOf(Snapshot(target + QStringLiteral("spiegel"))),
            (QStringList{QStringLiteral(".versteckt"), QStringLiteral("a.txt"), QStringLiteral("mit\\strich.txt"),
                         QStringLiteral("unter"), QStringLiteral("unter/.svn"), QStringLiteral("unter/.svn/x.txt")}));
    }
    Session().Verbose = false;
    access->Disconnect();
}

TEST_F(SFTPClientTest, AListingIsBoundedInNamesAndInTime)
{
    for (int i = 0; i < 5; ++i)
        FServer->WriteFile(QStringLiteral("Viele/n%1.txt").arg(i), "N");
    auto access = Connected();
    dynamic_cast<TSFTPClient&>(*access).SetMaxListedNames(4);
    EXPECT_FALSE(access->GetDir(QStringLiteral("/Viele"), FLocal + QStringLiteral("viele")));
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Fehlermeldung: Die Liste des Ordners \"/Viele/\" auf dem "
                                                           "Server endet nicht: sie hat mehr als 4 Namen. Der Ordner "
                                                           "wird nicht kopiert.")});
    EXPECT_EQ(QDir(FLocal + QStringLiteral("viele")).entryList(QDir::Files).size(), 0);
    // The same folder within the limit.
    FLogger->Clear();
    dynamic_cast<TSFTPClient&>(*access).SetMaxListedNames(7);
    EXPECT_TRUE(access->GetDir(QStringLiteral("/Viele"), FLocal + QStringLiteral("viele")));
    EXPECT_EQ(QDir(FLocal + QStringLiteral("viele")).entryList(QDir::Files).size(), 5);

    // A listing that has not ended when its time is up fails (no time at all here).
    FLogger->Clear();
    dynamic_cast<TSFTPClient&>(*access).SetListingTime(0);
    EXPECT_FALSE(access->GetDir(QStringLiteral("/Viele"), FLocal + QStringLiteral("viele")));
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Fehlermeldung: Die Liste des Ordners \"/Viele/\" auf dem "
                                                           "Server ist nach 0 Sekunden noch nicht vollständig. Der "
                                                           "Ordner wird nicht kopiert.")});
    access->Disconnect();
}

// The program itself in batch mode without a display, against the server: the reason
// of a failed folder copy, or of a server folder that is missing, reaches standard
// error once in every mode, and nothing of it goes to standard output.
TEST_F(SFTPClientTest, ABatchRunTellsTheReasonOnceOnStandardError)
{
    if (!QFileInfo::exists(QStringLiteral(VARN_PROGRAM_FILE)))
        GTEST_SKIP() << "the program " << VARN_PROGRAM_FILE << " has not been built";
    FServer->WriteFile(QStringLiteral("UPDATES/Stapel/Teil/zu.dat"), "Z", 0000);
    FServer->MakeDir(QStringLiteral("UPDATES/Stapel/Zu"), 0000);
    StoreKey(FServer->RsaPem());
    const QString program = PlaceProgramCopy(FTemp, QStringLiteral(VARN_PROGRAM_FILE),
                                             QStringLiteral("Host=%1\r\nPort=%2\r\nUser=%3\r\nPassword=%4\r\n")
                                                 .arg(cHost)
                                                 .arg(FServer->Port())
                                                 .arg(QString::fromLatin1(TSshdServer::cUser), FServer->Password())
                                                 .toUtf8());
    ASSERT_FALSE(program.isEmpty());
    const QString installation = FTemp.File(QStringLiteral("sims/Stapel/"));
    QDir().mkpath(installation);
    QDir().mkpath(FTemp.File(QStringLiteral("arbeit")));

    const struct {
        const char* ServerFolder;
        const char* Folder;
        QString Reason;
    } cases[] = {
        {"UPDATES/Stapel", "Zu",
         QStringLiteral("Fehlermeldung: Der Ordner \"/UPDATES/Stapel/Zu/\" auf dem Server kann nicht gelesen "
                        "werden (Permission denied)")},
        {"UPDATES/Stapel", "Teil",
         QStringLiteral("GetFile-Error: 3 (Permission denied) bei Datei \"/UPDATES/Stapel/Teil/zu.dat\"")},
        // The run's own server folder is missing: no script runs.
        {"UPDATES/Fehlt", "Fehlt",
         QStringLiteral("Verzeichnis \"/UPDATES/Fehlt/\" ist auf dem Server nicht vorhanden")},
    };
    for (const auto& c : cases) {
        for (const char* mode : {"-silent", "-verbose", "-output"}) {
            SCOPED_TRACE(std::string(c.ServerFolder) + " " + c.Folder + " " + mode);
            WriteAll(installation + QStringLiteral("update.txt"), QByteArray("CopyDir ") + c.Folder + "\r\n");
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.remove(QStringLiteral("DISPLAY"));
            environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
            environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
            environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            QProcess process;
            process.setProcessEnvironment(environment);
            process.setWorkingDirectory(FTemp.File(QStringLiteral("arbeit")));
            process.start(program, {QStringLiteral("batch"), QString::fromLatin1(mode),
                                    QString::fromLatin1(c.ServerFolder), installation});
            ASSERT_TRUE(process.waitForFinished(60000));
            EXPECT_EQ(process.exitCode(), 1);
            const QString out = QString::fromUtf8(process.readAllStandardOutput());
            const QStringList err = QString::fromUtf8(process.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
            EXPECT_EQ(err.count(c.Reason), 1) << err.join(u'|').toStdString();
            // No second form of it (the warning box's).
            int mentions = 0;
            for (const QString& line : err)
                mentions += line.contains(QLatin1String(c.Folder) + u'/') ? 1 : 0;
            EXPECT_EQ(mentions, 1) << err.join(u'|').toStdString();
            EXPECT_FALSE(out.contains(QLatin1String(c.Folder) + u'/')) << out.toStdString();
            EXPECT_EQ(err.last(), QStringLiteral("Update nicht erfolgreich!"));
        }
    }
}

} // namespace

// The download path's wire: the requests it writes, and downloads against OpenSSH's
// sshd and against a scripted server that answers wrongly on purpose
// (tests/server/sftp_script_server.py as the SFTP subsystem of a real sshd).

#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "server/SshdServer.h"
#include "server/uSFTPClient.h"
#include "server/uSFTPWire.h"
#include "support/RecordingServices.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <libssh/sftp.h>

namespace {

const QString cHost = QStringLiteral("127.0.0.1");

QByteArray Be32(quint32 aValue)
{
    const char bytes[4] = {char(aValue >> 24), char(aValue >> 16), char(aValue >> 8), char(aValue)};
    return QByteArray(bytes, 4);
}

QByteArray Packet(char aType, quint32 aId, const QByteArray& aBody)
{
    const QByteArray payload = QByteArray(1, aType) + Be32(aId) + aBody;
    return Be32(quint32(payload.size())) + payload;
}

QByteArray String(const QByteArray& aBytes)
{
    return Be32(quint32(aBytes.size())) + aBytes;
}

// --- Requests and answers without a server ------------------------------------------

TEST(SFTPWireRequestTest, RequestsAreFramedAsTheProtocolSaysWithIdsOfTheirOwnRange)
{
    TSftpIds ids;
    std::vector<char> buffer;
    TSftpWire wire(nullptr, ids, buffer, [] {});
    EXPECT_EQ(wire.Open("/a/b.txt"), 0x80000000u);
    EXPECT_EQ(wire.Stat("/a/b.txt"), 0x80000001u);
    EXPECT_EQ(wire.Read("H1", 0x100000002ull, 65536), 0x80000002u);
    EXPECT_EQ(wire.Close("H1"), 0x80000003u);
    const QByteArray expected = Packet(SSH_FXP_OPEN, 0x80000000u, String("/a/b.txt") + Be32(SSH_FXF_READ) + Be32(0))
                                + Packet(SSH_FXP_STAT, 0x80000001u, String("/a/b.txt"))
                                + Packet(SSH_FXP_READ, 0x80000002u, String("H1") + Be32(1) + Be32(2) + Be32(65536))
                                + Packet(SSH_FXP_CLOSE, 0x80000003u, String("H1"));
    EXPECT_EQ(wire.Pending().toHex(' '), expected.toHex(' '));
}

TEST(SFTPWireRequestTest, TheIdsStayInTheirRangeWhenTheCounterWraps)
{
    TSftpIds ids;
    for (quint32 i = 0; i < 5; ++i)
        EXPECT_EQ(ids.Next(), TSftpIds::cFirst + i);
    // Far on: the ids wrap within the upper half and never reach libssh's.
    std::vector<char> buffer;
    TSftpWire wire(nullptr, ids, buffer, [] {});
    quint32 lowest = 0xffffffffu;
    for (int i = 0; i < 1000; ++i)
        lowest = std::min(lowest, wire.Stat("/x"));
    EXPECT_GE(lowest, TSftpIds::cFirst);
}

TEST(SFTPWireRequestTest, ASizeIsTakenOnlyFromTheWholeAttributesOfAPlainFile)
{
    const quint32 size = SSH_FILEXFER_ATTR_SIZE;
    const quint32 perms = SSH_FILEXFER_ATTR_PERMISSIONS;
    const quint32 ids = SSH_FILEXFER_ATTR_UIDGID;
    const QByteArray big = Be32(1) + Be32(5); // 2^32 + 5
    const struct {
        const char* Case;
        QByteArray Attributes;
        std::optional<quint64> Size;
        // The permissions told, also where there is no size of a plain file.
        std::optional<quint32> Permissions;
    } cases[] = {
        {"size alone", Be32(size) + big, 0x100000005ull, std::nullopt},
        {"plain file", Be32(size | ids | perms) + big + Be32(0) + Be32(0) + Be32(0100644), 0x100000005ull, 0100644},
        {"permissions without a kind", Be32(size | perms) + big + Be32(0644), 0x100000005ull, 0644},
        {"a folder", Be32(size | perms) + big + Be32(040755), std::nullopt, 040755},
        {"a link", Be32(size | perms) + big + Be32(0120777), std::nullopt, 0120777},
        {"no size", Be32(perms) + Be32(0100755), std::nullopt, 0100755},
        {"size cut short", Be32(size) + Be32(0), std::nullopt, std::nullopt},
        {"permissions cut short", Be32(size | ids | perms) + big + Be32(0) + Be32(0), std::nullopt, std::nullopt},
        {"nothing", QByteArray(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const TAnswerReader reader{c.Attributes.constData(), quint32(c.Attributes.size())};
        std::optional<quint32> permissions;
        EXPECT_EQ(PlainFileSize(reader, &permissions), c.Size) << c.Case;
        EXPECT_EQ(permissions, c.Permissions) << c.Case;
    }
}

// --- Against sshd ---------------------------------------------------------------------

// One sshd per suite; aScripted: its SFTP subsystem is the scripted server.
class SFTPWireServerTest : public TServiceTest {
protected:
    static void StartServer(bool aScripted)
    {
        if (!TSshdServer::Installed())
            return;
        FServer = std::make_unique<TSshdServer>();
        // The scripted server lies beside this file in the source tree.
        const QString script = QStringLiteral(VARN_SOURCE_DIR "/tests/server/sftp_script_server.py");
        if (!FServer->Start(FStartError, aScripted ? script : QString()))
            FServer.reset();
    }
    static void TearDownTestSuite() { FServer.reset(); }

    void SetUp() override
    {
        TServiceTest::SetUp();
        if (!TSshdServer::Installed())
            GTEST_SKIP() << "OpenSSH server " << TSshdServer::cSshd << " is not installed; SFTP tests skipped";
        ASSERT_TRUE(FServer) << "sshd could not be started: " << FStartError.toStdString();
        FLogger = std::make_shared<TRecordingLogger>();
        TContainer::Instance().RegisterInstance<ILogger>(FLogger);
        TSFTPClient::ForgetRefusedKeys();
        FLocal = FTemp.Path() + QStringLiteral("lokal/");
        QDir().mkpath(FLocal);
    }

    // The shared access, connected with the server's known key; the log emptied.
    std::shared_ptr<IFTPClient> Connected()
    {
        const QString cfg = FTemp.Write(QStringLiteral("VarnUpdateAll.cfg"),
                                        QStringLiteral("Host=%1\r\nPort=%2\r\nUser=%3\r\nPassword=%4\r\n")
                                            .arg(cHost)
                                            .arg(FServer->Port())
                                            .arg(QString::fromLatin1(TSshdServer::cUser), FServer->Password())
                                            .toUtf8());
        TContainer::Instance().Resolve<IConfig>()->Init(cfg);
        TContainer::Instance().Resolve<IRegistryFunctions>()->WriteBinaryValue(TSFTPClient::KeyStoragePath(), cHost,
                                                                               FServer->RsaPem());
        auto access = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("SFTP"));
        access->Connect();
        EXPECT_TRUE(Session().Connected) << FLogger->Lines().join(u'\n').toStdString();
        FLogger->Clear();
        return access;
    }
    // The files in the local folder, temporaries included.
    QStringList LocalFiles() const { return QDir(FLocal).entryList(QDir::Files | QDir::Hidden | QDir::System); }

    static inline std::unique_ptr<TSshdServer> FServer;
    static inline QString FStartError;
    std::shared_ptr<TRecordingLogger> FLogger;
    QString FLocal;
};

class SFTPWireTest : public SFTPWireServerTest {
public:
    static void SetUpTestSuite()
    {
        StartServer(false);
        if (!FServer)
            return;
        FServer->WriteFile(QStringLiteral("UPDATES/Abc/version.txt"), "5\r\n");
        FServer->WriteFile(QStringLiteral("UPDATES/Abc/Ordner/a.txt"), "A");
        QByteArray big(5 * int(TSFTPClient::cReadBlock) + 17, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7 + i / 251);
        FBig = big;
        FServer->WriteFile(QStringLiteral("UPDATES/Abc/gross.bin"), FBig);
    }
    static inline QByteArray FBig;
};

TEST_F(SFTPWireTest, DownloadsAndTheLibrarysOwnRequestsTakeTurnsOnOneSession)
{
    // The download path's requests and the library's (folder checks, listings) share
    // the SFTP channel; neither may take the other's answers.
    auto access = Connected();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")));
        ASSERT_TRUE(access->GetFile(QStringLiteral("gross.bin"), FLocal + QStringLiteral("gross.bin")));
        EXPECT_EQ(ReadAll(FLocal + QStringLiteral("gross.bin")), FBig);
        EXPECT_FALSE(access->ChangeServerDir(QStringLiteral("/UPDATES/Fehlt")));
        ASSERT_TRUE(access->GetDir(QStringLiteral("/UPDATES/Abc/Ordner"), FLocal + QStringLiteral("Ordner")));
        EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Ordner/a.txt")), QByteArray("A"));
        EXPECT_FALSE(access->GetFile(QStringLiteral("/UPDATES/Abc/fehlt.txt"), FLocal + QStringLiteral("f.txt")));
        ASSERT_TRUE(access->GetFile(QStringLiteral("/UPDATES/Abc/version.txt"), FLocal + QStringLiteral("v.txt")));
        EXPECT_EQ(ReadAll(FLocal + QStringLiteral("v.txt")), QByteArray("5\r\n"));
    }
    EXPECT_EQ(FLogger->Lines().filter(QStringLiteral("existiert nicht")).size(), 3);
    access->Disconnect();
}

// --- Against the scripted server ------------------------------------------------------

class SFTPWireScriptedTest : public SFTPWireServerTest {
public:
    static void SetUpTestSuite() { StartServer(true); }

protected:
    // Every file of the scripted server holds these bytes.
    static QByteArray Content()
    {
        QByteArray bytes;
        for (int i = 0; i < 256; ++i)
            bytes.append(char(i));
        return bytes.repeated(64);
    }
};

TEST_F(SFTPWireScriptedTest, AFileArrivesWholeFromTheScriptedServer)
{
    auto access = Connected();
    EXPECT_TRUE(access->GetFile(QStringLiteral("/daten/gut.bin"), FLocal + QStringLiteral("gut.bin")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("gut.bin")), Content());
    EXPECT_TRUE(FLogger->Lines().isEmpty());
    access->Disconnect();
}

TEST_F(SFTPWireScriptedTest, AnInvalidAnswerFailsTheFileByNameAndEndsTheSession)
{
    const struct {
        const char* Case;
        const char* Why;
    } cases[] = {
        {"fremdeid", "Antwort auf keine offene Anfrage"},
        {"doppelt", "Antwort auf keine offene Anfrage"},
        {"ueberlang", "Antwort DATA kürzer als ihr Inhalt"},
        {"riesig", "Paketlänge 2147483648 Bytes"},
        {"zuviel", "16388 Bytes auf eine Anfrage nach 16384"},
        {"ungefragt", "eine Antwort, nach der nicht gefragt wurde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        auto access = Connected();
        const QString server = QStringLiteral("/daten/%1.bin").arg(QString::fromLatin1(c.Case));
        const QString local = FTemp.Write(QStringLiteral("lokal/ziel.bin"), "bisher");
        QString message;
        try {
            access->GetFile(server, local);
        } catch (const EVarnError& e) {
            message = e.Message();
        }
        EXPECT_TRUE(message.startsWith(QStringLiteral("Der Server hat eine ungültige Antwort gesendet (Datei \"")
                                       + server + QStringLiteral("\": ")))
            << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromUtf8(c.Why))) << message.toStdString();
        // The earlier file stays, and no temporary is left beside it.
        EXPECT_EQ(ReadAll(local), QByteArray("bisher"));
        EXPECT_EQ(LocalFiles(), QStringList{QStringLiteral("ziel.bin")});
        // Nothing more goes over a session whose answers are out of step.
        EXPECT_THROW(access->GetFile(QStringLiteral("/daten/gut.bin"), local), EVarnError);
        EXPECT_EQ(ReadAll(local), QByteArray("bisher"));
        // The next connection works again.
        access = Connected();
        EXPECT_TRUE(access->GetFile(QStringLiteral("/daten/gut.bin"), local));
        EXPECT_EQ(ReadAll(local), Content());
        access->Disconnect();
    }
}

TEST_F(SFTPWireScriptedTest, AnAnswerDrippingInEndsTheDownloadAfterTheTimeOut)
{
    // One byte a second is no progress: the answer must arrive whole within the
    // time-out. Byte by byte the answer would take hours.
    auto access = Connected();
    dynamic_cast<TSFTPClient&>(*access).SetTimeout(2000);
    const QString local = FTemp.Write(QStringLiteral("lokal/ziel.bin"), "bisher");
    QString message;
    QElapsedTimer clock;
    clock.start();
    try {
        access->GetFile(QStringLiteral("/daten/tropfen.bin"), local);
    } catch (const EVarnError& e) {
        message = e.Message();
    }
    EXPECT_LT(clock.elapsed(), 60000);
    EXPECT_EQ(message, QStringLiteral("Die Verbindung zum Server ist unterbrochen (keine Antwort innerhalb von "
                                      "2 Sekunden)"));
    EXPECT_EQ(ReadAll(local), QByteArray("bisher"));
    EXPECT_EQ(LocalFiles(), QStringList{QStringLiteral("ziel.bin")});
}

TEST_F(SFTPWireScriptedTest, AShortFileFailsWithItsReasonAndTheSessionGoesOn)
{
    auto access = Connected();
    const QString local = FTemp.Write(QStringLiteral("lokal/ziel.bin"), "bisher");
    EXPECT_FALSE(access->GetFile(QStringLiteral("/daten/kurz.bin"), local));
    EXPECT_EQ(FLogger->Lines(),
              QStringList{QStringLiteral("Datei \"/daten/kurz.bin\" wurde nicht vollständig übertragen!")});
    EXPECT_EQ(ReadAll(local), QByteArray("bisher"));
    EXPECT_EQ(LocalFiles(), QStringList{QStringLiteral("ziel.bin")});
    EXPECT_TRUE(access->GetFile(QStringLiteral("/daten/gut.bin"), local));
    EXPECT_EQ(ReadAll(local), Content());
    access->Disconnect();
}

// --- Folder listings from the scripted server -----------------------------------------

TEST_F(SFTPWireScriptedTest, AFolderThatHoldsItselfForEverEndsAtTheDepthBound)
{
    // Every folder holds a folder "a", and each of them has a real path never seen
    // before: the depth bound alone ends the copy, before anything is written.
    auto access = Connected();
    EXPECT_FALSE(access->GetDir(QStringLiteral("/schleife"), FLocal + QStringLiteral("schleife")));
    QString deepest = QStringLiteral("/schleife/");
    for (int i = 0; i <= TCopyPlan::cMaxDepth; ++i)
        deepest += i == 0 ? QStringLiteral("a") : QStringLiteral("/a");
    EXPECT_EQ(FLogger->Lines(),
              QStringList{QStringLiteral("Fehlermeldung: Der Ordner \"") + deepest
                          + QStringLiteral("\" liegt mehr als 1.000 Ebenen unter \"/schleife/\"; so tief geht keine "
                                           "Ordnerkopie. Es wurde nichts kopiert.")});
    EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("schleife")));
    // The session goes on.
    EXPECT_TRUE(access->GetFile(QStringLiteral("/daten/gut.bin"), FLocal + QStringLiteral("gut.bin")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("gut.bin")), Content());
    access->Disconnect();
}

TEST_F(SFTPWireScriptedTest, AListingThatNeverEndsFailsAtItsBoundOfNamesOrOfTime)
{
    // Every READDIR brings 100 more names and never the end: the listing stops at
    // the first bound it meets, and nothing is copied.
    const struct {
        const char* Case;
        int Names;
        int Milliseconds;
        QString Reason;
    } cases[] = {
        {"names", 250, 600000,
         QStringLiteral(
             "Die Liste des Ordners \"/endlos/\" auf dem Server endet nicht: sie hat mehr als 250 Namen. Der "
             "Ordner wird nicht kopiert.")},
        {"time", TSFTPClient::cMaxListedNames, 300,
         QStringLiteral("Die Liste des Ordners \"/endlos/\" auf dem Server ist nach 1 Sekunde noch nicht vollständig. "
                        "Der Ordner wird nicht kopiert.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        auto access = Connected();
        auto& client = dynamic_cast<TSFTPClient&>(*access);
        client.SetMaxListedNames(c.Names);
        client.SetListingTime(c.Milliseconds);
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(access->GetDir(QStringLiteral("/endlos"), FLocal + QStringLiteral("endlos")));
        EXPECT_LT(clock.elapsed(), 120000);
        EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Fehlermeldung: ") + c.Reason});
        EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("endlos")));
        // The session is in step: the next request is answered.
        EXPECT_TRUE(access->GetFile(QStringLiteral("/daten/gut.bin"), FLocal + QStringLiteral("gut.bin")));
        client.SetMaxListedNames(TSFTPClient::cMaxListedNames);
        client.SetListingTime(-1);
        access->Disconnect();
    }
}

TEST_F(SFTPWireScriptedTest, AMalformedListingIsNamedAsAnInvalidAnswerAboutItsFolder)
{
    // Nothing of such a folder is fetched. An answer to no request puts the session
    // out of step, which ends it; after any other the session goes on. A short
    // time-out: an answer that the access kept waiting past would end as a lost
    // connection, not as a hang.
    const struct {
        const char* Folder;
        const char* Why;
        bool SessionEnds;
    } cases[] = {
        {"zuviele", "Antwort NAME kürzer als ihr Inhalt", false},
        {"keinname", "Antwort NAME ohne einen Namen", false},
        {"fremdart", "Antwort ATTRS auf READDIR", false},
        {"fremdeid", "Antwort auf keine offene Anfrage, Nummer ", true},
        // A name cut at its null byte would name another file ("evil").
        {"nullname", "ein Name mit einem Nullbyte: \"evil\\0.txt\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Folder);
        auto access = Connected();
        dynamic_cast<TSFTPClient&>(*access).SetTimeout(5000);
        const QString folder = QStringLiteral("/%1/").arg(QString::fromLatin1(c.Folder));
        QString thrown;
        bool copied = true;
        QElapsedTimer clock;
        clock.start();
        try {
            copied = access->GetDir(folder, FLocal + QStringLiteral("kaputt"));
        } catch (const EVarnError& e) {
            thrown = e.Message();
        }
        EXPECT_LT(clock.elapsed(), 120000);
        EXPECT_FALSE(copied);
        EXPECT_EQ(thrown, QString());
        QStringList lines = FLogger->Lines();
        if (c.SessionEnds) {
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_EQ(lines.takeFirst(), QStringLiteral("Verbindung zum Server abgebaut"));
        }
        ASSERT_EQ(lines.size(), 1) << lines.join(u'|').toStdString();
        EXPECT_TRUE(
            lines[0].startsWith(QStringLiteral("Fehlermeldung: Der Server hat eine ungültige Antwort zum Ordner \"")
                                + folder + QStringLiteral("\" gesendet (") + QString::fromUtf8(c.Why)))
            << lines[0].toStdString();
        EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("kaputt")));
        if (c.SessionEnds) {
            EXPECT_THROW(access->GetFile(QStringLiteral("/daten/gut.bin"), FLocal + QStringLiteral("gut.bin")),
                         EVarnError);
        } else {
            EXPECT_TRUE(access->GetFile(QStringLiteral("/daten/gut.bin"), FLocal + QStringLiteral("gut.bin")));
        }
        access->Disconnect();
    }
}

TEST_F(SFTPWireScriptedTest, AListingThatFailsMidwayFailsTheCopyAndNothingIsFetched)
{
    // The first part of the listing came; its end did not. A listing that fails is no
    // empty or shorter folder.
    auto access = Connected();
    EXPECT_FALSE(access->GetDir(QStringLiteral("/abbruch"), FLocal + QStringLiteral("abbruch")));
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Fehlermeldung: Der Ordner \"/abbruch/\" auf dem Server "
                                                           "kann nicht gelesen werden (Failure)")});
    EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("abbruch")));
    // The session is in step.
    EXPECT_TRUE(access->GetFile(QStringLiteral("/daten/gut.bin"), FLocal + QStringLiteral("gut.bin")));
    access->Disconnect();
}

} // namespace

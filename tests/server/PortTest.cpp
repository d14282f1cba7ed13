// A configured port outside 1-65535 is refused: neither access connects, and above
// all never to the port that the value would give when cut to 16 bits.

#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "server/uLoginDaten.h"
#include "support/RecordingServices.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Listens on a loopback port of its own choosing and records the logger's lines, so a test can
// tell both whether a connection reached that port and what was reported instead.
class PortTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        FLogger = std::make_shared<TRecordingLogger>();
        TContainer::Instance().RegisterInstance<ILogger>(FLogger);
        // A port that listens on this machine: any connection to it would wait in its
        // queue.
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(FListener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 in the address lets the system pick a free port, read back below.
        ASSERT_EQ(::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The socket is non-blocking, so Contacted's accept returns at once when nothing waits in
        // the queue.
        ASSERT_EQ(::listen(FListener, 8), 0);
        ASSERT_EQ(::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        FPort = ntohs(address.sin_port);
    }
    void TearDown() override
    {
        // A failed ASSERT in SetUp can leave the socket at -1; only an open one is closed.
        if (FListener >= 0)
            ::close(FListener);
        TServiceTest::TearDown();
    }
    // Takes a qint64 so that values beyond 65535, such as the listening port plus 65536, are
    // written to the file unchanged.
    void Configure(qint64 aPort)
    {
        const QString cfg = FTemp.Write(
            QStringLiteral("VarnUpdateAll.cfg"),
            QStringLiteral("Host=127.0.0.1\r\nPort=%1\r\nUser=niemand\r\nPassword=x\r\n").arg(aPort).toUtf8());
        TContainer::Instance().Resolve<IConfig>()->Init(cfg);
    }
    // Whether anything connected to the listening port.
    bool Contacted() const
    {
        const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // No waiting connection gives EAGAIN or EWOULDBLOCK and so false; any other error counts
        // as contact, so that a test can only pass when nothing arrived.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }

    std::shared_ptr<TRecordingLogger> FLogger;
    int FListener = -1;
    int FPort = 0;
};

TEST_F(PortTest, ValidPortsAreOneTo65535AndOthersAreGivenOutUncut)
{
    for (const int p : {1, 22, 65535})
        EXPECT_TRUE(IsValidPort(p)) << p;
    for (const int p : {0, -1, -22, 65536, 70000, INT_MAX})
        EXPECT_FALSE(IsValidPort(p)) << p;
    Configure(70000);
    const auto login = TContainer::Instance().Resolve<ILoginDaten>();
    // The value is handed out as configured, not cut; refusing it is left to each access.
    EXPECT_EQ(login->GetPort(true), 70000);
    EXPECT_EQ(login->GetPort(false), 70000);
    EXPECT_EQ(InvalidPortText(70000),
              QStringLiteral("Der Port 70000 aus \"VarnUpdateAll.cfg\" ist ungültig (erlaubt sind 1 bis 65535); es "
                             "wird keine Verbindung aufgebaut."));
}

TEST_F(PortTest, TheSftpAccessRefusesAPortOutsideTheRange)
{
    // Cut to 16 bits, this port would be the listening one.
    Configure(qint64(FPort) + 65536);
    auto access = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("SFTP"));
    // The SFTP access returns true even though it refused to connect; the refusal shows only in
    // Session and the log.
    EXPECT_TRUE(access->Connect());
    EXPECT_FALSE(Session().Connected);
    EXPECT_FALSE(Contacted());
    EXPECT_EQ(FLogger->Lines(), (QStringList{QStringLiteral("Fehler beim Verbindungsaufbau zum Server"),
                                             QStringLiteral("Fehlermeldung: ") + InvalidPortText(FPort + 65536)}));
}

TEST_F(PortTest, TheFtpAccessRefusesAPortOutsideTheRange)
{
    // With a listening port of 40000 this configures 105536, whose lower 16 bits are 40000 again,
    // so a cut value would reach the listener.
    Configure(qint64(FPort) + 65536);
    auto access = TServiceLocator::GetService<IFTPClient>();
    // Unlike SFTP, the FTP access returns false, logs only the port text and shows no dialog.
    EXPECT_FALSE(access->Connect());
    EXPECT_FALSE(Session().Connected);
    EXPECT_FALSE(Contacted());
    EXPECT_EQ(FLogger->Lines(), QStringList{InvalidPortText(FPort + 65536)});
    EXPECT_TRUE(FDialogs->Messages().isEmpty());
}

} // namespace

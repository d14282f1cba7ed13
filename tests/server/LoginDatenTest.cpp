/*
 * Checks the login object that the container resolves: with no configuration file, or one without
 * lines, it gives built-in host, port, user and password values, and each usable configured value
 * replaces only its own built-in. With writes the file into the test's temporary folder and calls
 * Init on the shared IConfig before resolving, so each object sees the file written just before.
 * Port rules shown: an empty, zero or non-numeric Port gives 21 for FTP and 22 for SFTP, while a
 * set Port applies to both accesses.
 */
#include "platform/uContainer.h"
#include "server/uLoginDaten.h"
#include "support/TestSupport.h"

namespace {

class LoginDatenTest : public TServiceTest {
protected:
    // A login object after the configuration file with these lines was read; no file
    // at all for a null text.
    std::shared_ptr<ILoginDaten> With(const char* aConfig)
    {
        // For a null text no file is written and Init is not called.
        if (aConfig) {
            const QString cfg = FTemp.Write(QStringLiteral("VarnUpdateAll.cfg"), QByteArray(aConfig));
            TContainer::Instance().Resolve<IConfig>()->Init(cfg);
        }
        return TContainer::Instance().Resolve<ILoginDaten>();
    }

    const QString FUser = QStringLiteral(VARN_LOGIN_USER);
    const QString FPassword = QStringLiteral(VARN_LOGIN_PASSWORD);
    const QString FFtpHost = QStringLiteral(VARN_LOGIN_FTP_HOST);
    // Keeps the FTP host from its fourth character on and puts the SFTP prefix in front; the
    // second test relies on this through mid(3) and equal sizes.
    const QString FSftpHost = QStringLiteral(VARN_LOGIN_SFTP_PREFIX) + FFtpHost.mid(3);
};

TEST_F(LoginDatenTest, BuiltInValuesApplyWithoutAConfigurationFile)
{
    // No file, and a file that holds no lines, count alike.
    for (const char* config : {static_cast<const char*>(nullptr), ""}) {
        const auto login = With(config);
        EXPECT_EQ(login->GetHost(true), FFtpHost);
        EXPECT_EQ(login->GetHost(false), FSftpHost);
        EXPECT_EQ(login->GetPort(true), 21);
        EXPECT_EQ(login->GetPort(false), 22);
        EXPECT_EQ(login->GetUsername(), FUser);
        EXPECT_EQ(login->GetPValue(), FPassword);
        // Asked twice, the same.
        EXPECT_EQ(login->GetUsername(), FUser);
        EXPECT_EQ(login->GetHost(false), FSftpHost);
    }
}

TEST_F(LoginDatenTest, TheBuiltInSftpHostDiffersFromTheFtpHostInItsFirstThreeCharactersOnly)
{
    const auto login = With(nullptr);
    EXPECT_EQ(login->GetHost(true).size(), login->GetHost(false).size());
    EXPECT_EQ(login->GetHost(true).mid(3), login->GetHost(false).mid(3));
    EXPECT_FALSE(login->GetUsername().isEmpty());
    EXPECT_FALSE(login->GetPValue().isEmpty());
}

TEST_F(LoginDatenTest, EachConfiguredValueWinsOnItsOwn)
{
    // Each case sets one or more keys; an empty value counts as not set, and Host, unlike Port's
    // defaults, is one value for both accesses.
    const struct {
        const char* Config;
        QString FtpHost, SftpHost;
        int FtpPort, SftpPort;
        QString User, Password;
    } cases[] = {
        {"Host=sftp.example.org\r\n", "sftp.example.org", "sftp.example.org", 21, 22, FUser, FPassword},
        {"Port=2222\r\n", FFtpHost, FSftpHost, 2222, 2222, FUser, FPassword},
        {"Port=\r\nUser=anna\r\n", FFtpHost, FSftpHost, 21, 22, "anna", FPassword},
        {"Port=0\r\nPassword=geheim\r\n", FFtpHost, FSftpHost, 21, 22, FUser, "geheim"},
        {"Port=zwei\r\nPassword=\r\nUser=\r\nHost=\r\n", FFtpHost, FSftpHost, 21, 22, FUser, FPassword},
    };
    for (const auto& c : cases) {
        // Labels any failure with the configuration text of its case.
        SCOPED_TRACE(c.Config);
        const auto login = With(c.Config);
        EXPECT_EQ(login->GetHost(true), c.FtpHost);
        EXPECT_EQ(login->GetHost(false), c.SftpHost);
        EXPECT_EQ(login->GetPort(true), c.FtpPort);
        EXPECT_EQ(login->GetPort(false), c.SftpPort);
        EXPECT_EQ(login->GetUsername(), c.User);
        EXPECT_EQ(login->GetPValue(), c.Password);
    }
}

TEST_F(LoginDatenTest, EveryRequestGivesANewObject)
{
    // Two resolves give two distinct pointers, which is what lets With pick up a newly written
    // file on each call.
    EXPECT_NE(With(nullptr), With(nullptr));
}

} // namespace

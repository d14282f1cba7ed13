/*
 * Tests the shared IConfig service, which reads key=value lines from a settings file. Load writes
 * the given bytes to a temporary VarnUpdateAll.cfg and calls Init on the one shared instance, so
 * each load replaces what the previous one read. The cases cover a missing file, line breaks and
 * key matching, port forms, the byte order mark and a file that cannot be read.
 */
#include "engine/uInterfaces.h"
#include "platform/uContainer.h"
#include "support/TestSupport.h"

#include <QFile>

namespace {

class ConfigTest : public TServiceTest {
protected:
    // Returns the shared config after loading aBytes; aLoaded, when given, receives the result of
    // Init and may be left null when a case only checks values.
    std::shared_ptr<IConfig> Load(const QByteArray& aBytes, bool* aLoaded = nullptr)
    {
        auto config = TServiceLocator::GetService<IConfig>();
        const bool loaded = config->Init(FTemp.Write(QStringLiteral("VarnUpdateAll.cfg"), aBytes));
        if (aLoaded)
            *aLoaded = loaded;
        return config;
    }
};

} // namespace

TEST_F(ConfigTest, MissingFileLeavesDefaults)
{
    auto config = TServiceLocator::GetService<IConfig>();
    // Before any Init the type reads sftp; after Init on a missing file it reads empty, as do the
    // URL and the port.
    EXPECT_EQ(config->GetType(), QStringLiteral("sftp"));
    EXPECT_FALSE(config->Init(FTemp.File(QStringLiteral("none.cfg"))));
    EXPECT_FALSE(config->ConfigFileExists());
    EXPECT_TRUE(config->GetURL().isEmpty());
    EXPECT_EQ(config->GetPort(), 0);
    EXPECT_TRUE(config->GetType().isEmpty());
}

TEST_F(ConfigTest, IsOneSharedInstance)
{
    EXPECT_EQ(TServiceLocator::GetService<IConfig>(), TServiceLocator::GetService<IConfig>());
}

TEST_F(ConfigTest, EmptyFileAndEmptyLine)
{
    bool loaded = false;
    auto config = Load(QByteArray(), &loaded);
    // An empty file still loads but ConfigFileExists stays false; a single empty line is enough to
    // make it true.
    EXPECT_TRUE(loaded);
    EXPECT_FALSE(config->ConfigFileExists());
    config = Load("\r\n", &loaded);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(config->ConfigFileExists());
    EXPECT_TRUE(config->GetHost().isEmpty());
}

TEST_F(ConfigTest, KeysValuesAndLineBreaks)
{
    auto config = Load(QByteArray("host=server.example\rUser=anna\nPassword=a=b \r\n LocalURL=/ignored\r\n"
                                  "LocalURL=\r\nLocalURL=/second\r\nProtokoll=ftp")
                       + Bytes("\0User=late"));
    // A lone CR, a lone LF and CRLF each end a line, and key names match without regard to case,
    // so host and User are read.
    EXPECT_EQ(config->GetHost(), QStringLiteral("server.example"));
    EXPECT_EQ(config->GetUser(), QStringLiteral("anna"));
    // The value runs from the first '=' to the line end, so a=b keeps its second '=' and its
    // trailing blank.
    EXPECT_EQ(config->GetPValue(), QStringLiteral("a=b "));
    // A name with a blank before it is another name; the first LocalURL counts, even empty.
    EXPECT_EQ(config->GetURL(), QString());
    EXPECT_EQ(config->GetType(), QStringLiteral("ftp"));
}

TEST_F(ConfigTest, PortForms)
{
    // A leading blank is accepted but a trailing one gives 0; $16 and 0x16 are hexadecimal, 1*16+6
    // = 22; text or nothing gives 0, and -1 is kept.
    const std::vector<std::pair<QByteArray, int>> cases = {
        {"Port=22", 22},   {"Port= 22", 22}, {"Port=22 ", 0}, {"Port=$16", 22},
        {"Port=0x16", 22}, {"Port=abc", 0},  {"Port=", 0},    {"Port=-1", -1},
    };
    for (const auto& [line, port] : cases)
        EXPECT_EQ(Load(line)->GetPort(), port) << line.constData();
}

TEST_F(ConfigTest, EncodingByByteOrderMark)
{
    // With the UTF-8 mark the value is decoded as UTF-8; without it each byte becomes one
    // character, so the two bytes of ü become two characters.
    EXPECT_EQ(Load("\xEF\xBB\xBFHost=M\xC3\xBCller")->GetHost(), QStringLiteral("Müller"));
    EXPECT_EQ(Load("Host=M\xC3\xBCller")->GetHost(), QStringLiteral("MÃ¼ller"));
    EXPECT_EQ(Load(Bytes("\xFF\xFEH\0=\0\xFC\0"))->GetHost(), QString());
    EXPECT_EQ(Load(Bytes("\xFF\xFEH\0o\0s\0t\0=\0\xFC\0"))->GetHost(), QStringLiteral("ü"));
}

TEST_F(ConfigTest, UnreadableFileCountsAsMissing)
{
    auto config = Load("Host=a");
    // A file that exists but whose reading fails, for every user: the process memory
    // cannot be read from its start.
    const QString path = FTemp.File(QStringLiteral("unreadable.cfg"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), path));
    EXPECT_FALSE(config->Init(path));
    // A failed read leaves the values of the earlier load in place.
    EXPECT_EQ(config->GetHost(), QStringLiteral("a"));
}

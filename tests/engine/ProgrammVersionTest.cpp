#include "engine/uProgrammVersion.h"
#include "platform/uContainer.h"
#include "support/TestPeFile.h"
#include "support/TestSupport.h"

#include <QDir>

namespace {

class ProgrammVersionTest : public TServiceTest {
protected:
    std::shared_ptr<IProgrammVersion> FVersion = nullptr;
    void SetUp() override
    {
        TServiceTest::SetUp();
        FVersion = TServiceLocator::GetService<IProgrammVersion>();
    }
};

TEST_F(ProgrammVersionTest, ReadsTheFixedFileVersionOfAPEFile)
{
    FTemp.Write(QStringLiteral("Tool.exe"), MakePEFile(1, 6, 0, 75));
    EXPECT_EQ(FVersion->GetCurrentVersion(FTemp.File(QStringLiteral("Tool.exe"))), QStringLiteral("1.6.0.75"));
    // Scripts written on Windows name files in any case.
    EXPECT_EQ(FVersion->GetCurrentVersion(FTemp.File(QStringLiteral("TOOL.exe"))), QStringLiteral("1.6.0.75"));

    // 65535 is the largest 16-bit value, so each part must come through whole and unsigned.
    FTemp.Write(QStringLiteral("big.exe"), MakePEFile(65535, 0, 65534, 1));
    EXPECT_EQ(FVersion->GetCurrentVersion(FTemp.File(QStringLiteral("big.exe"))), QStringLiteral("65535.0.65534.1"));
}

TEST_F(ProgrammVersionTest, FilesWithoutAVersionResourceReadAsZero)
{
    // A complete version-2.1 file; the cut cases are its first 0x240 and 0x40 bytes, prefixes of a
    // file that does carry a version.
    const QByteArray pe = MakePEFile(2, 1, 0, 0);
    struct {
        const char* Name;
        QByteArray Content;
    } cases[] = {
        {"icon-only.exe", MakePEFile(2, 1, 0, 0, 3)},
        {"text.exe", QByteArray("just text\r\n")},
        {"empty.exe", QByteArray()},
        {"cut.exe", pe.left(0x240)},
        {"mz-only.exe", pe.left(0x40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FTemp.Write(QString::fromLatin1(c.Name), c.Content);
        EXPECT_EQ(FVersion->GetCurrentVersion(FTemp.File(QString::fromLatin1(c.Name))), QStringLiteral("0.0.0.0"));
    }
    EXPECT_EQ(FVersion->GetCurrentVersion(FTemp.File(QStringLiteral("missing.exe"))), QStringLiteral("0.0.0.0"));
}

// The seeds of the fuzz target are the builder's files as committed, and each reads as
// intended: 32- and 64-bit programs with a version resource, with it in three
// languages, behind a named type and an icon; without resources; with other types only.
TEST_F(ProgrammVersionTest, TheFuzzSeedsAreTheBuildersFilesAndReadAsIntended)
{
    const QDir folder(QStringLiteral(VARN_SOURCE_DIR "/fuzz/seeds/FuzzPEVersion"));
    QStringList names;
    for (const TPeSeed& seed : PeVersionSeeds()) {
        SCOPED_TRACE(seed.Name);
        const QString name = QString::fromLatin1(seed.Name);
        names << name;
        // The bytes on disk must equal what the builder makes now; the message names the script
        // that rewrites them.
        EXPECT_TRUE(ReadAll(folder.filePath(name)) == seed.Bytes) << "scripts/fuzz-seeds writes the seeds anew";
        EXPECT_EQ(FVersion->GetCurrentVersion(folder.filePath(name)), QString::fromLatin1(seed.Version));
        // The bytes themselves, wherever they lie.
        const QString copy = FTemp.Write(name, seed.Bytes);
        // The copy lies under another path, so the result cannot depend on the seed folder.
        EXPECT_EQ(FVersion->GetCurrentVersion(copy), QString::fromLatin1(seed.Version));
    }
    names.sort();
    // The folder holds exactly the seeds, no more: the sorted names must equal its file list,
    // hidden files included.
    EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden, QDir::Name), names);
}

TEST_F(ProgrammVersionTest, OurOwnProgramHasTheVersionOfItsBuild)
{
    const QString expected = QStringLiteral("%1.%2.%3.%4")
                                 .arg(VARN_VERSION_MAJOR)
                                 .arg(VARN_VERSION_MINOR)
                                 .arg(VARN_VERSION_PATCH)
                                 .arg(VARN_VERSION_TWEAK);
    // The executable's version must equal the four build numbers, and SetProgramVersion of it
    // keeps only major and minor.
    EXPECT_EQ(FVersion->GetCurrentVersion(ApplicationExeName()), expected);
    EXPECT_EQ(FVersion->SetProgramVersion(expected),
              QStringLiteral("%1.%2").arg(VARN_VERSION_MAJOR).arg(VARN_VERSION_MINOR));
}

TEST_F(ProgrammVersionTest, SetProgramVersionKeepsTheFirstTwoParts)
{
    // Parts are kept as written, so "12.0" keeps its zero minor.
    EXPECT_EQ(FVersion->SetProgramVersion(QStringLiteral("1.6.0.75")), QStringLiteral("1.6"));
    EXPECT_EQ(FVersion->SetProgramVersion(QStringLiteral("12.0.3.4")), QStringLiteral("12.0"));
}

} // namespace

/*
 * Tests the version check against files written into a temporary folder: the codes of comparing
 * content versions, with the values left in the data record, and whether a dotted program version
 * on the server counts as newer.
 */
#include "engine/uCheckVersion.h"
#include "platform/uContainer.h"
#include "support/TestSupport.h"

#include <QDir>

#include <optional>

namespace {

class CheckVersionTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        FCheck = TServiceLocator::GetService<ICheckVersion>();
    }
    std::shared_ptr<ICheckVersion> FCheck;
};

TEST_F(CheckVersionTest, ContentVersionCodesAndRecordFields)
{
    // Both record fields are preset to -5, so each case can tell fields CompareVersion leaves
    // alone from fields it writes, 0 and -1 included.
    constexpr int untouched = -5;
    struct {
        std::optional<QByteArray> Local;
        std::optional<QByteArray> Server;
        int Code;
        int LocalVersion;
        int ServerVersion;
    } cases[] = {
        {std::nullopt, "3", 1, 0, 3},
        {"7  \r\n", "7", 0, 7, 7},
        {"7", "7 ", 103, untouched, -1},
        {"7", " 8", 1, 7, 8},
        {"9", "4\r\n", -1, 9, 4},
        {"", std::nullopt, 104, untouched, untouched},
        {"abc", "3", 104, untouched, untouched},
        {"5", std::nullopt, 101, untouched, untouched},
        {"5\r\nnot read", "6\r\n7", 1, 5, 6},
        {" \t12\t ", "$10", 1, 12, 16},
        {"7", "", 103, untouched, -1},
        {"7", "2147483648", 103, untouched, -1},
    };
    // Each case gets its own folder (sim0, sim1, ...), so the files of one case never stay behind
    // for the next.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const QString folder = FTemp.File(QStringLiteral("sim%1/").arg(n++));
        QDir().mkpath(folder);
        if (c.Local)
            WriteAll(folder + QStringLiteral("version.txt"), *c.Local);
        if (c.Server)
            WriteAll(folder + QStringLiteral("version.txt.tmp"), *c.Server);

        auto record = TServiceLocator::GetService<ICreator>()->CreateDataRecord();
        record->SetPath(folder);
        record->SetLocalVersion(untouched);
        record->SetServerVersion(untouched);
        // The table also fixes how text is read: surrounding blanks and a line break are ignored,
        // only the first line counts, and "$10" must end up as 16.
        EXPECT_EQ(FCheck->CompareVersion(record), c.Code);
        EXPECT_EQ(record->GetLocalVersion(), c.LocalVersion);
        EXPECT_EQ(record->GetServerVersion(), c.ServerVersion);

        // The path form of CompareVersion must give the same code as the record form for every
        // case.
        EXPECT_EQ(
            FCheck->CompareVersion(folder + QStringLiteral("version.txt"), folder + QStringLiteral("version.txt.tmp")),
            c.Code);
    }
}

// Versions are compared part by part as numbers ("1.10" is above "1.9", "1.06" equals "1.6"); an
// empty, malformed or overflowing version never counts as newer.
TEST_F(CheckVersionTest, ProgramVersionComparison)
{
    struct {
        const char* Actual;
        const char* Server;
        bool Newer;
    } cases[] = {
        {"1.6.0.75", "1.7", true},
        {"1.6.0.75", "1.6", false},
        {"1.6.0.75", "1.6.0.75", false},
        {"1.6.0.75", "1.6.0.76", true},
        {"1.6.0.75", "1.6.0.74", false},
        {"1.6.0.75", "1.6.0.75.9", false},
        {"1.6.0.75", "1.06.0.76", true},
        {"1.6.0.75", "2", true},
        {"1.6.0.75", "1.7.", true},
        {"1.6.0.75", "1.6.0.75.", false},
        {"1.6.0.75", "1..0.76", false},
        {"1.10.0.0", "1.9.9.9", false},
        {"65535.65535.65535.65534", "65535.65535.65535.65535", true},
        // Nothing to compare, or no version at all: never newer.
        {"1.6.0.75", "", false},
        {"", "1.7", false},
        {"1.6.0.75", "1.7a", false},
        {"1.6.0.75", "2.x", false},
        {"1.6.0.75", ".7", false},
        {"1.6.0.75", "2147483648", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Actual) + " / " + c.Server);
        EXPECT_EQ(FCheck->CompareProgramVersion(QString::fromLatin1(c.Actual), QString::fromLatin1(c.Server)), c.Newer);
    }
}

} // namespace

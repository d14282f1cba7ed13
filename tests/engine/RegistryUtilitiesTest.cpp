/*
 * Tests the registry-style value store and the date and dialog helpers, each resolved through the
 * service locator. The store tests cover case-insensitive key and value names, keys created on
 * first write and binary values kept apart from strings. They also cover failed writes reported
 * through error dialogs and stores that are no regular file. The utility tests cover the fixed
 * German date text, parsing with a two-digit year window and the dialog answer when none is
 * queued.
 */
#include "engine/uInterfaces.h"
#include "engine/uRegistryFunctions.h"
#include "platform/uContainer.h"
#include "support/SpecialFiles.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>

namespace {
const QString kKey = QStringLiteral("Software\\Tarvik\\VarnUpdateAll");
const QString kHostKeys = QStringLiteral("Software\\Tarvik\\SecureBridge\\Keys");

class RegistryTest : public TServiceTest {
protected:
    // Resolved on each call instead of being held in a field.
    std::shared_ptr<IRegistryFunctions> Reg() { return TServiceLocator::GetService<IRegistryFunctions>(); }
};
} // namespace

TEST_F(RegistryTest, StringValuesRoundTripAndCreateTheirKeys)
{
    // The store starts empty for each test, so the key is absent and reading gives empty text.
    EXPECT_FALSE(Reg()->KeyExists(kKey));
    EXPECT_FALSE(Reg()->ValueExists(kKey, QStringLiteral("RootDir")));
    EXPECT_TRUE(Reg()->ReadStringValue(kKey, QStringLiteral("RootDir")).isEmpty());
    Reg()->WriteStringValue(kKey, QStringLiteral("RootDir"), QStringLiteral("/home/anna/Simulationen"));
    // The write created the parent key as well.
    EXPECT_TRUE(Reg()->KeyExists(QStringLiteral("Software\\Tarvik")));
    EXPECT_TRUE(Reg()->KeyExists(QStringLiteral("software\\TARVIK\\varnupdateall")));
    EXPECT_TRUE(Reg()->ValueExists(kKey, QStringLiteral("rootdir")));
    EXPECT_EQ(Reg()->ReadStringValue(kKey, QStringLiteral("ROOTDIR")), QStringLiteral("/home/anna/Simulationen"));
    // A write under the name in another case replaces the same value instead of adding a second
    // one.
    Reg()->WriteStringValue(kKey, QStringLiteral("rootDir"), QStringLiteral("/x"));
    EXPECT_EQ(Reg()->ReadStringValue(kKey, QStringLiteral("RootDir")), QStringLiteral("/x"));
    // None of these calls raised a message.
    EXPECT_TRUE(FDialogs->Messages().isEmpty());
}

TEST_F(RegistryTest, DeleteValue)
{
    // Deleting from a missing key fails and does not create the key.
    EXPECT_FALSE(Reg()->DeleteValue(kKey, QStringLiteral("LastUpdateDate")));
    EXPECT_FALSE(Reg()->KeyExists(kKey));
    Reg()->WriteStringValue(kKey, QStringLiteral("Version"), QStringLiteral("1.6.0"));
    // Once the key exists, deleting an absent value counts as success.
    EXPECT_TRUE(Reg()->DeleteValue(kKey, QStringLiteral("LastUpdateDate")));
    Reg()->WriteStringValue(kKey, QStringLiteral("LastUpdateDate"), QStringLiteral("01.01.2026 00:00:00"));
    EXPECT_TRUE(Reg()->DeleteValue(kKey, QStringLiteral("LastUpdateDate")));
    EXPECT_FALSE(Reg()->ValueExists(kKey, QStringLiteral("LastUpdateDate")));
    EXPECT_TRUE(Reg()->ValueExists(kKey, QStringLiteral("Version")));
    // The key stays when its last value goes.
    EXPECT_TRUE(Reg()->DeleteValue(kKey, QStringLiteral("Version")));
    EXPECT_TRUE(Reg()->KeyExists(kKey));
}

TEST_F(RegistryTest, BinaryValuesStayDistinctFromStrings)
{
    Reg()->WriteBinaryValue(kHostKeys, QStringLiteral("update.example"), Bytes("\x00\x01key\xFF"));
    // An empty binary value is written but does not count as existing, and neither does a string
    // value under the key.
    Reg()->WriteBinaryValue(kHostKeys, QStringLiteral("empty"), QByteArray());
    Reg()->WriteStringValue(kHostKeys, QStringLiteral("text"), QStringLiteral("abc"));
    EXPECT_TRUE(Reg()->BinaryValueExists(kHostKeys, QStringLiteral("UPDATE.example")));
    EXPECT_FALSE(Reg()->BinaryValueExists(kHostKeys, QStringLiteral("empty")));
    EXPECT_FALSE(Reg()->BinaryValueExists(kHostKeys, QStringLiteral("text")));
    EXPECT_FALSE(Reg()->BinaryValueExists(QStringLiteral("Software\\None"), QStringLiteral("x")));
    QByteArray value;
    // Returns the byte count, 6 here, with the zero byte and 0xFF kept.
    EXPECT_EQ(Reg()->ReadBinaryValue(kHostKeys, QStringLiteral("update.example"), value), 6);
    EXPECT_EQ(value, Bytes("\x00\x01key\xFF"));
    // A missing value gives 0, while a missing key gives -1 in the next line.
    EXPECT_EQ(Reg()->ReadBinaryValue(kHostKeys, QStringLiteral("missing"), value), 0);
    EXPECT_EQ(Reg()->ReadBinaryValue(QStringLiteral("Software\\None"), QStringLiteral("x"), value), -1);
    // Reading a binary value as a string shows the read error.
    EXPECT_TRUE(Reg()->ReadStringValue(kHostKeys, QStringLiteral("update.example")).isEmpty());
    // The failed string read showed exactly this one message.
    EXPECT_EQ(FDialogs->Messages(),
              QStringList{QStringLiteral("Datenwert von \"update.example\" konnte nicht gelesen werden")});
}

TEST_F(RegistryTest, FailedWriteIsReported)
{
    // The store's folder is a file: nothing can be written there.
    FTemp.Write(QStringLiteral("blocked"), "x");
    // The store path comes from this variable; placing it below a plain file makes its folder
    // impossible to create.
    qputenv("VARNUPDATEALL_REGISTRY", FTemp.File(QStringLiteral("blocked/registry.ini")).toLocal8Bit());
    Reg()->WriteStringValue(kKey, QStringLiteral("RootDir"), QStringLiteral("/data"));
    Reg()->WriteBinaryValue(kHostKeys, QStringLiteral("h"), QByteArray("k"));
    // Each failed write shows one error dialog, and the binary write's text names no value.
    ASSERT_EQ(FDialogs->Shown().size(), 2u);
    EXPECT_EQ(FDialogs->Shown()[0].Message, QStringLiteral("Datenwert \"/data\" konnte nicht geschrieben werden"));
    EXPECT_EQ(FDialogs->Shown()[0].Type, TMsgDlgType::mtError);
    EXPECT_EQ(FDialogs->Shown()[1].Message, QStringLiteral("Datenwert konnte nicht geschrieben werden"));
}

// A store that is no file (a pipe that no one writes to, a socket, a link to a
// device) is never read: it holds no value, and a write fails as into a store that
// cannot be written; the thing stays.
TEST_F(RegistryTest, AStoreThatIsNoFileIsNeverWaitedFor)
{
    // The store that the fixture names.
    const QString store = FTemp.File(QStringLiteral("registry.ini"));
    for (const TNoFile::TKind kind : TNoFile::cKinds) {
        const TNoFile thing(kind, store);
        SCOPED_TRACE(thing.Name());
        ASSERT_TRUE(thing.Made());
        // Counts the dialogs so far, since earlier kinds in the loop have added theirs.
        const size_t shown = FDialogs->Shown().size();
        EXPECT_FALSE(Reg()->KeyExists(kKey));
        EXPECT_TRUE(Reg()->ReadStringValue(kKey, QStringLiteral("RootDir")).isEmpty());
        Reg()->WriteStringValue(kKey, QStringLiteral("RootDir"), QStringLiteral("/data"));
        ASSERT_EQ(FDialogs->Shown().size(), shown + 1);
        EXPECT_EQ(FDialogs->Shown().back().Message,
                  QStringLiteral("Datenwert \"/data\" konnte nicht geschrieben werden"));
        EXPECT_FALSE(thing.LetReaderGo());
        // The thing is still in place and was not replaced by a written file.
        EXPECT_FALSE(QFileInfo(store).isFile());
    }
}

namespace {
class UtilitiesTest : public TServiceTest {
protected:
    std::shared_ptr<IUtilities> U() { return TServiceLocator::GetService<IUtilities>(); }
};
} // namespace

TEST_F(UtilitiesTest, DateTimeTextIsFixedAndCutsMilliseconds)
{
    // The text is day.month.year hours:minutes:seconds with leading zeros.
    EXPECT_EQ(U()->ConvertDateTimeToString(TDateTime::EncodeDate(2026, 1, 1)), QStringLiteral("01.01.2026 00:00:00"));
    // The 999 ms are cut, not rounded up to the next second.
    EXPECT_EQ(U()->ConvertDateTimeToString(TDateTime::EncodeDateTime(2025, 12, 31, 23, 59, 59, 999)),
              QStringLiteral("31.12.2025 23:59:59"));
    EXPECT_EQ(U()->ConvertDateTimeToString(TDateTime::EncodeDateTime(2025, 3, 5, 7, 4, 9)),
              QStringLiteral("05.03.2025 07:04:09"));
}

TEST_F(UtilitiesTest, ParsingGermanDates)
{
    struct Case {
        QString Text;
        bool DateTimeOk;
        TDateTime Expected;
    };
    // Two-digit years fall into the hundred years that begin 50 years before now.
    const int windowStart = QDate::currentDate().year() - 50;
    // For example, in 2025 the window starts at 1975, so "76" means 1976 and "74" means 2074.
    const int oldYear = (windowStart + 1) % 100;  // lies just after the window's start
    const int newYear = (windowStart + 99) % 100; // lies at the window's end
    // The failures cover a missing year, empty and non-date text, 31 February, hour 25, slashes
    // and trailing text.
    const Case cases[] = {
        {"05.03.2025 07:04:09", true, TDateTime::EncodeDateTime(2025, 3, 5, 7, 4, 9)},
        {"5.3.2025 7:04:09", true, TDateTime::EncodeDateTime(2025, 3, 5, 7, 4, 9)},
        {"28.05.2025", true, TDateTime::EncodeDate(2025, 5, 28)},
        {"28.05.25", true, TDateTime::EncodeDate(2025, 5, 28)},
        {QStringLiteral("1.2.%1").arg(oldYear), true, TDateTime::EncodeDate(windowStart + 1, 2, 1)},
        {QStringLiteral("1.2.%1").arg(newYear, 2, 10, QLatin1Char('0')), true,
         TDateTime::EncodeDate(windowStart + 99, 2, 1)},
        {"1.1.2026 12:30", true, TDateTime::EncodeDateTime(2026, 1, 1, 12, 30, 0)},
        // Blanks around the parts, a "." after the year and an hour alone are accepted.
        {" 5. 3. 2025  7 : 04 ", true, TDateTime::EncodeDateTime(2025, 3, 5, 7, 4, 0)},
        {"28.05.2025.", true, TDateTime::EncodeDate(2025, 5, 28)},
        {"05.03.2025 07", true, TDateTime::EncodeDateTime(2025, 3, 5, 7, 0, 0)},
        {"28.05.", false, {}},
        {"", false, {}},
        {"abc", false, {}},
        {"31.02.2025", false, {}},
        {"05.03.2025 25:00:00", false, {}},
        {"05/03/2025", false, {}},
        {"05.03.2025 07:04:09x", false, {}},
    };
    for (const auto& c : cases) {
        TDateTime dt;
        EXPECT_EQ(U()->ConvertStringToDateTime(c.Text, dt), c.DateTimeOk) << c.Text.toStdString();
        if (c.DateTimeOk) {
            // Compared as the double day value, so date and time must match exactly.
            EXPECT_DOUBLE_EQ(dt.Value, c.Expected.Value) << c.Text.toStdString();
        }
    }
    TDateTime d;
    ASSERT_TRUE(U()->ConvertStringToDate(QStringLiteral("28.05.2025"), d));
    EXPECT_EQ(d.Value, TDateTime::EncodeDate(2025, 5, 28).Value);
    // ConvertStringToDate refuses text that carries a time.
    EXPECT_FALSE(U()->ConvertStringToDate(QStringLiteral("28.05.2025 10:00:00"), d));
    // Every text written parses back to the same second.
    const TDateTime now = TDateTime::Now();
    // Round trip of the current time, compared as text because the milliseconds are cut.
    ASSERT_TRUE(U()->ConvertStringToDateTime(U()->ConvertDateTimeToString(now), d));
    EXPECT_EQ(U()->ConvertDateTimeToString(d), U()->ConvertDateTimeToString(now));
}

TEST_F(UtilitiesTest, MessageDialogReturnsTheAnswer)
{
    FDialogs->QueueAnswer(mrYes);
    // The queued Yes is returned as given.
    EXPECT_EQ(U()->MessageDlgPosCenter(QStringLiteral("Frage?"), TMsgDlgType::mtConfirmation, mbYes | mbNo, nullptr, -1,
                                       QString()),
              mrYes);
    // Without an answer the safe one: No.
    EXPECT_EQ(U()->MessageDlgPosCenter(QStringLiteral("Frage?"), TMsgDlgType::mtConfirmation, mbYes | mbNo, nullptr, -1,
                                       QString()),
              mrNo);
}

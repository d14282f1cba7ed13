/*
 * Checks the system utilities' number parsing, trimming, ASCII case folding and day-count dates
 * against fixed inputs and expected results. The parser cases pair a text with whether it parses
 * and the value it must give. The date checks trace values through a fractional day count whose
 * day zero is 30 December 1899.
 */
#include "platform/uSysUtils.h"
#include "support/TestSupport.h"
#include <limits>

TEST(SysUtils, TryStrToIntFollowsThePlatformRules)
{
    struct Case {
        const char* Text;
        bool Ok;
        int Value;
    };
    // Hex texts of up to 32 bits wrap into the signed range, so "$FFFFFFFF" gives -1. A decimal
    // text one above INT_MAX fails. A leading blank is accepted, but a leading tab or a trailing
    // blank is not.
    const Case cases[] = {
        {"22", true, 22},
        {" 22", true, 22},
        {"22 ", false, 0},
        {"$16", true, 22},
        {"0x16", true, 22},
        {"0X16", true, 22},
        {"x16", true, 22},
        {"-5", true, -5},
        {"+7", true, 7},
        {"09", true, 9},
        {"", false, 0},
        {"abc", false, 0},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"-2147483648", true, INT_MIN},
        {"1.5", false, 0},
        {"$", false, 0},
        {"\t1", false, 0},
        {"$FFFFFFFF", true, -1},
        {"$100000000", false, 0},
        {"0x7fffffff", true, INT_MAX},
        // Too many digits for 64 bits must never wrap around to a small value.
        {"92233720368547758080", false, 0},
        {"18446744073709551616", false, 0},
        {"$80000000000000000", false, 0},
        {"00000000000000000000000009", true, 9},
    };
    for (const auto& c : cases) {
        int v = 0;
        EXPECT_EQ(TryStrToInt(QString::fromLatin1(c.Text), v), c.Ok) << c.Text;
        // Only successful cases fix a value; a failure is judged by the result alone.
        if (c.Ok) {
            EXPECT_EQ(v, c.Value) << c.Text;
        }
    }
}

TEST(SysUtils, TryStrToInt64RangeAndOverflow)
{
    qint64 v = 0;
    EXPECT_TRUE(TryStrToInt64(QStringLiteral("-9223372036854775808"), v));
    EXPECT_EQ(v, std::numeric_limits<qint64>::min());
    EXPECT_FALSE(TryStrToInt64(QStringLiteral("9223372036854775808"), v));
    EXPECT_FALSE(TryStrToInt64(QStringLiteral("92233720368547758080"), v));
    // Seventeen hex digits fail, while sixteen F's wrap to -1, as in the 32-bit case.
    EXPECT_FALSE(TryStrToInt64(QStringLiteral("$10000000000000000"), v));
    EXPECT_TRUE(TryStrToInt64(QStringLiteral("$FFFFFFFFFFFFFFFF"), v));
    EXPECT_EQ(v, -1);
}

TEST(SysUtils, TrimAndAsciiFolding)
{
    EXPECT_EQ(Trim(QStringLiteral("\t x \r\n")), QStringLiteral("x"));
    // The no-break space U+00A0 is not trimmed.
    EXPECT_EQ(Trim(QString::fromUtf16(u"\u00A0x")), QString::fromUtf16(u"\u00A0x"));
    // Only ASCII letters change case; SameText below follows the same rule, so "ä" and "Ä" differ.
    EXPECT_EQ(AsciiUpper(QStringLiteral("copyÄä")), QStringLiteral("COPYÄä"));
    EXPECT_TRUE(SameText(QStringLiteral("UpdateExit"), QStringLiteral("UPDATEEXIT")));
    EXPECT_FALSE(SameText(QStringLiteral("ä"), QStringLiteral("Ä")));
}

TEST(SysUtils, DateTimeCountsDaysFromTheEpoch)
{
    EXPECT_EQ(TDateTime::EncodeDate(1899, 12, 30).Value, 0.0);
    EXPECT_EQ(TDateTime::EncodeDate(1900, 1, 1).Value, 2.0);
    // The time is a fraction of a day: 2000-01-01 is day 36526, and noon adds 0.5.
    EXPECT_EQ(TDateTime::EncodeDateTime(2000, 1, 1, 12, 0, 0).Value, 36526.5);
    EXPECT_EQ(TDateTime::MinDateTime().Value, -657434.0);
    // Milliseconds survive the conversion into QDateTime.
    const QDateTime back = TDateTime::EncodeDateTime(2025, 3, 5, 7, 4, 9, 250).ToQDateTime();
    EXPECT_EQ(back, QDateTime(QDate(2025, 3, 5), QTime(7, 4, 9, 250)));
}

/*
 * Implements the run-time helpers: the program's error type with its German message, a guard that
 * turns any exception into a reported text, trimming, ASCII-only case folding, integer parsing and
 * the day-count date type. Both integer converters share one parser that yields the sign, the base
 * and an unsigned magnitude, and each applies its own range limits. TDateTime converts through
 * QDate day differences from the 30 December 1899 epoch, with the time fraction mirrored for dates
 * before it.
 */
#include "platform/uSysUtils.h"

#include <QLocale>
#include <QTimeZone>
#include <cmath>
#include <limits>

// The QString message is kept beside the std::string copy so that Message() returns it unchanged;
// what() carries its UTF-8 form.
EVarnError::EVarnError(const QString& aMessage) : std::runtime_error(aMessage.toStdString()), FMessage(aMessage)
{
}

void RunGuarded(const std::function<void()>& aWork, const std::function<void(const QString&)>& aReport)
{
    // The program's own error is caught first so that its QString message is used; because
    // EVarnError is also a std::exception, swapping the handlers would route it through what().
    try {
        aWork();
    } catch (const EVarnError& e) {
        aReport(e.Message());
    } catch (const std::exception& e) {
        // The what() text of other exceptions is decoded from the local 8-bit encoding.
        aReport(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        aReport(QStringLiteral("Unbekannter Fehler"));
    }
}

QString TrimLeft(const QString& s)
{
    qsizetype i = 0;
    // Every character from U+0000 to U+0020, control characters included, counts as blank;
    // non-breaking spaces and other Unicode blanks stay.
    while (i < s.size() && s.at(i).unicode() <= 0x20)
        ++i;
    return s.mid(i);
}

QString TrimRight(const QString& s)
{
    qsizetype n = s.size();
    while (n > 0 && s.at(n - 1).unicode() <= 0x20)
        --n;
    return s.left(n);
}

QString Trim(const QString& s)
{
    return TrimLeft(TrimRight(s));
}

QString AsciiUpper(const QString& s)
{
    QString r = s;
    for (auto& ch : r) {
        const char16_t c = ch.unicode();
        // Only a to z move, so AsciiUpper("straße") is "STRAßE".
        if (c >= u'a' && c <= u'z')
            ch = QChar(char16_t(c - 32));
    }
    return r;
}

QString AsciiLower(const QString& s)
{
    QString r = s;
    for (auto& ch : r) {
        const char16_t c = ch.unicode();
        if (c >= u'A' && c <= u'Z')
            ch = QChar(char16_t(c + 32));
    }
    return r;
}

bool SameText(const QString& a, const QString& b)
{
    // Folding never changes the length, so the length check only shortcuts the comparison.
    return a.size() == b.size() && AsciiUpper(a) == AsciiUpper(b);
}

bool StartsText(const QString& aPrefix, const QString& s)
{
    // An empty prefix matches any string.
    return s.size() >= aPrefix.size() && SameText(s.left(aPrefix.size()), aPrefix);
}

namespace {

// Blanks, sign, base and digits as the platform reads them; false for anything else
// and for a magnitude beyond 64 bits.
bool ParseInteger(const QString& s, bool& aNegative, bool& aHex, quint64& aMagnitude)
{
    // Only U+0020 is skipped, and only in front; trailing blanks make the text invalid.
    qsizetype i = 0;
    while (i < s.size() && s.at(i) == u' ')
        ++i;
    aNegative = false;
    if (i < s.size() && (s.at(i) == u'+' || s.at(i) == u'-')) {
        aNegative = s.at(i) == u'-';
        ++i;
    }
    aHex = false;
    // A lone "$", "x" or "X" marks hex. "0x" is checked afterwards, and only when a character
    // follows the "0", so a plain "0" stays decimal.
    if (i < s.size() && (s.at(i) == u'$' || s.at(i) == u'x' || s.at(i) == u'X')) {
        aHex = true;
        ++i;
    } else if (i + 1 < s.size() && s.at(i) == u'0' && (s.at(i + 1) == u'x' || s.at(i + 1) == u'X')) {
        aHex = true;
        i += 2;
    }
    // A text that is empty, only blanks, or a sign or prefix with no digits after it fails.
    if (i >= s.size())
        return false;
    const quint64 base = aHex ? 16 : 10;
    quint64 value = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s.at(i).unicode();
        quint64 digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (aHex && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (aHex && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return false;
        // Rejects before multiplying so value * base + digit can never wrap past 64 bits.
        if (value > (std::numeric_limits<quint64>::max() - digit) / base)
            return false;
        value = value * base + digit;
    }
    aMagnitude = value;
    return true;
}

} // namespace

bool TryStrToInt64(const QString& s, qint64& aValue)
{
    bool negative = false;
    bool hex = false;
    quint64 magnitude = 0;
    if (!ParseInteger(s, negative, hex, magnitude))
        return false;
    // Hexadecimal texts may name the full 64-bit pattern, as the platform allows.
    const quint64 limit = static_cast<quint64>(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0);
    // Decimal magnitudes stop at 9223372036854775807, or one more when negative, so
    // "-9223372036854775808" is accepted. Hex magnitudes may be any 64-bit value and are cast as
    // bit patterns, so "$FFFFFFFFFFFFFFFF" is -1.
    if (!hex && magnitude > limit)
        return false;
    // Negation is done on the unsigned magnitude, so the minimum value never overflows a signed
    // negation.
    aValue = static_cast<qint64>(negative ? 0 - magnitude : magnitude);
    return true;
}

bool TryStrToInt(const QString& s, int& aValue)
{
    bool negative = false;
    bool hex = false;
    quint64 magnitude = 0;
    if (!ParseInteger(s, negative, hex, magnitude))
        return false;
    // Hexadecimal texts may name the full 32-bit pattern, as the platform allows.
    const quint64 limit = hex ? std::numeric_limits<quint32>::max()
                              : static_cast<quint64>(std::numeric_limits<int>::max()) + (negative ? 1 : 0);
    // "$FFFFFFFF" passes the 32-bit limit and becomes the pattern 0xFFFFFFFF, which reads as -1.
    // "2147483648" fails and "-2147483648" passes.
    if (magnitude > limit)
        return false;
    const quint32 pattern = static_cast<quint32>(magnitude);
    // Unsigned negation of the pattern: "-$1" gives 0u - 1, which is -1 as an int.
    aValue = static_cast<int>(negative ? 0u - pattern : pattern);
    return true;
}

int StrToIntDef(const QString& s, int aDefault)
{
    int v = 0;
    // Any failing text, the empty one included, gives aDefault.
    return TryStrToInt(s, v) ? v : aDefault;
}

namespace {
// Day 0 of the day count.
const QDate kEpoch(1899, 12, 30);
}

TDateTime TDateTime::EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMin, int aSec, int aMSec)
{
    // daysTo counts calendar days and is negative before the epoch. The time fraction is
    // milliseconds over 86400000, so 12:00 adds 0.5.
    const qint64 days = kEpoch.daysTo(QDate(aYear, aMonth, aDay));
    const double frac = (aHour * 3600000.0 + aMin * 60000.0 + aSec * 1000.0 + aMSec) / 86400000.0;
    // The platform's encoding of dates before the epoch keeps the fraction positive
    // in magnitude: -1.25 is 29 December 1899, 06:00.
    return TDateTime(days >= 0 ? days + frac : days - frac);
}

TDateTime TDateTime::EncodeDate(int aYear, int aMonth, int aDay)
{
    return EncodeDateTime(aYear, aMonth, aDay, 0, 0, 0, 0);
}

TDateTime TDateTime::FromQDateTime(const QDateTime& dt)
{
    const QDate d = dt.date();
    const QTime t = dt.time();
    return EncodeDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
}

QDateTime TDateTime::ToQDateTime() const
{
    // The whole part gives the day and the magnitude of the rest gives the time, undoing the
    // mirrored fraction: -1.25 gives 29 December 1899 and a quarter day, 06:00.
    const double whole = std::trunc(Value);
    double frac = std::fabs(Value - whole);
    qint64 ms = std::llround(frac * 86400000.0);
    qint64 days = static_cast<qint64>(whole);
    if (ms >= 86400000) {
        // Rounding reached the next day: keep the last millisecond of this one.
        ms = 86399999;
    }
    const QDate date = kEpoch.addDays(days);
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

TDateTime TDateTime::Now()
{
    return FromQDateTime(QDateTime::currentDateTime());
}

TDateTime TDateTime::MinDateTime()
{
    // Goes through EncodeDateTime like any date, giving a large negative day count.
    return EncodeDate(100, 1, 1);
}

TDateTime TDateTime::DateOf() const
{
    // trunc rounds toward zero, so dates before the epoch also keep their day and lose the time.
    return TDateTime(std::trunc(Value));
}

QString DateTimeToStr(const TDateTime& dt)
{
    // The user's short date format with a four-digit year, as a desktop shows it;
    // without a configured locale the German form.
    const QLocale locale;
    QString dateFormat = QStringLiteral("dd.MM.yyyy");
    // Under the C locale the German format stays. Otherwise the locale's short format is used,
    // widened from a two-digit year: "dd.MM.yy" becomes "dd.MM.yyyy".
    if (locale.language() != QLocale::C) {
        dateFormat = locale.dateFormat(QLocale::ShortFormat);
        if (!dateFormat.contains(QStringLiteral("yyyy")))
            dateFormat.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    }
    const QDateTime q = dt.ToQDateTime();
    const QString date = locale.toString(q.date(), dateFormat);
    // Exactly midnight prints the date alone; any other time is added as 24-hour HH:mm:ss without
    // milliseconds.
    if (q.time() == QTime(0, 0))
        return date;
    return date + u' ' + locale.toString(q.time(), QStringLiteral("HH:mm:ss"));
}

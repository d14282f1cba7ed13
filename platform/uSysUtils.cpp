#include "platform/uSysUtils.h"

#include <QLocale>
#include <QTimeZone>
#include <cmath>
#include <limits>

EVarnError::EVarnError(const QString& aMessage)
    : std::runtime_error(aMessage.toStdString()), FMessage(aMessage)
{
}

QString TrimLeft(const QString& s)
{
    qsizetype i = 0;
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
    return a.size() == b.size() && AsciiUpper(a) == AsciiUpper(b);
}

bool StartsText(const QString& aPrefix, const QString& s)
{
    return s.size() >= aPrefix.size() && SameText(s.left(aPrefix.size()), aPrefix);
}

bool TryStrToInt64(const QString& s, qint64& aValue)
{
    qsizetype i = 0;
    while (i < s.size() && s.at(i) == u' ')
        ++i;
    bool negative = false;
    if (i < s.size() && (s.at(i) == u'+' || s.at(i) == u'-')) {
        negative = s.at(i) == u'-';
        ++i;
    }
    int base = 10;
    if (i < s.size() && (s.at(i) == u'$' || s.at(i) == u'x' || s.at(i) == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s.at(i) == u'0' && (s.at(i + 1) == u'x' || s.at(i + 1) == u'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size())
        return false;
    unsigned long long value = 0;
    const unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<qint64>::max()) + 1;
    for (; i < s.size(); ++i) {
        const char16_t c = s.at(i).unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return false;
        value = value * base + digit;
        if (value > limit)
            return false;
    }
    if (!negative && value == limit)
        return false;
    aValue = negative ? static_cast<qint64>(0 - value) : static_cast<qint64>(value);
    return true;
}

bool TryStrToInt(const QString& s, int& aValue)
{
    qint64 v = 0;
    if (!TryStrToInt64(s, v))
        return false;
    // Hexadecimal texts may name the full 32-bit pattern, as the platform allows.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    aValue = static_cast<int>(v);
    return true;
}

int StrToIntDef(const QString& s, int aDefault)
{
    int v = 0;
    return TryStrToInt(s, v) ? v : aDefault;
}

namespace {
const QDate kEpoch(1899, 12, 30);
}

TDateTime TDateTime::EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMin, int aSec,
                                    int aMSec)
{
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
    return EncodeDate(100, 1, 1);
}

TDateTime TDateTime::DateOf() const
{
    return TDateTime(std::trunc(Value));
}

QString DateTimeToStr(const TDateTime& dt)
{
    // The user's short date format with a four-digit year, as a desktop shows it;
    // without a configured locale the German form.
    const QLocale locale;
    QString dateFormat = QStringLiteral("dd.MM.yyyy");
    if (locale.language() != QLocale::C) {
        dateFormat = locale.dateFormat(QLocale::ShortFormat);
        if (!dateFormat.contains(QStringLiteral("yyyy")))
            dateFormat.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    }
    const QDateTime q = dt.ToQDateTime();
    const QString date = locale.toString(q.date(), dateFormat);
    if (q.time() == QTime(0, 0))
        return date;
    return date + u' ' + locale.toString(q.time(), QStringLiteral("HH:mm:ss"));
}

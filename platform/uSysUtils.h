#pragma once
// Run-time helpers in the manner of the Windows run-time library the program was
// first written against: the program's error type, trimming, ASCII case folding,
// integer conversion and the day-count date type.

#include <QDateTime>
#include <QString>
#include <functional>
#include <stdexcept>

// The program's own error. Carries a German message for the user.
class EVarnError : public std::runtime_error {
public:
    explicit EVarnError(const QString& aMessage);
    QString Message() const { return FMessage; }

private:
    QString FMessage;
};

// Runs aWork; an error of any kind (the program's own, a standard one or an unknown
// one) is handed to aReport as its text and goes no further.
void RunGuarded(const std::function<void()>& aWork, const std::function<void(const QString&)>& aReport);

// Removes every character up to U+0020 at both ends, nothing else.
QString Trim(const QString& s);
QString TrimLeft(const QString& s);
QString TrimRight(const QString& s);

// Folds ASCII letters only; every other character stays as it is.
QString AsciiUpper(const QString& s);
QString AsciiLower(const QString& s);
bool SameText(const QString& a, const QString& b);
bool StartsText(const QString& aPrefix, const QString& s);

// Integer conversion with the platform's rules: leading blanks, an optional sign,
// decimal digits or hexadecimal ones after "$", "x", "X", "0x" or "0X"; nothing may
// follow and the value must fit 32 bits (a hexadecimal text may give the full 32-bit
// pattern: "$FFFFFFFF" is -1). "09" is 9.
bool TryStrToInt(const QString& s, int& aValue);
int StrToIntDef(const QString& s, int aDefault);
// The same rules for 64-bit values.
bool TryStrToInt64(const QString& s, qint64& aValue);

// Days since 30 December 1899; the fraction is the time of day.
struct TDateTime {
    double Value = 0.0;

    TDateTime() = default;
    explicit TDateTime(double v) : Value(v) {}

    static TDateTime Now();
    // Local date and time <-> day count.
    static TDateTime FromQDateTime(const QDateTime& dt);
    QDateTime ToQDateTime() const;
    static TDateTime EncodeDate(int aYear, int aMonth, int aDay);
    static TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMin, int aSec, int aMSec = 0);
    // The smallest value, 1 January 100: a date not yet read.
    static TDateTime MinDateTime();

    // Whole-day part (the date), as the platform's Trunc/DateOf.
    TDateTime DateOf() const;

    friend bool operator==(const TDateTime& a, const TDateTime& b) { return a.Value == b.Value; }
    friend bool operator<(const TDateTime& a, const TDateTime& b) { return a.Value < b.Value; }
    friend bool operator>(const TDateTime& a, const TDateTime& b) { return a.Value > b.Value; }
    friend bool operator<=(const TDateTime& a, const TDateTime& b) { return a.Value <= b.Value; }
    friend bool operator>=(const TDateTime& a, const TDateTime& b) { return a.Value >= b.Value; }
};

// The user's locale format of a date and time, for protocol, history and log lines.
QString DateTimeToStr(const TDateTime& dt);

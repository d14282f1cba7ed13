#include "engine/uUtilities.h"

#include "platform/uContainer.h"

#include <QDate>
#include <QTime>

namespace {

void SkipBlanks(const QString& s, qsizetype& aPos)
{
    while (aPos < s.size() && s.at(aPos) == u' ')
        ++aPos;
}

// Reads an unsigned decimal number after optional blanks; its digit count goes to aDigits.
bool ReadNumber(const QString& s, qsizetype& aPos, int& aValue, int& aDigits)
{
    SkipBlanks(s, aPos);
    aValue = 0;
    aDigits = 0;
    while (aPos < s.size() && s.at(aPos).isDigit() && s.at(aPos).unicode() < 128) {
        if (aDigits >= 9)
            return false;
        aValue = aValue * 10 + (s.at(aPos).unicode() - u'0');
        ++aDigits;
        ++aPos;
    }
    return aDigits > 0;
}

// Takes the separator after optional blanks; false (and nothing taken) when it is not there.
bool ScanChar(const QString& s, qsizetype& aPos, QChar aChar)
{
    qsizetype pos = aPos;
    SkipBlanks(s, pos);
    if (pos >= s.size() || s.at(pos) != aChar)
        return false;
    aPos = pos + 1;
    return true;
}

// A German date: day, month and optionally the year, separated by "." (blanks allowed
// around the parts, a "." may follow the year); a missing year is the current one, a
// one- or two-digit year lies in the hundred years that begin 50 years before the
// current one.
bool ScanDate(const QString& s, qsizetype& aPos, QDate& aDate)
{
    int day = 0, month = 0, year = 0, digits = 0, yearDigits = 0;
    if (!ReadNumber(s, aPos, day, digits) || !ScanChar(s, aPos, u'.') || !ReadNumber(s, aPos, month, digits))
        return false;
    const int currentYear = QDate::currentDate().year();
    if (ScanChar(s, aPos, u'.')) {
        if (!ReadNumber(s, aPos, year, yearDigits))
            return false;
        if (yearDigits <= 2) {
            // The century window starts 50 years before the current year.
            const int windowStart = currentYear - 50;
            year += (windowStart / 100) * 100;
            if (year < windowStart)
                year += 100;
        }
        ScanChar(s, aPos, u'.');
    } else {
        year = currentYear;
    }
    SkipBlanks(s, aPos);
    const QDate d(year, month, day);
    if (!d.isValid() || year < 1 || year > 9999)
        return false;
    aDate = d;
    return true;
}

// Hours, optionally minutes, seconds and milliseconds, separated by ":" (and ",").
bool ScanTime(const QString& s, qsizetype& aPos, QTime& aTime)
{
    int hour = 0, minute = 0, second = 0, msec = 0, digits = 0;
    if (!ReadNumber(s, aPos, hour, digits))
        return false;
    if (ScanChar(s, aPos, u':')) {
        if (!ReadNumber(s, aPos, minute, digits))
            return false;
        if (ScanChar(s, aPos, u':')) {
            if (!ReadNumber(s, aPos, second, digits))
                return false;
            if (ScanChar(s, aPos, u',') && (!ReadNumber(s, aPos, msec, digits) || digits > 3))
                return false;
        }
    }
    SkipBlanks(s, aPos);
    const QTime t(hour, minute, second, msec);
    if (!t.isValid())
        return false;
    aTime = t;
    return true;
}

} // namespace

QString TUtilities::ConvertDateTimeToString(const TDateTime& aDateTime)
{
    const QDateTime dt = aDateTime.ToQDateTime();
    const QDate d = dt.date();
    const QTime t = dt.time();
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return two(d.day()) + u'.' + two(d.month()) + u'.' + QString::number(d.year()) + u' ' + two(t.hour()) + u':'
           + two(t.minute()) + u':' + two(t.second());
}

bool TUtilities::ConvertStringToDate(const QString& aInputString, TDateTime& aDateTime)
{
    qsizetype pos = 0;
    QDate d;
    if (!ScanDate(aInputString, pos, d))
        return false;
    SkipBlanks(aInputString, pos);
    if (pos != aInputString.size())
        return false;
    aDateTime = TDateTime::EncodeDate(d.year(), d.month(), d.day());
    return true;
}

bool TUtilities::ConvertStringToDateTime(const QString& aInputString, TDateTime& aDateTime)
{
    qsizetype pos = 0;
    QDate d;
    if (!ScanDate(aInputString, pos, d))
        return false;
    QTime t(0, 0);
    SkipBlanks(aInputString, pos);
    if (pos < aInputString.size()) {
        if (!ScanTime(aInputString, pos, t))
            return false;
        SkipBlanks(aInputString, pos);
        if (pos != aInputString.size())
            return false;
    }
    aDateTime = TDateTime::EncodeDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
    return true;
}

int TUtilities::MessageDlgPosCenter(const QString& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons,
                                    QObject* ParentForm, int /*HelpCtx*/, const QString& /*HelpFileName*/)
{
    return Dialogs()->MessageDlg(Msg, DlgType, Buttons, ParentForm);
}

void Register_uUtilities(TContainer& aContainer)
{
    aContainer.RegisterType<TUtilities>().Implements<IUtilities>();
}

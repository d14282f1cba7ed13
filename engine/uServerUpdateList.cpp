/*
 * Fetches the server's update list through a temporary file beside the program and keeps its lines
 * and its date in this object. The date is taken from the list's first line and compared, as the
 * end of its day, with the previous start stored in the registry. The object is one shared
 * instance, so CreateUpdateList has to run first. Until then the count is 0, the date is
 * MinDateTime and the edit is left alone.
 */
#include "engine/uServerUpdateList.h"

#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"

#include <QObject>
#include <QVariant>

namespace {

const QString cServerListName = QStringLiteral("/UPDATES/UpdateListe.dat");
const QString cLocalListName = QStringLiteral("UpdateListe.dat");

// 24 hours times 3600 seconds times 1000 milliseconds.
constexpr qint64 cMSecsPerDay = 86400000;
// 23 hours, 59 minutes and 59 seconds.
constexpr qint64 cEndOfDayOffset = (23 * 3600 + 59 * 60 + 59) * 1000;

// A date and time as milliseconds on one linear scale, so that values on both sides of
// the day-count origin compare correctly.
qint64 LinearMSecs(const TDateTime& aDateTime)
{
    const QDateTime q = aDateTime.ToQDateTime();
    // Days before the origin count negative. Noon one day earlier gives -86400000 + 43200000 =
    // -43200000, which stays below noon of the origin day at 43200000.
    return QDate(1899, 12, 30).daysTo(q.date()) * cMSecsPerDay + q.time().msecsSinceStartOfDay();
}

} // namespace

bool TServerUpdateList::DownloadUpdateList()
{
    // A session left without a server access yields false before any call on it.
    if (!FSession->Server || !FSession->Server->Connect())
        return false;
    if (!FSession->Connected)
        return false;
    const QString localName = FSession->ProgramDir + cLocalListName;
    bool result = false;
    if (FSession->Server->GetFile(cServerListName, localName))
        result = FFileFunctions->ReadFileIntoStringList(localName, FUpdateList);
    // Deleted even when GetFile failed, so no stale copy is read next time.
    DeleteOneFile(localName);
    FSession->Server->Disconnect();
    return result;
}

bool TServerUpdateList::CreateUpdateList()
{
    bool result = DownloadUpdateList();
    // Reset first so that a failed download never leaves the date of an earlier list.
    FUpdateDate = TDateTime::MinDateTime();
    if (result) {
        // A list without any line holds no date.
        if (FUpdateList.IsEmpty())
            return false;
        // A first line shorter than ten characters is passed whole, since left() returns the
        // entire string.
        result = FUtilities->ConvertStringToDate(FUpdateList[0].left(10), FUpdateDate);
    }
    return result;
}

int TServerUpdateList::CompareUpdateDateWithLastRunDate()
{
    // A missing value, such as on a first start, counts as unknown.
    if (!FRegistryFunctions->ValueExists(cRegistryKey, cRegLastRunDate))
        return 0;
    const QString lastRun = FRegistryFunctions->ReadStringValue(cRegistryKey, cRegLastRunDate);
    return CompareDateTimeWithString(FUpdateDate, lastRun);
}

int TServerUpdateList::CompareDateTimeWithString(const TDateTime& aDateTime, const QString& aText)
{
    TDateTime t;
    // An unreadable text gives 0, the same as an exact match.
    if (!FUtilities->ConvertStringToDateTime(aText, t))
        return 0;
    // The list counts for its whole day.
    const qint64 d = LinearMSecs(aDateTime) + cEndOfDayOffset;
    const qint64 other = LinearMSecs(t);
    // With the list on day D, a previous start at D 10:00 gives d greater than other, so 1; a
    // start at D+1 08:00 gives -1.
    if (d == other)
        return 0;
    return d < other ? -1 : 1;
}

void TServerUpdateList::CopyListIntoMemo(QObject* aMemo)
{
    if (!aMemo || FUpdateList.IsEmpty())
        return;
    // Lines are joined with newlines. An object without that property gets a dynamic property from
    // Qt instead.
    aMemo->setProperty("plainText", FUpdateList.Lines().join(QLatin1Char('\n')));
}

int TServerUpdateList::GetListCount()
{
    return FUpdateList.Count();
}

TDateTime TServerUpdateList::GetServerUpdateDate()
{
    return FUpdateDate;
}

void Register_uServerUpdateList(TContainer& aContainer)
{
    // One instance keeps the fetched list and date for every later caller.
    aContainer.RegisterType<TServerUpdateList>()
        .Implements<IServerUpdateList>()
        .AsSingleton()
        .Inject(&TServerUpdateList::FFileFunctions)
        .Inject(&TServerUpdateList::FRegistryFunctions)
        .Inject(&TServerUpdateList::FUtilities)
        .Inject(&TServerUpdateList::FSession);
}

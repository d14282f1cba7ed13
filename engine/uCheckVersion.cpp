/*
 * Compares versions in two forms. Program versions are dotted text turned into four integer parts
 * and compared part by part. Content versions are whole numbers read from the first line of a
 * local file and of a server copy. Compare reads both numbers and turns the outcome into a code,
 * which the record overloads also store on the record.
 */
#include "engine/uCheckVersion.h"

#include "engine/uGlobals.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"

QStringList ProgramVersionParts(const QString& aVersion)
{
    // Worked example: "1.2." splits to "1", "2", ""; the final empty part is dropped, padding
    // gives "1", "2", "", "" and the loop below makes it "1", "2", "0", "0".
    QStringList parts = aVersion.split(u'.');
    if (parts.size() > 1 && parts.last().isEmpty())
        parts.removeLast();
    while (parts.size() > 4)
        parts.removeLast();
    while (parts.size() < 4)
        parts.append(QString());
    for (int i = 1; i < 4; ++i) {
        if (parts[i].isEmpty())
            parts[i] = QStringLiteral("0");
    }
    return parts;
}

bool IsValidProgramVersion(const QString& aVersion)
{
    for (const QString& part : ProgramVersionParts(aVersion)) {
        int value = 0;
        if (!TryStrToInt(part, value))
            return false;
    }
    return true;
}

bool TCheckVersion::CompareProgramVersion(const QString& aActualVersion, const QString& aServerVersion)
{
    if (aActualVersion.isEmpty() || aServerVersion.isEmpty())
        return false;
    // A part that is no integer makes the comparison meaningless: such a version is
    // never taken as newer.
    if (!IsValidProgramVersion(aServerVersion) || !IsValidProgramVersion(aActualVersion))
        return false;
    return IsServerVersionNewer(ProgramVersionParts(aServerVersion), ProgramVersionParts(aActualVersion));
}

bool TCheckVersion::IsServerVersionNewer(const QStringList& aServerVersion, const QStringList& aActualVersion)
{
    for (int i = 0; i < 4; ++i) {
        int server = 0;
        int actual = 0;
        TryStrToInt(aServerVersion.at(i), server);
        TryStrToInt(aActualVersion.at(i), actual);
        if (server != actual)
            return server > actual;
    }
    return false;
}

bool TCheckVersion::ReadVersionFile(const QString& aFilename, int& aVersion)
{
    // A missing local file counts as version 0, so any server number above 0 gives 1.
    if (!FileExists(aFilename)) {
        aVersion = 0;
        return true;
    }
    return TryStrToInt(Trim(FFileFunctions->ReadFirstLine(aFilename)), aVersion);
}

int TCheckVersion::Compare(const QString& aLocalFilename, const QString& aServerFilename, int& aLocalVersion,
                           int& aServerVersion)
{
    // The local file is read first, so a local file without a number gives 104 even when the
    // server copy is missing too.
    if (!ReadVersionFile(aLocalFilename, aLocalVersion))
        return 104;
    if (!FileExists(aServerFilename))
        return 101;
    if (!TryStrToInt(FFileFunctions->ReadFirstLine(aServerFilename), aServerVersion)) {
        aServerVersion = -1;
        return 103;
    }
    if (aServerVersion < aLocalVersion)
        return -1;
    return aServerVersion > aLocalVersion ? 1 : 0;
}

int TCheckVersion::CompareVersion(const QString& aLocalFilename, const QString& aServerFilename)
{
    int local = 0;
    int server = 0;
    return Compare(aLocalFilename, aServerFilename, local, server);
}

int TCheckVersion::CompareVersion(const std::shared_ptr<IDataRecord>& aDataRecord)
{
    return CompareVersion(aDataRecord, aDataRecord->GetPath() + cVersionFile + cTmpExtension);
}

int TCheckVersion::CompareVersion(const std::shared_ptr<IDataRecord>& aDataRecord, const QString& aServerFilename)
{
    int localVersion = 0;
    int serverVersion = 0;
    const int result = Compare(aDataRecord->GetPath() + cVersionFile, aServerFilename, localVersion, serverVersion);
    // On 103 only the server version is set, to -1; 101 and 104 leave the record as it was.
    if (result == 103) {
        aDataRecord->SetServerVersion(-1);
    } else if (result <= 1) {
        aDataRecord->SetLocalVersion(localVersion);
        aDataRecord->SetServerVersion(serverVersion);
    }
    return result;
}

void Register_uCheckVersion(TContainer& aContainer)
{
    aContainer.RegisterType<TCheckVersion>().Implements<ICheckVersion>().Inject(&TCheckVersion::FFileFunctions);
}

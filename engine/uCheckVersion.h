#pragma once
// Version checks: the content version of an installation ("version.txt", a whole
// number on its first line) against the server's copy, and a program's file version
// against a version named by a script or the self-update file.

#include "engine/uInterfaces.h"

class TContainer;

class TCheckVersion : public ICheckVersion {
public:
    // True when aServerVersion is newer than aActualVersion. A version with a part that
    // is no integer is never newer.
    bool CompareProgramVersion(const QString& aActualVersion, const QString& aServerVersion) override;
    // -1, 0, 1: the server's number is lower than, equal to, higher than the local one;
    // 101: no server copy; 103: the server copy holds no number; 104: the local file
    // holds no number.
    int CompareVersion(const QString& aLocalFilename, const QString& aServerFilename) override;
    // The record's "version.txt" against the server copy beside it, the same name with
    // ".tmp" appended; sets the record's versions as far as they were read.
    int CompareVersion(const std::shared_ptr<IDataRecord>& aDataRecord) override;
    // The same against the server copy aServerFilename, wherever it was saved.
    int CompareVersion(const std::shared_ptr<IDataRecord>& aDataRecord, const QString& aServerFilename) override;

    std::shared_ptr<IFileFunctions> FFileFunctions;

private:
    int Compare(const QString& aLocalFilename, const QString& aServerFilename, int& aLocalVersion, int& aServerVersion);
    bool ReadVersionFile(const QString& aFilename, int& aVersion);
    bool IsServerVersionNewer(const QStringList& aServerVersion, const QStringList& aActualVersion);
};

// The four parts of a program version text: split at ".", an empty part after a final
// dot dropped, cut or padded to four parts, empty parts but the first read as "0".
QStringList ProgramVersionParts(const QString& aVersion);
// True when all four parts of the version text are integers.
bool IsValidProgramVersion(const QString& aVersion);

void Register_uCheckVersion(TContainer& aContainer);

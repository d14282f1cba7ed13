/*
 * Holds the values of one data record as plain fields, each read and set through the IDataRecord
 * accessors with no checks and no side effects; the data list sets the ID when it appends the
 * record.
 */
#pragma once
// One installation found on disk, or the one installation folder of a batch run.

#include "engine/uInterfaces.h"

class TContainer;

class TDataRecord : public IDataRecord {
public:
    int GetID() override { return FID; }
    int GetLocalVersion() override { return FLocalVersion; }
    QString GetName() override { return FName; }
    QString GetPath() override { return FPath; }
    QString GetProtokoll() override { return FProtokoll; }
    QString GetReadme() override { return FReadme; }
    int GetServerVersion() override { return FServerVersion; }
    QString GetStatus() override { return FStatus; }
    bool GetUpdate() override { return FUpdate; }
    void SetID(int aValue) override { FID = aValue; }
    void SetLocalVersion(int aValue) override { FLocalVersion = aValue; }
    void SetName(const QString& aValue) override { FName = aValue; }
    void SetPath(const QString& aValue) override { FPath = aValue; }
    void SetProtokoll(const QString& aValue) override { FProtokoll = aValue; }
    void SetReadme(const QString& aValue) override { FReadme = aValue; }
    void SetServerVersion(int aValue) override { FServerVersion = aValue; }
    void SetStatus(const QString& aValue) override { FStatus = aValue; }
    void SetUpdate(bool aValue) override { FUpdate = aValue; }

private:
    // Zero until TDataList::Append sets it.
    int FID = 0;
    int FLocalVersion = 0;
    QString FName;
    QString FPath;
    QString FProtokoll;
    QString FReadme;
    int FServerVersion = 0;
    // One of the RecordStatus texts; empty until a status is set, so a new record matches none of
    // them.
    QString FStatus;
    // Marks the record for the update run; TDataList::SetUpdateAll sets or clears it for many
    // records at once.
    bool FUpdate = false;
};

void Register_uDataRecord(TContainer& aContainer);

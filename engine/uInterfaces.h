/*
 * Declares the abstract service interfaces, plus the shared aliases TLogWrite and IDataRecordList.
 * Each interface holds only pure virtual operations and a virtual default destructor, so an
 * implementation can be owned and destroyed through a std::shared_ptr to its interface, as the
 * registrations with Implements<...>() expect. Widgets, forms and menus cross these interfaces
 * only as QObject pointers, so no UI header is needed here. Forward declarations let
 * IDataRecordList and IUpdateList::Init name types that are defined further down.
 */
#pragma once
// The service interfaces of VarnUpdateAll. Every service class implements one of them;
// callers and implementations agree on the operations in the order given here.

#include "engine/uDialogs.h"
#include "platform/uCollections.h"
#include "platform/uStringList.h"
#include "platform/uSysUtils.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Only pointers to QObject appear below, so a declaration is enough and no Qt widget header is
// pulled in.
class QObject;

// The callback through which the search hands its log lines to the per-installation check.
using TLogWrite = std::function<void(const QString& aLogText)>;

// Declared ahead because IDataRecordList and IUpdateList::Init name these types before their
// definitions below.
class IDataRecord;
class ILoginDaten;
class IGridColumnsPosition;

using IDataRecordList = std::shared_ptr<IList<IDataRecord>>;

// A shared instance is held in gFTPClient (engine/uGlobals.cpp), and ResetGlobals drops that
// reference.
class IFTPClient {
public:
    virtual ~IFTPClient() = default;
    virtual bool ChangeServerDir(const QString& aServerDirectory) = 0;
    virtual bool Connect() = 0;
    virtual void Disconnect() = 0;
    virtual bool GetDir(const QString& aServerDirectory, const QString& aLocalDirectory) = 0;
    virtual bool GetFile(const QString& aServerFilename, const QString& aLocalFilename) = 0;
    virtual void GetServerStatus(TStringList& aList) = 0;
    virtual void Init() = 0;
    virtual bool MakeDir(const QString& aServerDirectory) = 0;
    virtual bool PutFile(const QString& aLocalFilename, const QString& aServerFilename, bool aAppend) = 0;
};

// Objects of this type are made through ICreator::CreateLoginDaten; host and port take a flag that
// selects the FTP variant, the other getters take none.
class ILoginDaten {
public:
    virtual ~ILoginDaten() = default;
    virtual QString GetHost(bool aFTP) = 0;
    virtual int GetPort(bool aFTP) = 0;
    virtual QString GetUsername() = 0;
    virtual QString GetPValue() = 0;
};

// TFindAllFiles holds one of these in FLogger and names unreadable folders and unreachable entries
// through it.
class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void EnableLogging(bool aEnabled) = 0;
    // aOutput: the log pane (a plain-text edit).
    virtual void Init(QObject* aOutput) = 0;
    virtual void OverwriteLastLine(const QString& aLogtext) = 0;
    virtual void Write(const QString& aLogtext) = 0;
};

class IShowProgress {
public:
    virtual ~IShowProgress() = default;
    virtual void Actualize(int aValue) = 0;
    virtual void Hide() = 0;
    // aApplication: the application object; aLabelProgress: a label; aProgressBar: a progress bar.
    virtual void Init(QObject* aApplication, QObject* aLabelProgress, QObject* aProgressBar) = 0;
    virtual void Reset(int aMaxValue) = 0;
};

class IMenuItems {
public:
    virtual ~IMenuItems() = default;
    virtual void AddSubItemToProtokollMenuItem(const QString& aProtokollFilename) = 0;
    virtual void AddSubItemToReadmeMenuItem(const QString& aReadmeFilename) = 0;
    // The two parent menus.
    virtual void Init(QObject* aProtokollMenuItem, QObject* aReadmeMenuItem) = 0;
    virtual void ResetSubmenus() = 0;
};

class IUpdateList {
public:
    virtual ~IUpdateList() = default;
    virtual void Append(const std::shared_ptr<IDataRecord>& aDataRecord) = 0;
    virtual void Clear() = 0;
    // aList: the table widget; the second parameter is not used.
    virtual void Init(QObject* aList, const std::shared_ptr<IGridColumnsPosition>& aGridColumnsPosition) = 0;
    virtual void Repaint(const IDataRecordList& aList) = 0;
    virtual void SetRow(const std::shared_ptr<IDataRecord>& aDataRecord) = 0;
};

class IConfig {
public:
    virtual ~IConfig() = default;
    virtual bool ConfigFileExists() = 0;
    virtual QString GetHost() = 0;
    virtual int GetPort() = 0;
    virtual QString GetPValue() = 0;
    virtual QString GetType() = 0;
    virtual QString GetURL() = 0;
    virtual QString GetUser() = 0;
    virtual bool Init(const QString& aFilename) = 0;
};

class ICreator {
public:
    virtual ~ICreator() = default;
    virtual std::shared_ptr<IDataRecord> CreateDataRecord() = 0;
    virtual std::shared_ptr<ILoginDaten> CreateLoginDaten() = 0;
};

class IDataList {
public:
    virtual ~IDataList() = default;
    virtual void Append(const std::shared_ptr<IDataRecord>& aDataRecord) = 0;
    virtual void Clear() = 0;
    virtual IDataRecordList GetDataList() = 0;
    virtual int GetUpdateCount() = 0;
    virtual void SetUpdateAll(bool aValue) = 0;
};

class IDataRecord {
public:
    virtual ~IDataRecord() = default;
    virtual int GetID() = 0;
    virtual int GetLocalVersion() = 0;
    virtual QString GetName() = 0;
    virtual QString GetPath() = 0;
    virtual QString GetProtokoll() = 0;
    virtual QString GetReadme() = 0;
    virtual int GetServerVersion() = 0;
    virtual QString GetStatus() = 0;
    virtual bool GetUpdate() = 0;
    virtual void SetID(int aValue) = 0;
    virtual void SetLocalVersion(int aValue) = 0;
    virtual void SetName(const QString& aValue) = 0;
    virtual void SetPath(const QString& aValue) = 0;
    virtual void SetProtokoll(const QString& aValue) = 0;
    virtual void SetReadme(const QString& aValue) = 0;
    virtual void SetServerVersion(int aValue) = 0;
    virtual void SetStatus(const QString& aValue) = 0;
    virtual void SetUpdate(bool aValue) = 0;
};

// Implemented by THistory: Write only collects a line in memory, Save appends the lines written
// since the last Init or Save, and Exists reports whether lines were present at that point.
class IHistory {
public:
    virtual ~IHistory() = default;
    virtual bool Exists() = 0;
    virtual void Init(const QString& aFilename) = 0;
    virtual void Save() = 0;
    virtual void Write(const QString& aText) = 0;
};

class IProgrammVersion {
public:
    virtual ~IProgrammVersion() = default;
    virtual QString GetCurrentVersion(const QString& aProgram) = 0;
    virtual QString SetProgramVersion(QString aVersion) = 0;
};

// TRegistryFunctions keeps these values in an INI file through QSettings: a key path is split at
// either slash or backslash, each level and each value name match without regard to case, and a
// value that is rewritten keeps the spelling of its stored name.
class IRegistryFunctions {
public:
    virtual ~IRegistryFunctions() = default;
    // In TRegistryFunctions an empty binary value counts as absent, as does a value of any other
    // type.
    virtual bool BinaryValueExists(const QString& aKey, const QString& aName) = 0;
    // True when the value is already missing; false when the key is missing or the store cannot be
    // written.
    virtual bool DeleteValue(const QString& aKey, const QString& aName) = 0;
    virtual bool KeyExists(const QString& aKey) = 0;
    // The value's bytes in aValue; the number of bytes, -1 when the key is missing.
    virtual int ReadBinaryValue(const QString& aKey, const QString& aName, QByteArray& aValue) = 0;
    // Empty for a missing key or value; the text ends at its first NUL character; a binary value
    // shows an error dialog and yields empty.
    virtual QString ReadStringValue(const QString& aKey, const QString& aName) = 0;
    virtual bool ValueExists(const QString& aKey, const QString& aName) = 0;
    // Creates missing key levels; a failed write is reported by an error dialog, not to the
    // caller.
    virtual void WriteBinaryValue(const QString& aKey, const QString& aName, QByteArray aValue) = 0;
    // Returns without writing when the stored string already equals aValue; otherwise creates
    // missing levels and reports a failed write by dialog.
    virtual void WriteStringValue(const QString& aKey, const QString& aName, const QString& aValue) = 0;
};

class ISelfUpdate {
public:
    virtual ~ISelfUpdate() = default;
    virtual int Check(const QString& aDirectory) = 0;
    virtual void Execute(const QString& aDirectory) = 0;
    virtual bool ShowMessage(QObject* aForm) = 0;
};

class IServerUpdateList {
public:
    virtual ~IServerUpdateList() = default;
    virtual int CompareUpdateDateWithLastRunDate() = 0;
    // aMemo: a plain-text edit.
    virtual void CopyListIntoMemo(QObject* aMemo) = 0;
    virtual bool CreateUpdateList() = 0;
    virtual int GetListCount() = 0;
    virtual TDateTime GetServerUpdateDate() = 0;
};

class ISingleUpdate {
public:
    virtual ~ISingleUpdate() = default;
    virtual bool Prepare(const QString& aUpdateDir, const std::shared_ptr<IDataList>& aDataList) = 0;
};

class IUpdateProcess {
public:
    virtual ~IUpdateProcess() = default;
    virtual bool DoSingleUpdate() = 0;
    virtual int DoUpdate() = 0;
};

class IUtilities {
public:
    virtual ~IUtilities() = default;
    virtual QString ConvertDateTimeToString(const TDateTime& aDateTime) = 0;
    virtual bool ConvertStringToDate(const QString& aInputString, TDateTime& aDateTime) = 0;
    virtual bool ConvertStringToDateTime(const QString& aInputString, TDateTime& aDateTime) = 0;
    virtual int MessageDlgPosCenter(const QString& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons,
                                    QObject* ParentForm, int HelpCtx, const QString& HelpFileName) = 0;
};

class ICheckVersion {
public:
    virtual ~ICheckVersion() = default;
    virtual bool CompareProgramVersion(const QString& aActualVersion, const QString& aServerVersion) = 0;
    virtual int CompareVersion(const QString& aLocalFilename, const QString& aServerFilename) = 0;
    virtual int CompareVersion(const std::shared_ptr<IDataRecord>& aDataRecord) = 0;
    virtual int CompareVersion(const std::shared_ptr<IDataRecord>& aDataRecord, const QString& aServerFilename) = 0;
};

class IDirectoryList {
public:
    virtual ~IDirectoryList() = default;
    virtual bool GetLocalDirectoryList(const QString& aRoot, const QString& aSearchFile, TStringList& aOutputList,
                                       bool aRecursive) = 0;
};

class IExtractFunctions {
public:
    virtual ~IExtractFunctions() = default;
    virtual bool Extract(const QString& aZipFilename, const QString& aPath) = 0;
    virtual bool ExtractWithDateTime(const QString& aZipFilename, const QString& aPath) = 0;
};

class IFileFunctions {
public:
    virtual ~IFileFunctions() = default;
    virtual void AppendFile(const QString& aFilename1, const QString& aFilename2) = 0;
    virtual void Delete(const QString& aName) = 0;
    virtual void DeleteFiles(const TStringList& aFileList) = 0;
    virtual QStringList DistinctParameter(const QString& aParameter) = 0;
    virtual bool EditFile(const QString& aSubCommand, const QString& aParameter, TStringList& aLines) = 0;
    virtual bool ExtractDir(const QString& aParameter) = 0;
    virtual bool ExtractFile(const QString& aParameter) = 0;
    virtual bool ExtractDirFrom(const QString& aArchive, const QString& aParameter) = 0;
    virtual bool ExtractFileFrom(const QString& aArchive, const QString& aParameter) = 0;
    virtual QString GetEditCommand(const QString& aCommand) = 0;
    virtual QString GetParameterUserFriendly(const QString& aParameter) = 0;
    virtual bool ReadFileIntoStringList(const QString& aFilename, TStringList& aLines) = 0;
    virtual QString ReadFirstLine(const QString& aFilename) = 0;
    virtual bool RenameFile(const QString& aOldFilename, const QString& aNewFilename) = 0;
    virtual bool SaveFileFromStringList(const QString& aFilename, TStringList& aLines) = 0;
    virtual void SetFileAttributeHidden(const QString& aFilename, bool aValue) = 0;
    virtual int SplitParameter(QString aParameter, QString& aLine1, QString& aLine2) = 0;
    virtual void WriteOneLine(const QString& aFilename, const QString& aContent) = 0;
};

// The parameters are taken by value, so an implementation may adjust RootFolder and Mask locally
// without touching the caller's strings.
class IFindAllFiles {
public:
    virtual ~IFindAllFiles() = default;
    virtual int FindAllFiles(TStringList& FileList, QString RootFolder, QString Mask, bool Recurse, bool AddFolderNames,
                             bool IgnoreMaskAtFolderNames) = 0;
};

class IUpdateCheck {
public:
    virtual ~IUpdateCheck() = default;
    virtual void CheckObjectForUpdate(int aDirCountMax, int aIndex, TStringList& aDirList,
                                      const std::shared_ptr<IDataList>& aDataList, const TLogWrite& aLogWrite) = 0;
    virtual bool GetUpdateDirectories(const QString& aRoot, TStringList& aOutputList) = 0;
};

class IUpdateExecute {
public:
    virtual ~IUpdateExecute() = default;
    virtual bool Execute(const QString& aServerDirectory, const QString& aLocalDirectory, TStringList& aUpdateData,
                         TStringList& aProtokoll) = 0;
};

// Declared as the second parameter of IUpdateList::Init; nothing implements it and
// callers always pass an empty pointer.
class IGridColumnsPosition {
public:
    virtual ~IGridColumnsPosition() = default;
};

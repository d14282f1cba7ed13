#pragma once
// The update-script interpreter. One call of Execute runs one update script line by
// line against a local root (an installation folder or the program folder) and a
// server root, writing a protocol, log lines and one history line.

#include "engine/uEventPump.h"
#include "engine/uFileFunctions.h"
#include "engine/uInterfaces.h"
#include "platform/uPaths.h"

#include <QString>

#include <functional>
#include <memory>
#include <utility>

class TSession;
class TContainer;

// The command codes of the script language; every code from 1 to 33 has at least one
// keyword, code 0 is the empty line.
enum TCommandCode : int {
    ccEmptyLine = 0,
    ccAddBefore = 1,
    ccAppend = 2,
    ccChangeDir = 3,
    ccCopy = 4,
    ccCopyAndStart = 5,
    ccCopyDir = 6,
    ccCopyNewProgram = 7,
    ccCreateDir = 8,
    ccDelete = 9,
    ccEdit = 10,
    ccElse = 11,
    ccEndif = 12,
    ccExtract = 13,
    ccExtractDir = 14,
    ccExtractNewProgram = 15,
    ccIfExists = 16,
    ccIfNotExists = 17,
    ccLine = 18,
    ccLocalChangeDir = 19,
    ccProgVersion = 20,
    ccRename = 21,
    ccSave = 22,
    ccStart = 23,
    ccUpdateExit = 24,
    ccProtokollLine = 25,
    ccProtokollText = 26,
    ccComment = 27,
    ccLog = 28,
    ccExtractLocalFile = 29,
    ccCompareMD5 = 30,
    ccStartImmediate = 31,
    ccStartProgramAndWait = 32,
    ccTerminateProcess = 33,
};

class TUpdateExecute : public IUpdateExecute {
public:
    bool Execute(const QString& aServerDirectory, const QString& aLocalDirectory, TStringList& aUpdateData,
                 TStringList& aProtokoll) override;

    // Injected.
    // What the run shares (program folder, server access, connection, check boxes).
    std::shared_ptr<TSession> FSession;
    std::shared_ptr<ICheckVersion> FCheckVersion;
    // Lets the window breathe while a program is ended.
    std::shared_ptr<IEventPump> FEventPump;
    std::shared_ptr<IFileFunctions> FFileFunctions;
    std::shared_ptr<IHistory> FHistory;
    std::shared_ptr<ILogger> FLogger;
    std::shared_ptr<IProgrammVersion> FProgrammVersion;
    std::shared_ptr<IUtilities> FUtilities;

    // How long StartProgramAndWait waits for the program's end, in milliseconds.
    int FProgramWaitTimeout = 60000;

    // The protocol separator.
    static const QString cSeparator;

protected:
    // A step: the work of one command, run through ExecuteStep.
    using TStep = std::function<bool()>;
    using TStringStep = std::function<bool(const QString& aValue)>;
    using TTwoStringStep = std::function<bool(const QString& aServerPath, const QString& aLocalPath)>;
    using TNumberStep = std::function<bool(quint32& aLastError, quint32& aExitCode)>;

    // Finds the command of a line: code and trimmed parameter.
    static bool ParseLine(const QString& aLine, int& aCode, QString& aParameter);
    static bool SplitRootPrefix(const QString& aParameter, QString& aRest);
    static QString IncludeTrailingSlash(const QString& aServerPath);

    // Path rules; they read the roots and current folders.
    QString ResolveLocalPath(const QString& aParameter) const;
    QString ResolveServerPath(const QString& aParameter) const;
    // The server path first, then the local path.
    std::pair<QString, QString> ResolvePaths(const QString& aParameter) const;

    QString FLocalDirectory;
    QString FLocalRoot;
    TStringList* FProtokoll = nullptr;
    QString FServerDirectory;
    QString FServerRoot;

private:
    // The edit file as Edit loaded it, so that Save keeps the bytes of unedited lines.
    TOriginalText FEditOriginal;
    std::unique_ptr<TPrivateFolder> FPrivateFolder;
    int FDownloads = 0;
    // The stop's reason has been written by this run (a step that the stop ended).
    bool FStopReasonWritten = false;

private:
    // Runs the command of one parsed line (the active flag is True); False when the
    // command's failure ends the script. An error raised by the command ends it too,
    // after its reason line.
    bool RunCommand(int aCode, const QString& aParameter, const QString& aLine, QString& aEditFile,
                    TStringList& aEditBuffer, bool& aExit);
    bool DispatchCommand(int aCode, const QString& aParameter, const QString& aLine, QString& aEditFile,
                         TStringList& aEditBuffer, bool& aExit);

    void WriteProtokollStart(const QString& aMessage);
    void WriteProtokollResult(bool aResult, const QString& aMessage);
    // A protocol line of a routine itself; in the log only with detailed messages.
    void WriteProtokollLine(const QString& aText);
    // The reason of an error that failed a command: "Fehlermeldung: " and the text, in
    // the protocol and the log.
    void WriteReasonLine(const QString& aReason);
    // The step wrapper's work for every form: an error inside the step marks its line,
    // writes the reason and ends the script.
    bool RunStep(const std::function<bool()>& aWork, const QString& aMessage);

    bool ExecuteStep(const TStep& aStep, const QString& aMessage);
    bool ExecuteStep(const TStringStep& aStep, const QString& aValue, const QString& aMessage);
    bool ExecuteStep(const TTwoStringStep& aStep, const QString& aServerPath, const QString& aLocalPath,
                     const QString& aMessage);
    bool ExecuteStep(const TNumberStep& aStep, quint32& aLastError, quint32& aExitCode, const QString& aMessage);

    bool DoChangeDirectory(const QString& aParameter);
    void DoLocalChangeDirectory(const QString& aParameter);

    // Files and folders.
    bool DoAddBeforeFile(const QString& aParameter);
    bool DoAppendFile(const QString& aParameter);
    bool DoCopyFile(const QString& aParameter);
    bool DoCopyDirectory(const QString& aParameter);
    bool DoCreateDirectory(const QString& aParameter);
    bool DoDelete(const QString& aParameter);
    bool DoExtractFile(const QString& aParameter);
    bool DoExtractDir(const QString& aParameter);
    bool DoExtractLocalFile(const QString& aParameter);
    // Extract, ExtractDir and ExtractNewProgram: downloads "<aParameter>.zip" from the
    // current server folder into the run's own folder, unpacks it with aExtract (given
    // the download and the local path of aParameter) as the step aMessage, and deletes
    // the download whatever the outcome. The download is part of the step: when it
    // fails, the step fails; when the folder of the local path takes no new file, the
    // step fails with the reason, naming "<aParameter>.zip" beside the local path.
    bool ExtractDownloadedArchive(const QString& aParameter,
                                  bool (IFileFunctions::*aExtract)(const QString&, const QString&),
                                  const QString& aMessage);
    // AddBefore (aBefore) and Add: downloads aServerPath into the run's own folder and
    // adds its text before or after the text of aLocalPath, in that file's encoding
    // and keeping its bytes; a missing file becomes the download. False when the
    // download fails; raises EVarnError when the file cannot be changed.
    bool AddDownloadedText(const QString& aServerPath, const QString& aLocalPath, bool aBefore);
    // The path of aName in the run's own folder, created when first needed.
    QString PrivateFile(const QString& aName);
    bool DoFileEdit(const QString& aParameter, const QString& aEditFile, TStringList& aEditBuffer);
    bool DoFileLineEdit(const QString& aParameter, const QString& aEditFile, TStringList& aEditBuffer);
    bool DoFileSave(const QString& aEditFile, TStringList& aEditBuffer);
    bool DoRename(const QString& aParameter);
    // Whether Del may remove this local path: never the local root, a folder above
    // it, or the program folder or a folder above that.
    bool MayDelete(const QString& aLocalPath) const;

    // Programs and versions.
    bool DoProgVersion(const QString& aParameter);
    bool DoCopyNewProgram(const QString& aParameter);
    bool DoExtractNewProgram(const QString& aParameter);
    // aParameter: the program name without extension.
    bool DoExtractExeFile(const QString& aParameter);
    bool DoCompareMD5(const QString& aParameter);
    // aLocalFilename: the resolved local path; aAsk: ask before the start; aRunAs: the
    // verb "runas", else "open".
    bool DoStartProgram(const QString& aLocalFilename, bool aAsk, bool aRunAs);
    bool DoStartProgramAndWait(const QString& aLocalFilename);
    bool DoTerminateProcess(const QString& aParameter);
    // The question before a start; aCommand receives the verb.
    bool AskBeforeStart(const QString& aLocalFilename, bool aAsk, bool aRunAs, QString& aCommand);
    // Starts the program and waits up to a minute; aLastError receives the error code
    // or the wait result, aExitCode the program's exit code.
    bool StartProcessAndWait(const QString& aCommandLine, int aShowState, quint32& aLastError, quint32& aExitCode);
    void CloseProcessHandles(int aProcessHandle);
    // The line that explains a failed start or a non-zero exit code; may turn aResult
    // into False.
    void ReportProgramResult(bool& aResult, quint32 aExitCode, quint32 aLastError, const QString& aLocalFilename);
};

void Register_uUpdateExecute(TContainer& aContainer);

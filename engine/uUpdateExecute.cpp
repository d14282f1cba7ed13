#include "engine/uUpdateExecute.h"

#include "engine/uCheckVersion.h"
#include "engine/uFileFunctions.h"
#include "engine/uGlobals.h"
#include "engine/uProgrammVersion.h"
#include "engine/uSession.h"
#include "engine/uUtil_MD5.h"
#include "platform/uAtomicWrite.h"
#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "platform/uSignals.h"
#include "platform/uSysErrors.h"

#include <QScopeGuard>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

struct TKeyword {
    const char* Text;
    int Code;
};

// Tested from the last row to the first; the first match wins. The blank at the end
// of a keyword is part of it.
const TKeyword cKeywords[] = {
    {"(", ccProtokollLine},
    {"{", ccProtokollText},
    {"-", ccComment},
    {"//", ccComment},
    {"Log ", ccLog},
    {"Edit ", ccEdit},
    {"Line ", ccLine},
    {"Save", ccSave},
    {"CopyAndStart ", ccCopyAndStart},
    {"CopyNewProgram ", ccCopyNewProgram},
    {"ExtractNewProgram ", ccExtractNewProgram},
    {"Start ", ccStart},
    {"StartImmediate ", ccStartImmediate},
    {"StartProgramAndWait ", ccStartProgramAndWait},
    {"TerminateProcess ", ccTerminateProcess},
    {"Else", ccElse},
    {"Endif", ccEndif},
    {"If Exists", ccIfExists},
    {"If Not Exists", ccIfNotExists},
    {"Add ", ccAppend},
    {"AddBefore ", ccAddBefore},
    {"Append ", ccAppend},
    {"cd", ccChangeDir},
    {"ChangeDir", ccChangeDir},
    {"CompareMD5 ", ccCompareMD5},
    {"Copy ", ccCopy},
    {"CopyDir ", ccCopyDir},
    {"CreateDir ", ccCreateDir},
    {"Del ", ccDelete},
    {"Delete ", ccDelete},
    {"Extract ", ccExtract},
    {"ExtractDir ", ccExtractDir},
    {"ExtractLocalFile ", ccExtractLocalFile},
    {"Get ", ccCopy},
    {"lcd", ccLocalChangeDir},
    {"md ", ccCreateDir},
    {"mkdir ", ccCreateDir},
    {"Rename ", ccRename},
    {"ProgVersion ", ccProgVersion},
    {"UpdateExit", ccUpdateExit},
};

// Paths that begin with one of these are relative to the root.
const char* const cRootPrefixes[] = {"/", "\\", "~", "~/", "~\\"};

constexpr char16_t AsciiUpperChar(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

// A keyword or prefix with its ASCII letters in upper case, folded once.
struct TFoldedText {
    std::u16string Text;
    int Code = 0;
};

template <typename T, std::size_t N, typename F>
std::vector<TFoldedText> FoldTable(const T (&aTable)[N], F aRow)
{
    std::vector<TFoldedText> folded;
    folded.reserve(N);
    for (const T& row : aTable) {
        const auto [text, code] = aRow(row);
        TFoldedText f;
        f.Code = code;
        for (const char* c = text; *c; ++c)
            f.Text.push_back(AsciiUpperChar(static_cast<unsigned char>(*c)));
        folded.push_back(std::move(f));
    }
    return folded;
}

const std::vector<TFoldedText>& FoldedKeywords()
{
    static const std::vector<TFoldedText> table = FoldTable(
        cKeywords, [](const TKeyword& k) { return std::pair<const char*, int>(k.Text, k.Code); });
    return table;
}

const std::vector<TFoldedText>& FoldedRootPrefixes()
{
    static const std::vector<TFoldedText> table = FoldTable(
        cRootPrefixes, [](const char* p) { return std::pair<const char*, int>(p, 0); });
    return table;
}

// Whether s begins with the folded aPrefix, folding the ASCII letters of s only.
bool StartsWithKeyword(QStringView s, const std::u16string& aPrefix)
{
    const std::size_t n = aPrefix.size();
    if (static_cast<std::size_t>(s.size()) < n)
        return false;
    const QChar* c = s.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (AsciiUpperChar(c[i].unicode()) != aPrefix[i])
            return false;
    }
    return true;
}

// The three parts in one text, built in one piece: the protocol keeps it.
QString Joined(QStringView a, QStringView b, QStringView c)
{
    QString r;
    r.reserve(a.size() + b.size() + c.size());
    r.append(a);
    r.append(b);
    r.append(c);
    return r;
}

QString Quoted(const QString& s)
{
    return QStringLiteral("\"") + s + QStringLiteral("\"");
}

// Whether the variables that open a parameter expand to an absolute local path. A
// variable that is empty or undefined does not count, nor does a network path: the
// text after it then follows the ordinary path rules.
bool LeadingVariablesAreAbsolute(const QString& aParameter)
{
    qsizetype end = 0;
    while (end < aParameter.size() && aParameter.at(end) == u'%') {
        const qsizetype stop = aParameter.indexOf(u'%', end + 1);
        if (stop < 0)
            break;
        end = stop + 1;
    }
    const QString lead = ExpandEnvironmentStrings(aParameter.left(end));
    return !lead.isEmpty() && IsPathDelimiter(lead.at(0)) && !IsUnreachablePath(lead);
}

// The file-name part of a name written in a script: what follows its last separator
// or drive colon.
QString NewNamePart(const QString& aName)
{
    qsizetype i = aName.size();
    while (i > 0 && !IsPathDelimiter(aName.at(i - 1)) && aName.at(i - 1) != u':')
        --i;
    return aName.mid(i);
}

// The canonical form of an existing local path, empty when it does not exist.
QString CanonicalPath(const QString& aPath)
{
    const QString resolved = ResolvePath(ExcludeTrailingPathDelimiter(aPath));
    if (resolved.isEmpty())
        return QString();
    return CanonicalFilePath(resolved);
}

// Whether aPath is aOther itself or a folder above it.
bool IsSameOrAbove(const QString& aPath, const QString& aOther)
{
    if (aPath.isEmpty() || aOther.isEmpty())
        return false;
    if (aPath == aOther)
        return true;
    return aOther.startsWith(IncludeTrailingPathDelimiter(aPath));
}

// The show state of a started program's window.
constexpr int cShowNormal = 1;
// After ending a process: up to 31 waits of 30 ms for its end.
constexpr int cTerminateWaits = 31;
constexpr int cTerminateWaitMs = 30;

// A failure whose step line and reason have been written: it only ends the script.
struct TReportedFailure {};

} // namespace

const QString TUpdateExecute::cSeparator = QStringLiteral("------------------- ");

// ---------------------------------------------------------------------------------
// Execute

bool TUpdateExecute::Execute(const QString& aServerDirectory, const QString& aLocalDirectory, TStringList& aUpdateData,
                             TStringList& aProtokoll)
{
    FLocalDirectory = aLocalDirectory;
    FLocalRoot = aLocalDirectory;
    FServerRoot = aServerDirectory;
    FServerDirectory = aServerDirectory;
    FProtokoll = &aProtokoll;
    TStringList editBuffer;
    QString editFile;
    FEditOriginal = TOriginalText();
    FStopReasonWritten = false;
    // Leftovers of interrupted writes go from each folder the script writes into.
    const TLeftoverSweep sweep;
    // The run's own folder goes with the run, however it ends.
    struct TPrivateFolderEnd {
        std::unique_ptr<TPrivateFolder>& Folder;
        ~TPrivateFolderEnd() { Folder.reset(); }
    } privateFolderEnd{FPrivateFolder};

    FProtokoll->Add(cSeparator);
    FProtokoll->Add(DateTimeToStr(TDateTime::Now()));
    FProtokoll->Add(cSeparator);
    FProtokoll->Add(QStringLiteral("Update-Start"));
    FLogger->Write(QStringLiteral("Update-Start"));

    bool continueRun = true;
    bool active = true;
    bool exitRun = false;
    int code = 0;
    QString parameter;
    QString line;
    int index = -1;
    while (continueRun && index < aUpdateData.Count() - 1) {
        // The program is asked to end: the script ends as with a failed step.
        if (StopRequested()) {
            continueRun = false;
            break;
        }
        ++index;
        line = aUpdateData[index];
        if (!ParseLine(line, code, parameter))
            continue;
        switch (code) {
        case ccElse:
            active = !active;
            break;
        case ccEndif:
            active = true;
            break;
        case ccIfExists:
            active = PathExists(ResolveLocalPath(parameter));
            break;
        case ccIfNotExists:
            active = !PathExists(ResolveLocalPath(parameter));
            break;
        default:
            if (active)
                continueRun = RunCommand(code, parameter, line, editFile, editBuffer, exitRun);
            break;
        }
    }

    // A script that the stop ended, or a step it ended, says why, once.
    if (!continueRun && !exitRun && StopRequested() && !FStopReasonWritten)
        WriteReasonLine(StopReason());

    QString result;
    QString historyLine;
    if (continueRun) {
        result = QStringLiteral("Update erfolgreich");
        historyLine = result;
    } else if (exitRun) {
        historyLine = QStringLiteral("Update wurde abgebrochen");
        result = historyLine;
        if (!parameter.isEmpty())
            result += cCRLF + QStringLiteral("Grund: ") + parameter;
    } else {
        historyLine = QStringLiteral("Update nicht erfolgreich!");
        // The current folder relative to the root, by character positions: it starts
        // with the root's last character and leaves off the trailing separator.
        const qsizetype l = FLocalDirectory.size();
        const qsizetype r = FLocalRoot.size();
        const QString lastFolder = l - r < 1 ? FLocalDirectory : FLocalDirectory.mid(r - 1, l - r);
        result = historyLine + cCRLF + QStringLiteral("Letzter Befehl: ") + line + cCRLF
                 + QStringLiteral("Zuletzt in: ") + lastFolder;
    }
    FHistory->Write(historyLine);
    FProtokoll->Add(result);
    FLogger->Write(result);
    FProtokoll->Add(cSeparator);
    return continueRun;
}

bool TUpdateExecute::RunCommand(int aCode, const QString& aParameter, const QString& aLine, QString& aEditFile,
                                TStringList& aEditBuffer, bool& aExit)
{
    // One way for every failure: an error raised by a command, inside its step or
    // around it, fails the script as a returned failure does, with its reason.
    bool result = false;
    QString reason;
    const auto dispatch = [&] {
        try {
            result = DispatchCommand(aCode, aParameter, aLine, aEditFile, aEditBuffer, aExit);
        } catch (const TReportedFailure&) {
            result = false;
        }
    };
    // Handed over by one reference, which the call wrapper holds without allocating.
    RunGuarded([&dispatch] { dispatch(); }, [&](const QString& aMessage) { reason = aMessage; });
    if (!reason.isEmpty())
        WriteReasonLine(reason);
    return result;
}

bool TUpdateExecute::DispatchCommand(int aCode, const QString& aParameter, const QString& aLine, QString& aEditFile,
                                     TStringList& aEditBuffer, bool& aExit)
{
    switch (aCode) {
    case ccEmptyLine:
        FProtokoll->Add(QString());
        return true;
    case ccAddBefore:
        return aParameter.isEmpty() || DoAddBeforeFile(aParameter);
    case ccAppend:
        return aParameter.isEmpty() || DoAppendFile(aParameter);
    case ccChangeDir:
        DoChangeDirectory(aParameter);
        return true;
    case ccCopy:
        return DoCopyFile(aParameter);
    case ccCopyAndStart:
        // A failed copy skips the start and does not end the script.
        if (!DoCopyFile(aParameter))
            return true;
        return DoStartProgram(ResolveLocalPath(aParameter), true, true);
    case ccCopyDir:
        return DoCopyDirectory(aParameter);
    case ccCopyNewProgram:
        return DoCopyNewProgram(aParameter);
    case ccCreateDir:
        DoCreateDirectory(aParameter);
        return true;
    case ccDelete:
        DoDelete(aParameter);
        return true;
    case ccEdit:
        aEditFile = ResolveLocalPath(aParameter);
        DoFileEdit(aParameter, aEditFile, aEditBuffer);
        return true;
    case ccExtract:
        return DoExtractFile(aParameter);
    case ccExtractDir:
        return DoExtractDir(aParameter);
    case ccExtractNewProgram:
        return DoExtractNewProgram(aParameter);
    case ccLine:
        DoFileLineEdit(aParameter, aEditFile, aEditBuffer);
        return true;
    case ccLocalChangeDir:
        DoLocalChangeDirectory(aParameter);
        return true;
    case ccProgVersion:
        return DoProgVersion(aParameter);
    case ccRename:
        DoRename(aParameter);
        return true;
    case ccSave:
        if (aEditBuffer.Count() == 0) {
            FLogger->Write(QStringLiteral("Inhalt von ") + Quoted(aEditFile) + QStringLiteral(" ist leer"));
            return true;
        }
        DoFileSave(aEditFile, aEditBuffer);
        aEditFile.clear();
        return true;
    case ccStart:
        return DoStartProgram(ResolveLocalPath(aParameter), true, true);
    case ccUpdateExit:
        aExit = true;
        return false;
    case ccProtokollLine:
        FProtokoll->Add(aLine);
        return true;
    case ccProtokollText: {
        QString text = aLine.mid(1);
        if (aLine.size() >= 2 && aLine.endsWith(u'}'))
            text.chop(1);
        FProtokoll->Add(Trim(text));
        return true;
    }
    case ccComment:
        return true;
    case ccLog:
        FLogger->Write(aParameter);
        return true;
    case ccExtractLocalFile:
        return DoExtractLocalFile(aParameter);
    case ccCompareMD5:
        return DoCompareMD5(aParameter);
    case ccStartImmediate:
        return DoStartProgram(ResolveLocalPath(aParameter), false, false);
    case ccStartProgramAndWait:
        return DoStartProgramAndWait(ResolveLocalPath(aParameter));
    case ccTerminateProcess:
        return DoTerminateProcess(aParameter);
    default:
        return true;
    }
}

// ---------------------------------------------------------------------------------
// Parsing and paths

bool TUpdateExecute::ParseLine(const QString& aLine, int& aCode, QString& aParameter)
{
    if (aLine.isEmpty()) {
        aCode = ccEmptyLine;
        aParameter.clear();
        return true;
    }
    const std::vector<TFoldedText>& keywords = FoldedKeywords();
    for (auto it = keywords.rbegin(); it != keywords.rend(); ++it) {
        if (StartsWithKeyword(aLine, it->Text)) {
            aCode = it->Code;
            aParameter = Trim(aLine.mid(static_cast<qsizetype>(it->Text.size())));
            return true;
        }
    }
    return false;
}

bool TUpdateExecute::SplitRootPrefix(const QString& aParameter, QString& aRest)
{
    const std::vector<TFoldedText>& prefixes = FoldedRootPrefixes();
    for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
        if (StartsWithKeyword(aParameter, it->Text)) {
            aRest = aParameter.mid(static_cast<qsizetype>(it->Text.size()));
            return true;
        }
    }
    aRest = aParameter;
    return false;
}

QString TUpdateExecute::IncludeTrailingSlash(const QString& aServerPath)
{
    return aServerPath.endsWith(u'/') ? aServerPath : aServerPath + u'/';
}

QString TUpdateExecute::ResolveLocalPath(const QString& aParameter) const
{
    if (aParameter.isEmpty())
        return FLocalRoot;
    QString text = aParameter;
    if (text.contains(u'%')) {
        text = ExpandEnvironmentStrings(text);
        // An expansion past the limit is never cut (a cut path may name a folder
        // above the one meant): the path cannot be reached.
        if (text.size() > cMaxExpandedLength)
            return UnreachablePathFor(aParameter);
        // A variable that stands for an absolute path is used as that path.
        if (!text.isEmpty() && IsPathDelimiter(text.at(0)) && LeadingVariablesAreAbsolute(aParameter))
            return ToNativeSeparators(text);
    }
    // A drive or network path is used as written; the file layer cannot reach it.
    if (text.contains(u':') || text.contains(QStringLiteral("\\\\")))
        return text;
    QString rest;
    const QString base = SplitRootPrefix(text, rest) ? FLocalRoot : FLocalDirectory;
    // Only the script's part loses its "~": a root such as a short folder name keeps it.
    QString result(base.size() + rest.size(), Qt::Uninitialized);
    QChar* out = std::copy(base.cbegin(), base.cend(), result.data());
    const QChar native = PathDelim();
    for (const QChar c : std::as_const(rest)) {
        if (c != u'~')
            *out++ = IsPathDelimiter(c) ? native : c;
    }
    result.truncate(out - result.constData());
    return result;
}

QString TUpdateExecute::ResolveServerPath(const QString& aParameter) const
{
    if (aParameter.isEmpty())
        return FServerRoot;
    QString rest;
    QString result = (SplitRootPrefix(aParameter, rest) ? FServerRoot : FServerDirectory) + rest;
    result.remove(u'~');
    result.replace(u'\\', u'/');
    return result;
}

std::pair<QString, QString> TUpdateExecute::ResolvePaths(const QString& aParameter) const
{
    return {ResolveServerPath(aParameter), ResolveLocalPath(aParameter)};
}

// ---------------------------------------------------------------------------------
// Step wrapper

void TUpdateExecute::WriteProtokollStart(const QString& aMessage)
{
    if (aMessage.isEmpty())
        return;
    // The protocol keeps a line per command: without the room that building the
    // message left at its end.
    QString line = aMessage;
    if (line.capacity() > line.size())
        line.squeeze();
    FProtokoll->Add(line);
    if (FSession->Verbose)
        FLogger->Write(aMessage + QStringLiteral(" ..."));
}

void TUpdateExecute::WriteProtokollResult(bool aResult, const QString& aMessage)
{
    if (aMessage.isEmpty())
        return;
    if (!aResult && FProtokoll->Count() > 0) {
        const int last = FProtokoll->Count() - 1;
        FProtokoll->SetString(last, FProtokoll->Strings(last) + QStringLiteral(" - Fehler"));
    }
    if (FSession->Verbose)
        FLogger->OverwriteLastLine(aMessage + (aResult ? QStringLiteral(" - ok") : QStringLiteral(" - Fehler")));
}

void TUpdateExecute::WriteProtokollLine(const QString& aText)
{
    FProtokoll->Add(aText);
    if (FSession->Verbose)
        FLogger->Write(aText);
}

void TUpdateExecute::WriteReasonLine(const QString& aReason)
{
    // As the server accesses give theirs: in the log whether detailed messages are on
    // or not, and in the protocol after the step's line.
    if (aReason == StopReason())
        FStopReasonWritten = true;
    const QString line = QStringLiteral("Fehlermeldung: ") + aReason;
    FProtokoll->Add(line);
    FLogger->Write(line);
}

bool TUpdateExecute::RunStep(const std::function<bool()>& aWork, const QString& aMessage)
{
    WriteProtokollStart(aMessage);
    bool result = false;
    QString reason;
    RunGuarded([&] { result = aWork(); }, [&](const QString& aError) { reason = aError; });
    if (reason.isEmpty()) {
        WriteProtokollResult(result, aMessage);
        return result;
    }
    // An error inside the step: its line is marked, the reason follows it, and the
    // script ends.
    WriteProtokollResult(false, aMessage);
    WriteReasonLine(reason);
    throw TReportedFailure();
}

bool TUpdateExecute::ExecuteStep(const TStep& aStep, const QString& aMessage)
{
    return RunStep([&] { return aStep(); }, aMessage);
}

bool TUpdateExecute::ExecuteStep(const TStringStep& aStep, const QString& aValue, const QString& aMessage)
{
    return RunStep([&] { return aStep(aValue); }, aMessage);
}

bool TUpdateExecute::ExecuteStep(const TTwoStringStep& aStep, const QString& aServerPath, const QString& aLocalPath,
                                 const QString& aMessage)
{
    return RunStep([&] { return aStep(aServerPath, aLocalPath); }, aMessage);
}

bool TUpdateExecute::ExecuteStep(const TNumberStep& aStep, quint32& aLastError, quint32& aExitCode,
                                 const QString& aMessage)
{
    return RunStep([&] { return aStep(aLastError, aExitCode); }, aMessage);
}

// ---------------------------------------------------------------------------------
// Change of folder

bool TUpdateExecute::DoChangeDirectory(const QString& aParameter)
{
    QString rest;
    SplitRootPrefix(aParameter, rest);
    const QString message = rest.isEmpty() ? QStringLiteral("Change to Root-Directory")
                                           : QStringLiteral("Change to ") + aParameter;
    FLocalDirectory = IncludeTrailingPathDelimiter(ResolveLocalPath(aParameter));
    FServerDirectory = IncludeTrailingSlash(ResolveServerPath(aParameter));
    return ExecuteStep(
        [this](const QString& aServerDirectory) {
            return FSession->Server && FSession->Server->ChangeServerDir(aServerDirectory);
        },
        FServerDirectory, message);
}

void TUpdateExecute::DoLocalChangeDirectory(const QString& aParameter)
{
    QString rest;
    SplitRootPrefix(aParameter, rest);
    const QString message = rest.isEmpty() ? QStringLiteral("Change to Root-Directory (local)")
                                           : QStringLiteral("Change to ") + aParameter + QStringLiteral(" (local)");
    WriteProtokollStart(message);
    FLocalDirectory = IncludeTrailingPathDelimiter(ResolveLocalPath(aParameter));
    WriteProtokollResult(true, message);
}

// ---------------------------------------------------------------------------------
// Files and folders

bool TUpdateExecute::DoAddBeforeFile(const QString& aParameter)
{
    const auto [serverPath, localPath] = ResolvePaths(aParameter);
    return ExecuteStep([this](const QString& aServerPath,
                              const QString& aLocalPath) { return AddDownloadedText(aServerPath, aLocalPath, true); },
                       serverPath, localPath,
                       QStringLiteral("Füge neuen Inhalt am Anfang der Datei ") + Quoted(aParameter)
                           + QStringLiteral(" hinzu"));
}

bool TUpdateExecute::DoAppendFile(const QString& aParameter)
{
    const auto [serverPath, localPath] = ResolvePaths(aParameter);
    return ExecuteStep([this](const QString& aServerPath,
                              const QString& aLocalPath) { return AddDownloadedText(aServerPath, aLocalPath, false); },
                       serverPath, localPath,
                       QStringLiteral("Füge neuen Inhalt am Ende der Datei ") + Quoted(aParameter)
                           + QStringLiteral(" hinzu"));
}

QString TUpdateExecute::PrivateFile(const QString& aName)
{
    // Update archives can be large: the folder goes where large files belong.
    if (!FPrivateFolder)
        FPrivateFolder = std::make_unique<TPrivateFolder>(true);
    if (!FPrivateFolder->IsOpen())
        throw EVarnError(FPrivateFolder->Error());
    return FPrivateFolder->File(aName);
}

bool TUpdateExecute::AddDownloadedText(const QString& aServerPath, const QString& aLocalPath, bool aBefore)
{
    // The download goes to the run's own folder, never beside the user's file; the
    // file itself is replaced in one step once the joined text is complete.
    const QString download = PrivateFile(QStringLiteral("text-") + QString::number(++FDownloads));
    if (!FSession->Server || !FSession->Server->GetFile(aServerPath, download))
        return false;
    QByteArray added;
    QString error;
    const bool read = ReadFileBytes(download, added, &error);
    DeleteOneFile(download);
    if (!read)
        throw EVarnError(FileOpenErrorText(download, error));
    if (FileExists(aLocalPath)) {
        JoinTextIntoFile(aLocalPath, added, aBefore);
    } else if (!WriteFileAtomic(aLocalPath, added, &error)) {
        throw EVarnError(FileCreateErrorText(aLocalPath, error));
    }
    return true;
}

bool TUpdateExecute::DoCopyFile(const QString& aParameter)
{
    const auto [serverPath, localPath] = ResolvePaths(aParameter);
    return ExecuteStep(
        [this](const QString& aServerPath, const QString& aLocalPath) {
            return FSession->Server && FSession->Server->GetFile(aServerPath, aLocalPath);
        },
        serverPath, localPath, QStringLiteral("Kopiere Datei ") + Quoted(aParameter));
}

bool TUpdateExecute::DoCopyDirectory(const QString& aParameter)
{
    const auto [serverPath, localPath] = ResolvePaths(aParameter);
    return ExecuteStep(
        [this](const QString& aServerPath, const QString& aLocalPath) {
            if (!FSession->Server)
                return false;
            const bool result = FSession->Server->GetDir(aServerPath, aLocalPath);
            // Whatever the download did, the access goes back to the current folder.
            FSession->Server->ChangeServerDir(FServerDirectory);
            return result;
        },
        serverPath, localPath, QStringLiteral("Kopiere Verzeichnis ") + Quoted(aParameter));
}

bool TUpdateExecute::DoCreateDirectory(const QString& aParameter)
{
    const QString localPath = ResolveLocalPath(aParameter);
    return ExecuteStep(
        [&localPath]() {
            // Without ".." the folder that ForceDirectories makes or finds is the one that
            // the path names, so it is asked first: one lookup of the path, not two.
            const bool plain = !QStringView(localPath).contains(u"..");
            if (!plain && DirectoryExists(localPath))
                return true;
            // A file of that name, a file above it or a folder that takes no new entry:
            // the folder is not there, and the command says why.
            QString error;
            if (!ForceDirectories(localPath, &error) && !(plain && DirectoryExists(localPath)))
                throw EVarnError(FolderCreateErrorText(ExcludeTrailingPathDelimiter(localPath), error));
            return true;
        },
        Joined(u"Create \"", aParameter, u"\""));
}

bool TUpdateExecute::DoDelete(const QString& aParameter)
{
    return ExecuteStep(
        [this, aParameter]() {
            const QString localPath = ResolveLocalPath(aParameter);
            if (!MayDelete(localPath))
                return false;
            FFileFunctions->Delete(localPath);
            return true;
        },
        QStringLiteral("Delete ") + Quoted(aParameter));
}

bool TUpdateExecute::MayDelete(const QString& aLocalPath) const
{
    // A path that could not be formed names nothing that may go.
    if (IsUnreachableMarker(aLocalPath))
        return false;
    const QString target = CanonicalPath(aLocalPath);
    if (target.isEmpty())
        return true;
    return !IsSameOrAbove(target, CanonicalPath(FLocalRoot))
           && !IsSameOrAbove(target, CanonicalPath(FSession->ProgramDir));
}

bool TUpdateExecute::DoExtractFile(const QString& aParameter)
{
    return ExtractDownloadedArchive(aParameter, &IFileFunctions::ExtractFileFrom,
                                    QStringLiteral("Extrahiere ") + Quoted(aParameter));
}

bool TUpdateExecute::DoExtractDir(const QString& aParameter)
{
    return ExtractDownloadedArchive(aParameter, &IFileFunctions::ExtractDirFrom,
                                    QStringLiteral("Extrahiere ") + Quoted(aParameter));
}

bool TUpdateExecute::ExtractDownloadedArchive(const QString& aParameter,
                                              bool (IFileFunctions::*aExtract)(const QString&, const QString&),
                                              const QString& aMessage)
{
    const QString archive = aParameter + QStringLiteral(".zip");
    const QString localPath = ResolveLocalPath(aParameter);
    // The download is part of the step: an archive that cannot be fetched (missing on
    // the server, no room in the run's folder) fails the step's line with its reason,
    // as a failing Copy does.
    QString download;
    const auto removeDownload = qScopeGuard([&download] {
        if (!download.isEmpty())
            DeleteOneFile(download);
    });
    return ExecuteStep(
        [&]() {
            // The download goes to the run's own folder, never beside the target: a
            // file of the archive's name there stays the user's.
            download = PrivateFile(QStringLiteral("archive-") + QString::number(++FDownloads) + QStringLiteral(".zip"));
            if (!FSession->Server || !FSession->Server->GetFile(ResolveServerPath(archive), download))
                return false;
            // A folder that could not have taken the archive fails the command, as when
            // the archive was fetched into it.
            if (!MayCreateIn(ExtractFileDir(localPath))) {
                const QString reason = SysErrorMessage(errno);
                throw EVarnError(FileCreateErrorText(ResolveLocalPath(archive), reason));
            }
            // The extraction reports every failure as False (it throws none but
            // ExtractDir's for its folder and the one for a libzip that cannot be
            // loaded); the archive goes whatever the outcome.
            return (*FFileFunctions.*aExtract)(download, localPath);
        },
        aMessage);
}

bool TUpdateExecute::DoExtractLocalFile(const QString& aParameter)
{
    const QString localPath = ResolveLocalPath(aParameter);
    const bool result = ExecuteStep([this, localPath]() { return FFileFunctions->ExtractFile(localPath); },
                                    QStringLiteral("Extrahiere ") + Quoted(aParameter));
    FFileFunctions->Delete(ResolveLocalPath(aParameter + QStringLiteral(".zip")));
    return result;
}

bool TUpdateExecute::DoFileEdit(const QString& aParameter, const QString& aEditFile, TStringList& aEditBuffer)
{
    return ExecuteStep(
        [this, &aEditFile, &aEditBuffer]() {
            // The file's bytes are kept beside the lines, so that Save changes only
            // the lines that were edited.
            aEditBuffer.Clear();
            return LoadTextForEditing(aEditFile, aEditBuffer, FEditOriginal);
        },
        QStringLiteral("Load Datei ") + Quoted(aParameter) + QStringLiteral(" for Editing"));
}

bool TUpdateExecute::DoFileLineEdit(const QString& aParameter, const QString& aEditFile, TStringList& aEditBuffer)
{
    const QString subCommand = aParameter.isEmpty() ? QString() : FFileFunctions->GetEditCommand(aParameter);
    return ExecuteStep(
        [this, &aParameter, &aEditBuffer, subCommand]() {
            // The sub-command and the one character after it are dropped.
            const QString values = aParameter.mid(subCommand.size() + 1);
            if (subCommand.isEmpty() || values.isEmpty())
                return false;
            return FFileFunctions->EditFile(subCommand, values, aEditBuffer);
        },
        QStringLiteral("Edit '") + subCommand + QStringLiteral("' Dateizeile in ") + Quoted(aEditFile));
}

bool TUpdateExecute::DoFileSave(const QString& aEditFile, TStringList& aEditBuffer)
{
    return ExecuteStep(
        [this, &aEditFile, &aEditBuffer]() {
            // Lines edited without an Edit before them have no file to go to.
            if (aEditFile.isEmpty())
                return false;
            SaveEditedText(aEditFile, aEditBuffer, FEditOriginal);
            aEditBuffer.Clear();
            FEditOriginal = TOriginalText();
            return true;
        },
        QStringLiteral("Save Datei ") + Quoted(ExtractFileName(aEditFile)));
}

bool TUpdateExecute::DoRename(const QString& aParameter)
{
    return ExecuteStep(
        [this, &aParameter]() {
            const QStringList parts = FFileFunctions->DistinctParameter(aParameter);
            if (parts.size() != 2)
                return false;
            // The file stays in its folder: a folder named in the new name is dropped.
            const QString oldPath = ResolveLocalPath(parts.at(0));
            const QString newPath = ExtractFilePath(oldPath) + NewNamePart(parts.at(1));
            FFileFunctions->RenameFile(oldPath, newPath);
            return true;
        },
        QStringLiteral("Rename ") + FFileFunctions->GetParameterUserFriendly(aParameter));
}

// ---------------------------------------------------------------------------------
// Programs and versions

bool TUpdateExecute::DoProgVersion(const QString& aParameter)
{
    const QString current = FProgrammVersion->GetCurrentVersion(ApplicationExeName());
    // A version that is no version at all cannot be checked: the script stops here
    // rather than run an update that may need a newer program.
    if (!aParameter.isEmpty() && !IsValidProgramVersion(aParameter))
        return false;
    if (!FCheckVersion->CompareProgramVersion(current, aParameter))
        return true;
    WriteProtokollLine(QStringLiteral("Die Version von VarnUpdateAll (") + current
                       + QStringLiteral(") ist älter als die für das Update benötigte Version (") + aParameter
                       + QStringLiteral(")!") + cCRLF
                       + QStringLiteral("==> VarnUpdate muss zuerst aktualisiert werden"));
    return false;
}

bool TUpdateExecute::DoCopyNewProgram(const QString& aParameter)
{
    QString file;
    QString version;
    FFileFunctions->SplitParameter(aParameter, file, version);
    const QString local = ResolveLocalPath(file);
    if (!FileExists(local) || FCheckVersion->CompareProgramVersion(FProgrammVersion->GetCurrentVersion(local), version))
        return DoCopyFile(file);
    WriteProtokollLine(QStringLiteral("Datei ") + Quoted(file)
                       + QStringLiteral(" wurde nicht kopiert, da deren Version ") + version
                       + QStringLiteral(" gleich oder älter als die lokale Datei ist"));
    return true;
}

bool TUpdateExecute::DoExtractNewProgram(const QString& aParameter)
{
    QString name;
    QString version;
    FFileFunctions->SplitParameter(aParameter, name, version);
    const QString local = ResolveLocalPath(name + QStringLiteral(".exe"));
    if (!FileExists(local) || FCheckVersion->CompareProgramVersion(FProgrammVersion->GetCurrentVersion(local), version))
        return DoExtractExeFile(name);
    WriteProtokollLine(QStringLiteral("Datei ") + Quoted(name)
                       + QStringLiteral(" wurde nicht kopiert, da deren Version ") + version
                       + QStringLiteral(" gleich oder älter als die lokale Datei ist"));
    return true;
}

bool TUpdateExecute::DoExtractExeFile(const QString& aParameter)
{
    return ExtractDownloadedArchive(aParameter, &IFileFunctions::ExtractFileFrom,
                                    QStringLiteral("Extrahiere ") + Quoted(aParameter + QStringLiteral(".exe")));
}

bool TUpdateExecute::DoCompareMD5(const QString& aParameter)
{
    QString filename;
    QString md5Value;
    FFileFunctions->SplitParameter(aParameter, filename, md5Value);
    filename = ResolveLocalPath(filename);
    return ExecuteStep(
        [md5Value, filename]() {
            if (!FileExists(filename))
                return false;
            // Compared with case: the digest is written with upper-case letters.
            return MD5DigestToHex(MD5OfFile(filename)) == md5Value;
        },
        QStringLiteral("Vergleiche Prüfsumme"));
}

bool TUpdateExecute::AskBeforeStart(const QString& aLocalFilename, bool aAsk, bool aRunAs, QString& aCommand)
{
    aCommand.clear();
    if (aAsk) {
        const int answer = FUtilities->MessageDlgPosCenter(
            QStringLiteral("Soll das Programm ") + Quoted(ExtractFileName(aLocalFilename))
                + QStringLiteral(" jetzt gestartet werden?"),
            TMsgDlgType::mtConfirmation, mbYes | mbNo | mbCancel, nullptr, -1, QString());
        if (answer != mrYes)
            return false;
    }
    aCommand = aRunAs ? QStringLiteral("runas") : QStringLiteral("open");
    return true;
}

bool TUpdateExecute::DoStartProgram(const QString& aLocalFilename, bool aAsk, bool aRunAs)
{
    const QString name = Quoted(ExtractFileName(aLocalFilename));
    QString command;
    if (AskBeforeStart(aLocalFilename, aAsk, aRunAs, command)) {
        // Whatever the start reports, the script goes on.
        return ExecuteStep(
            [aLocalFilename, command]() {
                ShellExecute(aLocalFilename, command);
                return true;
            },
            QStringLiteral("Starte Programm ") + name);
    }
    WriteProtokollLine(QStringLiteral("Programm ") + name + QStringLiteral(" wurde nicht gestartet"));
    return true;
}

bool TUpdateExecute::DoStartProgramAndWait(const QString& aLocalFilename)
{
    quint32 exitCode = 0;
    quint32 lastError = 0;
    bool result = ExecuteStep(
        [this, aLocalFilename](quint32& aLastError, quint32& aExitCode) {
            return StartProcessAndWait(aLocalFilename, cShowNormal, aLastError, aExitCode);
        },
        lastError, exitCode, QStringLiteral("Starte Programm ") + Quoted(ExtractFileName(aLocalFilename)));
    ReportProgramResult(result, exitCode, lastError, aLocalFilename);
    return result;
}

bool TUpdateExecute::StartProcessAndWait(const QString& aCommandLine, int /*aShowState*/, quint32& aLastError,
                                         quint32& aExitCode)
{
    // The program is started directly with its path as the one argument; a program
    // still running after the wait keeps running.
    return ::StartProcessAndWait(aCommandLine, FProgramWaitTimeout, aExitCode, aLastError);
}

void TUpdateExecute::CloseProcessHandles(int /*aProcessHandle*/)
{
    // The process layer keeps no handle open once the wait is over.
}

void TUpdateExecute::ReportProgramResult(bool& aResult, quint32 aExitCode, quint32 aLastError,
                                         const QString& aLocalFilename)
{
    QString reason;
    if (!aResult) {
        if (aLastError == cWaitTimeout) {
            reason = QStringLiteral(": Zeitüberschreitung (> 1 Min)");
        } else if (aLastError == cWaitStopped) {
            reason = QStringLiteral(": ") + StopReason();
        } else {
            // The system's text without its closing full stop.
            QString text = SysErrorMessage(static_cast<int>(aLastError));
            if (text.endsWith(u'.'))
                text.chop(1);
            reason = QStringLiteral(": ") + text;
        }
    } else if (aExitCode != 0) {
        if (aLocalFilename.toLower().contains(QStringLiteral("setup"))) {
            reason = aExitCode == 2 ? QStringLiteral(": wurde abgebrochen")
                                    : QStringLiteral(": Sonstiger Fehler (") + QString::number(aExitCode) + u')';
        } else {
            reason = QStringLiteral("-Programmende mit Fehlercode (") + QString::number(aExitCode) + u')';
        }
        aResult = false;
    }
    if (!reason.isEmpty())
        WriteProtokollLine(QStringLiteral("Programm ") + Quoted(ExtractFileName(aLocalFilename)) + reason);
}

bool TUpdateExecute::DoTerminateProcess(const QString& aParameter)
{
    int pid = 0;
    if (!TryStrToInt(aParameter, pid)) {
        const QString line = QStringLiteral("PID ") + Quoted(aParameter) + QStringLiteral(" ist keine Zahl");
        FLogger->Write(line);
        FProtokoll->Add(line);
        return false;
    }
    TProcessHandle process;
    if (!process.Open(pid))
        return false;
    const bool terminated = ExecuteStep(
        [this, &process]() {
            const bool ok = process.Terminate();
            FEventPump->ProcessMessages();
            return ok;
        },
        QStringLiteral("Programm mit PID ") + Quoted(aParameter) + QStringLiteral(" wird beendet"));
    bool ended = false;
    for (int i = 0; terminated && !ended && i < cTerminateWaits; ++i)
        ended = process.Wait(cTerminateWaitMs) == cWaitObject0;
    process.Close();
    if (terminated)
        FEventPump->ProcessMessages();
    if (terminated && ended)
        return true;
    const QString line = QStringLiteral("Programm mit PID ") + Quoted(aParameter)
                         + QStringLiteral(" konnte nicht beendet werden");
    FLogger->Write(line);
    FProtokoll->Add(line);
    return false;
}

void Register_uUpdateExecute(TContainer& aContainer)
{
    aContainer.RegisterType<TUpdateExecute>()
        .Implements<IUpdateExecute>()
        .Inject(&TUpdateExecute::FCheckVersion)
        .Inject(&TUpdateExecute::FEventPump)
        .Inject(&TUpdateExecute::FFileFunctions)
        .Inject(&TUpdateExecute::FHistory)
        .Inject(&TUpdateExecute::FLogger)
        .Inject(&TUpdateExecute::FProgrammVersion)
        .Inject(&TUpdateExecute::FUtilities)
        .Inject(&TUpdateExecute::FSession);
}

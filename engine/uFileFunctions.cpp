#include "engine/uFileFunctions.h"

#include "engine/uGlobals.h"
#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uPaths.h"
#include "platform/uTextCodec.h"

#include <QDir>

#include <cerrno>

namespace {

const QString cSeparator = QStringLiteral("\":\"");
const QString cLineBreakMark = QStringLiteral("+CRLF+");
const QStringList cEditCommands = {QStringLiteral("Add"), QStringLiteral("Delete"), QStringLiteral("Insert"),
                                   QStringLiteral("Replace"), QStringLiteral("Write")};

enum TEditCommand { ecAdd, ecDelete, ecInsert, ecReplace, ecWrite };

// Every part, empty ones included; an empty text has no part.
QStringList SplitAtSeparator(const QString& aText)
{
    if (aText.isEmpty())
        return QStringList();
    return aText.split(cSeparator, Qt::KeepEmptyParts, Qt::CaseSensitive);
}

// A line number, else the index of the first line that equals the text (as the list
// compares), else -1.
int LineIndex(const QString& aText, const TStringList& aLines)
{
    int index = 0;
    if (TryStrToInt(aText, index))
        return index;
    return aLines.IndexOf(aText);
}

} // namespace

int TFileFunctions::SplitParameter(QString aParameter, QString& aLine1, QString& aLine2)
{
    aLine1.clear();
    aLine2.clear();
    if (!aParameter.isEmpty() && aParameter.at(0) == u'"')
        aParameter = aParameter.mid(1, aParameter.size() - 2);
    const QStringList parts = SplitAtSeparator(aParameter);
    if (!parts.isEmpty())
        aLine1 = parts.at(0);
    if (parts.size() == 2)
        aLine2 = parts.at(1);
    return static_cast<int>(parts.size()) - 1;
}

QStringList TFileFunctions::DistinctParameter(const QString& aParameter)
{
    if (aParameter.size() <= 2)
        return QStringList();
    return SplitAtSeparator(aParameter.mid(1, aParameter.size() - 2));
}

QString TFileFunctions::GetParameterUserFriendly(const QString& aParameter)
{
    QString r;
    for (const QString& part : DistinctParameter(aParameter))
        r += u' ' + part;
    return Trim(r);
}

QString TFileFunctions::GetEditCommand(const QString& aCommand)
{
    const qsizetype blank = aCommand.indexOf(u' ');
    return blank < 0 ? aCommand : aCommand.left(blank);
}

bool TFileFunctions::EditFile(const QString& aSubCommand, const QString& aParameter, TStringList& aLines)
{
    QString first;
    QString second;
    const int parts = SplitParameter(aParameter, first, second);
    if (parts < 0 || parts > 2)
        return false;
    const int command = static_cast<int>(cEditCommands.indexOf(aSubCommand));
    if (command < 0)
        return false;
    const int firstIndex = LineIndex(first, aLines);
    const int secondIndex = second.isEmpty() ? -1 : LineIndex(second, aLines);

    // A line number must name a line ("Insert" may also name the position after the
    // last one).
    const int lastValid = command == ecInsert ? aLines.Count() : aLines.Count() - 1;
    if (command != ecWrite && firstIndex > lastValid)
        return false;

    switch (command) {
    case ecAdd:
        if (secondIndex < 0) {
            if (firstIndex >= 0)
                aLines.Insert(firstIndex + 1, second);
            else
                aLines.Add(second);
        }
        break;
    case ecDelete:
        if (firstIndex >= 0)
            aLines.Delete(firstIndex);
        break;
    case ecInsert:
        if (secondIndex < 0)
            aLines.Insert(firstIndex >= 0 ? firstIndex : 0, second);
        break;
    case ecReplace:
        if (firstIndex >= 0)
            aLines.SetString(firstIndex, second);
        break;
    case ecWrite:
        if (first.isEmpty()) {
            aLines.Add(QString());
        } else if (firstIndex < 0) {
            for (const QString& piece : first.split(cLineBreakMark, Qt::KeepEmptyParts, Qt::CaseSensitive))
                aLines.Add(piece);
        }
        break;
    }
    return true;
}

void TFileFunctions::AppendFile(const QString& aFilename1, const QString& aFilename2)
{
    TStringList target;
    TStringList source;
    QString error;
    if (!target.LoadFromFile(aFilename1, &error))
        throw EVarnError(FileOpenErrorText(aFilename1, error));
    if (!source.LoadFromFile(aFilename2, &error))
        throw EVarnError(FileOpenErrorText(aFilename2, error));
    target.AddStrings(source);
    if (!target.SaveToFile(aFilename1, &error))
        throw EVarnError(FileCreateErrorText(aFilename1, error));
}

void TFileFunctions::Delete(const QString& aName)
{
    if (FileExists(aName))
        DeleteOneFile(aName);
    else if (DirectoryExists(aName))
        DeleteTree(aName);
}

void TFileFunctions::DeleteFiles(const TStringList& aFileList)
{
    for (const QString& name : aFileList) {
        if (FileExists(name))
            DeleteOneFile(name);
    }
}

bool TFileFunctions::RenameFile(const QString& aOldFilename, const QString& aNewFilename)
{
    if (!FileExists(aOldFilename) && !DirectoryExists(aOldFilename))
        return false;
    // A new name that differs from the old one in case only is looked up as the old
    // file itself. As on Windows, the file then takes the new spelling.
    const QString from = ExcludeTrailingPathDelimiter(ResolvePath(aOldFilename));
    const QString name = ExtractFileName(ExcludeTrailingPathDelimiter(ToNativeSeparators(aNewFilename)));
    if (!from.isEmpty() && !name.isEmpty() && ExcludeTrailingPathDelimiter(ResolvePath(aNewFilename)) == from
        && name != ExtractFileName(from)) {
        return RenameExactNoReplace(from, ExtractFilePath(from) + name);
    }
    return RenameNoReplace(aOldFilename, aNewFilename);
}

QString TFileFunctions::ReadFirstLine(const QString& aFilename)
{
    if (!FileExists(aFilename))
        return QString();
    const QString path = ResolvePath(aFilename);
    const TFileHandle file = OpenForReading(path);
    if (!file)
        throw EVarnError(FileOpenErrorText(aFilename, SysErrorMessage(errno)));
    // Only the first line counts, and no more than its first few KiB: a damaged file
    // without a line break is not read whole.
    QByteArray line;
    char buffer[cMaxFirstLineBytes];
    while (line.size() < cMaxFirstLineBytes) {
        const qint64 n = ReadSome(file.Fd(), buffer, cMaxFirstLineBytes - line.size());
        if (n < 0)
            throw EVarnError(FileOpenErrorText(aFilename, SysErrorMessage(errno)));
        if (n == 0)
            break;
        qsizetype end = 0;
        while (end < n && buffer[end] != '\r' && buffer[end] != '\n')
            ++end;
        line.append(buffer, end);
        if (end < n)
            break;
    }
    return AnsiToUnicode(line);
}

bool TFileFunctions::ReadFileIntoStringList(const QString& aFilename, TStringList& aLines)
{
    if (!FileExists(aFilename))
        return false;
    TStringList loaded;
    if (!loaded.LoadFromFile(aFilename))
        return false;
    aLines.Lines() = loaded.Lines();
    aLines.SetEncoding(loaded.Encoding());
    return true;
}

bool TFileFunctions::SaveFileFromStringList(const QString& aFilename, TStringList& aLines)
{
    QString error;
    if (!aLines.SaveToFile(aFilename, &error))
        throw EVarnError(FileCreateErrorText(aFilename, error));
    return true;
}

void TFileFunctions::WriteOneLine(const QString& aFilename, const QString& aContent)
{
    QString error;
    if (!WriteFileAtomic(aFilename, UnicodeToAnsi(aContent + cCRLF), &error))
        throw EVarnError(FileCreateErrorText(aFilename, error));
}

void TFileFunctions::SetFileAttributeHidden(const QString& /*aFilename*/, bool /*aValue*/)
{
    // Linux has no hidden attribute (a leading dot hides a file, but renaming the
    // file would break every reference to it).
}

bool TFileFunctions::ExtractFile(const QString& aParameter)
{
    const QString archive = aParameter + QStringLiteral(".zip");
    if (!FileExists(archive))
        return false;
    try {
        return FExtractFunctions->ExtractWithDateTime(archive, ExtractFileDir(aParameter));
    } catch (...) {
        return false;
    }
}

bool TFileFunctions::ExtractDir(const QString& aParameter)
{
    const QString archive = aParameter + QStringLiteral(".zip");
    if (!FileExists(archive))
        return false;
    try {
        if (!DirectoryExists(aParameter)) {
            const QString folder = ResolvePath(ExcludeTrailingPathDelimiter(aParameter));
            if (!folder.isEmpty())
                QDir().mkdir(folder);
        }
        return FExtractFunctions->ExtractWithDateTime(archive, ExtractFileDir(aParameter));
    } catch (...) {
        return false;
    }
}

void Register_uFileFunctions(TContainer& aContainer)
{
    aContainer.RegisterType<TFileFunctions>().Implements<IFileFunctions>().Inject(&TFileFunctions::FExtractFunctions);
}

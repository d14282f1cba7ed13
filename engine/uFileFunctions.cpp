#include "engine/uFileFunctions.h"

#include "engine/uGlobals.h"
#include "engine/uZipLibrary.h"
#include "platform/uAtomicWrite.h"
#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSysErrors.h"
#include "platform/uTextCodec.h"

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

// ---------------------------------------------------------------------------------
// Text files that keep their bytes

namespace {

bool IsWide(TTextEncoding aEncoding)
{
    return aEncoding == TTextEncoding::UTF16LE || aEncoding == TTextEncoding::UTF16BE;
}

QString CodePointText(char32_t aCode)
{
    return QStringLiteral("U+%1").arg(static_cast<uint>(aCode), 4, 16, QLatin1Char('0')).toUpper();
}

// Raises EVarnError: aWhat (a character or a byte) cannot be written into the file
// aFilename in aEncoding.
[[noreturn]] void ThrowUnrepresentable(const QString& aFilename, const QString& aWhat, TTextEncoding aEncoding)
{
    throw EVarnError(QStringLiteral("Datei \"%1\": ").arg(aFilename) + NotRepresentableText(aWhat, aEncoding));
}

// How a character appears in that message; a surrogate without its partner has no
// glyph to show.
QString CharacterText(const QString& aPiece)
{
    if (aPiece.size() == 1 && aPiece.at(0).isSurrogate())
        return QStringLiteral("Das Zeichen %1 (ein einzelnes Surrogat)").arg(CodePointText(aPiece.at(0).unicode()));
    return QStringLiteral("Das Zeichen \"%1\" (%2)").arg(aPiece, CodePointText(aPiece.toUcs4().value(0)));
}

// The text in aEncoding, without a byte-order mark. Raises EVarnError, naming the file
// aFilename, at the first character the encoding cannot hold: in Windows-1252 every
// character outside its table, in UTF-8 a surrogate without its partner (UTF-16 holds
// that one as it is).
QByteArray EncodeOrFail(const QString& aText, TTextEncoding aEncoding, const QString& aFilename)
{
    if (aEncoding == TTextEncoding::UTF8) {
        const qsizetype lone = FirstLoneSurrogate(aText);
        if (lone >= 0)
            ThrowUnrepresentable(aFilename, CharacterText(aText.mid(lone, 1)), aEncoding);
    }
    const QByteArray bytes = EncodeText(aText, aEncoding, false);
    if (aEncoding != TTextEncoding::Ansi || AnsiToUnicode(bytes) == aText)
        return bytes;
    for (qsizetype i = 0; i < aText.size(); ++i) {
        const bool pair = aText.at(i).isHighSurrogate() && i + 1 < aText.size() && aText.at(i + 1).isLowSurrogate();
        const QString piece = aText.mid(i, pair ? 2 : 1);
        if (AnsiToUnicode(UnicodeToAnsi(piece)) != piece)
            ThrowUnrepresentable(aFilename, CharacterText(piece), aEncoding);
        if (pair)
            ++i;
    }
    return bytes;
}

// aText (bytes or characters) with each line ended by CR LF: a CR, an LF or a CR LF
// ends a line, and a last line without an end gets one.
template <typename TText, typename TView>
TText WithCrLfLines(const TView& aText)
{
    TText result;
    result.reserve(aText.size() + aText.size() / 16 + 2);
    for (qsizetype i = 0; i < aText.size(); ++i) {
        const auto c = aText[i];
        if (c == '\r' || c == '\n') {
            result += '\r';
            result += '\n';
            if (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n')
                ++i;
        } else {
            result += c;
        }
    }
    if (!aText.isEmpty() && aText.back() != '\r' && aText.back() != '\n') {
        result += '\r';
        result += '\n';
    }
    return result;
}

// The added file's text (read as a text file is read: by its byte-order mark, else as
// Windows-1252), each line ended with CR LF, in aEncoding. A NUL byte is a character
// like any other (a text list would end the text there). UTF-8 added to UTF-8 keeps
// its bytes, also those that are no UTF-8; into another encoding such a byte cannot go
// and raises EVarnError, as a character that the encoding cannot hold does.
QByteArray AddedTextIn(const QByteArray& aAdded, TTextEncoding aEncoding, const QString& aFilename)
{
    const TTextEncoding addedEncoding = EncodingOfText(aAdded);
    const QByteArrayView body = QByteArrayView(aAdded).sliced(ByteOrderMark(addedEncoding).size());
    if (addedEncoding == TTextEncoding::UTF8 && aEncoding == TTextEncoding::UTF8) {
        return WithCrLfLines<QByteArray>(body);
    }
    if (addedEncoding == TTextEncoding::UTF8) {
        const qsizetype bad = FirstInvalidUtf8Byte(body);
        if (bad >= 0) {
            const QString hex = QString::number(static_cast<quint8>(body[bad]), 16).toUpper();
            ThrowUnrepresentable(aFilename, QStringLiteral("Das Byte 0x%1 (kein gültiges UTF-8)").arg(hex), aEncoding);
        }
    }
    return EncodeOrFail(WithCrLfLines<QString>(DecodeTextAs(body, addedEncoding)), aEncoding, aFilename);
}

// The code unit at aPos of a text in aEncoding (one byte, or two for UTF-16).
char16_t UnitAt(const QByteArray& aBytes, qsizetype aPos, TTextEncoding aEncoding)
{
    const auto b = [&](qsizetype i) { return static_cast<char16_t>(static_cast<quint8>(aBytes.at(i))); };
    if (aEncoding == TTextEncoding::UTF16LE)
        return static_cast<char16_t>(b(aPos) | (b(aPos + 1) << 8));
    if (aEncoding == TTextEncoding::UTF16BE)
        return static_cast<char16_t>((b(aPos) << 8) | b(aPos + 1));
    return b(aPos);
}

} // namespace

void RefuseMisreadStart(const QByteArray& aBytes, TTextEncoding aEncoding, const QString& aFilename)
{
    const QByteArray mark = MisreadMark(aBytes, aEncoding);
    if (!mark.isEmpty())
        ThrowUnrepresentable(aFilename, MisreadMarkText(mark), aEncoding);
}

namespace {

// Replaces aFilename by aBytes, its whole new content in aEncoding, through a temporary
// file. Raises EVarnError when that content would be read back in another encoding (the
// file then stays as it was) or the file cannot be written.
void WriteTextBytes(const QString& aFilename, const QByteArray& aBytes, TTextEncoding aEncoding)
{
    RefuseMisreadStart(aBytes, aEncoding, aFilename);
    QString error;
    if (!WriteFileAtomic(aFilename, aBytes, &error))
        throw EVarnError(FileCreateErrorText(aFilename, error));
}

} // namespace

void SaveTextList(const QString& aFilename, const TStringList& aLines)
{
    WriteTextBytes(aFilename, aLines.SaveToBytes(), aLines.Encoding());
}

bool EndsWithLineBreak(const QByteArray& aBytes, TTextEncoding aEncoding)
{
    auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
    const qsizetype n = aBytes.size();
    switch (aEncoding) {
    case TTextEncoding::UTF16LE:
        return n >= 4 && n % 2 == 0 && isBreak(aBytes.at(n - 2)) && aBytes.at(n - 1) == 0;
    case TTextEncoding::UTF16BE:
        return n >= 4 && n % 2 == 0 && aBytes.at(n - 2) == 0 && isBreak(aBytes.at(n - 1));
    default:
        return n > 0 && isBreak(aBytes.back());
    }
}

bool LoadTextForEditing(const QString& aFilename, TStringList& aLines, TOriginalText& aOriginal)
{
    aLines.Clear();
    aOriginal = TOriginalText();
    aOriginal.LineBreak = cCRLF.toLatin1();
    QByteArray bytes;
    if (!FileExists(aFilename))
        return false;
    // A file that is there but cannot be read ends the script: the edit's few lines
    // would otherwise replace it at Save.
    QString error;
    if (!ReadFileBytes(aFilename, bytes, &error))
        throw EVarnError(FileOpenErrorText(aFilename, error));
    const TTextEncoding encoding = EncodingOfText(bytes);
    aOriginal.Encoding = encoding;
    aOriginal.Bom = ByteOrderMark(encoding);
    aLines.SetEncoding(encoding);
    const qsizetype unit = IsWide(encoding) ? 2 : 1;
    bool breakSeen = false;
    qsizetype start = aOriginal.Bom.size();
    qsizetype pos = start;
    const qsizetype end = bytes.size() - (bytes.size() - start) % unit;
    auto addLine = [&](qsizetype aContentEnd, qsizetype aLineEnd) {
        TOriginalText::TLine line;
        line.Bytes = bytes.mid(start, aContentEnd - start);
        line.Break = bytes.mid(aContentEnd, aLineEnd - aContentEnd);
        line.Text = DecodeTextAs(line.Bytes, encoding);
        if (!breakSeen && !line.Break.isEmpty()) {
            aOriginal.LineBreak = line.Break;
            breakSeen = true;
        }
        aOriginal.Lines.push_back(line);
        aLines.AddObject(line.Text, static_cast<qintptr>(aOriginal.Lines.size()));
        start = aLineEnd;
    };
    while (pos < end) {
        const char16_t c = UnitAt(bytes, pos, encoding);
        if (c == u'\r' || c == u'\n') {
            qsizetype next = pos + unit;
            if (c == u'\r' && next < end && UnitAt(bytes, next, encoding) == u'\n')
                next += unit;
            addLine(pos, next);
            pos = next;
        } else {
            pos += unit;
        }
    }
    // The last line without a break, and an odd byte at the end of a UTF-16 text.
    if (start < bytes.size())
        addLine(bytes.size(), bytes.size());
    if (!breakSeen && encoding != TTextEncoding::Ansi)
        aOriginal.LineBreak = EncodeText(cCRLF, encoding, false);
    return true;
}

void SaveEditedText(const QString& aFilename, const TStringList& aLines, const TOriginalText& aOriginal)
{
    QByteArray bytes = aOriginal.Bom;
    const QByteArray lineBreak = aOriginal.LineBreak.isEmpty() ? cCRLF.toLatin1() : aOriginal.LineBreak;
    for (int i = 0; i < aLines.Count(); ++i) {
        const qintptr number = aLines.Objects(i);
        const bool last = i == aLines.Count() - 1;
        if (number > 0 && static_cast<std::size_t>(number) <= aOriginal.Lines.size()) {
            const TOriginalText::TLine& line = aOriginal.Lines[static_cast<std::size_t>(number - 1)];
            if (line.Text == aLines[i]) {
                bytes += line.Bytes;
                // A last line without a break keeps going without one.
                bytes += !line.Break.isEmpty() ? line.Break : last ? QByteArray() : lineBreak;
                continue;
            }
            bytes += EncodeOrFail(aLines[i], aOriginal.Encoding, aFilename);
            bytes += !line.Break.isEmpty() ? line.Break : lineBreak;
            continue;
        }
        bytes += EncodeOrFail(aLines[i], aOriginal.Encoding, aFilename);
        bytes += lineBreak;
    }
    // Also a line that moved to the top unchanged: its bytes now start the file.
    WriteTextBytes(aFilename, bytes, aOriginal.Encoding);
}

void JoinTextIntoFile(const QString& aFilename, const QByteArray& aAdded, bool aBefore)
{
    QString error;
    QByteArray old;
    if (!ReadFileBytes(aFilename, old, &error))
        throw EVarnError(FileOpenErrorText(aFilename, error));
    QByteArray bytes;
    TTextEncoding encoding;
    if (old.isEmpty()) {
        // Nothing to keep: the added file as it is, which reads back as the added text
        // (in the encoding its own byte-order mark names), as a missing file takes it.
        bytes = aAdded;
        encoding = EncodingOfText(aAdded);
    } else {
        encoding = EncodingOfText(old);
        const QByteArray bom = ByteOrderMark(encoding);
        const QByteArray encoded = AddedTextIn(aAdded, encoding, aFilename);
        if (aBefore) {
            bytes = bom + encoded + old.mid(bom.size());
        } else {
            bytes = old;
            // A file that holds nothing but its byte-order mark has no line to end.
            if (old.size() > bom.size() && !EndsWithLineBreak(old, encoding)) {
                // Text of two bytes per character keeps its alignment.
                if (IsWide(encoding) && bytes.size() % 2 != 0)
                    bytes.append('\0');
                bytes += EncodeText(cCRLF, encoding, false);
            }
            bytes += encoded;
        }
    }
    WriteTextBytes(aFilename, bytes, encoding);
}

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
    QString error;
    if (!FileExists(aFilename1))
        throw EVarnError(FileOpenErrorText(aFilename1, SysErrorMessage(ENOENT)));
    QByteArray added;
    if (!ReadFileBytes(aFilename2, added, &error))
        throw EVarnError(FileOpenErrorText(aFilename2, error));
    JoinTextIntoFile(aFilename1, added, false);
}

void TFileFunctions::Delete(const QString& aName)
{
    QString error;
    if (FileExists(aName)) {
        if (!DeleteOneFile(aName, &error))
            throw EVarnError(FileDeleteErrorText(aName, error));
    } else if (DirectoryExists(aName)) {
        QString stayed;
        if (!DeleteTree(aName, &error, &stayed))
            throw EVarnError(FileDeleteErrorText(stayed.isEmpty() ? aName : stayed, error));
    }
}

void TFileFunctions::DeleteFiles(const TStringList& aFileList)
{
    for (const QString& name : aFileList) {
        QString error;
        if (FileExists(name) && !DeleteOneFile(name, &error))
            throw EVarnError(FileDeleteErrorText(name, error));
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
    QString error;
    if (!from.isEmpty() && !name.isEmpty() && ExcludeTrailingPathDelimiter(ResolvePath(aNewFilename)) == from
        && name != ExtractFileName(from)) {
        if (!RenameExactNoReplace(from, ExtractFilePath(from) + name))
            throw EVarnError(RenameErrorText(aOldFilename, aNewFilename, SysErrorMessage(errno)));
        return true;
    }
    if (!RenameNoReplace(aOldFilename, aNewFilename, &error))
        throw EVarnError(RenameErrorText(aOldFilename, aNewFilename, error));
    return true;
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
    SaveTextList(aFilename, aLines);
    return true;
}

void TFileFunctions::WriteOneLine(const QString& aFilename, const QString& aContent)
{
    WriteTextBytes(aFilename, UnicodeToAnsi(aContent + cCRLF), TTextEncoding::Ansi);
}

void TFileFunctions::SetFileAttributeHidden(const QString& /*aFilename*/, bool /*aValue*/)
{
    // Linux has no hidden attribute (a leading dot hides a file, but renaming the
    // file would break every reference to it).
}

bool TFileFunctions::ExtractFile(const QString& aParameter)
{
    return ExtractFileFrom(aParameter + QStringLiteral(".zip"), aParameter);
}

bool TFileFunctions::ExtractFileFrom(const QString& aArchive, const QString& aParameter)
{
    if (!FileExists(aArchive))
        return false;
    try {
        return FExtractFunctions->ExtractWithDateTime(aArchive, ExtractFileDir(aParameter));
    } catch (const EZipLibraryMissing&) {
        throw;
    } catch (...) {
        return false;
    }
}

bool TFileFunctions::ExtractDir(const QString& aParameter)
{
    return ExtractDirFrom(aParameter + QStringLiteral(".zip"), aParameter);
}

bool TFileFunctions::ExtractDirFrom(const QString& aArchive, const QString& aParameter)
{
    if (!FileExists(aArchive))
        return false;
    // The folder that the archive names is made first; when that fails, so does the
    // command, with the reason.
    if (!DirectoryExists(aParameter)) {
        QString error;
        if (!ForceDirectories(aParameter, &error))
            throw EVarnError(FolderCreateErrorText(ExcludeTrailingPathDelimiter(aParameter), error));
    }
    try {
        return FExtractFunctions->ExtractWithDateTime(aArchive, ExtractFileDir(aParameter));
    } catch (const EZipLibraryMissing&) {
        throw;
    } catch (...) {
        return false;
    }
}

QString FileDeleteErrorText(const QString& aFilename, const QString& aReason)
{
    return QStringLiteral("Datei \"%1\" kann nicht gelöscht werden. %2").arg(aFilename, aReason);
}

QString RenameErrorText(const QString& aOldFilename, const QString& aNewFilename, const QString& aReason)
{
    return QStringLiteral("Datei \"%1\" kann nicht in \"%2\" umbenannt werden. %3")
        .arg(aOldFilename, aNewFilename, aReason);
}

QString FolderCreateErrorText(const QString& aFolder, const QString& aReason)
{
    return QStringLiteral("Verzeichnis \"%1\" kann nicht erstellt werden. %2").arg(aFolder, aReason);
}

void Register_uFileFunctions(TContainer& aContainer)
{
    aContainer.RegisterType<TFileFunctions>().Implements<IFileFunctions>().Inject(&TFileFunctions::FExtractFunctions);
}

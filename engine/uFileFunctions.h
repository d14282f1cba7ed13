#pragma once
// The file and text service of the update engine: the quoted-pair parameters and the
// line editor of the update scripts, loading and saving text files, appending,
// deleting, renaming, and unpacking ZIP archives named by a script.

#include "engine/uInterfaces.h"

#include <vector>

class TContainer;

// Text files changed by the update scripts keep every byte that a command does not
// change: added text goes into the file's own encoding (its byte-order mark, else
// Windows-1252) beside the old bytes, and an edited file keeps the bytes and line
// breaks of every line that was not edited. A character that the file's encoding
// cannot hold raises EVarnError instead of becoming "?", and so does a text that
// would begin a file without a byte-order mark with the bytes of one ("ÿþ", "þÿ" or
// "ï»¿" in Windows-1252): the file would be read back as UTF-16 or UTF-8.

// Raises EVarnError naming aFilename when aBytes, the whole new content of that file in
// aEncoding, would be read back in another encoding (MisreadMark).
void RefuseMisreadStart(const QByteArray& aBytes, TTextEncoding aEncoding, const QString& aFilename);
// Saves aLines in the list's encoding, every line ended by CR LF, through a temporary
// file. Raises EVarnError when the file cannot be written or would be read back in
// another encoding; the file then stays as it was.
void SaveTextList(const QString& aFilename, const TStringList& aLines);

// Whether the text ends with a line break (CR or LF) in its encoding.
bool EndsWithLineBreak(const QByteArray& aBytes, TTextEncoding aEncoding);

// A text file as it was loaded for editing.
struct TOriginalText {
    struct TLine {
        // The line as text, and its bytes without and with the line break.
        QString Text;
        QByteArray Bytes;
        QByteArray Break;
    };
    QByteArray Bom;
    TTextEncoding Encoding = TTextEncoding::Ansi;
    // The file's first line break, CR LF for a file without one.
    QByteArray LineBreak;
    std::vector<TLine> Lines;
};

// Loads aFilename into aLines (each line's object value is its number, counted from 1)
// and keeps its bytes in aOriginal. False when the file does not exist or cannot be
// read; both are then empty.
bool LoadTextForEditing(const QString& aFilename, TStringList& aLines, TOriginalText& aOriginal);
// Replaces aFilename by the lines of aLines: a line unchanged since LoadTextForEditing
// keeps its bytes and its line break, other lines are written in the file's encoding
// with the file's line break. Raises EVarnError when a character cannot be written in
// that encoding, the new first line would be read as a byte-order mark, or the file
// cannot be written.
void SaveEditedText(const QString& aFilename, const TStringList& aLines, const TOriginalText& aOriginal);
// Adds the lines of aAdded (a text file's bytes in the encoding its byte-order mark
// names) before (aBefore) or after the text of the existing file aFilename, in that
// file's encoding; an empty file takes aAdded as it is. Raises EVarnError when the file
// cannot be read or written, a character cannot be written in its encoding, or the
// added text would begin a file without a byte-order mark as one does.
void JoinTextIntoFile(const QString& aFilename, const QByteArray& aAdded, bool aBefore);

class TFileFunctions : public IFileFunctions {
public:
    // Adds the lines of the second file to the end of the first (JoinTextIntoFile).
    // Raises EVarnError when a file cannot be read or the result cannot be saved.
    void AppendFile(const QString& aFilename1, const QString& aFilename2) override;
    // A file is deleted; a folder with everything below it; a name that exists as
    // neither is passed over. Raises EVarnError naming the file that stays, with the
    // system's reason, when something cannot be deleted.
    void Delete(const QString& aName) override;
    // Each listed file that exists is deleted; raises EVarnError as Delete does.
    void DeleteFiles(const TStringList& aFileList) override;
    // Drops the first and the last character and splits the rest at every `":"`.
    QStringList DistinctParameter(const QString& aParameter) override;
    // The sub-commands "Add", "Delete", "Insert", "Replace" and "Write" of the script
    // command Line. False for an unknown sub-command, an empty parameter, more than
    // three values or a line number outside the list; the list is then unchanged.
    bool EditFile(const QString& aSubCommand, const QString& aParameter, TStringList& aLines) override;
    // Unpacks aParameter + ".zip" into the folder that holds aParameter, after
    // creating the folder aParameter when it is missing. Raises EVarnError when that
    // folder cannot be made.
    bool ExtractDir(const QString& aParameter) override;
    // Unpacks aParameter + ".zip" into the folder that holds aParameter.
    bool ExtractFile(const QString& aParameter) override;
    // ExtractDir and ExtractFile of aParameter with the archive aArchive, wherever it
    // lies, in place of aParameter + ".zip".
    bool ExtractDirFrom(const QString& aArchive, const QString& aParameter) override;
    bool ExtractFileFrom(const QString& aArchive, const QString& aParameter) override;
    // The text up to the first blank.
    QString GetEditCommand(const QString& aCommand) override;
    // The values of a quoted pair joined by blanks.
    QString GetParameterUserFriendly(const QString& aParameter) override;
    // False when the file is missing or cannot be read; the list is then unchanged.
    bool ReadFileIntoStringList(const QString& aFilename, TStringList& aLines) override;
    // The first line in Windows-1252, cut after cMaxFirstLineBytes bytes; empty for a
    // missing file. Raises EVarnError when an existing file cannot be read.
    static constexpr qsizetype cMaxFirstLineBytes = 4096;
    QString ReadFirstLine(const QString& aFilename) override;
    // Never replaces an existing file or folder. False when nothing exists under the
    // old name; raises EVarnError with the system's reason when the rename fails (a
    // new name that exists already included).
    bool RenameFile(const QString& aOldFilename, const QString& aNewFilename) override;
    // SaveTextList: raises EVarnError when the file cannot be written or would be
    // read back in another encoding.
    bool SaveFileFromStringList(const QString& aFilename, TStringList& aLines) override;
    // Files have no hidden attribute here: changes nothing.
    void SetFileAttributeHidden(const QString& aFilename, bool aValue) override;
    // Splits a quoted pair: aLine1 gets the first value, aLine2 the second when there
    // are exactly two. The result is the number of values minus one (-1 for an empty
    // parameter).
    int SplitParameter(QString aParameter, QString& aLine1, QString& aLine2) override;
    // Replaces the file by the one line in Windows-1252 with CR LF. Raises EVarnError
    // when the file cannot be written or the line begins as a byte-order mark does.
    void WriteOneLine(const QString& aFilename, const QString& aContent) override;

    std::shared_ptr<IExtractFunctions> FExtractFunctions;
};

// The texts of a file operation that failed, with the system's reason after them.
QString FileDeleteErrorText(const QString& aFilename, const QString& aReason);
QString RenameErrorText(const QString& aOldFilename, const QString& aNewFilename, const QString& aReason);
QString FolderCreateErrorText(const QString& aFolder, const QString& aReason);

void Register_uFileFunctions(TContainer& aContainer);

#pragma once
// The file and text service of the update engine: the quoted-pair parameters and the
// line editor of the update scripts, loading and saving text files, appending,
// deleting, renaming, and unpacking ZIP archives named by a script.

#include "engine/uInterfaces.h"

class TContainer;

class TFileFunctions : public IFileFunctions {
public:
    // Loads both files and saves the first with the lines of the second appended.
    // Raises EVarnError when a file cannot be read or the result cannot be saved.
    void AppendFile(const QString& aFilename1, const QString& aFilename2) override;
    // A file is deleted; a folder with everything below it. Failures stay silent.
    void Delete(const QString& aName) override;
    void DeleteFiles(const TStringList& aFileList) override;
    // Drops the first and the last character and splits the rest at every `":"`.
    QStringList DistinctParameter(const QString& aParameter) override;
    // The sub-commands "Add", "Delete", "Insert", "Replace" and "Write" of the script
    // command Line. False for an unknown sub-command, an empty parameter, more than
    // three values or a line number outside the list; the list is then unchanged.
    bool EditFile(const QString& aSubCommand, const QString& aParameter, TStringList& aLines) override;
    // Unpacks aParameter + ".zip" into the folder that holds aParameter, after
    // creating the folder aParameter when it is missing.
    bool ExtractDir(const QString& aParameter) override;
    // Unpacks aParameter + ".zip" into the folder that holds aParameter.
    bool ExtractFile(const QString& aParameter) override;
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
    // Never replaces an existing file or folder.
    bool RenameFile(const QString& aOldFilename, const QString& aNewFilename) override;
    // Saves in the list's encoding, every line ended by CR LF, through a temporary
    // file. Raises EVarnError when the file cannot be written.
    bool SaveFileFromStringList(const QString& aFilename, TStringList& aLines) override;
    // Files have no hidden attribute here: changes nothing.
    void SetFileAttributeHidden(const QString& aFilename, bool aValue) override;
    // Splits a quoted pair: aLine1 gets the first value, aLine2 the second when there
    // are exactly two. The result is the number of values minus one (-1 for an empty
    // parameter).
    int SplitParameter(QString aParameter, QString& aLine1, QString& aLine2) override;
    // Replaces the file by the one line in Windows-1252 with CR LF. Raises EVarnError
    // when the file cannot be written.
    void WriteOneLine(const QString& aFilename, const QString& aContent) override;

    std::shared_ptr<IExtractFunctions> FExtractFunctions;
};

void Register_uFileFunctions(TContainer& aContainer);

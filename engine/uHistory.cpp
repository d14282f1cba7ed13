#include "engine/uHistory.h"

#include "engine/uGlobals.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"

bool THistory::Exists()
{
    return FInitialCount > 0;
}

void THistory::Init(const QString& aFilename)
{
    if (aFilename.isEmpty())
        return;
    // A fresh list: a new file is written in the ANSI code page, a loaded one keeps
    // the encoding it was read in.
    TStringList lines;
    if (FileExists(aFilename)) {
        QString error;
        // A file that cannot be read is not bound: a later Save would replace it.
        if (!lines.LoadFromFile(aFilename, &error)) {
            throw EVarnError(FileOpenErrorText(aFilename, error));
        }
    }
    FFilename = aFilename;
    FHistoryData = lines;
    FInitialCount = FHistoryData.Count();
}

namespace {

// The encoding that a file's first bytes name; plain bytes are the ANSI code page.
TTextEncoding EncodingOf(const QByteArray& aBytes)
{
    if (aBytes.startsWith("\xEF\xBB\xBF"))
        return TTextEncoding::UTF8;
    if (aBytes.startsWith("\xFF\xFE"))
        return TTextEncoding::UTF16LE;
    if (aBytes.startsWith("\xFE\xFF"))
        return TTextEncoding::UTF16BE;
    return TTextEncoding::Ansi;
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

} // namespace

void THistory::Save()
{
    if (FFilename.isEmpty())
        return;
    if (FHistoryData.Count() <= FInitialCount)
        return;
    // The new lines are added to the bytes the file holds now, in the encoding they
    // are in: whatever those bytes are (a NUL, bytes that no encoding reads, lines
    // another program added), none of them is lost. The file is replaced in one step.
    QString error;
    QByteArray bytes;
    if (FileExists(FFilename) && !ReadFileBytes(FFilename, bytes, &error))
        throw EVarnError(FileOpenErrorText(FFilename, error));
    const bool fresh = bytes.isEmpty();
    const TTextEncoding encoding = fresh ? FHistoryData.Encoding() : EncodingOf(bytes);
    QString text;
    if (!fresh && !EndsWithLineBreak(bytes, encoding)) {
        // Text of two bytes per character keeps its alignment.
        if (encoding != TTextEncoding::Ansi && encoding != TTextEncoding::UTF8 && bytes.size() % 2 != 0)
            bytes.append('\0');
        text = cCRLF;
    }
    for (int i = FInitialCount; i < FHistoryData.Count(); ++i)
        text += FHistoryData[i] + cCRLF;
    bytes += EncodeText(text, encoding, fresh);
    if (!WriteFileAtomic(FFilename, bytes, &error))
        throw EVarnError(FileCreateErrorText(FFilename, error));
    FInitialCount = FHistoryData.Count();
}

void THistory::Write(const QString& aText)
{
    FHistoryData.Add(aText);
}

void Register_uHistory(TContainer& aContainer)
{
    aContainer.RegisterType<THistory>().Implements<IHistory>().AsSingleton();
}

#include "engine/uHistory.h"

#include "engine/uFileFunctions.h"
#include "engine/uGlobals.h"
#include "platform/uAtomicWrite.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"
#include "platform/uSysErrors.h"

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

void THistory::Save()
{
    if (FFilename.isEmpty())
        return;
    if (FHistoryData.Count() <= FInitialCount)
        return;
    // The new lines are added to the bytes the file holds now, in the encoding they
    // are in: whatever those bytes are (a NUL, bytes that no encoding reads, lines
    // another program added), none of them is lost. The addition is one write under
    // a lock that every run takes, so runs at the same time lose none of each other's
    // lines.
    //
    // The new lines of an empty or new file begin it: where that beginning would be read
    // back as a byte-order mark, they are not written and stay in memory, as with a file
    // that cannot be written. No line that the program writes begins so.
    QString error;
    QByteArray refused;
    TTextEncoding refusedEncoding = TTextEncoding::Ansi;
    const auto addition = [&](const QByteArray& aCurrent) {
        const bool fresh = aCurrent.isEmpty();
        const TTextEncoding encoding = fresh ? FHistoryData.Encoding() : EncodingOfText(aCurrent);
        QByteArray bytes;
        QString text;
        if (!fresh && !EndsWithLineBreak(aCurrent, encoding)) {
            // Text of two bytes per character keeps its alignment.
            if (encoding != TTextEncoding::Ansi && encoding != TTextEncoding::UTF8 && aCurrent.size() % 2 != 0)
                bytes.append('\0');
            text = cCRLF;
        }
        for (int i = FInitialCount; i < FHistoryData.Count(); ++i)
            text += FHistoryData[i] + cCRLF;
        bytes += EncodeText(text, encoding, fresh);
        if (fresh && !MisreadMark(bytes, encoding).isEmpty()) {
            refused = bytes;
            refusedEncoding = encoding;
            return QByteArray();
        }
        return bytes;
    };
    // A missing file is not made for lines that it would not take.
    if (!FileExists(FFilename))
        addition(QByteArray());
    if (refused.isEmpty() && !AppendToFile(FFilename, addition, &error))
        throw EVarnError(FileCreateErrorText(FFilename, error));
    RefuseMisreadStart(refused, refusedEncoding, FFilename);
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

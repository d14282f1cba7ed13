#include "engine/uHistory.h"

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

void THistory::Save()
{
    if (FFilename.isEmpty())
        return;
    if (FHistoryData.Count() <= FInitialCount)
        return;
    QString error;
    if (!FHistoryData.SaveToFile(FFilename, &error))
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

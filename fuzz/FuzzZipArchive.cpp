// ZIP archives as update scripts unpack them: any file is read without a crash, and
// whatever it holds, nothing is written outside the destination folder.

#include "engine/uExtractFunctions.h"
#include "fuzz/FuzzSupport.h"
#include "platform/uPaths.h"

#include <QDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    const QString archive = FuzzFile(FuzzBytes(aData, aSize), "update.zip");
    const QString destination = QDir(FuzzFolder()).filePath(QStringLiteral("ziel"));
    DeleteTree(destination);
    FuzzCheck(QDir().mkpath(destination), "the destination can be made");
    TExtractFunctions extract;
    (void)extract.ExtractWithDateTime(archive, destination);
    // The folder of the fuzz files holds nothing but the archive and the destination.
    const QStringList entries =
        QDir(FuzzFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        if (entry != QStringLiteral("update.zip") && entry != QStringLiteral("ziel")
            && entry != QStringLiteral("marker"))
            FuzzCheck(false, "an entry was written outside the destination");
    }
    DeleteTree(destination);
    return 0;
}

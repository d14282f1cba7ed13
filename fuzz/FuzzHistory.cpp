// The history file: whatever it holds, loading it and saving one new line keeps every
// byte that was there.

#include "engine/uHistory.h"
#include "fuzz/FuzzSupport.h"
#include "platform/uSysUtils.h"

#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    const QByteArray bytes = FuzzBytes(aData, aSize);
    const QString name = FuzzFile(bytes, "VarnUpdateAll.log");
    THistory history;
    try {
        history.Init(name);
        history.Write(QStringLiteral("Update Ärger-Bahn 03 - ok"));
        history.Save();
    } catch (const EVarnError&) {
        return 0;
    }
    QFile file(name);
    FuzzCheck(file.open(QIODevice::ReadOnly), "the history can be read again");
    const QByteArray after = file.readAll();
    FuzzCheck(after.startsWith(bytes), "the history keeps its old bytes");
    FuzzCheck(after.size() > bytes.size(), "the history grows by the new line");
    return 0;
}

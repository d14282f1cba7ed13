// Text files as the string list reads them: any bytes decode, and a file without a
// byte-order mark and without line breaks or NUL comes back byte for byte, since
// Windows-1252 maps every byte.

#include "fuzz/FuzzSupport.h"
#include "platform/uStringList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    const QByteArray bytes = FuzzBytes(aData, aSize);
    TStringList lines;
    lines.LoadFromBytes(bytes);
    for (int i = 0; i < lines.Count(); ++i) {
        (void)lines.Names(i);
        (void)lines.ValueFromIndex(i);
    }
    (void)lines.IndexOfName(QStringLiteral("Host"));
    const QByteArray saved = lines.SaveToBytes();

    const bool plain = !bytes.isEmpty() && !bytes.contains('\r') && !bytes.contains('\n') && !bytes.contains('\0')
                       && lines.Encoding() == TTextEncoding::Ansi;
    if (plain)
        FuzzCheck(saved == bytes + "\r\n", "a single Windows-1252 line is saved byte for byte");

    // What was saved loads again as the same lines.
    TStringList again;
    again.LoadFromBytes(saved);
    FuzzCheck(again.Encoding() == lines.Encoding(), "the encoding survives a save");
    FuzzCheck(again.Lines() == lines.Lines(), "the lines survive a save");
    return 0;
}

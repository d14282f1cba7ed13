// The parameters of an update script's lines: quoted pairs, their friendly form, the
// line editor's sub-command, and the line editor on a small list. Any text is taken
// without a crash, and a refused edit leaves the list unchanged.

#include "engine/uFileFunctions.h"
#include "fuzz/FuzzSupport.h"
#include "platform/uStringList.h"
#include "platform/uTextCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    const QByteArray bytes = FuzzBytes(aData, aSize);
    // The first byte picks the line editor's sub-command; the rest is the parameter.
    static const char* const cSubCommands[] = {"Add", "Delete", "Insert", "Replace", "Write", "Unknown"};
    const QString sub = QString::fromLatin1(cSubCommands[bytes.isEmpty() ? 0 : uint8_t(bytes[0]) % 6]);
    const QString text = AnsiToUnicode(bytes.mid(1));

    TFileFunctions functions;
    QString first;
    QString second;
    const int count = functions.SplitParameter(text, first, second);
    FuzzCheck(count >= -1, "a split gives at least -1");
    (void)functions.DistinctParameter(text);
    (void)functions.GetParameterUserFriendly(text);
    (void)functions.GetEditCommand(text);

    TStringList lines{QStringLiteral("[Strecke]"), QStringLiteral("Name=Nord"), QStringLiteral("Länge=12")};
    const TStringList before = lines;
    if (!functions.EditFile(sub, text, lines))
        FuzzCheck(lines.Lines() == before.Lines(), "a refused edit changes nothing");
    return 0;
}

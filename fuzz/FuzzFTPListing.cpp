// Folder listings of an FTP server, in both forms (MLSD and LIST): any bytes are read
// without a crash; a listing is either refused with the line that could not be read,
// or every entry it gives has a name without a line feed.

#include "fuzz/FuzzSupport.h"
#include "server/uFTPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    const QByteArray bytes = FuzzBytes(aData, aSize);
    for (const bool machine : {true, false}) {
        QString badLine;
        const auto entries = ParseFTPListing(bytes, machine, badLine);
        if (!entries) {
            FuzzCheck(!badLine.contains(u'\n'), "the unreadable line is one line");
            continue;
        }
        for (const TFTPListEntry& entry : *entries) {
            FuzzCheck(!entry.Name.isEmpty(), "an entry has a name");
            FuzzCheck(!entry.Name.contains(u'\n'), "a name holds no line feed");
            FuzzCheck(!entry.Size || *entry.Size >= 0, "a size is never negative");
        }
    }
    return 0;
}

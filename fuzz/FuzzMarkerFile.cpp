// The first line of a marker file ("qvx_____.chr"), which names the simulation: any
// file is read without a crash, and only its beginning is read.

#include "engine/uFileFunctions.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    TFileFunctions functions;
    const QString line = functions.ReadFirstLine(FuzzFile(FuzzBytes(aData, aSize), "marker"));
    FuzzCheck(!line.contains(u'\n') && !line.contains(u'\r'), "the first line holds no line break");
    FuzzCheck(line.size() <= 4096, "the first line is read up to its cap");
    return 0;
}

// The version resource of a Windows program file: any file is read without a crash or
// a read past its end.

#include "engine/uProgrammVersion.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    quint32 ms = 0;
    quint32 ls = 0;
    (void)ReadPEFileVersion(FuzzFile(FuzzBytes(aData, aSize), "program.exe"), ms, ls);
    return 0;
}

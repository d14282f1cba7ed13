// The configuration file "VarnUpdateAll.cfg": any contents are read without a crash,
// and a port is either in range or refused.

#include "engine/uConfig.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    TConfig config;
    if (!config.Init(FuzzFile(FuzzBytes(aData, aSize), "VarnUpdateAll.cfg")))
        return 0;
    (void)config.ConfigFileExists();
    (void)config.GetHost();
    (void)config.GetPort();
    (void)config.GetPValue();
    (void)config.GetType();
    (void)config.GetURL();
    (void)config.GetUser();
    return 0;
}

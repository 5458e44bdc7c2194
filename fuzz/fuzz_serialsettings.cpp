// libFuzzer target for serial number settings (--serial, a job's "serial").
// The checks live in tests/support/FuzzHarnessCli.h, shared with the regression test.
#include "support/FuzzHarnessCli.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string problem = kestro::fuzz::checkSerialSettings(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_serialsettings: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

// libFuzzer target for Motorola S-record files loaded over a patterned image.
// The checks live in tests/support/FuzzHarness.h, shared with the regression test.
#include "support/FuzzHarness.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string problem = kestro::fuzz::checkSRecLoad(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_srecload: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

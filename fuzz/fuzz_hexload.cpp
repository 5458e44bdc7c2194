// libFuzzer target for Intel HEX files: the input is the text of a *.hex file loaded over a patterned image.
// The checks live in tests/support/FuzzHarness.h, shared with the regression test.
#include "support/FuzzHarness.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string problem = kestro::fuzz::checkHexLoad(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_hexload: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

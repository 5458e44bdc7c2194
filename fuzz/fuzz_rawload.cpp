// libFuzzer target for raw image files: the input is a *.bin file ("BIG:" + rest: a file larger than the image).
// The checks live in tests/support/FuzzHarness.h, shared with the regression test.
#include "support/FuzzHarness.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string problem = kestro::fuzz::checkRawLoad(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_rawload: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

// libFuzzer target for response sectors: byte 0 picks the operation, the rest is the programmer's answers.
// The checks live in tests/support/FuzzHarness.h, shared with the regression test.
#include "support/FuzzHarness.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string problem = kestro::fuzz::checkResponses(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_response: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

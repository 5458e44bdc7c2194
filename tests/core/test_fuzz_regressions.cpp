// Every input the engine's fuzz targets were seeded with (fuzz/corpus/<target>/) and every input
// that once broke one of them (tests/data/fuzz-regressions/<target>/), fed through the same checks
// as the targets: the HEX, S-record and raw loaders keep the image intact where they must, the
// engine takes only valid pages from the programmer's responses, and the journal's chain check
// finds an intact chain whole and a changed line broken. (The command line's targets:
// test_cli_fuzz_regressions.cpp.)
#include "support/FuzzCorpus.h"
#include "support/FuzzHarness.h"

#include <gtest/gtest.h>

using namespace kestro;

namespace {

const fuzz::Target kTargets[] = {
    {"hexload", fuzz::checkHexLoad},
    {"rawload", fuzz::checkRawLoad},
    {"response", fuzz::checkResponses},
    {"srecload", fuzz::checkSRecLoad},
};

class FuzzInput : public ::testing::TestWithParam<fuzz::Input> {};

TEST_P(FuzzInput, KeepsTheTargetsProperties)
{
    EXPECT_EQ(fuzz::replay(GetParam()), "") << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzInput, ::testing::ValuesIn(fuzz::allInputs(kTargets)),
                         fuzz::testName<::testing::TestParamInfo<fuzz::Input>>);

// The seeds must be found: a wrong path would otherwise leave the suite above silently empty.
TEST(FuzzCorpus, EveryTargetHasSeeds)
{
    for (const fuzz::Target& t : kTargets)
        EXPECT_FALSE(fuzz::inputsIn(fuzz::seedsDir(), t, "seed").empty()) << (fuzz::seedsDir() / t.name);
}

} // namespace

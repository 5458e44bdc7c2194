// Every input the command line's fuzz targets were seeded with (fuzz/corpus/<target>/) and every
// input that once broke one of them (tests/data/fuzz-regressions/<target>/), fed through the same
// checks as the targets: job files refused or complete, journal lines that survive being written
// again, the journal's chain check that never calls an intact chain broken, serial settings that
// read back from their text and whose bytes decode to their number, counter files that a refused
// operation leaves as they were. (The engine's targets: test_fuzz_regressions.cpp.)
#include "support/FuzzCorpus.h"
#include "support/FuzzHarnessCli.h"

#include <gtest/gtest.h>

using namespace kestro;

namespace {

const fuzz::Target kCliTargets[] = {
    {"journalcheck", fuzz::checkJournalChain},
    {"journalline", fuzz::checkJournalLine},
    {"job", fuzz::checkJob},
    {"serialsettings", fuzz::checkSerialSettings},
    {"counter", fuzz::checkCounter},
};

class CliFuzzInput : public ::testing::TestWithParam<fuzz::Input> {};

TEST_P(CliFuzzInput, KeepsTheTargetsProperties)
{
    EXPECT_EQ(fuzz::replay(GetParam()), "") << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CliFuzzInput, ::testing::ValuesIn(fuzz::allInputs(kCliTargets)),
                         fuzz::testName<::testing::TestParamInfo<fuzz::Input>>);

TEST(CliFuzzCorpus, EveryTargetHasSeeds)
{
    for (const fuzz::Target& t : kCliTargets)
        EXPECT_FALSE(fuzz::inputsIn(fuzz::seedsDir(), t, "seed").empty()) << (fuzz::seedsDir() / t.name);
}

// A serial number of 20 decimal digits (dec 20, bcd 10) may be larger than 64 bits hold: read
// from a chip, such bytes hold no number rather than one wrapped around.
TEST(CliFuzzCorpus, SerialDigitsBeyond64BitsDecodeToNoNumber)
{
    struct Case {
        const char* settings;
        std::vector<uint8_t> bytes;
        bool decodes;
        uint64_t number;
    };
    const std::string top = "18446744073709551615", over = "18446744073709551616";
    const Case cases[] = {
        {"0:20:1:1:dec", std::vector<uint8_t>(top.begin(), top.end()), true, UINT64_MAX},
        {"0:20:1:1:dec", std::vector<uint8_t>(over.begin(), over.end()), false, 0},
        {"0:20:1:1:dec", std::vector<uint8_t>(20, '9'), false, 0},
        {"0:10:1:1:bcd", {0x18, 0x44, 0x67, 0x44, 0x07, 0x37, 0x09, 0x55, 0x16, 0x15}, true, UINT64_MAX},
        {"0:10:1:1:bcd", {0x18, 0x44, 0x67, 0x44, 0x07, 0x37, 0x09, 0x55, 0x16, 0x16}, false, 0},
        {"0:10:1:1:bcd", std::vector<uint8_t>(10, 0x99), false, 0},
        {"0:16:1:1:hex", std::vector<uint8_t>(16, 'F'), true, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SerialSettings s;
        std::string error;
        ASSERT_TRUE(SerialSettings::parse(c.settings, s, error)) << error;
        uint64_t n = 0;
        EXPECT_EQ(s.decode(c.bytes, n), c.decodes) << c.settings << " " << n;
        if (c.decodes) {
            EXPECT_EQ(n, c.number) << c.settings;
        }
    }
}

// A journal line's number fields take whole numbers only: toJson writes no other, and a fraction
// or an exponent beyond the field's range (1e300) has no value there.
TEST(CliFuzzCorpus, JournalNumberFieldsTakeWholeNumbersOnly)
{
    const std::string head = R"({"time":"2026-12-15T10:00:00Z","operation":"verify","result":"problem",)";
    struct Case {
        const char* field;
        bool entry;
    };
    const Case cases[] = {
        {R"("slot":2})", true},
        {R"("slot":1e300})", false},
        {R"("slot":1.5})", false},
        {R"("differences":-1e19})", false},
        {R"("duration_ms":1e30})", false},
        {R"("edited":1.0})", false},
        {R"("duration_ms":-5})", true},
    };
    for (const Case& c : cases) {
        JournalEntry e;
        EXPECT_EQ(JournalEntry::fromJson(head + c.field, e), c.entry) << c.field;
    }
}

} // namespace

// Every input the fuzz targets were seeded with (fuzz/corpus/<target>/) and every input that once
// broke one of them (tests/data/fuzz-regressions/<target>/), fed through the same checks as the
// targets: the HEX and raw loaders keep the image intact where they must, and the engine takes
// only valid pages from the programmer's responses.
#include "support/FuzzHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

using namespace kestro;
namespace fs = std::filesystem;

namespace {

using Check = std::string (*)(const uint8_t*, size_t);

struct Target {
    const char* name;
    Check check;
};
const Target kTargets[] = {
    {"hexload", fuzz::checkHexLoad},
    {"rawload", fuzz::checkRawLoad},
    {"response", fuzz::checkResponses},
};

const fs::path kRegressions = fs::path(KESTRO_TEST_DATA) / "fuzz-regressions";
// Lexically: the data folder need not exist when there are no regressions yet.
const fs::path kSeeds = (fs::path(KESTRO_TEST_DATA) / ".." / ".." / "fuzz" / "corpus").lexically_normal();

struct Input {
    const Target* target;
    fs::path file;
    std::string label; // seed_<name> or regression_<name>
};

void PrintTo(const Input& in, std::ostream* os)
{
    *os << in.file.string();
}

std::vector<Input> inputsIn(const fs::path& dir, const Target& t, const char* kind)
{
    std::vector<Input> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / t.name, ec))
        if (e.is_regular_file())
            out.push_back({&t, e.path(), std::string(kind) + "_" + e.path().filename().string()});
    return out;
}

std::vector<Input> allInputs()
{
    std::vector<Input> out;
    for (const Target& t : kTargets) {
        for (auto& in : inputsIn(kSeeds, t, "seed"))
            out.push_back(in);
        for (auto& in : inputsIn(kRegressions, t, "regression"))
            out.push_back(in);
    }
    std::sort(out.begin(), out.end(), [](const Input& a, const Input& b) {
        return std::string(a.target->name) + a.label < std::string(b.target->name) + b.label;
    });
    return out;
}

std::string testName(const ::testing::TestParamInfo<Input>& info)
{
    std::string name = std::string(info.param.target->name) + "_" + info.param.label;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class FuzzInput : public ::testing::TestWithParam<Input> {};

TEST_P(FuzzInput, KeepsTheTargetsProperties)
{
    const Input& in = GetParam();
    std::ifstream f(in.file, std::ios::binary);
    ASSERT_TRUE(f) << in.file;
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    EXPECT_EQ(in.target->check(bytes.data(), bytes.size()), "") << in.file;
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzInput, ::testing::ValuesIn(allInputs()), testName);

// The seeds must be found: a wrong path would otherwise leave the suite above silently empty.
TEST(FuzzCorpus, EveryTargetHasSeeds)
{
    for (const Target& t : kTargets)
        EXPECT_FALSE(inputsIn(kSeeds, t, "seed").empty()) << (kSeeds / t.name);
}

} // namespace

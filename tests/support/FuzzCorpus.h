// The inputs a fuzz target is replayed on by the regression tests: its seeds (fuzz/corpus/<target>/)
// and every input that once broke it (tests/data/fuzz-regressions/<target>/).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace kestro::fuzz {

using Check = std::string (*)(const uint8_t*, size_t);

struct Target {
    const char* name;
    Check check;
};

inline std::filesystem::path regressionsDir()
{
    return std::filesystem::path(KESTRO_TEST_DATA) / "fuzz-regressions";
}
// Lexically: the data folder need not exist when there are no regressions yet.
inline std::filesystem::path seedsDir()
{
    return (std::filesystem::path(KESTRO_TEST_DATA) / ".." / ".." / "fuzz" / "corpus").lexically_normal();
}

struct Input {
    const Target* target;
    std::filesystem::path file;
    std::string label; // seed_<name> or regression_<name>
};

inline void PrintTo(const Input& in, std::ostream* os)
{
    *os << in.file.string();
}

inline std::vector<Input> inputsIn(const std::filesystem::path& dir, const Target& t, const char* kind)
{
    std::vector<Input> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir / t.name, ec))
        if (e.is_regular_file())
            out.push_back({&t, e.path(), std::string(kind) + "_" + e.path().filename().string()});
    return out;
}

template <size_t N>
std::vector<Input> allInputs(const Target (&targets)[N])
{
    std::vector<Input> out;
    for (const Target& t : targets) {
        for (auto& in : inputsIn(seedsDir(), t, "seed"))
            out.push_back(in);
        for (auto& in : inputsIn(regressionsDir(), t, "regression"))
            out.push_back(in);
    }
    std::sort(out.begin(), out.end(), [](const Input& a, const Input& b) {
        return std::string(a.target->name) + a.label < std::string(b.target->name) + b.label;
    });
    return out;
}

template <class Info>
std::string testName(const Info& info)
{
    std::string name = std::string(info.param.target->name) + "_" + info.param.label;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// The problem the input's target finds in it ("" none), or why it could not be read.
inline std::string replay(const Input& in)
{
    std::ifstream f(in.file, std::ios::binary);
    if (!f)
        return "cannot read " + in.file.string();
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    return in.target->check(bytes.data(), bytes.size());
}

} // namespace kestro::fuzz

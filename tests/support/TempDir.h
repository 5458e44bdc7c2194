// A test fixture with a scratch folder of its own, for tests of files loaded and saved there.
#pragma once
#include "support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::test {

inline std::string asText(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_) << "no scratch folder could be made"; }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    // Names in the folder besides the given ones (leftover temporary files).
    std::vector<std::string> others(const std::vector<std::string>& known) const
    {
        std::vector<std::string> v;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            if (std::find(known.begin(), known.end(), n) == known.end())
                v.push_back(n);
        }
        return v;
    }
    test::ScratchDir scratch_{"kestro-files"};
    const std::filesystem::path dir_ = scratch_.path();
};

} // namespace kestro::test

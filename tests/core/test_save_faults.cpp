// A save killed at any moment leaves the earlier file whole: the target is always one complete
// image, the old one or the new one.
#include "image/ImageFiles.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestro;

namespace {

// Reads the whole file. A missing file gives an empty vector, which the size check below then
// fails.
std::vector<char> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SaveFaults, KilledMidSaveLeavesAWholeImage)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kestro-kill-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string target = (dir / "image.bin").string();

    auto a = std::make_unique<ImageBytes>();
    auto b = std::make_unique<ImageBytes>();
    a->fill(0xAA);
    b->fill(0xBB);
    {
        ImageSaver s;
        std::string err;
        ASSERT_TRUE(s.create(target));
        ASSERT_TRUE(s.commit(*a, err)) << err;
    }

    // The fixed seed makes the kill delays, 1000 to 20999 microseconds, the same on every run.
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) { // saves the two images in turn until killed
                ImageSaver s;
                std::string err;
                // A failed save exits with status 3 instead of looping on. The parent then sees a
                // normal exit rather than the kill, and the WIFSIGNALED check fails.
                if (!s.create(target) || !s.commit(i % 2 ? *a : *b, err))
                    _exit(3);
            }
        }
        usleep(1000 + rng() % 20000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own";

        const auto bytes = readAll(target);
        ASSERT_EQ(bytes.size(), MSize) << "round " << round;
        const char first = bytes.front();
        EXPECT_TRUE(first == char(0xAA) || first == char(0xBB));
        // All MSize bytes equal to the first means a single image, neither a mix of old and new
        // nor a partial one.
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), first), long(MSize)) << "a mixed or partial image";
    }
    fs::remove_all(dir);
}

} // namespace

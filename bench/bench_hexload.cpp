// Loading a whole-image Intel HEX file, against objcopy converting the same file to raw binary.
// Prints both times (best of several runs) and their ratio; our load should take at most half
// of objcopy's time.
#include "image/ImageFiles.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs argv without a shell; true when it exits with 0.
bool run(const char* const argv[])
{
    // The child searches PATH for argv[0] and exits with 127 when exec fails, which makes run
    // return false.
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    // Calls waitpid again after any failure until it reports the child.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Default 15 runs; any value below 1 becomes 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    std::string tmpl = (fs::temp_directory_path() / "kestro-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    const std::string bin = (dir / "image.bin").string();
    const std::string hex = (dir / "image.hex").string();
    const std::string back = (dir / "back.bin").string();

    // The source image goes on the heap. Random bytes from a fixed seed give the same HEX file on
    // every run.
    auto src = std::make_unique<ImageBytes>();
    std::mt19937 rng(12345);
    for (auto& b : *src)
        b = uint8_t(rng());
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(src->data()), MSize);

    const char* mk[] = {"objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", "0",
                        bin.c_str(), hex.c_str(), nullptr};
    if (!run(mk)) {
        std::fprintf(stderr, "objcopy is needed to make the HEX file\n");
        fs::remove_all(dir);
        return 1;
    }
    // The line count is only for the report.
    size_t lines = 0;
    {
        std::ifstream f(hex);
        for (std::string l; std::getline(f, l);)
            ++lines;
    }

    auto img = std::make_unique<ImageBytes>();
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        // Refilling with 0xFF before each load means bytes left from the previous run cannot hide
        // a gap, and the check below would catch such a gap.
        img->fill(0xFF);
        const auto t0 = Clock::now();
        const LoadOutcome out = loadImageFile(hex, *img);
        const auto t1 = Clock::now();
        // Every timed load must report Loaded and give exactly the source bytes; otherwise the
        // bench stops with 1.
        if (out.kind != LoadOutcome::Kind::Loaded || *img != *src) {
            std::fprintf(stderr, "load failed: %s\n", out.message.c_str());
            fs::remove_all(dir);
            return 1;
        }
        // The best run is kept, so one-off delays from other load are dropped.
        best = std::min(best, ms(t1 - t0));
    }

    const char* conv[] = {"objcopy", "-I", "ihex", "-O", "binary", hex.c_str(), back.c_str(), nullptr};
    double bestTool = 1e300;
    // objcopy is timed as a whole process, including fork and exec, while loadImageFile runs in
    // this process. The ratio compares those two costs.
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        const bool ok = run(conv);
        const auto t1 = Clock::now();
        if (!ok) {
            std::fprintf(stderr, "objcopy -I ihex failed\n");
            fs::remove_all(dir);
            return 1;
        }
        bestTool = std::min(bestTool, ms(t1 - t0));
    }

    std::printf("HEX file: %zu bytes, %zu lines\n", size_t(fs::file_size(hex)), lines);
    std::printf("loadImageFile:            %8.3f ms (best of %d)\n", best, runs);
    std::printf("objcopy -I ihex -O binary: %8.3f ms (best of %d)\n", bestTool, runs);
    // For example, a best load of 2 ms against objcopy's 8 ms prints 0.250.
    std::printf("ratio load/objcopy:        %8.3f (goal: at most 0.5)\n", best / bestTool);
    fs::remove_all(dir);
    return 0;
}

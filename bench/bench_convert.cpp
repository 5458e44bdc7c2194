// kestro-cli convert of a whole image in Intel HEX to raw, against objcopy on the same file, as
// whole processes: both run in turn, each round one of each, outputs in /dev/shm (tmpfs).
// Wall time from the parent's clock, CPU time (user + system) from wait4's rusage.
// Goal: kestro-cli at most half of objcopy's time.
//
// Usage: bench_convert [PATH-TO-KESTRO-CLI [ROUNDS]]
//   default: the kestro-cli next to the bench folder (build/bench/../kestro-cli), 40 rounds.
#include "ChildProcess.h"
#include "image/Image.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using kestro::bench::ChildRun;
using kestro::bench::runChild;

// Tries each PATH entry in turn, or /usr/bin:/bin when PATH is unset, and skips empty entries. For
// example "/a::/b" gives "/a", then the skipped empty entry, then "/b". The test is start <= size
// so that the entry after the last colon is also checked.
bool inPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        // When no colon is left, find gives npos, and clamping it to size makes the last entry run
        // to the end of the string.
        const size_t colon = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        // After the last entry, start becomes size + 1, which ends the loop.
        start = colon + 1;
    }
    return false;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Takes a copy so that it can sort. With an even count it averages the two middle values, so {1,
// 2, 3, 4} gives 2.5. Needs at least one value.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Needs a non-empty vector; the report is reached only after at least one recorded round.
double minimum(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char** argv)
{
    // By default, the kestro-cli one folder above this bench's own binary, found through
    // /proc/self/exe.
    const std::string cli = argc > 1 ? argv[1]
                                     : (fs::read_symlink("/proc/self/exe").parent_path() / ".." / "kestro-cli").string();
    // A zero, negative or non-numeric count becomes 1 round.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    // A missing objcopy ends with status 0, so the bench counts as skipped rather than failed.
    if (!inPath("objcopy")) {
        std::printf("objcopy not found: nothing to compare against, skipped.\n");
        return 0;
    }
    if (::access(cli.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "kestro-cli not found at %s (give its path as the first argument)\n", cli.c_str());
        return 2;
    }

    // /dev/shm keeps the input and outputs in memory, so disk speed does not enter the timings.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string dirName = (base / "kestro-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside the string's own buffer, so dirName then holds the
    // created folder's name.
    if (!::mkdtemp(dirName.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path dir = dirName;
    const std::string bin = (dir / "img.bin").string(), hex = (dir / "img.hex").string();
    const std::string out1 = (dir / "o1.bin").string(), out2 = (dir / "o2.bin").string();
    {
        // A fixed seed gives the same MSize bytes of content on every run of the bench.
        std::string image(kestro::MSize, '\0');
        std::mt19937 rng(13);
        for (char& c : image)
            c = char(rng());
        std::ofstream(bin, std::ios::binary) << image;
    }
    int status = 0;
    // objcopy writes the HEX input. If it fails, status 2 skips the rounds and the comparison, but
    // the folder is still removed below.
    if (runChild({"objcopy", "-I", "binary", "-O", "ihex", bin, hex}).status != 0) {
        std::fprintf(stderr, "objcopy could not make the Intel HEX file\n");
        status = 2;
    }

    const std::vector<std::string> ours = {cli, "convert", hex, out2};
    const std::vector<std::string> theirs = {"objcopy", "-I", "ihex", "-O", "binary", hex, out1};
    std::vector<double> oursWall, oursCpu, theirsWall, theirsCpu, pairWall, pairCpu;
    // Rounds -2 and -1 run both commands but record nothing. Each round runs kestro-cli first,
    // then objcopy.
    for (int i = -2; i < rounds && status == 0; ++i) { // two rounds of warm-up
        const ChildRun a = runChild(ours);
        const ChildRun b = runChild(theirs);
        if (a.status != 0 || b.status != 0) {
            std::fprintf(stderr, "a run failed: kestro-cli %d, objcopy %d\n", a.status, b.status);
            status = 1;
            break;
        }
        if (i < 0)
            continue;
        oursWall.push_back(a.wallMs);
        oursCpu.push_back(a.cpuMs);
        theirsWall.push_back(b.wallMs);
        theirsCpu.push_back(b.cpuMs);
        // Dividing within one round lets both processes of the pair meet the same machine load.
        pairWall.push_back(a.wallMs / b.wallMs);
        // A zero objcopy CPU time is left out, since it would divide by zero.
        if (b.cpuMs > 0)
            pairCpu.push_back(a.cpuMs / b.cpuMs);
    }
    const std::string image = readAll(bin);
    // Both outputs must match the source image byte for byte, and this is checked only when every
    // run succeeded.
    if (status == 0 && (readAll(out1) != image || readAll(out2) != image)) {
        std::fprintf(stderr, "the converted images differ from the original\n");
        status = 1;
    }
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing.
    fs::remove_all(dir, ec);
    if (status != 0)
        return status;

    std::printf("convert of a %u-byte image from Intel HEX (%s) to raw, %d rounds, each process in turn\n",
                kestro::MSize, base.c_str(), rounds);
    std::printf("%-22s %10s %10s %10s %10s\n", "", "wall min", "wall med", "cpu min", "cpu med");
    std::printf("%-22s %8.2fms %8.2fms %8.2fms %8.2fms\n", "kestro-cli convert", minimum(oursWall), median(oursWall),
                minimum(oursCpu), median(oursCpu));
    std::printf("%-22s %8.2fms %8.2fms %8.2fms %8.2fms\n", "objcopy", minimum(theirsWall), median(theirsWall),
                minimum(theirsCpu), median(theirsCpu));
    // CPU times come in the kernel's ticks on some systems: the wall ratio pair by pair is the figure.
    std::printf("ratio, pair by pair:   wall min %.2f, median %.2f; cpu median %.2f (goal: at most 0.50)\n",
                minimum(pairWall), median(pairWall), pairCpu.empty() ? 0.0 : median(pairCpu));
    // The medians' ratio comes from separate sorts, so it can differ from the per-pair median
    // above.
    std::printf("ratio of the medians:  wall %.2f\n", median(oursWall) / median(theirsWall));
    return 0;
}

// The journal under size: how long an append takes (and so holds the journal's lock) as the last
// line grows, and as the file grows; how much memory `kestro-cli journal`, `--json`, `--check`
// and `--summary` take over journals of 10 MB and 200 MB (peak resident set of the child, from
// wait4's rusage).
// Goals: an append's time not growing with the square of the last line (a 63 MiB last line once
// held the lock 43 s) and not with the file's size; the readers' peak memory the same for both
// journals.
//
// Usage: bench_journal [PATH-TO-KESTRO-CLI [EARLIER-KESTRO-CLI]] (the earlier build's figures beside)
//   default: the kestro-cli next to the bench folder (build/bench/../kestro-cli). The files go to
//   a fresh folder under TMPDIR (/tmp), removed at the end.
#include "ChildProcess.h"
#include "ops/Journal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kestro;

namespace {

using kestro::bench::ChildRun;
using kestro::bench::runChild;

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

JournalEntry sampleEntry(int i)
{
    JournalEntry e;
    e.time = "2026-12-15T10:00:00Z";
    e.program = "kestro-cli";
    e.operation = i % 7 == 0 ? "verify" : "program";
    e.device = "/dev/sdc";
    e.slot = 1 + i % 4;
    e.voltage = "2.7+3.6";
    e.file = "/srv/station/images/line3-firmware-" + std::to_string(i % 50) + ".hex";
    char digest[65];
    std::snprintf(digest, sizeof digest, "%064x", i % 50);
    e.sha256 = digest;
    e.result = i % 13 == 0 ? "problem" : "success";
    e.serial = std::to_string(100000 + i);
    e.durationMs = 1500 + i % 300;
    e.operatorName = "operator" + std::to_string(i % 5);
    e.station = "line3-station2";
    return e;
}

// A chained journal of about `bytes` bytes of ordinary lines.
void makeJournal(const std::string& file, uint64_t bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string previous;
    uint64_t written = 0;
    for (int i = 0; written < bytes; ++i) {
        const std::string line = chainedLine(sampleEntry(i), previous, i == 0);
        out << line << '\n';
        written += line.size() + 1;
        previous = line;
    }
}

// The median time of `rounds` appends to `file`, each to the file as it was (cut back after).
double appendMs(const std::string& file, int rounds = 5)
{
    const uint64_t size = fs::file_size(file);
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = Journal(file).append(sampleEntry(r), error);
        times.push_back(msSince(start));
        if (!ok) {
            std::fprintf(stderr, "append failed: %s\n", error.c_str());
            return -1;
        }
        fs::resize_file(file, size);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const std::string cli = argc > 1 ? argv[1] : (fs::path(argv[0]).parent_path() / ".." / "kestro-cli").string();
    const std::string earlier = argc > 2 ? argv[2] : "";
    const char* tmp = std::getenv("TMPDIR");
    std::string dirName = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestro-bench-journal-XXXXXX";
    if (!::mkdtemp(dirName.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = dirName;
    double load[3] = {};
    if (std::ifstream la("/proc/loadavg"); la)
        la >> load[0] >> load[1] >> load[2];
    std::printf("load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

    // 1. An append against the last line's length: an ordinary line, then one of L bytes.
    std::printf("\nappend (median of 5) after a last line of L bytes; goal: linear, far from quadratic\n");
    std::printf("%14s %12s %14s\n", "L", "append ms", "ms per MiB");
    const std::string file = (dir / "tail.jsonl").string();
    for (const uint64_t length : {uint64_t(200), uint64_t(1) << 20, uint64_t(16) << 20, uint64_t(63) << 20,
                                  uint64_t(256) << 20}) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << sampleEntry(0).toJson() << '\n';
            const std::string block(1 << 20, 'g');
            for (uint64_t left = length; left > 0;) {
                const uint64_t n = std::min<uint64_t>(left, block.size());
                out.write(block.data(), std::streamsize(n));
                left -= n;
            }
            out << '\n';
        }
        const double ms = appendMs(file);
        std::printf("%14llu %12.2f %14.2f\n", static_cast<unsigned long long>(length), ms,
                    ms / (double(length) / double(1 << 20)));
    }

    // 2. An append against the file's size, and the readers' peak memory.
    struct Size {
        const char* name;
        uint64_t bytes;
    } const sizes[] = {{"10 MB", 10'000'000}, {"200 MB", 200'000'000}};
    std::printf("\nappend (median of 5) against the journal's size (ordinary lines); goal: the same\n");
    std::vector<std::string> journals;
    for (const Size& s : sizes) {
        journals.push_back((dir / (std::string("journal-") + std::to_string(s.bytes) + ".jsonl")).string());
        makeJournal(journals.back(), s.bytes);
        std::printf("%8s: %.2f ms\n", s.name, appendMs(journals.back()));
    }

    std::printf("\npeak resident memory (MB) and wall time (s) of each reading command; goal: the same for both sizes\n");
    std::vector<std::pair<std::string, std::string>> programs{{"this build", cli}};
    if (!earlier.empty())
        programs.emplace_back("earlier build", earlier);
    const std::vector<std::vector<std::string>> commands{
        {"journal"}, {"journal", "--json"}, {"journal", "--check"}, {"journal", "--summary"}};
    for (const auto& [label, program] : programs) {
        std::printf("%s: %s\n", label.c_str(), program.c_str());
        for (const auto& command : commands) {
            std::string name;
            for (const auto& part : command)
                name += (name.empty() ? "" : " ") + part;
            std::printf("  %-18s", name.c_str());
            for (size_t i = 0; i < journals.size(); ++i) {
                std::vector<std::string> argv{program};
                argv.insert(argv.end(), command.begin(), command.end());
                argv.push_back(journals[i]);
                const ChildRun r = runChild(argv);
                std::printf("  %6s: %7.1f MB %6.2f s (exit %d)", sizes[i].name, double(r.peakKiB) / 1024.0,
                            r.wallMs / 1000.0, r.status);
            }
            std::printf("\n");
        }
    }
    if (std::ifstream la("/proc/loadavg"); la)
        la >> load[0] >> load[1] >> load[2];
    std::printf("\nload average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

// Start-up of the window as a whole process: from fork to the moment "Программатор подключен."
// reaches standard error (KESTRO_LOG_ECHO=1), on the in-process emulated programmer. Each run is
// then ended by SIGTERM, which closes the window as its close box does, and its exit is awaited.
// Run it under the display to measure (xvfb-run -a bench/bench_startup); without one it uses the
// offscreen platform. Goal under X: at most 150 ms.
//
// Usage: bench_startup [PATH-TO-KESTRO [RUNS]]
//   default: the kestro next to the bench folder (build/bench/../kestro), 15 runs.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char Found[] = "Программатор подключен.";

// Milliseconds until the line came (negative: it never did), and whether the process then ended
// with status 0 on SIGTERM.
struct Run {
    double ms = -1;
    double cpuMs = 0; // user + system of the whole process, its end included
    bool endedWell = false;
};

Run once(const std::string& program, const std::string& chip, const std::string& state)
{
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0)
        return {};
    Run r;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::setenv("KESTRO_LOG_ECHO", "1", 1);
        ::setenv("KESTRO_DRIVES", ("sim=" + chip).c_str(), 1);
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(err[1]);
    std::string seen;
    char buf[4096];
    const auto limit = start + std::chrono::seconds(20);
    while (r.ms < 0 && Clock::now() < limit) {
        pollfd p{err[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0)
            break;
        seen.append(buf, size_t(n));
        if (seen.find(Found) != std::string::npos)
            r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    ::kill(pid, SIGTERM);
    // Wait for its end, reading what it still writes so that it never blocks on a full pipe.
    int status = 0;
    rusage ru{};
    const auto bound = Clock::now() + std::chrono::seconds(20);
    while (::wait4(pid, &status, WNOHANG, &ru) == 0) {
        if (Clock::now() > bound) {
            std::printf("  (!) still running 20 s after SIGTERM: killed\n");
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &ru);
            break;
        }
        pollfd p{err[0], POLLIN, 0};
        if (::poll(&p, 1, 10) > 0 && ::read(err[0], buf, sizeof buf) <= 0)
            ::usleep(10000);
    }
    ::close(err[0]);
    r.endedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    r.cpuMs = ms(ru.ru_utime) + ms(ru.ru_stime);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path self = fs::absolute(argv[0]);
    const std::string program = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "kestro").string();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    char dir[] = "/tmp/kestro-bench-startup-XXXXXX";
    if (!::mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string chip = std::string(dir) + "/chip.bin", state = std::string(dir) + "/state";
    std::vector<double> ms, cpu;
    int ended = 0;
    once(program, chip, state); // warm-up: the file cache, the fonts
    for (int i = 0; i < runs; ++i) {
        const Run r = once(program, chip, state);
        if (r.ms < 0) {
            std::printf("run %d: the line never came\n", i + 1);
            continue;
        }
        ms.push_back(r.ms);
        cpu.push_back(r.cpuMs);
        ended += r.endedWell;
    }
    fs::remove_all(dir);
    if (ms.empty())
        return 1;
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("start to \"%s\" (%s): %zu runs, min %.1f ms, median %.1f ms, max %.1f ms (goal <= 150 ms) %s\n",
                Found, std::getenv("DISPLAY") ? "X" : "offscreen", ms.size(), ms.front(), median, ms.back(),
                median <= 150 ? "OK" : "OVER");
    std::sort(cpu.begin(), cpu.end());
    std::printf("CPU time of the whole process (start, the line, the end on SIGTERM): median %.1f ms\n",
                cpu[cpu.size() / 2]);
    std::printf("ended by SIGTERM with status 0: %d of %zu\n", ended, ms.size());
    return 0;
}

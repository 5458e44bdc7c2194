// Start-up of the window as a whole process: from fork to the moment "Программатор подключен."
// reaches standard error (KESTRO_LOG_ECHO=1), on the in-process emulated programmer. Each run is
// then ended by SIGTERM, which closes the window as its close box does, and its exit is awaited.
// Run it under the display to measure (xvfb-run -a bench/bench_startup); without one it uses the
// offscreen platform. Goal under X: at most 150 ms.
//
// Under a desktop session the X server always has clients (the window manager, the panel), so
// it never resets between two starts of the window. A bare server such as xvfb-run's resets
// whenever its last client leaves, and a start that follows at once waits for that reset (tens of
// milliseconds of the server's own work). The runs are therefore measured twice: first with a
// connection of the bench's own held open, as a desktop holds one (the figure the goal is about),
// then with the server left to reset between runs.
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
#include <dirent.h>
#include <dlfcn.h>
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
    double cpuToLineMs = -1; // time on the CPU of all its threads when the line was read
    double cpuMs = 0;        // user + system of the whole process, its end included
    bool endedWell = false;
};

// Milliseconds that the threads of a running process have spent on the CPU so far (the
// scheduler's statistics, in nanoseconds, where /proc/PID/stat counts in ticks).
double cpuSoFarMs(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d)
        return -1;
    double ns = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r")) {
            unsigned long long run = 0;
            if (std::fscanf(f, "%llu", &run) == 1)
                ns += double(run);
            std::fclose(f);
        }
    }
    ::closedir(d);
    return ns / 1e6;
}

// A connection to the display held open for as long as the object lives, as a desktop session's
// own clients hold theirs. libxcb is there wherever the window runs under X; it is loaded here
// so that the bench needs no X headers.
class DisplayHold {
public:
    DisplayHold()
    {
        if (!std::getenv("DISPLAY") || !(lib_ = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL)))
            return;
        using Connect = void* (*)(const char*, int*);
        using HasError = int (*)(void*);
        auto connect = reinterpret_cast<Connect>(::dlsym(lib_, "xcb_connect"));
        auto hasError = reinterpret_cast<HasError>(::dlsym(lib_, "xcb_connection_has_error"));
        disconnect_ = reinterpret_cast<void (*)(void*)>(::dlsym(lib_, "xcb_disconnect"));
        if (!connect || !hasError || !disconnect_)
            return;
        connection_ = connect(nullptr, nullptr);
        if (connection_ && hasError(connection_)) {
            disconnect_(connection_);
            connection_ = nullptr;
        }
    }
    ~DisplayHold()
    {
        if (connection_)
            disconnect_(connection_);
        if (lib_)
            ::dlclose(lib_);
    }
    DisplayHold(const DisplayHold&) = delete;
    DisplayHold& operator=(const DisplayHold&) = delete;
    bool held() const { return connection_ != nullptr; }

private:
    void* lib_ = nullptr;
    void* connection_ = nullptr;
    void (*disconnect_)(void*) = nullptr;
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
        if (seen.find(Found) != std::string::npos) {
            r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            r.cpuToLineMs = cpuSoFarMs(pid);
        }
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The runs of one series and their figures; whether the line came in any of them.
bool series(const char* title, const std::string& program, const std::string& chip, const std::string& state,
            int runs)
{
    std::vector<double> ms, cpuToLine, cpu;
    int ended = 0;
    once(program, chip, state); // warm-up: the file cache, the fonts
    for (int i = 0; i < runs; ++i) {
        const Run r = once(program, chip, state);
        if (r.ms < 0) {
            std::printf("run %d: the line never came\n", i + 1);
            continue;
        }
        ms.push_back(r.ms);
        cpuToLine.push_back(r.cpuToLineMs);
        cpu.push_back(r.cpuMs);
        ended += r.endedWell;
    }
    if (ms.empty())
        return false;
    std::sort(ms.begin(), ms.end());
    const double mid = ms[ms.size() / 2];
    std::printf("%s\n  start to \"%s\": %zu runs, min %.1f ms, median %.1f ms, max %.1f ms (goal <= 150 ms) %s\n",
                title, Found, ms.size(), ms.front(), mid, ms.back(), mid <= 150 ? "OK" : "OVER");
    std::printf("  CPU time when the line was read (the window goes on until then): median %.1f ms; of the whole "
                "process (its end on SIGTERM included): median %.1f ms\n",
                median(cpuToLine), median(cpu));
    std::printf("  ended by SIGTERM with status 0: %d of %zu\n", ended, ms.size());
    return true;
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
    bool ok;
    if (!std::getenv("DISPLAY")) {
        ok = series("offscreen:", program, chip, state, runs);
    } else {
        {
            DisplayHold hold;
            ok = series(hold.held() ? "X, the display held open as a desktop session holds it:"
                                    : "X (no connection of the bench's own could be held):",
                        program, chip, state, runs);
        }
        ok = series("X, the server left to reset between runs (a bare xvfb-run):", program, chip, state, runs) && ok;
    }
    fs::remove_all(dir);
    return ok ? 0 : 1;
}

// Exchanges per second with the emulated programmer: through kestro-sim's loop device (FUSE
// underneath) and through the in-process device model. One exchange = one command sector written
// and one response sector read at the mailbox. Then a whole chip read, bare and through the
// window: each as a series, and in pairs (a bare read, then one through the window) whose ratio
// is taken pair by pair.
//
//   bench_sim_exchanges [PATH-TO-kestro-sim]
// Default path: kestro-sim in the parent of this program's folder (build/bench/.. = build/).
// Needs root (FUSE mount, loop device); skipped otherwise.
#include "qt/LogView.h"
#include "qt/TForm1.h"
#include "link/DriveCatalog.h"
#include "link/RawDisk.h"
#include "sim/DeviceModel.h"

#include <QTemporaryDir>
#include <QApplication>
#include <QElapsedTimer>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Sector = std::array<uint8_t, kestro::SectorSize>;

Sector command(uint16_t seq, uint8_t code)
{
    Sector s{};
    std::memcpy(s.data() + kestro::field::Signature, kestro::Signature, kestro::SignatureSize);
    kestro::put16(s.data(), kestro::field::Counter, seq);
    s[kestro::field::Code] = code;
    return s;
}

// Runs exchanges for about the given time; returns exchanges per second (0 on a failure).
template <class Write, class Read>
double measure(Write write, Read read, double seconds)
{
    Sector resp{};
    uint16_t seq = 0;
    long n = 0;
    auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (int i = 0; i < 100; ++i, ++n) {
            Sector c = command(++seq ? seq : ++seq, kestro::CmdPowerV1);
            if (write(c.data()) != kestro::SectorSize || read(resp.data()) != kestro::SectorSize ||
                resp[kestro::field::Status] != 1) {
                std::fprintf(stderr, "exchange %ld failed\n", n);
                return 0;
            }
        }
        elapsed = Clock::now() - start;
    } while (elapsed.count() < seconds);
    return double(n) / elapsed.count();
}

// CPU time of the calling thread (its system calls included).
double threadCpuMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The device opened as kestro's own raw disks open it (unbuffered, synchronous), without their
// lock: the window holds that lock for as long as it has the programmer, and the bench only ever
// uses one of the two at a time.
struct UnlockedDisk {
    explicit UnlockedDisk(const std::string& path)
        : fd(::open(path.c_str(), O_RDWR | O_SYNC | O_DIRECT | O_CLOEXEC))
    {
        if (::posix_memalign(&buf, 4096, kestro::SectorSize) != 0)
            buf = nullptr;
    }
    ~UnlockedDisk()
    {
        if (fd >= 0)
            ::close(fd);
        std::free(buf);
    }
    bool ok() const { return fd >= 0 && buf; }
    int readSector(int64_t offset, uint8_t* out)
    {
        const ssize_t n = ::pread(fd, buf, kestro::SectorSize, offset);
        if (n > 0)
            std::memcpy(out, buf, size_t(n));
        return int(n);
    }
    int writeSector(int64_t offset, const uint8_t* in)
    {
        std::memcpy(buf, in, kestro::SectorSize);
        return int(::pwrite(fd, buf, kestro::SectorSize, offset));
    }
    int fd;
    void* buf = nullptr;
};

// A whole chip read on the bare device: the read command, then 384 reads of the mailbox sector.
// Returns its wall time in milliseconds.
double bareChipRead(UnlockedDisk& disk, uint16_t seq)
{
    Sector resp{};
    auto start = Clock::now();
    Sector c = command(seq, kestro::CmdRdChip);
    disk.writeSector(kestro::MailboxOffset, c.data());
    for (int pg = 0; pg < kestro::sim::ChipPages; ++pg)
        if (disk.readSector(kestro::MailboxOffset, resp.data()) != kestro::SectorSize ||
            kestro::get16(resp.data(), kestro::field::Page) != pg)
            std::fprintf(stderr, "chip read: page %d wrong\n", pg);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double best(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

std::string defaultSimPath(const char* argv0)
{
    char self[PATH_MAX];
    if (!::realpath(argv0, self))
        return "kestro-sim";
    std::string p = self;
    p = p.substr(0, p.find_last_of('/')); // build/bench
    p = p.substr(0, p.find_last_of('/')); // build
    return p + "/kestro-sim";
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The windows' journal goes to a scratch folder, never into the operator's own record.
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    QApplication app(argc, argv);
    if (::geteuid() != 0) {
        std::puts("bench_sim_exchanges: skipped, kestro-sim needs root (FUSE mount, loop device)");
        return 0;
    }
    std::string sim = argc > 1 ? argv[1] : defaultSimPath(argv[0]);
    if (::access(sim.c_str(), X_OK) != 0) {
        std::printf("bench_sim_exchanges: skipped, %s not found (pass its path as the argument)\n", sim.c_str());
        return 0;
    }

    char tmpl[] = "/tmp/kestro-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string chip = dir + "/chip.bin", work = dir + "/work";

    int out[2];
    if (::pipe(out) != 0)
        return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(sim.c_str(), sim.c_str(), "--chip", chip.c_str(), "--dir", work.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;

    int rc = 0;
    if (line.empty()) {
        std::fprintf(stderr, "bench_sim_exchanges: kestro-sim gave no device\n");
        rc = 1;
    } else {
        double device = 0, chipReadMs = 0;
        std::vector<double> bareMs, bareCpuMs;
        UnlockedDisk disk(line);
        if (disk.ok()) {
            device = measure([&](const uint8_t* s) { return disk.writeSector(kestro::MailboxOffset, s); },
                             [&](uint8_t* s) { return disk.readSector(kestro::MailboxOffset, s); }, 2.0);
            // A whole chip read: the read command, then 384 reads of the same sector. The best
            // of the rounds, as the window's figure below: both alike on a loaded machine.
            const int rounds = 20;
            for (int r = 0; r < rounds; ++r) {
                const double cpu0 = threadCpuMs();
                bareMs.push_back(bareChipRead(disk, uint16_t(r + 1)));
                bareCpuMs.push_back(threadCpuMs() - cpu0);
            }
            chipReadMs = best(bareMs);
        }
        kestro::sim::DeviceModel model;
        model.recordCommands = false;
        double inProcess = measure([&](const uint8_t* s) { return model.writeSector(s); },
                                   [&](uint8_t* s) { return model.readSector(s); }, 1.0);
        std::printf("device %s (loop + FUSE): %10.0f exchanges/s  (%.1f us each)\n", line.c_str(), device,
                    device > 0 ? 1e6 / device : 0.0);
        std::printf("in-process device model:  %10.0f exchanges/s  (%.3f us each)\n", inProcess,
                    inProcess > 0 ? 1e6 / inProcess : 0.0);
        if (device > 0)
            std::printf("ratio in-process / device: %.0f\n", inProcess / device);
        std::printf("a whole chip read (1 command + 384 reads) through the device, best of 20: %.2f ms (median %.2f ms, "
                    "CPU median %.2f ms)\n", chipReadMs, median(bareMs), median(bareCpuMs));

        // The same chip read as the operator runs it: the window's Read over the loop device.
        kestro::SystemCatalog catalog({line});
        TForm1::Config cfg;
        cfg.catalog = &catalog;
        cfg.platform = "linux";
        cfg.watchDevices = false;
        cfg.showBox = [](const BoxRequest&) {};
        TForm1 w(cfg);
        w.show();
        QCoreApplication::processEvents();
        std::vector<double> windowMs, windowCpuMs;
        for (int r = 0; r < 20; ++r) {
            const double cpu0 = threadCpuMs();
            auto start = Clock::now();
            w.ToolButtonRd->click();
            windowMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            windowCpuMs.push_back(threadCpuMs() - cpu0);
        }
        const double windowBest = best(windowMs);
        const bool ok = w.Edit->lineText(w.Edit->lineCount() - 1) == QStringLiteral("Операция выполнена.");
        std::printf("read pass through the window over the device, best of 20: %.2f ms (median %.2f ms, CPU median "
                    "%.2f ms)%s; window / bare chip read: %.2f (medians: %.2f)\n",
                    windowBest, median(windowMs), median(windowCpuMs), ok ? "" : " (FAILED)",
                    chipReadMs > 0 ? windowBest / chipReadMs : 0.0,
                    bareMs.empty() ? 0.0 : median(windowMs) / median(bareMs));
        // The same, as an operator clicks: each read after the window has drawn the frames the
        // one before left due (two frames' time of events let through, not timed).
        auto settle = [] {
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 40)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        };
        std::vector<double> settledMs;
        for (int r = 0; r < 20; ++r) {
            settle();
            auto start = Clock::now();
            w.ToolButtonRd->click();
            settledMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::printf("the same, each read after the window settled, best of 20: %.2f ms (median %.2f ms); "
                    "window / bare chip read: %.2f\n",
                    best(settledMs), median(settledMs), chipReadMs > 0 ? best(settledMs) / chipReadMs : 0.0);
        // The two in turn, a bare read then one through the window, so that both meet the same
        // pace of the machine (a virtual machine's varies by half within a minute): the ratio
        // of each pair, and their median. Each pair starts with the window settled, as above.
        if (disk.ok()) {
            std::vector<double> pairBare, pairWindow, ratios;
            for (int r = 0; r < 20; ++r) {
                settle();
                pairBare.push_back(bareChipRead(disk, uint16_t(200 + r)));
                auto start = Clock::now();
                w.ToolButtonRd->click();
                pairWindow.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                ratios.push_back(pairWindow.back() / pairBare.back());
            }
            std::printf("in turn, 20 pairs: bare median %.2f ms, window median %.2f ms; window / bare pair by pair: "
                        "best %.2f, median %.2f\n",
                        median(pairBare), median(pairWindow), best(ratios), median(ratios));
        }
        std::fflush(stdout);
        rc = device > 0 ? 0 : 1;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    std::system(("rm -rf '" + dir + "'").c_str());
    return rc;
}

// kestro-sim as a child process for end-to-end tests, and the clean-up of what it leaves.
#pragma once
#include "support/Files.h"
#include "support/TestData.h"
#include "link/RawDisk.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/loop.h>
#include <linux/netlink.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kestro::MailboxOffset;
using kestro::RawDisk;

// KESTRO_BIN_DIR must be a string literal from the build; the child runs this exact path with
// execv, without a PATH search.
const std::string SimBinary = KESTRO_BIN_DIR "/kestro-sim";
constexpr char Signature[] = "Tesarko USB Programmator Kelva-2";
constexpr int ChipSize = 98304;
constexpr int Pages = 384;
using Sector = std::array<uint8_t, 512>;
using Chip = std::vector<uint8_t>;

bool exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Waits until pred holds, up to the limit; the last answer of pred.
[[maybe_unused]] bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // After the limit pred gets one last try, so a condition that became true during the final
        // 10 ms sleep still counts.
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string readFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

std::vector<int> loopsBackedBy(const std::string& file)
{
    std::vector<int> found;
    if (DIR* d = ::opendir("/sys/block")) {
        while (dirent* e = ::readdir(d)) {
            int n;
            char extra;
            // Only whole device names count: "loop7" fills one field, while a partition such as
            // "loop7p1" also fills extra and gives 2.
            if (std::sscanf(e->d_name, "loop%d%c", &n, &extra) != 1)
                continue;
            std::string b = readFirstLine(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
            // A prefix match, so extra text after the path in backing_file still matches.
            if (!b.empty() && b.rfind(file, 0) == 0)
                found.push_back(n);
        }
        ::closedir(d);
    }
    return found;
}

bool mounted(const std::string& path)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string a, b, c, root, mnt;
        // The fifth field of a mountinfo line is the mount point; mount points containing spaces
        // are written escaped and would not compare equal.
        f >> a >> b >> c >> root >> mnt;
        if (mnt == path)
            return true;
    }
    return false;
}

void detachLoop(int n)
{
    // Clears the backing file before loop-control removes the device, which it refuses while still
    // bound; failed opens skip their step.
    int fd = ::open(("/dev/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::ioctl(fd, LOOP_CLR_FD, 0);
        ::close(fd);
    }
    int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl >= 0) {
        ::ioctl(ctl, LOOP_CTL_REMOVE, n);
        ::close(ctl);
    }
}

Chip readChipFile(const std::string& path) { return kestro::test::readBytes(path); }

void writeChipFile(const std::string& path, const Chip& c) { kestro::test::writeBytes(path, c); }

// A folder of our own under the temporary folder, removed with everything in it.
struct TempDir {
    // Declared before path, which is initialised from it; reordering the two would read an unbuilt
    // scratch.
    kestro::test::ScratchDir scratch{"kestro-sim-test"};
    std::string path = scratch.path().string();
};

// A kestro-sim child. Whatever happens in the test, the destructor ends it and removes any loop
// device and mount it leaves.
class SimProcess {
public:
    SimProcess(std::string chip, std::string dir, std::vector<std::string> extra = {})
        : dir_(std::move(dir))
    {
        int out[2];
        // On failure pid_ and out_ stay -1: no child exists, and stop, wait and nextDevice give up
        // at once.
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args = {SimBinary, "--chip", chip, "--dir", dir_};
        args.insert(args.end(), extra.begin(), extra.end());
        // Standard error is appended to a file beside the work folder, read by errors() and
        // removed by the destructor.
        std::string errPath = dir_ + ".stderr";
        pid_ = ::fork();
        // dup2 gives standard output a copy of the write end without close-on-exec, while both
        // original pipe ends close at execv.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0)
                ::dup2(err, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            // If execv fails the child leaves with _exit(127), running none of the copied test
            // process's destructors or exit handlers.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's write end was closed just above, so read sees end of file once the child
        // and anything it left running close theirs.
        out_ = out[0];
    }

    ~SimProcess()
    {
        // The child is stopped before cleanUp, so it cannot make a new loop device or mount after
        // the sweep; stop itself uses SIGKILL after its limit.
        if (pid_ > 0) {
            if (terminate() < 0)
                ADD_FAILURE() << "kestro-sim did not stop on SIGTERM";
        }
        if (out_ >= 0)
            ::close(out_);
        cleanUp();
        ::unlink((dir_ + ".stderr").c_str());
    }

    pid_t pid() const { return pid_; }
    std::string diskFile() const { return dir_ + "/mnt/disk.img"; }
    std::string mountPoint() const { return dir_ + "/mnt"; }
    std::string errors() const
    {
        std::ifstream in(dir_ + ".stderr");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The next line of standard output: a device path. Empty when none comes in time.
    std::string nextDevice(std::chrono::milliseconds limit = 10s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Lines already buffered are returned before any read; bytes after the newline wait in
            // buffer_ for the next call.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms || out_ < 0)
                return {};
            pollfd p{out_, POLLIN, 0};
            // poll waits only for the time left, e.g. 7000 ms after 3 s of a 10 s limit; a partial
            // line stays buffered.
            if (::poll(&p, 1, int(left.count())) <= 0)
                return {};
            char buf[256];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0)
                return {};
            buffer_.append(buf, size_t(n));
        }
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // Sends sig and waits for the exit; the exit status, 128+signal when killed, -1 on time-out.
    int stop(int sig, std::chrono::milliseconds limit = 10s)
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, sig);
        auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_)
                break;
            // At the limit the child is killed and reaped, so no zombie remains, and -1 reports
            // the time-out.
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        // A signal death maps like a shell does: SIGTERM, number 15, gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int terminate() { return stop(SIGTERM); }

    // Waits for the process to end by itself: its exit status, -1 when it still runs at the limit.
    int wait(std::chrono::milliseconds limit = 10s)
    {
        if (pid_ <= 0)
            return -1;
        auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            // Unlike stop, a time-out leaves pid_ set and the child running, so the destructor
            // still terminates it.
            if (std::chrono::steady_clock::now() > end)
                return -1;
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void cleanUp()
    {
        // Loops backed by the image inside the mount are detached before the lazy unmount, which
        // succeeds even while the mount is busy.
        for (int n : loopsBackedBy(diskFile()))
            detachLoop(n);
        if (mounted(mountPoint()))
            ::umount2(mountPoint().c_str(), MNT_DETACH);
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// A test with a kestro-sim of its own; skipped with its reason where one cannot run.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "kestro-sim needs root (FUSE mount and loop devices); run as root";
        if (!exists("/dev/fuse"))
            GTEST_SKIP() << "/dev/fuse is missing: no FUSE on this machine";
        if (!exists("/dev/loop-control"))
            GTEST_SKIP() << "/dev/loop-control is missing: no loop devices on this machine";
        if (!exists(SimBinary))
            GTEST_SKIP() << SimBinary << " was not built (libfuse3 development files missing?)";
        // kestro-sim's stderr file becomes work.stderr, so everything it writes stays inside the
        // test's temporary folder.
        chip = tmp.path + "/chip.bin";
        work = tmp.path + "/work";
    }

    // Starts kestro-sim and waits for its device.
    std::string start(std::unique_ptr<SimProcess>& sim, std::vector<std::string> extra = {})
    {
        sim = std::make_unique<SimProcess>(chip, work, std::move(extra));
        std::string dev = sim->nextDevice();
        // The caller's pointer owns the process, so it is stopped and cleaned up even when the
        // test fails.
        EXPECT_FALSE(dev.empty()) << "no device from kestro-sim; its messages:\n" << sim->errors();
        return dev;
    }

    TempDir tmp;
    std::string chip, work;
};

} // namespace

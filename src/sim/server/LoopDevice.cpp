#include "sim/server/SimServer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace kestro::sim {
namespace {

std::string readLine(const std::string& path)
{
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// Opens the device node, which devtmpfs creates with the device; give it a moment if needed.
int openNode(const std::string& path)
{
    for (int i = 0; i < 100; ++i) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Mount points in /proc/self/mountinfo escape blanks and the like as \ooo.
std::string unescape(const std::string& s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (int k = 1; k <= 3; ++k) {
                char c = s[i + k];
                if (c < '0' || c > '7') { ok = false; break; }
                v = v * 8 + (c - '0');
            }
            if (ok) {
                r += char(v);
                i += 3;
                continue;
            }
        }
        r += s[i];
    }
    return r;
}

} // namespace

bool attachLoop(int backingFd, const std::string& backingFile, LoopDevice& dev, std::string& error)
{
    int file = ::fcntl(backingFd, F_DUPFD_CLOEXEC, 0);
    if (file < 0) {
        error = "cannot use " + backingFile + ": " + std::strerror(errno);
        return false;
    }
    int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        error = std::string("cannot open /dev/loop-control: ") + std::strerror(errno);
        ::close(file);
        return false;
    }
    // A device of our own, created now: the kernel announces it with an "add" uevent.
    int n = ::ioctl(ctl, LOOP_CTL_ADD, -1);
    if (n < 0)
        n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) {
        error = std::string("cannot create a loop device: ") + std::strerror(errno);
        ::close(ctl);
        ::close(file);
        return false;
    }
    dev.number = n;
    int fd = openNode(dev.path());
    if (fd < 0) {
        error = "cannot open " + dev.path() + ": " + std::strerror(errno);
        ::ioctl(ctl, LOOP_CTL_REMOVE, n);
        ::close(ctl);
        ::close(file);
        return false;
    }

    // No autoclear: should we be killed, the device stays bound to our file, so that the next
    // run finds it by its backing file and removes it.
    loop_config cfg{};
    cfg.fd = unsigned(file);
    cfg.block_size = 512;
    cfg.info.lo_flags = LO_FLAGS_DIRECT_IO;
    std::snprintf(reinterpret_cast<char*>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s", backingFile.c_str());
    int rc = ::ioctl(fd, LOOP_CONFIGURE, &cfg);
    if (rc != 0 && (errno == EINVAL || errno == ENOTTY)) {
        // Kernels before 5.8: the same in separate steps.
        rc = ::ioctl(fd, LOOP_SET_FD, file);
        if (rc == 0) {
            loop_info64 info{};
            std::memcpy(info.lo_file_name, cfg.info.lo_file_name, LO_NAME_SIZE);
            ::ioctl(fd, LOOP_SET_STATUS64, &info);
            ::ioctl(fd, LOOP_SET_BLOCK_SIZE, 512UL);
            ::ioctl(fd, LOOP_SET_DIRECT_IO, 1UL);
        }
    }
    ::close(file);
    if (rc != 0) {
        error = "cannot attach " + backingFile + " to " + dev.path() + ": " + std::strerror(errno);
        ::close(fd);
        ::ioctl(ctl, LOOP_CTL_REMOVE, n);
        ::close(ctl);
        return false;
    }
    ::close(ctl);
    dev.fd = fd;
    return true;
}

bool removeLoop(int number)
{
    int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0)
        return false;
    int rc = ::ioctl(ctl, LOOP_CTL_REMOVE, number);
    int err = errno;
    ::close(ctl);
    return rc >= 0 || err == ENODEV || err == ENXIO;
}

bool detachLoop(LoopDevice& dev)
{
    if (dev.fd >= 0) {
        // Takes effect at the last close: ours, unless someone else holds the device open.
        ::ioctl(dev.fd, LOOP_CLR_FD, 0);
        ::close(dev.fd);
        dev.fd = -1;
    }
    return removeLoop(dev.number);
}

void removeWhenReleased(const std::vector<int>& numbers, const std::string& backingFile)
{
    if (numbers.empty())
        return;
    // Only this thread runs by now (the FUSE thread has been joined), so the child may do anything.
    const pid_t pid = ::fork();
    if (pid != 0)
        return;
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {0, 1, 2})
        ::dup2(null, fd);
    ::close_range(3, ~0U, 0);
    struct Waiting {
        int number;
        int busy = 0; // removals refused after the backing file went
    };
    // Once our file system is unmounted, the kernel names the file from the detached mount's
    // root: "/disk.img".
    const std::string detached = backingFile.substr(backingFile.rfind('/'));
    std::vector<Waiting> waiting;
    for (int n : numbers)
        waiting.push_back({n});
    while (!waiting.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto it = waiting.begin(); it != waiting.end();) {
            const std::string sys = "/sys/block/loop" + std::to_string(it->number);
            const std::string b = readLine(sys + "/loop/backing_file");
            bool done = false;
            if (::access(sys.c_str(), F_OK) != 0)
                done = true; // gone already
            else if (!b.empty() && (b.rfind(backingFile, 0) == 0 || b.rfind(detached, 0) == 0))
                done = false; // still ours and held open
            else if (!b.empty())
                done = true; // someone else's device by now: not ours to remove
            else
                done = removeLoop(it->number) || ++it->busy > 50; // still closing: a few more tries
            it = done ? waiting.erase(it) : it + 1;
        }
    }
    ::_exit(0);
}

void announce(int number, const char* action)
{
    std::ofstream out("/sys/block/loop" + std::to_string(number) + "/uevent");
    out << action << '\n';
}

std::vector<int> loopsBackedBy(const std::string& backingFile)
{
    std::vector<int> found;
    DIR* d = ::opendir("/sys/block");
    if (!d)
        return found;
    while (dirent* e = ::readdir(d)) {
        int n;
        char extra;
        if (std::sscanf(e->d_name, "loop%d%c", &n, &extra) != 1)
            continue;
        std::string b = readLine(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
        // A file whose file system went away may carry a " (deleted)" suffix.
        if (b == backingFile || b.rfind(backingFile + " ", 0) == 0)
            found.push_back(n);
    }
    ::closedir(d);
    return found;
}

bool isMountPoint(const std::string& path)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, devno, root, mnt;
        f >> id >> parent >> devno >> root >> mnt;
        if (unescape(mnt) == path)
            return true;
    }
    return false;
}

void recoverStale(const std::string& backingFile, const std::string& mountPoint)
{
    for (int n : loopsBackedBy(backingFile)) {
        LoopDevice dev;
        dev.number = n;
        dev.fd = ::open(dev.path().c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (detachLoop(dev))
            std::fprintf(stderr, "kestro-sim: removed stale loop device /dev/loop%d\n", n);
        else
            std::fprintf(stderr, "kestro-sim: stale loop device /dev/loop%d is still in use; "
                                 "it lets go of %s when closed\n", n, backingFile.c_str());
    }
    while (isMountPoint(mountPoint)) {
        if (::umount2(mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
            std::fprintf(stderr, "kestro-sim: cannot unmount stale %s: %s\n", mountPoint.c_str(),
                         std::strerror(errno));
            break;
        }
        std::fprintf(stderr, "kestro-sim: unmounted stale %s\n", mountPoint.c_str());
    }
}

} // namespace kestro::sim

#include "link/RawDisk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {
namespace {

// One 512-byte transfer through a 4096-aligned bounce buffer, straight to the device.
class PosixDisk final : public RawDisk {
public:
    PosixDisk(int fd, dev_t rdev) : fd_(fd), rdev_(rdev)
    {
        if (posix_memalign(&buf_, 4096, 4096) != 0)
            buf_ = nullptr;
    }
    ~PosixDisk() override
    {
        ::close(fd_);
        std::free(buf_);
    }
    int readSector(int64_t offset, uint8_t* out) override
    {
        if (!buf_)
            return -1;
        ssize_t n;
        do
            n = ::pread(fd_, buf_, SectorSize, offset);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return -1;
        std::memcpy(out, buf_, size_t(n));
        return int(n);
    }
    int writeSector(int64_t offset, const uint8_t* in) override
    {
        if (!buf_)
            return -1;
        std::memcpy(buf_, in, SectorSize);
        ssize_t n;
        do
            n = ::pwrite(fd_, buf_, SectorSize, offset);
        while (n < 0 && errno == EINTR);
        return n < 0 ? -1 : int(n);
    }
    uint64_t identity() const override { return uint64_t(rdev_); }

private:
    int fd_;
    dev_t rdev_;
    void* buf_ = nullptr;
};

// One program at a time talks to a programmer: every read of its mailbox takes an answer, so a
// second program, even one only looking, would take a page of the first one's chip read. The
// disk opened for writing holds an exclusive lock for as long as it is open; a look takes a
// shared one for its read. Neither waits for long: a disk in use by another program does not
// answer. (udev takes a shared lock before it probes a disk, so it leaves a programmer in use
// alone as well, and only holds it for a moment: that is what the retries are for.)
bool lockDisk(int fd, Access access)
{
    const int op = (access == Access::Read ? LOCK_SH : LOCK_EX) | LOCK_NB;
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, op) == 0)
            return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || attempt == 10)
            return false;
        ::usleep(20000);
    }
}

} // namespace

std::unique_ptr<RawDisk> openBlockDevice(const std::string& path, Access access)
{
    // Only block devices are disks. The name is looked at before it is opened (a terminal or a
    // FIFO named here is never opened), and what was opened is checked to be that same device,
    // in case the name was replaced in between. O_NONBLOCK keeps such a replacement from blocking
    // the open; it is cleared again for the transfers.
    // errno says why not: ENOENT (no such device), EACCES or EPERM (no permission), ENOTBLK (not
    // a disk), EWOULDBLOCK (in use by another program), or what the open said.
    auto refuse = [](int fd, int err) -> std::unique_ptr<RawDisk> {
        if (fd >= 0)
            ::close(fd);
        errno = err;
        return nullptr;
    };
    struct stat named{};
    if (::stat(path.c_str(), &named) != 0)
        return refuse(-1, errno);
    if (!S_ISBLK(named.st_mode))
        return refuse(-1, ENOTBLK);
    const int mode = access == Access::Read ? O_RDONLY : O_RDWR | O_SYNC;
    int fd = ::open(path.c_str(), mode | O_DIRECT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return refuse(-1, errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != named.st_rdev)
        return refuse(fd, ENOTBLK);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refuse(fd, errno);
    if (!lockDisk(fd, access))
        return refuse(fd, errno == EINTR ? EWOULDBLOCK : errno);
    return std::make_unique<PosixDisk>(fd, st.st_rdev);
}

} // namespace kestro

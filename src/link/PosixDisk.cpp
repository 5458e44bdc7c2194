#include "link/RawDisk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {
namespace {

// One 512-byte transfer through a 4096-aligned bounce buffer, straight to the device.
class PosixDisk final : public RawDisk {
public:
    explicit PosixDisk(int fd) : fd_(fd)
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

private:
    int fd_;
    void* buf_ = nullptr;
};

} // namespace

std::unique_ptr<RawDisk> openBlockDevice(const std::string& path)
{
    // Only block devices are disks: a regular file or anything else named here does not answer.
    int fd = ::open(path.c_str(), O_RDWR | O_DIRECT | O_SYNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixDisk>(fd);
}

} // namespace kestro

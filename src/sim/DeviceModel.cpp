#include "DeviceModel.h"
#include "link/RawDisk.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#ifdef _WIN32
#include "core/WinText.h"
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace kestro::sim {

namespace {

#ifdef _WIN32
// The chip file through the C runtime's descriptors: binary, and a seek before every transfer.
int openChipFile(const std::string& path)
{
    return ::_wopen(widen(path).c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
bool isLink(const std::string&) { return false; }
void blockingAgain(int) {}
int64_t readAt(int fd, void* p, size_t n, int64_t at)
{
    return ::_lseeki64(fd, at, SEEK_SET) < 0 ? -1 : ::_read(fd, p, unsigned(n));
}
int64_t writeAt(int fd, const void* p, size_t n, int64_t at)
{
    return ::_lseeki64(fd, at, SEEK_SET) < 0 ? -1 : ::_write(fd, p, unsigned(n));
}
void syncFile(int fd) { ::_commit(fd); }
// A lock on one byte far beyond the chip's, so that it keeps no reader or writer of the chip's
// bytes out: only a second model of the same chip.
bool lockChipFile(int fd)
{
    OVERLAPPED at{};
    at.OffsetHigh = 0x40000000;
    return ::LockFileEx(HANDLE(::_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}
bool lockRefused() { return ::GetLastError() == ERROR_LOCK_VIOLATION; }
int extendFile(int fd, int64_t size) { return ::_chsize_s(fd, size) == 0 ? 0 : -1; }
#else
// Never through a link, and nothing but a regular file: a FIFO or a device would hang the open
// or be written to.
int openChipFile(const std::string& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
}
bool isLink(const std::string& path)
{
    struct stat lst {};
    return ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
}
void blockingAgain(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }
int64_t readAt(int fd, void* p, size_t n, int64_t at) { return ::pread(fd, p, n, off_t(at)); }
int64_t writeAt(int fd, const void* p, size_t n, int64_t at) { return ::pwrite(fd, p, n, off_t(at)); }
void syncFile(int fd) { ::fsync(fd); }
bool lockChipFile(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
bool lockRefused() { return errno == EWOULDBLOCK; }
int extendFile(int fd, int64_t size) { return ::ftruncate(fd, off_t(size)); }
#endif

} // namespace

DeviceModel::DeviceModel(const std::string& chipFile)
{
    if (chipFile.empty())
        return;
    auto fail = [&](int err, const std::string& why) {
        ok_ = false;
        error_ = err;
        problem_ = why;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        errno = err;
    };
    fd_ = openChipFile(chipFile);
    if (fd_ < 0) {
        const int err = errno;
        fail(err, isLink(chipFile) ? "it is a symbolic link" : std::strerror(err));
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        fail(errno, std::strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        fail(EINVAL, "it is not a regular file");
        return;
    }
    // One program at a time: the chip file is the programmer, and it is held as a real
    // programmer's disk is, for as long as this model lives.
    if (!lockChipFile(fd_)) {
        if (lockRefused()) {
            busy_ = true;
            fail(EWOULDBLOCK, "it is in use by another program");
            return;
        }
        // A file system without locks: the chip is used as it is.
    }
    blockingAgain(fd_);
    // Read with the lock held: nobody writes it meanwhile. A short read is the chip's end.
    if (::fstat(fd_, &st) != 0) {
        fail(errno, std::strerror(errno));
        return;
    }
    const int64_t got = readAt(fd_, chip_.data(), chip_.size(), 0);
    if (got < 0) {
        fail(errno, std::strerror(errno));
        return;
    }
    std::memset(chip_.data() + got, 0, ChipSize - size_t(got));
    // A new (or short) chip file: the rest of the chip is blank. The file is made longer, what it
    // holds left as it is.
    if (int64_t(st.st_size) < ChipSize && extendFile(fd_, ChipSize) != 0)
        fail(errno, std::strerror(errno));
}

DeviceModel::~DeviceModel()
{
    if (fd_ >= 0) {
        syncFile(fd_);
        ::close(fd_);
    }
}

int DeviceModel::writeSector(const uint8_t* s)
{
    std::lock_guard l(m_);
    if (!plugged_)
        return -1;
    if (faults.failWrites > 0) {
        --faults.failWrites;
        return -1;
    }
    if (std::memcmp(s + field::Signature, Signature, SignatureSize) != 0) {
        // Not a command sector: the firmware ignores it.
        return SectorSize;
    }
    Command c;
    c.seq = get16(s, field::Counter);
    c.code = s[field::Code];
    c.page = get16(s, field::Page);
    std::memcpy(c.data.data(), s + field::Data, PageSize);
    if (recordCommands) {
        if (commands_.size() >= CommandHistory)
            commands_.pop_front();
        commands_.push_back(c);
    }

    streamPage_ = -1;
    switch (c.code) {
    case CmdPowerV1:
    case CmdPowerV2:
        supply_ = c.code == CmdPowerV1 ? 1 : 2;
        status_ = 1;
        break;
    case CmdPowerOff:
        supply_ = 0;
        status_ = 1;
        break;
    case CmdRdChip:
        streamPage_ = 0;
        status_ = 1;
        break;
    case CmdPrgPage:
    case CmdPrgPageInt:
        if (c.page >= ChipPages) {
            status_ = 0x05; // command error
            break;
        }
        if (auto it = faults.statusForPage.find(c.page); it != faults.statusForPage.end()) {
            status_ = uint8_t(it->second);
            break;
        }
        if (faults.ignorePrograms > 0)
            --faults.ignorePrograms;
        else
            program(c.page, c.data.data());
        status_ = c.code == CmdPrgPage ? 3 : 1;
        break;
    default:
        status_ = 0x05;
        break;
    }
    if (auto it = faults.statusFor.find(c.code); it != faults.statusFor.end())
        status_ = uint8_t(it->second);
    if (auto it = faults.statusQueue.find(c.code); it != faults.statusQueue.end() && !it->second.empty()) {
        int st = it->second.front();
        it->second.pop_front();
        if (st >= 0)
            status_ = uint8_t(st);
    }
    if ((c.code == CmdPowerV1 || c.code == CmdPowerV2) && status_ != 1)
        supply_ = 0; // the supply did not come on
    if (onCommand)
        onCommand(c);
    return SectorSize;
}

int DeviceModel::readSector(uint8_t* r)
{
    if (faults.latencyMicros > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(faults.latencyMicros));
    std::lock_guard l(m_);
    if (streamPage_ >= 0 && streamPage_ == faults.unplugAtPage)
        plugged_ = false;
    if (!plugged_)
        return -1;
    ++reads_;
    std::memset(r, 0, SectorSize);
    std::memcpy(r + field::Signature, Signature, SignatureSize);
    r[field::Config] = faults.config;
    r[field::Status] = status_;
    int n = SectorSize;
    if (streamPage_ >= 0 && streamPage_ < ChipPages) {
        int page = streamPage_++;
        if (onStreamRead)
            onStreamRead(page);
        int shown = page == faults.wrongPageAt ? page + 1 : page;
        put16(r, field::Page, unsigned(shown));
        std::memcpy(r + field::Data, chip_.data() + page * PageSize, PageSize);
        if (page == faults.badSignatureAt)
            r[5] ^= 0x20;
        if (page == faults.shortReadAt)
            n = SectorSize - 1;
    }
    if (faults.badSignature)
        r[31] ^= 0x01;
    return n;
}

void DeviceModel::program(int page, const uint8_t* data)
{
    for (uint32_t i = 0; i < PageSize; ++i)
        chip_[page * PageSize + i] |= data[i];
    if (faults.strayBitAt >= 0 && faults.strayBitAt / int(PageSize) == page)
        chip_[faults.strayBitAt] |= 0x80;
    persistPage(page);
}

void DeviceModel::persistPage(int page)
{
    if (fd_ >= 0)
        (void)writeAt(fd_, chip_.data() + page * PageSize, PageSize, int64_t(page) * PageSize);
}

std::array<uint8_t, ChipSize> DeviceModel::chip() const
{
    std::lock_guard l(m_);
    return chip_;
}

void DeviceModel::setChip(const std::array<uint8_t, ChipSize>& c)
{
    std::lock_guard l(m_);
    chip_ = c;
    if (fd_ >= 0)
        (void)writeAt(fd_, chip_.data(), chip_.size(), 0);
}

void DeviceModel::orChip(int index, uint8_t bits)
{
    std::lock_guard l(m_);
    chip_[index] |= bits;
    persistPage(index / int(PageSize));
}

} // namespace kestro::sim

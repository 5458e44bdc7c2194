// The programmer's disk on Windows: \\.\PhysicalDriveN, unbuffered and write-through.
#include "link/RawDisk.h"
#include "core/WinText.h"

#include <cstring>
#include <windows.h>
#include <winioctl.h>

namespace kestro {
namespace {

// One 512-byte transfer through a page-aligned bounce buffer, straight to the device: with
// FILE_FLAG_NO_BUFFERING the buffer and the offset must be sector-aligned.
class WinDisk final : public RawDisk {
public:
    WinDisk(HANDLE h, uint64_t identity) : h_(h), identity_(identity)
    {
        buf_ = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
    ~WinDisk() override
    {
        ::CloseHandle(h_);
        if (buf_)
            ::VirtualFree(buf_, 0, MEM_RELEASE);
    }
    int readSector(int64_t offset, uint8_t* out) override
    {
        DWORD n = 0;
        if (!buf_ || !seek(offset) || !::ReadFile(h_, buf_, SectorSize, &n, nullptr))
            return -1;
        std::memcpy(out, buf_, n);
        return int(n);
    }
    int writeSector(int64_t offset, const uint8_t* in) override
    {
        DWORD n = 0;
        if (!buf_ || !seek(offset))
            return -1;
        std::memcpy(buf_, in, SectorSize);
        if (!::WriteFile(h_, buf_, SectorSize, &n, nullptr))
            return -1;
        return int(n);
    }
    uint64_t identity() const override { return identity_; }

private:
    bool seek(int64_t offset)
    {
        LARGE_INTEGER to;
        to.QuadPart = offset;
        return ::SetFilePointerEx(h_, to, nullptr, FILE_BEGIN) != 0;
    }

    HANDLE h_;
    uint64_t identity_;
    uint8_t* buf_ = nullptr;
};

// Which device or file this is: the disk's number for a drive, the volume and file index for a
// file. 0 when neither can be had.
uint64_t identityOf(HANDLE h)
{
    STORAGE_DEVICE_NUMBER dn{};
    DWORD got = 0;
    if (::DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &dn, sizeof dn, &got, nullptr))
        return (uint64_t(dn.DeviceType) << 32 | uint64_t(dn.DeviceNumber)) + 1;
    BY_HANDLE_FILE_INFORMATION fi{};
    if (::GetFileInformationByHandle(h, &fi))
        return (uint64_t(fi.dwVolumeSerialNumber) << 32) ^ (uint64_t(fi.nFileIndexHigh) << 32 | fi.nFileIndexLow);
    return 0;
}

} // namespace

std::unique_ptr<RawDisk> openUnbufferedFile(const std::string& path, Access access)
{
    const DWORD rights = access == Access::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const HANDLE h = ::CreateFileW(widen(path).c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    // A disk, or a file on one; a console, the NUL device or a pipe is none.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return nullptr;
    }
    return std::make_unique<WinDisk>(h, identityOf(h));
}

std::unique_ptr<RawDisk> openBlockDevice(const std::string& path, Access access)
{
    // Only names in the device namespace are disks (\\.\PhysicalDrive1, \\.\E:): a plain file
    // named in KESTRO_DRIVES is never opened as one.
    if (path.rfind("\\\\.\\", 0) != 0 || path.size() <= 4)
        return nullptr;
    return openUnbufferedFile(path, access);
}

} // namespace kestro

// The programmer's disk on Windows: \\.\PhysicalDriveN, unbuffered and write-through.
#include "link/RawDisk.h"
#include "core/WinText.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <windows.h>
#include <winioctl.h>

namespace kestro {
namespace {

// One 512-byte transfer through a page-aligned bounce buffer, straight to the device: with
// FILE_FLAG_NO_BUFFERING the buffer and the offset must be sector-aligned.
class WinDisk final : public RawDisk {
public:
    WinDisk(HANDLE h, HANDLE claim, uint64_t identity) : h_(h), claim_(claim), identity_(identity)
    {
        buf_ = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
    ~WinDisk() override
    {
        ::CloseHandle(h_);
        ::CloseHandle(claim_); // the disk free for the next program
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
    HANDLE claim_;
    uint64_t identity_;
    uint8_t* buf_ = nullptr;
};

// Which device or file this is, and the name of its claim (below): the disk's number for a
// drive (\\.\E: on a disk is that disk), the volume and file index for a file, the name as
// given when neither can be had (identity 0).
struct Identity {
    uint64_t value = 0;
    std::wstring claimName;
};

std::wstring hex(uint64_t v)
{
    wchar_t buf[20];
    ::swprintf(buf, 20, L"%llx", static_cast<unsigned long long>(v));
    return buf;
}

Identity identityOf(HANDLE h, const std::string& path)
{
    // Global\: one name for the whole machine, whichever session (a second console, a remote
    // desktop, a service) the other program runs in.
    Identity id;
    STORAGE_DEVICE_NUMBER dn{};
    DWORD got = 0;
    BY_HANDLE_FILE_INFORMATION fi{};
    if (::DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &dn, sizeof dn, &got, nullptr)) {
        id.value = (uint64_t(dn.DeviceType) << 32 | uint64_t(dn.DeviceNumber)) + 1;
        id.claimName = dn.DeviceType == FILE_DEVICE_DISK
            ? L"Global\\kestro-PhysicalDrive" + std::to_wstring(dn.DeviceNumber)
            : L"Global\\kestro-device-" + hex(dn.DeviceType) + L"-" + std::to_wstring(dn.DeviceNumber);
    } else if (::GetFileInformationByHandle(h, &fi)) {
        const uint64_t index = uint64_t(fi.nFileIndexHigh) << 32 | fi.nFileIndexLow;
        id.value = (uint64_t(fi.dwVolumeSerialNumber) << 32) ^ index;
        id.claimName = L"Global\\kestro-file-" + hex(fi.dwVolumeSerialNumber) + L"-" + hex(index);
    } else {
        std::wstring name = widen(path);
        for (wchar_t& c : name)
            c = c == L'\\' ? L'/' : wchar_t(::towupper(c));
        id.claimName = L"Global\\kestro-name-" + name;
    }
    return id;
}

// One program at a time talks to a programmer: every read of its mailbox takes an answer, so a
// second program, even one only looking, would take a page of the first one's chip read.
// Windows locks no disk for that, so each open disk is claimed by a named object of its own,
// made by the first program to open it and gone with the last handle on it (a program that ends
// in any way lets go). One that finds the object there already, or cannot even open it (made by
// another user), leaves the disk alone before any transfer. Existence is the claim, not the
// mutex's ownership, which would belong to one thread; a look by another program only holds it
// for a moment: that is what the retries are for.
HANDLE claimDisk(const std::wstring& name)
{
    for (int attempt = 0;; ++attempt) {
        const HANDLE m = ::CreateMutexW(nullptr, FALSE, name.c_str());
        const DWORD err = ::GetLastError();
        if (m && err != ERROR_ALREADY_EXISTS)
            return m;
        if (m)
            ::CloseHandle(m);
        if (attempt == 10)
            return nullptr;
        ::Sleep(20);
    }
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
    const Identity id = identityOf(h, path);
    const HANDLE claim = claimDisk(id.claimName);
    if (!claim) {
        ::CloseHandle(h);
        ::SetLastError(ERROR_BUSY);
        return nullptr;
    }
    return std::make_unique<WinDisk>(h, claim, id.value);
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

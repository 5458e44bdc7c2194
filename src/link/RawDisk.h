// Raw access to one disk: exactly 512-byte transfers at absolute offsets, never cached.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace kestro {

constexpr int SectorSize = 512;
constexpr int NumSect = 8;
constexpr int64_t MailboxOffset = int64_t(NumSect - 1) * SectorSize; // 3584

class RawDisk {
public:
    virtual ~RawDisk() = default;
    // Each returns the number of bytes transferred, or -1 when the transfer failed.
    virtual int readSector(int64_t offset, uint8_t* buf512) = 0;
    virtual int writeSector(int64_t offset, const uint8_t* buf512) = 0;
    // Which device this is (a block device's st_rdev): two opens of one drive name can be told
    // apart when the device behind the name changed between them.
    virtual uint64_t identity() const { return 0; }
};

// Discovery only looks: a candidate disk is opened for reading, and only the programmer, once
// it has answered, is opened for reading and writing. (Closing a disk that was open for writing
// makes udev probe it, and the probe reads the mailbox sector.)
enum class Access { Read, ReadWrite };

// Drives 1..7 by number; drive 0 is never asked for.
class DriveCatalog {
public:
    virtual ~DriveCatalog() = default;
    // Opens drive n, or returns null when it cannot be opened.
    virtual std::unique_ptr<RawDisk> open(int n, Access access) = 0;
    // How drive n is named to the operator (a device path).
    virtual std::string name(int n) const { return "диск " + std::to_string(n); }
    // Why the last open of drive n gave null, as an errno value (ENOENT no such device, EACCES
    // or EPERM no permission, EWOULDBLOCK in use by another program, ENOTBLK not a disk; -1 not
    // known); 0 when it opened (or was never tried).
    virtual int openError(int) const { return 0; }
};

// A block device opened with O_DIRECT (and O_SYNC for writing) and aligned buffers. Anything that
// is not a block device is never opened: null (errno then says why). On Windows: a name in the device namespace
// (\\.\PhysicalDriveN) opened unbuffered and write-through; any other name is null.
std::unique_ptr<RawDisk> openBlockDevice(const std::string& path, Access access);

#ifdef _WIN32
// Any name opened as a Windows disk is (FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, shared
// for reading and writing, sector-aligned transfers), or null when it cannot be opened.
std::unique_ptr<RawDisk> openUnbufferedFile(const std::string& path, Access access);
#endif

} // namespace kestro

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
};

// Drives 1..7 by number; drive 0 is never asked for.
class DriveCatalog {
public:
    virtual ~DriveCatalog() = default;
    // Opens drive n for reading and writing, or returns null when it cannot be opened.
    virtual std::unique_ptr<RawDisk> open(int n) = 0;
};

// A block device (or any file) opened O_RDWR | O_DIRECT | O_SYNC with aligned buffers.
std::unique_ptr<RawDisk> openBlockDevice(const std::string& path);

} // namespace kestro

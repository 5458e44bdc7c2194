// Where drives 1..7 come from: KESTRO_DRIVES when it is set (a colon-separated list of device
// paths, semicolon-separated on Windows; entry N-1 being drive N, an empty entry no drive),
// otherwise the USB-attached whole disks of this machine in a stable order, then the loop
// devices of a running kestro-sim (on Windows \\.\PhysicalDrive1..7). An entry that starts
// with a registered prefix is opened by whoever registered it: the front ends register
// `sim=PATH`, the emulated programmer inside this process with its chip in PATH.
#pragma once
#include "link/RawDisk.h"
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestro {

class SystemCatalog : public DriveCatalog {
public:
    SystemCatalog();                                // reads KESTRO_DRIVES from the environment
    explicit SystemCatalog(std::vector<std::string> entries); // entry N-1 is drive N
    std::unique_ptr<RawDisk> open(int n, Access access) override;
    std::string name(int n) const override;
    int openError(int n) const override;
    // Entry N-1 is drive N: KESTRO_DRIVES (or the given entries), else the machine's USB disks.
    std::vector<std::string> drives() const { return fromEnvironment_ ? entries_ : usbDisks(); }

    const std::vector<std::string>& entries() const { return entries_; }
    // Entries that start with `prefix` are opened by `open`, given the rest of the entry.
    using EntryOpener = std::function<std::unique_ptr<RawDisk>(const std::string& rest, Access access)>;
    void addScheme(const std::string& prefix, EntryOpener open);

    // The machine's USB-attached whole disks, shorter names first, then by name; after them the
    // emulated programmers of kestro-sim (loop devices whose file is the disk of a kestro-sim
    // that root mounted), by number.
    static std::vector<std::string> usbDisks(const std::string& sysBlock = "/sys/block",
                                             const std::string& mountInfo = "/proc/self/mountinfo");

private:
    std::vector<std::string> entries_;
    std::array<int, 8> openErrors_{};
    bool fromEnvironment_ = false;
    std::vector<std::pair<std::string, EntryOpener>> schemes_;
};

// KESTRO_DRIVES' separator: ':' as in PATH, ';' on Windows (where names hold colons: C:\...).
#ifdef _WIN32
constexpr char DriveListSeparator = ';';
#else
constexpr char DriveListSeparator = ':';
#endif
std::vector<std::string> splitDriveList(const std::string& list);

} // namespace kestro

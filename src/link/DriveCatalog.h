// Where drives 1..7 come from: KESTRO_DRIVES when it is set (a colon-separated list of device
// paths, entry N-1 being drive N, an empty entry no drive, `sim=PATH` the emulated programmer
// inside this process with its chip in PATH), otherwise the USB-attached whole disks of this
// machine in a stable order.
#pragma once
#include "link/RawDisk.h"
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestro {
namespace sim { class DeviceModel; }

class SystemCatalog : public DriveCatalog {
public:
    SystemCatalog();                                // reads KESTRO_DRIVES from the environment
    explicit SystemCatalog(std::vector<std::string> entries); // entry N-1 is drive N
    std::unique_ptr<RawDisk> open(int n, Access access) override;
    std::string name(int n) const override;
    // Entry N-1 is drive N: KESTRO_DRIVES (or the given entries), else the machine's USB disks.
    std::vector<std::string> drives() const { return fromEnvironment_ ? entries_ : usbDisks(); }

    const std::vector<std::string>& entries() const { return entries_; }
    // The emulated programmer behind a `sim=PATH` entry (created on first open), or null.
    std::shared_ptr<sim::DeviceModel> simModel(const std::string& path);

    static std::vector<std::string> usbDisks(const std::string& sysBlock = "/sys/block");

private:
    std::vector<std::string> entries_;
    bool fromEnvironment_ = false;
    std::map<std::string, std::shared_ptr<sim::DeviceModel>> models_;
};

// A raw disk whose mailbox is answered by an in-process device model. Opened for reading only,
// it refuses every write, as a real disk opened that way does.
std::unique_ptr<RawDisk> openSimDisk(std::shared_ptr<sim::DeviceModel> model, Access access = Access::ReadWrite);

std::vector<std::string> splitDriveList(const std::string& list);

} // namespace kestro

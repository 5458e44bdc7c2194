// The emulated programmer as a drive of this process: a raw disk whose mailbox is answered by a
// device model, and the `sim=PATH` entries of a drive catalogue.
#pragma once
#include "link/DriveCatalog.h"
#include "link/RawDisk.h"

#include <map>
#include <memory>
#include <string>

namespace kestro::sim {

class DeviceModel;

// A raw disk whose mailbox is answered by `model`; null while the model is unplugged or its chip
// file could not be opened or is in use by another program (errno then says which, as for a disk).
// Opened for reading only, it refuses every write, as a real disk opened that way does.
std::unique_ptr<RawDisk> openSimDisk(std::shared_ptr<DeviceModel> model, Access access = Access::ReadWrite);

// The emulated programmers behind `sim=PATH` entries: one device model a chip file, made at its
// first open and kept while the drives live.
class SimDrives {
public:
    std::shared_ptr<DeviceModel> model(const std::string& chipFile);
    std::unique_ptr<RawDisk> open(const std::string& chipFile, Access access);

private:
    std::map<std::string, std::shared_ptr<DeviceModel>> models_;
};

// Lets `catalog` open its `sim=PATH` entries as emulated programmers. The catalogue keeps the
// drives alive; the pointer returned reaches their device models.
std::shared_ptr<SimDrives> attachSimDrives(SystemCatalog& catalog);

} // namespace kestro::sim

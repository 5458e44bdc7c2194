// The benches' drive catalogue: one emulated programmer, in the process, as drive 1.
#pragma once
#include "link/DriveCatalog.h"
#include "sim/DeviceModel.h"
#include "sim/SimDisk.h"

#include <memory>

namespace kestro::bench {

struct OneProgrammer : DriveCatalog {
    std::shared_ptr<sim::DeviceModel> model = std::make_shared<sim::DeviceModel>();
    std::unique_ptr<RawDisk> open(int n, Access a) override { return n == 1 ? sim::openSimDisk(model, a) : nullptr; }
};

} // namespace kestro::bench

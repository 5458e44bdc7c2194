/*
 * Lets the emulated programmer be opened as a raw disk. SimDisk sends only transfers at
 * MailboxOffset to the shared DeviceModel; other sectors read as zeros and silently take writes,
 * and they fail only while the model is unplugged. SimDrives keeps one model per chip-file name,
 * so every disk opened on a file shares that file's chip and lock. attachSimDrives registers this
 * under the catalog's "sim=" scheme.
 */
#include "sim/SimDisk.h"
#include "sim/DeviceModel.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestro::sim {

namespace {

class SimDisk final : public RawDisk {
public:
    SimDisk(std::shared_ptr<DeviceModel> m, Access a) : model_(std::move(m)), access_(a) {}
    int readSector(int64_t offset, uint8_t* buf) override
    {
        if (offset != MailboxOffset) {
            std::memset(buf, 0, SectorSize);
            return model_->plugged() ? SectorSize : -1;
        }
        return model_->readSector(buf);
    }
    int writeSector(int64_t offset, const uint8_t* buf) override
    {
        // A read-only disk refuses every write, to the mailbox or not.
        if (access_ == Access::Read)
            return -1;
        if (offset != MailboxOffset)
            return model_->plugged() ? SectorSize : -1;
        return model_->writeSector(buf);
    }
    // The model's address, so two disks on one model report the same identity.
    uint64_t identity() const override { return uint64_t(reinterpret_cast<uintptr_t>(model_.get())); }

private:
    std::shared_ptr<DeviceModel> model_;
    Access access_;
};

} // namespace

std::unique_ptr<RawDisk> openSimDisk(std::shared_ptr<DeviceModel> model, Access access)
{
    // Why not, in errno as for a disk: the chip file's problem (EWOULDBLOCK: in use by another
    // program), or an unplugged programmer (no such device).
    if (!model || !model->ok() || !model->plugged()) {
        // A busy model gives its EWOULDBLOCK, and a working but unplugged one gives ENXIO.
        errno = !model ? ENODEV : !model->ok() ? model->error() : ENXIO;
        return nullptr;
    }
    return std::make_unique<SimDisk>(std::move(model), access);
}

std::shared_ptr<DeviceModel> SimDrives::model(const std::string& chipFile)
{
    auto& m = models_[chipFile];
    // A model that failed, such as a busy one, is built again on the next open, so a file the
    // other program has let go can be taken later. A working model is reused, because a second
    // DeviceModel on the same file would be refused by the first one's lock.
    if (!m || !m->ok())
        m = std::make_shared<DeviceModel>(chipFile);
    return m;
}

std::unique_ptr<RawDisk> SimDrives::open(const std::string& chipFile, Access access)
{
    return chipFile.empty() ? nullptr : openSimDisk(model(chipFile), access);
}

std::shared_ptr<SimDrives> attachSimDrives(SystemCatalog& catalog)
{
    auto drives = std::make_shared<SimDrives>();
    catalog.addScheme("sim=", [drives](const std::string& chipFile, Access access) {
        return drives->open(chipFile, access);
    });
    return drives;
}

} // namespace kestro::sim

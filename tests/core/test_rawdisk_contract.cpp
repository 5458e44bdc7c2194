// The raw-disk contract for every implementation on this system: the block device opener on a real
// loop device (on Windows: the disk opener on a plain file, unbuffered and write-through as a
// drive is), the emulated programmer inside the process, and the test doubles.
#include "link/RawDisk.h"
#include "sim/DeviceModel.h"
#include "sim/SimDisk.h"
#include "support/RawDiskContract.h"
#include "support/TestRig.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#ifdef _WIN32
#include <filesystem>
#else
#include "support/ChildProcess.h"
#endif

using namespace kestro;
using namespace kestro::test;

namespace {

#ifdef _WIN32
// A plain file of its own, opened as \\.\PhysicalDriveN is: FILE_FLAG_NO_BUFFERING |
// FILE_FLAG_WRITE_THROUGH, sector-aligned transfers. (It cannot go away under an open handle.)
class UnbufferedFile : public DiskUnderTest {
public:
    UnbufferedFile()
    {
        static int count = 0;
        file_ = std::filesystem::temp_directory_path()
            / ("kestro-contract-" + std::to_string(::_getpid()) + "-" + std::to_string(++count) + ".img");
        std::ofstream(file_, std::ios::binary).close();
        std::error_code ec;
        std::filesystem::resize_file(file_, 1 << 20, ec);
        if (ec)
            skip = "no backing file: " + ec.message();
    }
    ~UnbufferedFile() override
    {
        std::error_code ec;
        std::filesystem::remove(file_, ec);
    }
    std::unique_ptr<RawDisk> open(Access access) override { return openUnbufferedFile(file_.string(), access); }

private:
    std::filesystem::path file_;
};
#else
// A loop device over a file of its own, detached at the end.
class LoopDisk : public DiskUnderTest {
public:
    LoopDisk()
    {
        if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0) {
            skip = "needs root and loop devices";
            return;
        }
        char name[] = "/tmp/kestro-contract-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0 || ::ftruncate(fd, 1 << 20) != 0) {
            skip = "no backing file";
            return;
        }
        ::close(fd);
        file_ = name;
        if (const auto r = runCommand("losetup -f --show " + file_ + " 2>/dev/null"); r.status == 0)
            path_ = r.firstLine();
        if (path_.empty())
            skip = "losetup found no free loop device";
    }
    ~LoopDisk() override
    {
        if (!path_.empty())
            std::system(("losetup -d " + path_).c_str());
        if (!file_.empty())
            ::unlink(file_.c_str());
    }
    std::unique_ptr<RawDisk> open(Access access) override { return openBlockDevice(path_, access); }

private:
    std::string file_, path_;
};
#endif

class EmulatedProgrammer : public DiskUnderTest {
public:
    EmulatedProgrammer() { kind = Kind::Programmer; }
    std::unique_ptr<RawDisk> open(Access access) override { return sim::openSimDisk(model_, access); }
    bool unplug() override
    {
        model_->unplug();
        return true;
    }

private:
    std::shared_ptr<sim::DeviceModel> model_ = std::make_shared<sim::DeviceModel>();
};

// The test doubles, through the catalogue the engine's tests use.
class CatalogDrive : public DiskUnderTest {
public:
    explicit CatalogDrive(bool programmer)
    {
        if (programmer) {
            kind = Kind::Programmer;
            model_ = catalog_.addProgrammer(1);
        } else {
            kind = Kind::Constant;
            catalog_.plainDisks[1] = true;
        }
    }
    std::unique_ptr<RawDisk> open(Access access) override { return catalog_.open(1, access); }
    bool unplug() override
    {
        if (model_)
            model_->unplug();
        return model_ != nullptr;
    }

private:
    TestCatalog catalog_;
    std::shared_ptr<sim::DeviceModel> model_;
};

INSTANTIATE_TEST_SUITE_P(
    Disks, RawDiskContract,
#ifdef _WIN32
    ::testing::Values(RawDiskCase{"UnbufferedFile", [] { return std::make_unique<UnbufferedFile>(); }},
#else
    ::testing::Values(RawDiskCase{"BlockDeviceOnLoop", [] { return std::make_unique<LoopDisk>(); }},
#endif
                      RawDiskCase{"EmulatedProgrammer", [] { return std::make_unique<EmulatedProgrammer>(); }},
                      RawDiskCase{"TestCatalogProgrammer", [] { return std::make_unique<CatalogDrive>(true); }},
                      RawDiskCase{"TestCatalogPlainDisk", [] { return std::make_unique<CatalogDrive>(false); }}),
    [](const ::testing::TestParamInfo<RawDiskCase>& info) { return info.param.name; });

// One program at a time commands a programmer: while a disk is open for writing, every other
// opener (another program, or a look at it) finds it in use and gets no handle, so it cannot
// read the mailbox either; once the holder lets go it is free again. (Linux: the disk's lock;
// Windows: the disk's claim by name, the same from any process or session.)
TEST(SystemDisk, OpenForWritingItKeepsEveryOtherOpenerOut)
{
#ifdef _WIN32
    UnbufferedFile disk;
#else
    LoopDisk disk;
#endif
    if (!disk.skip.empty())
        GTEST_SKIP() << disk.skip;
    auto holder = disk.open(Access::ReadWrite);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(disk.open(Access::ReadWrite), nullptr);
    EXPECT_EQ(disk.open(Access::Read), nullptr);
    holder.reset();
    auto next = disk.open(Access::ReadWrite);
    EXPECT_NE(next, nullptr) << "the disk is free once its holder has closed it";
}

} // namespace

// What every raw disk promises the mailbox, checked the same way for each implementation: whole
// 512-byte transfers at the offsets asked for, from and into buffers of any alignment, nothing
// written through a handle opened for reading, one identity for every open of one device, and
// failed transfers (never short successes) once the device is gone.
//
// An implementation takes part by an instance of RawDiskContract with a maker for its DiskUnderTest
// (see tests/core/test_rawdisk_contract.cpp).
#pragma once
#include "link/Protocol.h"
#include "link/RawDisk.h"

#include <array>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kestro::test {

// One device, opened as often as a test asks.
class DiskUnderTest {
public:
    enum class Kind {
        Storage,    // reads give back what was written (a disk, a file)
        Programmer, // the sector at 3584 is a mailbox: a command written there is answered there
        Constant,   // reads give the device's own bytes whatever was written (a plain test disk)
    };
    virtual ~DiskUnderTest() = default;
    virtual std::unique_ptr<RawDisk> open(Access access) = 0;
    // Makes the device go away under its open handles; false when this one cannot be made to.
    virtual bool unplug() { return false; }
    Kind kind = Kind::Storage;
    std::string skip; // why this device cannot be had here (then every check is skipped)
};

struct RawDiskCase {
    std::string name;
    std::function<std::unique_ptr<DiskUnderTest>()> make;
};

inline void PrintTo(const RawDiskCase& c, std::ostream* os) { *os << c.name; }

class RawDiskContract : public ::testing::TestWithParam<RawDiskCase> {
protected:
    void SetUp() override
    {
        device = GetParam().make();
        if (!device->skip.empty())
            GTEST_SKIP() << device->skip;
    }
    // A command sector the programmer answers at once: the signature, a counter and power-off.
    static std::array<uint8_t, 512> powerOffCommand(uint16_t counter)
    {
        std::array<uint8_t, 512> s{};
        std::memcpy(s.data(), Signature, 32);
        s[32] = uint8_t(counter);
        s[33] = uint8_t(counter >> 8);
        s[34] = CmdPowerOff;
        return s;
    }
    // What a write at `offset` should be for this kind of device, and whether a read there gives it
    // back.
    std::array<uint8_t, 512> sample(int64_t offset, uint8_t seed) const
    {
        if (device->kind == DiskUnderTest::Kind::Programmer && offset == MailboxOffset)
            return powerOffCommand(seed);
        std::array<uint8_t, 512> s;
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = uint8_t(i * 7 + seed);
        return s;
    }
    void expectReadBack(RawDisk& disk, int64_t offset, const std::array<uint8_t, 512>& written)
    {
        std::array<uint8_t, 512> got{};
        ASSERT_EQ(disk.readSector(offset, got.data()), 512);
        switch (device->kind) {
        case DiskUnderTest::Kind::Storage:
            EXPECT_EQ(got, written) << "offset " << offset;
            break;
        case DiskUnderTest::Kind::Programmer:
            if (offset == MailboxOffset) {
                EXPECT_EQ(0, std::memcmp(got.data(), Signature, 32)) << "the answer is signed";
                EXPECT_EQ(got[36], 1) << "power-off answered with status 1";
            }
            break;
        case DiskUnderTest::Kind::Constant:
            break;
        }
    }

    std::unique_ptr<DiskUnderTest> device;
};

TEST_P(RawDiskContract, WholeSectorsAtTheOffsetsAskedForFromBuffersOfAnyAlignment)
{
    auto disk = device->open(Access::ReadWrite);
    ASSERT_NE(disk, nullptr);
    uint8_t seed = 1;
    for (int64_t offset : {int64_t(0), MailboxOffset}) {
        for (size_t misalign : {0, 1, 3, 8}) {
            const auto data = sample(offset, seed++);
            // Guard bytes around the caller's buffers: a transfer touches its 512 bytes only.
            std::array<uint8_t, 600> out;
            out.fill(0xA5);
            std::memcpy(out.data() + misalign, data.data(), 512);
            const auto before = out;
            ASSERT_EQ(disk->writeSector(offset, out.data() + misalign), 512) << offset << "+" << misalign;
            EXPECT_EQ(out, before) << "the written buffer was changed";

            std::array<uint8_t, 600> in;
            in.fill(0x5A);
            ASSERT_EQ(disk->readSector(offset, in.data() + misalign), 512) << offset << "+" << misalign;
            for (size_t i = 0; i < in.size(); ++i) {
                if (i < misalign || i >= misalign + 512) {
                    ASSERT_EQ(in[i], 0x5A) << "byte " << i << " outside the sector was written";
                }
            }
            if (device->kind == DiskUnderTest::Kind::Storage) {
                EXPECT_EQ(0, std::memcmp(in.data() + misalign, data.data(), 512)) << offset << "+" << misalign;
            }
        }
    }
    // The next handle on the device sees what this one wrote: nothing is cached on the way. (One
    // program at a time holds a device for writing: the next open comes after this one is closed.)
    const auto last = sample(MailboxOffset, 99);
    ASSERT_EQ(disk->writeSector(MailboxOffset, last.data()), 512);
    disk.reset();
    auto again = device->open(Access::Read);
    ASSERT_NE(again, nullptr);
    expectReadBack(*again, MailboxOffset, last);
}

TEST_P(RawDiskContract, OpenedForReadingItWritesNothing)
{
    auto writer = device->open(Access::ReadWrite);
    ASSERT_NE(writer, nullptr);
    const auto kept = sample(0, 40);
    ASSERT_EQ(writer->writeSector(0, kept.data()), 512);
    writer.reset();

    auto reader = device->open(Access::Read);
    ASSERT_NE(reader, nullptr);
    const auto refused = sample(0, 41);
    EXPECT_EQ(reader->writeSector(0, refused.data()), -1);
    EXPECT_EQ(reader->writeSector(MailboxOffset, sample(MailboxOffset, 42).data()), -1);
    expectReadBack(*reader, 0, kept);
}

TEST_P(RawDiskContract, EveryOpenOfOneDeviceHasOneIdentity)
{
    auto a = device->open(Access::Read);
    ASSERT_NE(a, nullptr);
    const uint64_t first = a->identity();
    a.reset();
    auto b = device->open(Access::ReadWrite);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->identity(), first);
}

TEST_P(RawDiskContract, AGoneDeviceFailsEveryTransfer)
{
    auto disk = device->open(Access::ReadWrite);
    ASSERT_NE(disk, nullptr);
    if (!device->unplug())
        GTEST_SKIP() << GetParam().name << " cannot be made to go away under an open handle here";
    std::array<uint8_t, 512> buf{};
    EXPECT_EQ(disk->readSector(MailboxOffset, buf.data()), -1);
    EXPECT_EQ(disk->writeSector(MailboxOffset, sample(MailboxOffset, 7).data()), -1);
    EXPECT_EQ(device->open(Access::Read), nullptr) << "a gone device cannot be opened again";
}

} // namespace kestro::test

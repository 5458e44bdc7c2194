// The sector mailbox, the command sector's bytes, status decoding and the drive catalogue.
#include "link/DriveCatalog.h"
#include "link/Mailbox.h"
#include "ops/Session.h"
#include "support/Files.h"
#include "support/TestRig.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;

namespace {

// A programmer on drive 1 whose disk keeps a copy of every command sector written to it.
struct LinkFixture : ::testing::Test {
    // Forwards every read and write to the wrapped disk, but first copies each outgoing 512-byte
    // sector into the shared list, so a test can inspect the exact bytes the link produced.
    struct RecordingDisk : RawDisk {
        std::unique_ptr<RawDisk> disk;
        // Points into the owning catalogue's list and does not own it, so the catalogue must
        // outlive every disk it hands out.
        std::vector<std::array<uint8_t, 512>>* written;
        int readSector(int64_t off, uint8_t* buf) override { return disk->readSector(off, buf); }
        int writeSector(int64_t off, const uint8_t* buf) override
        {
            written->emplace_back();
            std::memcpy(written->back().data(), buf, 512);
            return disk->writeSector(off, buf);
        }
    };
    // Wraps each disk that TestCatalog opens in a RecordingDisk, so every drive the link touches
    // feeds one common list of written sectors.
    struct RecordingCatalog : TestCatalog {
        std::vector<std::array<uint8_t, 512>> written;
        std::unique_ptr<RawDisk> open(int n, Access access) override
        {
            auto disk = TestCatalog::open(n, access);
            // A drive with nothing behind it stays null, so discovery still sees it as absent
            // rather than as an empty recording disk.
            if (!disk)
                return disk;
            auto r = std::make_unique<RecordingDisk>();
            r->disk = std::move(disk);
            r->written = &written;
            return r;
        }
    };
    RecordingCatalog catalog;
    // The model behind drive 1 decodes each command sector it receives; its commands() list is
    // what last() reads.
    std::shared_ptr<sim::DeviceModel> model = catalog.addProgrammer(1);
    // Declared after catalog so that the catalogue already exists when the link is built on it.
    Mailbox link{catalog};
    // Discovery must settle on drive 1 before any test sends a command; an empty commands() list
    // would make last() invalid.
    void SetUp() override { ASSERT_EQ(link.search(), 1); }
    // Only meaningful after at least one command has reached the model.
    const sim::DeviceModel::Command& last() { return model->commands().back(); }
    const std::array<uint8_t, 512>& sent() { return catalog.written.back(); }
};

TEST_F(LinkFixture, CommandSectorCarriesSignatureCounterCodeAndPage)
{
    // Discovery only reads, so this is the first command written and it carries counter 1.
    link.Power(1);
    EXPECT_EQ(sent()[32], 0x01);
    EXPECT_EQ(sent()[33], 0x00);
    EXPECT_EQ(sent()[34], CmdPowerV1);
    // The first 32 bytes hold the signature, with no terminator inside the sector.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent().data()), 32), Signature);
    // Bytes 35 and 36 stay zero in a command, and a Power command's page bytes 37 and 38 are zero
    // too.
    for (int i : {35, 36})
        EXPECT_EQ(sent()[i], 0);
    // No page has been programmed yet, so everything after the header, data area included, is
    // still zero.
    for (int i = 39; i < 512; ++i)
        ASSERT_EQ(sent()[i], 0) << i;

    const std::array<uint8_t, 256> none{};
    link.programPage(383, none.data(), false);
    EXPECT_EQ(sent()[34], CmdPrgPage);
    // The page number is little-endian: 383 is 0x017F, so the low byte 0x7F goes to byte 37 and
    // the high byte 0x01 to byte 38.
    EXPECT_EQ(sent()[37], 0x7F);
    EXPECT_EQ(sent()[38], 0x01);
    EXPECT_EQ(last().page, 383);
    // Second command written since discovery, so the counter has advanced from 1 to 2.
    EXPECT_EQ(last().seq, 2);
    // The last argument only selects the command code, CmdPrgPageInt instead of CmdPrgPage.
    link.programPage(2, none.data(), true);
    EXPECT_EQ(last().code, CmdPrgPageInt);
}

TEST_F(LinkFixture, CounterWrapsFrom65535ToOneNeverSendingZero)
{
    // Counters run 1, 2, … so the 65535th command carries 0xFFFF, written low byte first.
    for (int i = 0; i < 65535; ++i)
        link.Power(0);
    EXPECT_EQ(sent()[32], 0xFF);
    EXPECT_EQ(sent()[33], 0xFF);
    // The next command skips 0 and restarts at 1.
    link.Power(0);
    EXPECT_EQ(sent()[32], 0x01);
    EXPECT_EQ(sent()[33], 0x00);
    EXPECT_EQ(last().seq, 1);
}

TEST_F(LinkFixture, PowerLevelsMapToCommandCodesWithPageZero)
{
    // Only levels 1 and 2 choose a supply voltage; 0 and the out-of-range 3 and -1 all map to the
    // power-off code.
    const std::pair<int, int> cases[] = {{1, CmdPowerV1}, {2, CmdPowerV2}, {0, CmdPowerOff},
                                         {3, CmdPowerOff}, {-1, CmdPowerOff}};
    for (auto [level, code] : cases) {
        // Power returns the status byte the drive answers with; the model answers 1 here.
        EXPECT_EQ(link.Power(level), 1) << level;
        EXPECT_EQ(last().code, code) << level;
        EXPECT_EQ(last().page, 0) << level;
    }
}

TEST_F(LinkFixture, DataAreaKeepsTheLastProgrammedPage)
{
    link.Power(1);
    // Before any page is programmed, the data area of a command is all zeros.
    EXPECT_EQ(last().data, (std::array<uint8_t, 256>{}));
    std::array<uint8_t, 256> bytes;
    for (int i = 0; i < 256; ++i)
        bytes[size_t(i)] = uint8_t(i);
    link.programPage(5, bytes.data(), false);
    // The data area is not cleared between commands, so this Power command still carries the bytes
    // of page 5.
    link.Power(2);
    EXPECT_EQ(last().code, CmdPowerV2);
    EXPECT_EQ(last().data[255], 255);
    EXPECT_EQ(last().data[1], 1);
}

TEST_F(LinkFixture, PageStreamCarriesNumberAndData)
{
    std::array<uint8_t, 256> bytes;
    bytes.fill(0x5A);
    ASSERT_EQ(link.Power(1), 1);
    // The model answers a page write with status 3, which the status table treats as no error.
    ASSERT_EQ(link.programPage(7, bytes.data(), false), 3);
    ASSERT_TRUE(link.startChipRead());
    // The read stream starts at page 0 and rises one page per call, so page 7 comes eighth.
    for (int n = 0; n <= 7; ++n) {
        const PageAnswer a = link.nextPage();
        ASSERT_NE(a.status, -1) << n;
        EXPECT_EQ(a.page, n);
        // Only page 7 was written with 0x5A; every earlier page of the blank chip reads back as 0.
        EXPECT_EQ(a.data[0], n == 7 ? 0x5A : 0) << n;
    }
}

// A disk that answers with a given sector and length.
struct ScriptedDisk : RawDisk {
    // Answer sector returned for every read; writes never change it.
    std::array<uint8_t, 512> sector{};
    int length = 512;
    // Copies only the first length bytes and reports that count, so a short read can be staged by
    // lowering length.
    int readSector(int64_t, uint8_t* buf) override
    {
        std::memcpy(buf, sector.data(), size_t(length));
        return length;
    }
    // Claims a full write without storing anything, so every answer stays the scripted sector.
    int writeSector(int64_t, const uint8_t*) override { return 512; }
};
struct ScriptedCatalog : DriveCatalog {
    ScriptedDisk disk;
    std::unique_ptr<RawDisk> open(int n, Access) override
    {
        // Only drive 1 exists, and each open gets a copy of the disk as it is at that moment.
        return n == 1 ? std::make_unique<ScriptedDisk>(disk) : nullptr;
    }
};

TEST(Link, ResponseMustBeWholeAndSigned)
{
    ScriptedCatalog cat;
    std::memcpy(cat.disk.sector.data(), Signature, 32);
    // Byte 36 is the status the link reports; with the signature in place, 0 still counts as a
    // programmer.
    cat.disk.sector[36] = 0;
    {
        Mailbox link{cat};
        EXPECT_EQ(link.search(), 1) << "status 0 with the signature is a programmer";
        // The scripted status 0 is passed back unchanged as Power's result.
        EXPECT_EQ(link.Power(1), 0);
    }
    for (int byte = 0; byte < 32; ++byte) {
        // Each copy breaks exactly one signature byte, so every one of the 32 bytes must match for
        // the drive to be accepted.
        ScriptedCatalog broken = cat;
        broken.disk.sector[byte] ^= 0x20; // e.g. a letter in the other case
        Mailbox link{broken};
        EXPECT_EQ(link.search(), -1) << "signature byte " << byte;
    }
    ScriptedCatalog shortRead = cat;
    // One byte short of a whole sector, so the answer is rejected even though its signature is
    // intact.
    shortRead.disk.length = 511;
    Mailbox link{shortRead};
    EXPECT_EQ(link.search(), -1);
}

TEST(Link, NoDiskMeansMinusOneWithoutTransfer)
{
    TestCatalog catalog;
    Mailbox link{catalog};
    EXPECT_EQ(link.search(), -1);
    // With nothing answering, discovery tries drives 1 through 7 in order and gives up.
    EXPECT_EQ(catalog.opened, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(link.Power(1), -1);
    // Without a found drive, each operation reports failure: -1, false, or a page answer with
    // status -1.
    EXPECT_FALSE(link.startChipRead());
    EXPECT_EQ(link.nextPage().status, -1);
    EXPECT_EQ(link.programPage(0, std::array<uint8_t, 256>{}.data(), false), -1);
}

TEST(Link, DiscoveryTakesTheFirstAnsweringDriveAndNeverDriveZero)
{
    TestCatalog catalog;
    // Drive 1 is an ordinary disk with no signature; drive 0's programmer is never looked at.
    catalog.plainDisks[0] = true;
    catalog.plainDisks[1] = true;
    catalog.addProgrammer(0);
    catalog.addProgrammer(3);
    catalog.addProgrammer(5);
    Mailbox link{catalog};
    // Drive 3 is the first programmer from 1 upward; drive 5's is never reached.
    EXPECT_EQ(link.search(), 3);
    // The search stops at the first answering drive, so drives after 3 are not opened.
    EXPECT_EQ(catalog.opened, (std::vector<int>{1, 2, 3}));
    // A drive is reopened read-write only after its read-only answer carried the signature.
    EXPECT_EQ(catalog.openedForWriting, (std::vector<int>{3})) << "only the programmer is opened for writing";
    EXPECT_TRUE(catalog.programmers[3]->commands().empty()) << "discovery only reads";
}

TEST(Link, DiscoveryKeepsADriveOnlyWhenItIsTheSameDeviceThatAnswered)
{
    // Between the read-only look and the read-write open the name may come to stand for another
    // device (a disk replugged, a node replaced): that one is not taken.
    struct Swapping : TestCatalog {
        // Model that stands behind drive 1 when it is reopened for writing.
        std::shared_ptr<sim::DeviceModel> other = std::make_shared<sim::DeviceModel>();
        std::unique_ptr<RawDisk> open(int n, Access a) override
        {
            // The read-only look at drive 1 still reaches its real programmer; only the read-write
            // open is swapped.
            if (n == 1 && a == Access::ReadWrite)
                return sim::openSimDisk(other, a);
            return TestCatalog::open(n, a);
        }
    } catalog;
    catalog.addProgrammer(1);
    catalog.addProgrammer(2);
    Mailbox link{catalog};
    // Drive 1 is dropped because the writable handle leads to another device, and the search moves
    // on to drive 2.
    EXPECT_EQ(link.search(), 2);
    EXPECT_TRUE(catalog.other->commands().empty());
}

TEST(Status, RejectedStatusDecoding)
{
    using V = std::vector<std::string>;
    // Turns the message pointers for one status into strings so whole lists can be compared.
    auto lines = [](int e) {
        V out;
        for (auto* l : statusMessages(e))
            out.push_back(l);
        return out;
    };
    EXPECT_EQ(lines(-1), V{"Ошибка чтения!"});
    // Each even code tested, including 0, yields only the overload message.
    for (int e : {0, 2, 0xFE})
        EXPECT_EQ(lines(e), V{"Перегрузка питания!"}) << e;
    EXPECT_EQ(lines(0x05), V{"Ошибка записи команды!"});
    EXPECT_EQ(lines(0x41), V{"Превышение времени записи!"});
    // 0xC1 differs from 0x41 only in bit 0x80 and gains a second line; 0xFF, with every bit set,
    // gets all three lines.
    EXPECT_EQ(lines(0xC1), (V{"Превышение времени записи!", "Ошибка обмена данными!"}));
    EXPECT_EQ(lines(0xFF), (V{"Ошибка записи команды!", "Превышение времени записи!", "Ошибка обмена данными!"}));
    // Codes 1 and 3 give no message, matching the statuses returned by successful Power and page
    // writes.
    EXPECT_TRUE(lines(1).empty());
    EXPECT_TRUE(lines(3).empty());
}

TEST(Status, UndecodableRejectedStatusStillGetsARedLine)
{
    TestCatalog catalog;
    RecordingHost host;
    Session s(host, catalog);
    // Status 1 decodes to no message, yet a red line naming the raw code is still logged.
    s.PrintErr(1);
    s.PrintErr(-1);
    // Logged lines keep the order of the calls; -1 gets its decoded message, as in the table
    // above.
    EXPECT_EQ(host.log, (std::vector<LogLine>{{"Неожиданный ответ программатора: 1", 'r'},
                                              {"Ошибка чтения!", 'r'}}));
}

TEST(DriveList, EntriesAndUnusableDrives)
{
    const std::string sep(1, DriveListSeparator);
    // Two separators in a row leave an empty entry in place, so later drives keep their numbers.
    EXPECT_EQ(splitDriveList("/dev/sdb" + sep + sep + "sim=/tmp/x"),
              (std::vector<std::string>{"/dev/sdb", "", "sim=/tmp/x"}));
    // An empty list still gives one entry, an empty one.
    EXPECT_EQ(splitDriveList(""), (std::vector<std::string>{""}));

    const test::ScratchDir scratch("kestro-drives");
    ASSERT_TRUE(scratch);
    const auto dir = scratch.path();
    // A regular file that must not be taken for a disk.
    std::ofstream(dir / "regular") << "not a disk";
#ifdef _WIN32
    // A device that is not a disk.
    const std::string fifo = "\\\\.\\NUL";
#else
    // Named pipe standing for a non-disk node that could block if opened.
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Anything that is not a block device is not even opened: a FIFO opened for reading would
    // block, a terminal would become the controlling one.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
#endif
    // The emulator lets its chip file go when the catalogue goes (Windows removes no open file).
    {
        // Entries are numbered from 1: missing file, regular file, sim= in a missing folder,
        // empty, sim= chip, FIFO, character device.
        SystemCatalog cat({(dir / "missing").string(), (dir / "regular").string(),
                           "sim=" + (dir / "no-such-dir" / "chip").string(), "",
                           "sim=" + (dir / "chip").string(), fifo, "/dev/null"});
        // Before the emulator is attached, a sim= entry is not a usable drive.
        EXPECT_EQ(cat.open(5, Access::Read), nullptr) << "sim= entries of a catalogue without the emulator";
        // Must stay alive for as long as the sim= drives are opened through the catalogue.
        const auto simDrives = sim::attachSimDrives(cat);
        for (Access a : {Access::Read, Access::ReadWrite}) {
            for (int n : {0, 1, 2, 3, 4, 6, 7})
                EXPECT_EQ(cat.open(n, a), nullptr) << n;
            EXPECT_NE(cat.open(5, a), nullptr);
        }
#ifndef _WIN32
        char events[256];
        // The watch is non-blocking, so a failed read means no open event was queued.
        EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened";
        ::close(watch);
#endif
        // Opening the sim= drive creates its chip file, at its full size and all zeros.
        EXPECT_EQ(std::filesystem::file_size(dir / "chip"), 0x18000u) << "a blank chip is created";
    }
}

// The emulated programmer behind a sim= entry runs as long as the program: it keeps only the
// latest commands, and its chip file is a regular file of its own (created 0600), never a link.
TEST(DriveList, SimEntryKeepsBoundedHistoryAndAPrivateChipFile)
{
    namespace fs = std::filesystem;
    const test::ScratchDir scratch("kestro-sim-entry");
    ASSERT_TRUE(scratch);
    const auto dir = scratch.path();
#ifdef _WIN32
    const std::string first = "sim=" + (dir / "no-such-dir" / "chip").string();
#else
    std::ofstream(dir / "other") << "someone's file";
    fs::create_symlink(dir / "other", dir / "link");
    // A link to someone else's file stands in for a chip file; the emulator must refuse it.
    const std::string first = "sim=" + (dir / "link").string();
#endif
    // The emulator lets its chip file go when the catalogue goes (Windows removes no open file).
    {
        SystemCatalog cat({first, "sim=" + (dir / "chip").string()});
        const auto simDrives = sim::attachSimDrives(cat);
        // The entry through the link, or in a missing folder, yields no drive.
        EXPECT_EQ(cat.open(1, Access::ReadWrite), nullptr);
#ifndef _WIN32
        // The target keeps its 14 bytes, so the refusal happened before any write reached it.
        EXPECT_EQ(fs::file_size(dir / "other"), 14u) << "the link's target was padded";
#endif

        auto disk = cat.open(2, Access::ReadWrite);
        ASSERT_NE(disk, nullptr);
#ifndef _WIN32
        // A newly created chip file is readable and writable by its owner only.
        EXPECT_EQ(fs::status(dir / "chip").permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
        std::array<uint8_t, 512> sector{};
        std::memcpy(sector.data(), Signature, 32);
        sector[34] = CmdPowerOff;
        // Sends more commands than the model keeps, so the oldest must be dropped.
        const size_t sent = sim::DeviceModel::CommandHistory + 1000;
        for (size_t i = 0; i < sent; ++i) {
            // The counter is written little-endian from the loop index, so each command carries a
            // distinct sequence until it wraps at 16 bits.
            sector[32] = uint8_t(i);
            sector[33] = uint8_t(i >> 8);
            ASSERT_EQ(disk->writeSector(MailboxOffset, sector.data()), 512);
        }
        const auto& commands = simDrives->model((dir / "chip").string())->commands();
        ASSERT_EQ(commands.size(), sim::DeviceModel::CommandHistory);
        // Sequences are 16-bit, so both ends are compared after truncating to uint16_t; the front
        // is the oldest kept command.
        EXPECT_EQ(commands.back().seq, uint16_t(sent - 1));
        EXPECT_EQ(commands.front().seq, uint16_t(sent - sim::DeviceModel::CommandHistory));
    }
}

// A chip file is one programmer: the model that has it holds it for its whole life, and a second
// one (in this process or another) is refused as a programmer in use by another program, as a
// locked disk is. A short chip file is made longer; what it holds stays as it is.
TEST(SimChip, HeldByOneModelAtATimeAndExtendedAsItIs)
{
    namespace fs = std::filesystem;
    // The process id keeps concurrent runs from sharing a folder.
    auto dir = fs::temp_directory_path() / ("kestro-sim-chip-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path chip = dir / "chip.bin";
    // A known non-zero pattern shows whether extending the file preserved its start.
    std::string start(1000, '\0');
    for (size_t i = 0; i < start.size(); ++i)
        start[i] = char(i * 7 + 1);
    std::ofstream(chip, std::ios::binary) << start;
    {
        // Opening extends the 1000-byte file to 0x18000 bytes, keeping the first 1000 and filling
        // the rest with zeros on disk and in memory.
        sim::DeviceModel first(chip.string());
        ASSERT_TRUE(first.ok()) << first.problem();
        EXPECT_EQ(fs::file_size(chip), 0x18000u);
        const auto bytes = first.chip();
        EXPECT_TRUE(std::equal(start.begin(), start.end(), bytes.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; }));
        EXPECT_TRUE(std::all_of(bytes.begin() + 1000, bytes.end(), [](uint8_t b) { return b == 0; }));
        std::ifstream in(chip, std::ios::binary);
        const std::string onDisk(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(onDisk.substr(0, 1000), start);
        EXPECT_EQ(onDisk.substr(1000), std::string(0x18000 - 1000, '\0'));

        // The first model still holds the file, so this one fails, reports busy and carries
        // EWOULDBLOCK.
        sim::DeviceModel second(chip.string());
        EXPECT_FALSE(second.ok());
        EXPECT_TRUE(second.busy());
        EXPECT_EQ(second.error(), EWOULDBLOCK);

        // Through the catalogue the held chip looks like a locked disk: the open fails for either
        // access and the error is kept per drive.
        SystemCatalog cat({"sim=" + chip.string()});
        const auto simDrives = sim::attachSimDrives(cat);
        for (Access a : {Access::Read, Access::ReadWrite}) {
            EXPECT_EQ(cat.open(1, a), nullptr);
            EXPECT_EQ(cat.openError(1), EWOULDBLOCK);
        }
        Mailbox link(cat);
        EXPECT_EQ(link.search(), -1) << "a programmer in use by another program does not answer";
    }
    {
        // The first model is gone, so the file can be taken again and keeps its full size.
        sim::DeviceModel again(chip.string());
        EXPECT_TRUE(again.ok()) << "let go with the model";
        EXPECT_EQ(fs::file_size(chip), 0x18000u);
    } // (Windows removes no open file)
    // Removed only after every model has let the file go.
    fs::remove_all(dir);
}

#ifdef _WIN32
// Without KESTRO_DRIVES, drive N is \\.\PhysicalDriveN (never drive 0).
TEST(DriveList, WindowsDrivesArePhysicalDrives)
{
    std::vector<std::string> expected;
    for (int n = 1; n <= 7; ++n)
        expected.push_back("\\\\.\\PhysicalDrive" + std::to_string(n));
    // Lists drives 1 to 7 in order; drive 0 is not included.
    EXPECT_EQ(SystemCatalog::usbDisks(), expected);
    EXPECT_EQ(openBlockDevice("C:\\Windows\\win.ini", Access::Read), nullptr) << "a plain file is no disk";
    EXPECT_EQ(openBlockDevice("\\\\.\\NUL", Access::Read), nullptr) << "a device that is no disk";
}
#else
TEST(DriveList, UsbDisksAreFoundByTheirBus)
{
    namespace fs = std::filesystem;
    const test::ScratchDir scratch("kestro-sys");
    ASSERT_TRUE(scratch);
    const auto root = scratch.path();
    // Fake device tree: a disk's device link leading through a usb node marks it as a USB disk.
    fs::create_directories(root / "devices/pci0/usb1/1-1/host0/target/0:0:0:0");
    fs::create_directories(root / "devices/pci0/ata1/host1/target/1:0:0:0");
    fs::create_directories(root / "block/sdb");
    fs::create_directories(root / "block/sda");
    fs::create_directories(root / "block/sdaa");
    fs::create_directories(root / "block/loop0");
    // sdb and sdaa lead to the USB target; sda leads to the ATA one; loop0 has no device link at
    // all.
    fs::create_directory_symlink(root / "devices/pci0/usb1/1-1/host0/target/0:0:0:0", root / "block/sdb/device");
    fs::create_directory_symlink(root / "devices/pci0/usb1/1-1/host0/target/0:0:0:0", root / "block/sdaa/device");
    fs::create_directory_symlink(root / "devices/pci0/ata1/host1/target/1:0:0:0", root / "block/sda/device");
    // Only the USB disks appear, with sdb ahead of sdaa, so the order is not plain alphabetical.
    EXPECT_EQ(SystemCatalog::usbDisks((root / "block").string()),
              (std::vector<std::string>{"/dev/sdb", "/dev/sdaa"}));
}

// kestro-sim's programmer is a loop device: found after the USB disks when its file is the disk
// of a kestro-sim that root mounted; any other loop device is passed over.
TEST(DriveList, KestroSimLoopDevicesAreFoundByTheirMount)
{
    namespace fs = std::filesystem;
    auto root = fs::temp_directory_path() / ("kestro-sys-sim-" + std::to_string(getpid()));
    fs::create_directories(root / "devices/pci0/usb1/1-1/host0/target/0:0:0:0");
    fs::create_directories(root / "block/sdb");
    fs::create_directory_symlink(root / "devices/pci0/usb1/1-1/host0/target/0:0:0:0", root / "block/sdb/device");
    const std::pair<const char*, const char*> loops[] = {
        {"loop12", "/run/kestro sim/mnt/disk.img"},  // root's kestro-sim (a blank in the folder's name)
        {"loop3", "/var/lib/k/mnt/disk.img"},        // root's kestro-sim, mounted as plain fuse
        {"loop4", "/home/u/mnt/disk.img"},           // a user's FUSE mount of the same name
        {"loop5", "/srv/images/disk.img"},           // an ordinary image
        {"loop6", "/run/kestro sim/mnt/other.img"},  // another file on kestro-sim's mount
        {"loop7", ""},                               // not bound
    };
    for (auto [name, backing] : loops) {
        fs::create_directories(root / "block" / name / "loop");
        // An empty backing path leaves the device without a backing_file, as an unbound loop
        // device has.
        if (*backing)
            std::ofstream(root / "block" / name / "loop/backing_file") << backing << "\n";
    }
    fs::create_directories(root / "block/loop9"); // no loop folder at all
    // Mount records: the \040 in the second line is the escaped blank of the folder name; the
    // owner shows as user_id.
    std::ofstream(root / "mountinfo")
        << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
           "40 22 0:50 / /run/kestro\\040sim/mnt rw,nosuid,nodev,relatime shared:9 - fuse.kestro-sim kestro-sim rw,user_id=0,group_id=0\n"
           "41 22 0:51 / /var/lib/k/mnt rw,nosuid,nodev,relatime - fuse kestro-sim rw,user_id=0,group_id=0\n"
           "42 22 0:52 / /home/u/mnt rw,nosuid,nodev,relatime - fuse.kestro-sim kestro-sim rw,user_id=1000,group_id=1000\n"
           "43 22 0:53 / /srv rw,relatime - fuse.sshfs kestro-sim rw,user_id=0,group_id=0\n";
    // USB disks first, then loop devices by number: loop3 before loop12, though the string
    // "loop12" would sort first. loop4 is mounted by a non-root user, loop5's mount has another
    // type, loop6 is not disk.img.
    EXPECT_EQ(SystemCatalog::usbDisks((root / "block").string(), (root / "mountinfo").string()),
              (std::vector<std::string>{"/dev/sdb", "/dev/loop3", "/dev/loop12"}));
    fs::remove_all(root);
}
#endif

} // namespace

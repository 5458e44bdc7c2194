// The engine driven through a recording host against the emulated programmer: discovery and
// notices, the stop flag, the read/verify pass and the programming cycle.
#include "ops/Session.h"
#include "support/TestRig.h"

#include <gtest/gtest.h>
#include <random>

using namespace kestro;
using namespace kestro::test;

namespace {

using LogLines = std::vector<LogLine>;

// Members are built in declaration order, so the catalog, its model on drive 2 and the host all
// exist before the Session that uses them.
struct SessionFixture : ::testing::Test {
    TestCatalog catalog;
    std::shared_ptr<sim::DeviceModel> model = catalog.addProgrammer(2);
    RecordingHost host;
    Session s{host, catalog};

    // Brings the session up, then drops the start-up log and the commands discovery sent, so a
    // test sees only what it causes.
    void start()
    {
        s.startUp(1);
        host.log.clear();
        model->clearCommands();
    }
    // A pass on its own, as an operation runs it: the stop flag clear.
    int pass(bool verify, bool wrPrepare, bool show)
    {
        // startUp leaves StopFlag set, as the first test checks, so it is cleared before each pass
        // run directly.
        s.StopFlag = false;
        return s.ReadVerify(verify, wrPrepare, show);
    }
    ImageBytes& buf() { return s.image->Buffer; }
    // Slot n begins at n * BlkSize in the image buffer; for slot 1 the copy starts at BlkSize.
    std::array<uint8_t, sim::ChipSize> chipFromSlot(int slot)
    {
        std::array<uint8_t, sim::ChipSize> c;
        std::memcpy(c.data(), buf().data() + slot * BlkSize, BlkSize);
        return c;
    }
    // Both page-programming codes are counted, so one number covers either way a page is sent.
    int programCommands() const
    {
        int n = 0;
        for (auto& c : model->commands())
            n += c.code == CmdPrgPage || c.code == CmdPrgPageInt;
        return n;
    }
};

// Device 2 is the drive addProgrammer(2) put the model on. The banner has kind 'p' and the connect
// notice 'w'.
TEST_F(SessionFixture, StartUpLogsBannerAndFindsTheProgrammer)
{
    s.startUp(1);
    ASSERT_EQ(host.log.size(), 2u);
    EXPECT_EQ(host.log[0].kind, 'p');
    EXPECT_NE(host.log[0].text.find("2013"), std::string::npos);
    EXPECT_NE(host.log[0].text.find("V 4.0"), std::string::npos);
    EXPECT_EQ(host.log[1], (LogLine{"Программатор подключен.", 'w'}));
    EXPECT_EQ(s.Device, 2);
    EXPECT_TRUE(s.StopFlag);
    EXPECT_TRUE(host.guardEnabled);
    s.stopClick();
    EXPECT_EQ(host.log.size(), 2u) << "Stop logs nothing while nothing runs";
}

// 0x02, 0x04 and 0x08 are refused with -1 and the guard turned off. The second loop shows that
// 0x00, 0x01, 0x10 and 0xF1 are accepted and drive 2 is found again.
TEST_F(SessionFixture, UnsupportedConfigurationIsNoProgrammer)
{
    for (int cfg : {0x02, 0x04, 0x08}) {
        host.log.clear();
        model->faults.config = uint8_t(cfg);
        EXPECT_EQ(s.Detect(), -1);
        EXPECT_EQ(host.log, (LogLines{{"Конфигурация программатора не поддерживается! " + std::to_string(cfg), 'r'},
                                   {"Программатор отключен.", 'r'}}));
        EXPECT_FALSE(host.guardEnabled);
    }
    for (int cfg : {0x00, 0x01, 0x10, 0xF1}) {
        model->faults.config = uint8_t(cfg);
        EXPECT_EQ(s.Detect(), 2) << cfg;
    }
}

// Arrival acts only while no programmer is known and removal only while one is; a notice outside
// its case logs nothing.
TEST_F(SessionFixture, NoticesFollowTheArrivalAndRemovalRule)
{
    start();
    s.deviceNotice(Session::Notice::Arrival); // programmer known: nothing
    EXPECT_TRUE(host.log.empty());
    model->unplug();
    s.deviceNotice(Session::Notice::Removal);
    EXPECT_EQ(host.log, (LogLines{{"Программатор отключен.", 'r'}}));
    EXPECT_EQ(s.Device, -1);
    s.deviceNotice(Session::Notice::Removal); // none known: nothing
    EXPECT_EQ(host.log.size(), 1u);
    s.stopClick();
    EXPECT_EQ(host.log.size(), 1u) << "no operation runs: Stop stays silent";
    model->plug();
    s.deviceNotice(Session::Notice::Arrival);
    EXPECT_EQ(host.log.back(), (LogLine{"Программатор подключен.", 'w'}));
    EXPECT_EQ(s.Device, 2);
}

// The programmer is still plugged, so the removal was of some other disk. Discovery reruns, finds
// drive 2 again and logs the connect notice.
TEST_F(SessionFixture, RemovalOfAnotherDiskRerunsDiscovery)
{
    start();
    s.deviceNotice(Session::Notice::Removal);
    EXPECT_EQ(host.log, (LogLines{{"Программатор подключен.", 'w'}}));
}

// After refuseLog and refuseDone, Device stays 0 and the guard stays off. Neither notices nor Stop
// add a line.
TEST(SessionRefused, NoticesAreIgnoredAndStopIsSilent)
{
    TestCatalog catalog;
    catalog.addProgrammer(1);
    RecordingHost host;
    Session s{host, catalog};
    s.refuseLog();
    s.refuseDone();
    EXPECT_EQ(host.log, (LogLines{{"Программа работает только под Windows 2000 или XP!", 'r'}}));
    EXPECT_FALSE(host.guardEnabled);
    EXPECT_EQ(s.Device, 0);
    s.deviceNotice(Session::Notice::Removal);
    s.deviceNotice(Session::Notice::Arrival);
    s.stopClick();
    EXPECT_EQ(host.log.size(), 1u);
    EXPECT_TRUE(catalog.opened.empty()) << "discovery never runs on a refused platform";
}

TEST_F(SessionFixture, NoticeDuringAReadWaitsForItsEnd)
{
    start();
    std::mt19937 rng(1);
    std::array<uint8_t, sim::ChipSize> chip;
    for (auto& b : chip)
        b = uint8_t(rng());
    model->setChip(chip);
    int calls = 0;
    // The fiftieth dispatch, in mid-stream, delivers a removal. The read still gets every page of
    // the seeded chip, and the discovery runs only after it, adding the connect notice last.
    host.onEvents = [&] {
        if (++calls == 50)
            s.deviceNotice(Session::Notice::Removal);
    };
    s.ReadCmd();
    EXPECT_EQ(chipFromSlot(0), chip) << "no page of the stream was eaten by a discovery";
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"Чтение.", "Операция выполнена.", "Программатор подключен."}));
    EXPECT_TRUE(host.guardEnabled);
}

TEST_F(SessionFixture, UnplugDuringAReadEndsItWithoutForeignData)
{
    start();
    std::array<uint8_t, sim::ChipSize> chip;
    chip.fill(0xA5);
    model->setChip(chip);
    buf().fill(0x11);
    // The model unplugs at page 10, and the next dispatch reports the removal. Pages 0 to 9 fill
    // bytes 0 to 2559, byte 2560 keeps 0x11, and the session ends with LinkFailed and the guard
    // off.
    model->faults.unplugAtPage = 10;
    host.onEvents = [&] {
        if (!model->plugged())
            s.deviceNotice(Session::Notice::Removal);
    };
    s.ReadCmd();
    EXPECT_EQ(host.log, (LogLines{{"Чтение.", 'w'}, {"Oшибка чтения!", 'r'}, {"Операция прервана.", 'w'},
                               {"Программатор отключен.", 'r'}}));
    EXPECT_EQ(buf()[10 * 256 - 1], 0xA5);
    EXPECT_EQ(buf()[10 * 256], 0x11) << "the page that never came is not filled with other data";
    EXPECT_FALSE(host.guardEnabled);
    EXPECT_EQ(s.lastOutcome, Session::Outcome::LinkFailed);
}

TEST_F(SessionFixture, VerifyPassEdgeCases)
{
    start();
    // Equal chip: nothing logged, the whole map cleared.
    s.image->WrBuffer.fill(0x77);
    // With the chip equal to the slot, a prepared pass returns 0 and clears the whole map that was
    // filled with 0x77.
    EXPECT_EQ(pass(true, true, true), 0);
    EXPECT_EQ(model->readsServed(), 384 + 2) << "two discovery reads, then one read a page";
    EXPECT_TRUE(std::all_of(s.image->WrBuffer.begin(), s.image->WrBuffer.end(), [](uint8_t b) { return !b; }));

    // 0x3C in the image against 0x0F in the chip: pending 0x30 and blocked 0x03.
    model->orChip(0, 0x0F);
    // Bits only go from 0 to 1. Chip bits the image lacks are blocked (0x0F & ~0x3C = 0x03), and
    // image bits the chip lacks are pending (0x3C & ~0x0F = 0x30).
    buf()[0] = 0x3C;
    model->orChip(1, 0x01); // image 0x00, chip 0x01: blocked only
    host.log.clear();
    // With WrPrepare the result holds the blocked-byte count from bit 20 up and the count of bytes
    // to program below it. Two blocked bytes and one to program give 0x200001.
    EXPECT_EQ(pass(true, true, false), 0x200001);
    EXPECT_EQ(s.image->WrBuffer[0], 0x30);
    // Byte 1 is blocked with nothing pending, so its map entry is 0.
    EXPECT_EQ(s.image->WrBuffer[1], 0x00);
    EXPECT_TRUE(host.log.empty()) << "without Show blocked bytes are only counted";
    EXPECT_EQ(pass(true, true, true), 0x200001);
    // With Show each blocked byte is logged with its five-digit hex address and the image byte in
    // binary, so 0x3C appears as 00111100.
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"Запись невозможна по адресу: 00000: 00111100",
                                                      "Запись невозможна по адресу: 00001: 00000000"}));
    host.log.clear();
    EXPECT_EQ(pass(true, false, false), 2) << "without WrPrepare every difference is logged";
    EXPECT_EQ(host.log.size(), 2u);
    EXPECT_EQ(host.log[0], (LogLine{"Oшибка сравнения по адресу: 00000: 00111100", 'p'}));
}

// After a differing byte events go through only once a millisecond has passed since they last
// did; after every page they always do. The clock here is the work done: 100 us a logged byte.
struct PaceFixture : SessionFixture {
    int dispatches = 0;
    void SetUp() override
    {
        start();
        std::array<uint8_t, sim::ChipSize> chip;
        chip.fill(0x5A);
        model->setChip(chip); // the slot holds 0x00: every byte differs
        // Each rendered line moves the clock on by 100 us, so ten differing bytes make the
        // millisecond that lets events through.
        s.pace.now = [this] {
            return Session::EventPace::Clock::time_point(std::chrono::microseconds(100 * host.rendered.size()));
        };
        host.onEvents = [this] { ++dispatches; };
    }
};

TEST_F(PaceFixture, DifferingBytesLetEventsThroughOnceAMillisecond)
{
    // Without WrPrepare the result is the number of differing bytes, here all BlkSize of them.
    EXPECT_EQ(pass(true, false, true), int(BlkSize));
    // Per page: after its 10th, 20th, ... 250th differing byte, and once after the page.
    EXPECT_EQ(dispatches, 384 * 26) << "98,688 when every differing byte looked at the queue";
    ASSERT_EQ(host.log.size(), size_t(BlkSize));
    EXPECT_EQ(host.log[0].text, "Oшибка сравнения по адресу: 00000: 00000000");
    // The last address, 17FFF, is BlkSize - 1: 384 pages of 256 bytes.
    EXPECT_EQ(host.log.back().text, "Oшибка сравнения по адресу: 17FFF: 00000000");

    // A frozen clock: only the pages let events through, and the blocked bytes of a pass that
    // prepares the map are paced alike.
    s.pace.now = [] { return Session::EventPace::Clock::time_point(); };
    dispatches = 0;
    buf().fill(0);
    host.log.clear();
    pass(true, false, false);
    // With the clock frozen no millisecond ever passes, so only the 384 page ends dispatch.
    EXPECT_EQ(dispatches, 384);
    dispatches = 0;
    host.log.clear();
    EXPECT_EQ(pass(true, true, true) >> 20, 256) << "the limit ends the pass after page 0";
    // Every byte of page 0 is blocked (chip 0x5A against image 0x00). Its 256 blocked bytes are
    // far past the sixteen-byte limit, so the pass stops after that page's single dispatch.
    EXPECT_EQ(dispatches, 1);
}

TEST_F(PaceFixture, AStopSeenAtADispatchEndsThePassAfterThatByte)
{
    host.onEvents = [this] {
        if (++dispatches == 3)
            s.stopClick();
    };
    s.VerifyCmd();
    // "Верификация." let events through once; then the 10th differing byte, then the 20th, at
    // which the Stop is clicked: the pass ends right after that byte.
    ASSERT_EQ(host.log.size(), 1u + 20 + 2);
    EXPECT_EQ(host.log[20], (LogLine{"Oшибка сравнения по адресу: 00013: 00000000", 'p'}));
    EXPECT_EQ(host.log[21], (LogLine{"Операция прервана.", 'w'}));
    EXPECT_EQ(host.log[22], (LogLine{"Несовпадений: 20", 'r'}));
    // A stopped verify still turns the supply off and records Stopped.
    EXPECT_EQ(model->supplyLevel(), 0);
    EXPECT_EQ(s.lastOutcome, Session::Outcome::Stopped);
}

TEST_F(SessionFixture, SixteenthBlockedByteEndsThePassAfterItsPage)
{
    start();
    // 16 blocked bytes within pages 0..5, the 16th on page 5.
    std::array<uint8_t, sim::ChipSize> chip{};
    // i % 5 spreads the first fifteen blocked bytes over pages 0 to 4 at offsets 0 to 14, no two
    // sharing a byte.
    for (int i = 0; i < 15; ++i)
        chip[(i % 5) * 256 + i] = 0x80;
    chip[5 * 256 + 9] = 0x01;
    chip[5 * 256 + 200] = 0x01; // the 17th, on the same page: still examined
    model->setChip(chip);
    s.image->WrBuffer.fill(0x55);
    const int reads = model->readsServed();
    int r = pass(true, true, false);
    // All of page 5 is examined, so both of its blocked bytes count: 15 + 2 = 17.
    EXPECT_EQ(r >> 20, 17);
    EXPECT_EQ(model->readsServed() - reads, 6) << "pages 0..5";
    // Page 6 was never read, so its map keeps 0x55, while page 5's map is rewritten.
    EXPECT_EQ(s.image->WrBuffer[6 * 256], 0x55) << "pages not reached keep their map";
    EXPECT_EQ(s.image->WrBuffer[5 * 256 + 255], 0x00);
}

TEST_F(SessionFixture, SlotFourAddressesAndChipMapIndices)
{
    start();
    // host.slot 3 places the slot at 3 * 0x18000 = 0x48000, so chip offset 0x17FFF is logged as
    // image address 5FFFF.
    host.slot = 3;
    model->orChip(0x17FFF, 0x01);
    host.log.clear();
    EXPECT_EQ(pass(true, false, true), 1);
    EXPECT_EQ(host.log[0].text, "Oшибка сравнения по адресу: 5FFFF: 00000000");
    model->orChip(0, 0x80);
    buf()[0x48000] = 0x81;
    // Image 0x81 at 0x48000 against chip 0x80 leaves 0x01 to program. It is stored at map index 0,
    // the chip offset, not at the image address.
    EXPECT_EQ(pass(true, true, true) & 0xFFFFF, 1);
    EXPECT_EQ(s.image->WrBuffer[0], 0x01);
}

TEST_F(SessionFixture, WrongPageIsNeitherStoredNorCompared)
{
    start();
    std::array<uint8_t, sim::ChipSize> chip;
    chip.fill(0xEE);
    model->setChip(chip);
    // The model sends a wrong page in place of page 6. Pages 0 to 5 are stored, through byte 1535,
    // and byte 1536 stays 0.
    model->faults.wrongPageAt = 6;
    s.ReadCmd();
    EXPECT_EQ(host.log, (LogLines{{"Чтение.", 'w'}, {"Oшибка чтения!", 'r'}, {"Операция прервана.", 'w'}}));
    EXPECT_EQ(buf()[6 * 256 - 1], 0xEE);
    EXPECT_EQ(buf()[6 * 256], 0x00);
    EXPECT_EQ(model->supplyLevel(), 0);

    host.log.clear();
    buf().fill(0);
    model->faults.wrongPageAt = 1;
    s.VerifyCmd();
    EXPECT_EQ(host.log[0].text, "Верификация.");
    EXPECT_EQ(host.log[257], (LogLine{"Oшибка чтения!", 'r'})) << "page 0 differs in 256 bytes, page 1 is not compared";
    EXPECT_EQ(host.log[258], (LogLine{"Операция прервана.", 'w'}));
    EXPECT_EQ(host.log[259], (LogLine{"Несовпадений: 256", 'r'}));
    EXPECT_EQ(host.log.size(), 260u);
}

TEST_F(SessionFixture, ProgrammingWritesTheSlotAndASecondRunSendsNothing)
{
    start();
    host.slot = 1;
    std::mt19937 rng(7);
    // Seed 7 fills slot 1 with random bytes, and every one of its 384 pages gets a program
    // command.
    for (uint32_t i = 0; i < BlkSize; ++i)
        buf()[BlkSize + i] = uint8_t(rng());
    s.ProgramCmd();
    EXPECT_EQ(model->chip(), chipFromSlot(1));
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"Программирование микросхемы.", "Верификация при 3.6B",
                                                      "Операция выполнена."}));
    EXPECT_EQ(programCommands(), 384);
    EXPECT_EQ(s.lastOutcome, Session::Outcome::Success);

    host.log.clear();
    model->clearCommands();
    // The chip now matches the slot, so the second cycle finds nothing pending and sends no page.
    // It still verifies and ends with power off.
    s.ProgramCmd();
    EXPECT_EQ(programCommands(), 0);
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"Программирование микросхемы.", "Верификация при 3.6B",
                                                      "Операция выполнена."}));
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
}

TEST_F(SessionFixture, PageCommandCarriesThePageMap)
{
    start();
    // One pending byte at the end of page 3 gives a single command, whose data is the page's
    // pending map.
    buf()[3 * 256 + 255] = 0x42;
    s.ProgramCmd();
    ASSERT_EQ(programCommands(), 1);
    for (auto& c : model->commands())
        if (c.code == CmdPrgPage) {
            EXPECT_EQ(c.page, 3);
            std::array<uint8_t, 256> expected{};
            expected[255] = 0x42;
            EXPECT_EQ(c.data, expected);
        }
}

TEST_F(SessionFixture, ThirtiethPassThatFinishesStillGetsTheFinalVerification)
{
    start();
    buf()[0] = 0x01;
    // The model ignores the first 29 program commands. Passes 1 to 29 each leave one byte
    // unwritten, the 30th writes it, and the final verification still runs.
    model->faults.ignorePrograms = 29;
    s.ProgramCmd();
    auto t = host.texts();
    EXPECT_EQ(std::count(t.begin(), t.end(), "Не записано байт: 1"), 29);
    EXPECT_EQ(t.back(), "Операция выполнена.");
    EXPECT_EQ(t[t.size() - 2], "Верификация при 3.6B");
    EXPECT_EQ(programCommands(), 30);

    host.log.clear();
    model->clearCommands();
    // Byte 0 was written by the first run, so only byte 1 is pending. With 30 commands ignored,
    // the cycle gives up after its thirtieth pass, ending on the unwritten count with a Problem
    // outcome and the supply off.
    buf()[1] = 0x01;
    model->faults.ignorePrograms = 30;
    s.ProgramCmd();
    t = host.texts();
    EXPECT_EQ(std::count(t.begin(), t.end(), "Не записано байт: 1"), 30);
    EXPECT_EQ(t.back(), "Не записано байт: 1");
    EXPECT_EQ(s.lastOutcome, Session::Outcome::Problem);
    EXPECT_EQ(model->supplyLevel(), 0);
}

// A command sector that could not be written has no answer: whatever the next read brings is the
// answer to an earlier command, and is never taken for this one.
struct FailingCommand : DriveCatalog {
    std::shared_ptr<sim::DeviceModel> model = std::make_shared<sim::DeviceModel>();
    // A sector byte never equals -1, so start-up writes pass; each case sets code only after
    // startUp.
    int code = -1; // writes of command sectors with this code fail
    // Reads pass through. A write whose sector byte 34 equals code returns -1 without reaching the
    // model.
    struct Disk : RawDisk {
        std::unique_ptr<RawDisk> inner;
        // Held by reference, so setting the catalog's code after the disk was opened still takes
        // effect. The catalog must outlive the disk.
        const int& code;
        Disk(std::unique_ptr<RawDisk> d, const int& c) : inner(std::move(d)), code(c) {}
        int readSector(int64_t o, uint8_t* b) override { return inner->readSector(o, b); }
        int writeSector(int64_t o, const uint8_t* b) override { return b[34] == code ? -1 : inner->writeSector(o, b); }
    };
    std::unique_ptr<RawDisk> open(int n, Access a) override
    {
        // Only drive 1 exists; every other number opens nothing.
        return n == 1 ? std::make_unique<Disk>(sim::openSimDisk(model, a), code) : nullptr;
    }
};

TEST(FailedCommandWrite, IsNeverAnsweredByAnEarlierResponse)
{
    struct Case {
        const char* name;
        int code;
        void (Session::*op)();
        LogLines expected;
    };
    // In the supply case the first supply command fails, so the read logs only the read error. In
    // the other cases the failed chip-read or page command ends the operation before any answer is
    // used.
    const Case cases[] = {
        {"supply", CmdPowerV1, &Session::ReadCmd, {{"Ошибка чтения!", 'r'}}},
        {"read", CmdRdChip, &Session::ReadCmd,
         {{"Чтение.", 'w'}, {"Oшибка чтения!", 'r'}, {"Операция прервана.", 'w'}}},
        {"verify", CmdRdChip, &Session::VerifyCmd,
         {{"Верификация.", 'w'}, {"Oшибка чтения!", 'r'}, {"Операция прервана.", 'w'}}},
        {"program", CmdPrgPage, &Session::ProgramCmd,
         {{"Программирование микросхемы.", 'w'}, {"Ошибка чтения!", 'r'}}},
    };
    for (const auto& c : cases) {
        FailingCommand catalog;
        RecordingHost host;
        Session s(host, catalog);
        s.startUp(1);
        std::array<uint8_t, sim::ChipSize> chip;
        chip.fill(0x5A);
        catalog.model->setChip(chip);
        s.image->Buffer.fill(0x11);
        if (c.code == CmdPrgPage)
            s.image->Buffer.fill(0x5B); // one bit to program in every byte
        // A copy of the buffer, to show afterwards that no page was stored.
        const ImageBytes before = s.image->Buffer;
        catalog.code = c.code;
        host.log.clear();
        (s.*c.op)();
        EXPECT_EQ(host.log, c.expected) << c.name;
        EXPECT_TRUE(host.rendered.empty()) << c.name << ": no byte was compared";
        EXPECT_EQ(s.image->Buffer, before) << c.name << ": no page was stored";
        EXPECT_EQ(catalog.model->chip(), chip) << c.name;
        // Even after the failure, the last command sent is power off and the supply is at 0.
        EXPECT_EQ(catalog.model->commands().back().code, CmdPowerOff) << c.name;
        EXPECT_EQ(catalog.model->supplyLevel(), 0) << c.name;
        EXPECT_NE(s.lastOutcome, Session::Outcome::Success) << c.name;
        // The programmer still counts as present, and StopFlag is set again as after start-up.
        EXPECT_TRUE(host.guardEnabled) << c.name;
        EXPECT_TRUE(s.StopFlag) << c.name;
    }
}

} // namespace

namespace {

// A programmer with no mailbox under it: a chip in memory whose bits only go from 0 to 1, and the
// calls the operations made, in order. The operations need nothing else.
class MemoryProgrammer : public Programmer {
public:
    // One slot's worth of chip, all zero at the start.
    std::array<uint8_t, BlkSize> chip{};
    std::vector<std::string> calls;
    int stopStreamAt = -1; // the page stream dries up at this page

    void reset() override { calls.push_back("reset"); }
    int search() override { return 1; }
    int look(int) override { return 1; }
    std::string driveName(int) const override { return "memory"; }
    uint8_t configByte() const override { return 0; }
    int Power(int v) override
    {
        // Records 1 or 2 as given and any other level as 0, so the call list shows when the supply
        // went off.
        calls.push_back("power " + std::to_string(v == 1 || v == 2 ? v : 0));
        return 1;
    }
    bool startChipRead() override
    {
        calls.push_back("read");
        // Each chip read restarts the stream at page 0.
        next_ = 0;
        return true;
    }
    PageAnswer nextPage() override
    {
        // An empty answer ends the stream, either after the last page or at stopStreamAt.
        if (next_ >= int(PageCount) || next_ == stopStreamAt)
            return {};
        const int n = next_++;
        // The answer points into chip, so it shows what the chip holds at that moment.
        return {1, n, chip.data() + n * PageSize};
    }
    int programPage(int page, const uint8_t* data, bool internal) override
    {
        calls.push_back("program " + std::to_string(page));
        // ORing the data in lets bits only go from 0 to 1.
        for (uint32_t i = 0; i < PageSize; ++i)
            chip[page * PageSize + i] |= data[i];
        return internal ? 1 : 3;
    }

private:
    // The next page the stream hands out; startChipRead sets it back to 0.
    int next_ = 0;
};

} // namespace

TEST(SessionOverAProgrammer, ProgramsThroughTheInterfaceAlone)
{
    RecordingHost host;
    // The session takes ownership, so p is kept as a reference to inspect the programmer
    // afterwards.
    auto owned = std::make_unique<MemoryProgrammer>();
    MemoryProgrammer& p = *owned;
    Session s(host, std::move(owned));
    s.startUp(1);
    s.image->Buffer[3 * PageSize + 5] = 0x81;
    s.image->Buffer[200 * PageSize] = 0x01;
    // Start-up calls are dropped, so the list shows only the programming cycle.
    p.calls.clear();

    s.ProgramCmd();
    EXPECT_EQ(s.lastOutcome, Session::Outcome::Success);
    EXPECT_EQ(p.chip[3 * PageSize + 5], 0x81);
    EXPECT_EQ(p.chip[200 * PageSize], 0x01);
    // A read at supply 1 finds pages 3 and 200 pending, and only those are programmed. A second
    // read at supply 1 finds nothing left, a read at supply 2 follows, and the supply goes to 0.
    EXPECT_EQ(p.calls, (std::vector<std::string>{"power 1", "read", "program 3", "program 200", "power 1",
                                                 "read", "power 2", "read", "power 0"}));

    // A stream that dries up is a failed read, and the supply still goes off.
    p.calls.clear();
    p.stopStreamAt = 10;
    s.ReadCmd();
    EXPECT_EQ(s.lastOutcome, Session::Outcome::LinkFailed);
    // The stream ends at page 10, so after its one chip read the operation fails and the supply
    // goes to 0.
    EXPECT_EQ(p.calls, (std::vector<std::string>{"power 1", "read", "power 0"}));
}

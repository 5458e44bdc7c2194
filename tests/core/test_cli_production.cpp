// kestro-cli for production runs on the emulated programmer: programming only blank chips and the
// blank check, the checksums shown after loading, jobs that pin an image and its settings, and
// serial numbers taken from a counter beside the job.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include "support/Portable.h"
#include "support/CliRun.h"
#include "support/Files.h"
#include "support/TestRig.h"
#include "cli/CommandLine.h"
#include "cli/Serial.h"
#include "image/Checksums.h"
#include "ops/Journal.h"
#include "ops/Session.h"
#include "link/Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <functional>
#include <mutex>
#include <thread>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets its own scratch folder, an emulated programmer backed by chip.bin (through
// KESTRO_DRIVES) and a journal under state/ (through XDG_STATE_HOME). The environment values found
// at SetUp are restored at TearDown.
struct ProductionTest : ::testing::Test {
    ScratchDir scratch{"kestro-production"};
    std::string chip;
    // nullopt means the variable was unset; TearDown then unsets it instead of setting it to an
    // empty value.
    std::optional<std::string> savedDrives, savedState;

    void SetUp() override
    {
        // Stops the test at once if the scratch folder could not be made, because every path below
        // lies inside it.
        ASSERT_TRUE(scratch);
        if (const char* d = std::getenv("KESTRO_DRIVES"))
            savedDrives = d;
        if (const char* s = std::getenv("XDG_STATE_HOME"))
            savedState = s;
        chip = path("chip.bin");
        ::setenv("KESTRO_DRIVES", ("sim=" + chip).c_str(), 1);
        ::setenv("XDG_STATE_HOME", path("state").c_str(), 1);
    }
    void TearDown() override
    {
        // Puts the variable back as it was before the test, or removes it if it was not set.
        savedDrives ? (void)::setenv("KESTRO_DRIVES", savedDrives->c_str(), 1) : (void)::unsetenv("KESTRO_DRIVES");
        savedState ? (void)::setenv("XDG_STATE_HOME", savedState->c_str(), 1) : (void)::unsetenv("XDG_STATE_HOME");
    }
    std::string path(const std::string& name) const { return (scratch.path() / name).string(); }
    // Runs kestro-cli in-process with string streams for its two outputs. opt can hand it a
    // TestCatalog instead of the drives in KESTRO_DRIVES.
    CliRun run(const std::vector<std::string>& args, const CliOptions& opt = {})
    {
        std::ostringstream out, err;
        const int status = runCli(args, out, err, opt);
        return {status, out.str(), err.str()};
    }
    // A raw image of one chip: `data` from address 0, zeros after it.
    std::string image(const std::string& name, Bytes data)
    {
        // Pads with zeros to exactly one chip; resize would also cut data longer than BlkSize.
        data.resize(BlkSize, 0x00);
        writeBytes(path(name), data);
        return path(name);
    }
    // True only when some output line equals the given text in full.
    static bool has(const CliRun& r, const std::string& line)
    {
        const Lines l = r.lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    // Parses the journal file straight from the path that the SetUp's XDG_STATE_HOME gives, one
    // JSON object a line, without going through the journal command.
    std::vector<JournalEntry> journal()
    {
        std::vector<JournalEntry> out;
        for (const std::string& line : splitLines(readFile(path("state") + "/kestro/journal.jsonl"))) {
            JournalEntry e;
            EXPECT_TRUE(JournalEntry::fromJson(line, e)) << line;
            out.push_back(e);
        }
        return out;
    }
};

// The `| 1` makes every byte odd and so never 0x00, so all n bytes count as non-blank; for seed 3
// it gives 3, 11, 17, 25, ...
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7) | 1;
    return b;
}

// Counts both kinds of page-program command in the model's command log; zero means that no byte of
// the chip was written.
int pageCommands(const sim::DeviceModel& m)
{
    int n = 0;
    for (const auto& c : m.commands())
        n += c.code == CmdPrgPage || c.code == CmdPrgPageInt;
    return n;
}

// A programmed part put back in the blank tray is refused under --blank-only before any page
// command, and says whether it holds this image or another one.
TEST_F(ProductionTest, BlankOnlyRefusesEveryChipThatIsNotBlank)
{
    const std::string fw = image("fw.bin", pattern(600, 3));
    Bytes otherData = pattern(600, 3);
    // The other image matches fw except at 0x150, so a chip holding fw differs from it there.
    otherData[0x150] = 0xFF;
    const std::string other = image("other.bin", otherData);
    struct Case {
        const char* name;
        // Prepares the emulated chip before the run; OR-ing bytes in can only turn blank bits into
        // 1.
        std::function<void(sim::DeviceModel&)> chip;
        std::string file;
        int status;
        std::string line; // the last line
    } cases[] = {
        {"blank", [](sim::DeviceModel&) {}, fw, ExitOk, "Операция выполнена."},
        {"already this image", [&](sim::DeviceModel& m) { for (int i = 0; i < 600; ++i) m.orChip(i, pattern(600, 3)[size_t(i)]); },
         fw, ExitProblem, "Микросхема уже запрограммирована этим образом"},
        {"another image, partly", [&](sim::DeviceModel& m) { for (int i = 0; i < 600; ++i) m.orChip(i, pattern(600, 3)[size_t(i)]); },
         other, ExitProblem, "Микросхема не чистая: первый непустой байт по адресу 00000, непустых байт: 600"},
        {"one stray byte", [](sim::DeviceModel& m) { m.orChip(0x12345, 0x01); }, fw, ExitProblem,
         "Микросхема не чистая: первый непустой байт по адресу 12345, непустых байт: 1"},
        {"blocked", [](sim::DeviceModel& m) { m.orChip(0x20, 0xFF); m.orChip(0x17FFF, 0x80); }, fw, ExitProblem,
         "Микросхема не чистая: первый непустой байт по адресу 00020, непустых байт: 2"},
    };
    // Each case gets a fresh catalog with one programmer, so its chip state and command log start
    // over.
    for (const auto& c : cases) {
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        c.chip(*model);
        // A snapshot of the chip, so that a refusal can be shown to have left it byte for byte as
        // it was.
        const auto before = model->chip();
        CliOptions opt;
        opt.catalog = &catalog;
        // With --quiet, the last line of standard output is the verdict the case names.
        const CliRun r = run({"program", "--blank-only", "--quiet", c.file}, opt);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        ASSERT_FALSE(r.lines().empty()) << c.name;
        EXPECT_EQ(r.lines().back(), c.line) << c.name;
        // A refused chip gets no page command and no change, and the last command sent is
        // power-off.
        if (c.status != ExitOk) {
            EXPECT_EQ(pageCommands(*model), 0) << c.name;
            EXPECT_EQ(model->chip(), before) << c.name;
            EXPECT_EQ(model->commands().back().code, CmdPowerOff) << c.name;
        }
    }
    // The journal says which were refused as not blank.
    const auto e = journal();
    // One entry per case: the first succeeds and the other four are recorded as not-blank,
    // including the chip that already holds this very image.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].result, "success");
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(e[i].result, "not-blank") << i;
}

// blank-check says what the chip holds, as the dry run judges it, and exits 0 for a blank chip only.
TEST_F(ProductionTest, BlankCheckSaysWhatTheChipHolds)
{
    const Bytes data = pattern(300, 9);
    const std::string fw = image("fw.bin", data);
    // Writes the image's 300 bytes into the chip from address 0, as a programmed part would hold
    // them.
    auto programmed = [&](sim::DeviceModel& m) { for (int i = 0; i < 300; ++i) m.orChip(i, data[size_t(i)]); };
    struct Case {
        const char* name;
        std::function<void(sim::DeviceModel&)> chip;
        bool withImage;
        int status;
        // The lines expected after the fixed header. For "partly", 100 of the image's 300 bytes
        // are on the chip, so 300 - 100 = 200 remain to be written. For "blocked", the 40 bytes of
        // 0x80 sit where the image has 0 from 0x1000, so all 40 are blocked, and all 300 image
        // bytes remain to be written.
        Lines summary;
    } cases[] = {
        {"blank, no image", [](sim::DeviceModel&) {}, false, ExitOk, {"Микросхема: чистая"}},
        {"blank", [](sim::DeviceModel&) {}, true, ExitOk, {"Микросхема: чистая"}},
        {"programmed, no image", programmed, false, ExitProblem,
         {"Микросхема: не чистая", "Непустых байт: 300, первый по адресу 00000"}},
        {"equal", programmed, true, ExitProblem,
         {"Микросхема: совпадает с образом", "Непустых байт: 300, первый по адресу 00000"}},
        {"partly", [&](sim::DeviceModel& m) { for (int i = 0; i < 100; ++i) m.orChip(i, data[size_t(i)]); }, true, ExitProblem,
         {"Микросхема: частично запрограммирована", "Непустых байт: 100, первый по адресу 00000", "Будет записано байт: 200",
          "Заблокировано байт: 0"}},
        // Beyond the programming cycle's limit of 16 blocked bytes: still counted whole, not listed.
        {"blocked", [](sim::DeviceModel& m) { for (int i = 0; i < 40; ++i) m.orChip(0x1000 + i, 0x80); }, true, ExitProblem,
         {"Микросхема: запись невозможна (в микросхеме 1 там, где в образе 0)", "Непустых байт: 40, первый по адресу 01000",
          "Будет записано байт: 300", "Заблокировано байт: 40"}},
    };
    for (const auto& c : cases) {
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        c.chip(*model);
        const auto before = model->chip();
        CliOptions opt;
        opt.catalog = &catalog;
        // Without an image, blank-check can only say whether the chip is blank.
        std::vector<std::string> args{"blank-check", "--quiet"};
        if (c.withImage)
            args.push_back(fw);
        const CliRun r = run(args, opt);
        EXPECT_EQ(r.status, c.status) << c.name;
        // The whole output is compared line by line: the banner, the connection line, the loading
        // line only when an image is given, the note that the chip is not changed, then the case's
        // summary.
        Lines expected{Session::bannerLine(), "Программатор подключен."};
        if (c.withImage)
            expected.push_back("Загрузка файла " + fw);
        expected.push_back("Проверка микросхемы: микросхема не изменяется.");
        expected.insert(expected.end(), c.summary.begin(), c.summary.end());
        EXPECT_EQ(r.lines(), expected) << c.name;
        // A blank check never writes: the chip is unchanged and no page command was sent.
        EXPECT_EQ(model->chip(), before) << c.name;
        EXPECT_EQ(pageCommands(*model), 0) << c.name;
    }
}

TEST(Checksums, KnownVectors)
{
    const std::string nine = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(nine.data());
    // The standard CRC-32 check value for "123456789"; an empty input gives 0.
    EXPECT_EQ(crc32(p, 9), 0xCBF43926u);
    EXPECT_EQ(crc32(p, 0), 0u);
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>("a"), 1), 0xE8B7BE43u);
    EXPECT_EQ(byteSum16(p, 9), 0x01DD); // 0x31 + ... + 0x39
    const Bytes ff(BlkSize, 0xFF);
    // The sum is kept in 16 bits: 0xFF * 0x18000 = 0x17E8000, and its low 16 bits are 0x8000.
    EXPECT_EQ(byteSum16(ff.data(), ff.size()), uint16_t(0xFF * BlkSize));
    EXPECT_EQ(sha256Hex(p, 9), "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225");
}

// CRC-32 and the byte sum several bytes at a time agree with their definitions bit by bit and
// byte by byte, at every length around their steps and from every alignment.
TEST(Checksums, AgreeWithTheirDefinitions)
{
    Bytes data(4200);
    // A linear congruential generator fills the buffer with a fixed sequence; the byte is taken
    // from bits 23 and up of the state.
    uint32_t seed = 0x1234567u;
    for (uint8_t& b : data) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 23);
    }
    std::fill(data.begin() + 3000, data.end(), 0xFF); // lanes near their limit
    // Starts at offsets 0, 1, 3 and 7 so that unaligned starts are covered as well as aligned
    // ones.
    for (const size_t start : {size_t(0), size_t(1), size_t(3), size_t(7)})
        for (size_t size = 0; start + size <= data.size(); size += size < 40 ? 1 : 97) {
            const uint8_t* p = data.data() + start;
            // The reference CRC-32 works one bit at a time: the state starts at all ones, uses the
            // reflected polynomial 0xEDB88320 and is inverted at the end.
            uint32_t c = 0xFFFFFFFFu;
            unsigned sum = 0;
            for (size_t i = 0; i < size; ++i) {
                c ^= p[i];
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                sum += p[i];
            }
            ASSERT_EQ(crc32(p, size), c ^ 0xFFFFFFFFu) << start << " + " << size;
            // The plain sum is cut to 16 bits to match byteSum16's wrap.
            ASSERT_EQ(byteSum16(p, size), uint16_t(sum)) << start << " + " << size;
        }
}

// program, verify and convert give the operator the slot's figures and the file's digest on
// standard error; --quiet leaves them out.
TEST_F(ProductionTest, ChecksumsAfterLoadingUnlessQuiet)
{
    writeFile(path("nine.bin"), "123456789");
    // The figures are for slot 1 as loaded: the 9 file bytes followed by zeros up to BlkSize. The
    // SHA-256 on the last line is of the 9-byte file alone.
    Bytes slot(BlkSize, 0x00);
    std::copy_n(reinterpret_cast<const uint8_t*>("123456789"), 9, slot.begin());
    char crc[16];
    // The CRC is shown as 8 upper-case hex digits, as kestro-cli prints it.
    std::snprintf(crc, sizeof crc, "%08X", crc32(slot.data(), slot.size()));
    // The four lines come on standard error in this order: the slot's SHA-256, CRC-32 and byte
    // sum, then the file's digest.
    const Lines expected{"Банк 1 (00000-17FFF) SHA-256: " + sha256Hex(slot.data(), slot.size()),
                         "Банк 1 (00000-17FFF) CRC-32: " + std::string(crc), "Банк 1 (00000-17FFF) сумма байт: 01DD",
                         "Файл " + path("nine.bin") + " SHA-256: 15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"convert", path("nine.bin"), path("out.bin")},
          std::vector<std::string>{"program", path("nine.bin")}, std::vector<std::string>{"verify", path("nine.bin")}}) {
        const CliRun r = run(args);
        EXPECT_EQ(r.status, ExitOk) << args[0] << r.err;
        EXPECT_EQ(splitLines(r.err), expected) << args[0];
        std::vector<std::string> quiet = args;
        // --quiet goes right after the command name.
        quiet.insert(quiet.begin() + 1, "--quiet");
        const CliRun q = run(quiet);
        EXPECT_EQ(q.status, ExitOk) << args[0];
        EXPECT_EQ(q.err, "") << args[0];
        // --quiet changes only standard error; standard output stays the same.
        EXPECT_EQ(q.out, r.out) << args[0];
    }
    // Slot 3 of a verify is the one summed.
    Bytes third(size_t(BlkSize) * 2 + 9, 0x00);
    std::copy_n(reinterpret_cast<const uint8_t*>("123456789"), 9, third.begin() + 2 * BlkSize);
    writeBytes(path("third.bin"), third);
    const CliRun three = run({"verify", "--slot", "3", path("third.bin")});
    // The third line is the byte sum, after the SHA-256 and CRC-32 of the same slot.
    EXPECT_EQ(splitLines(three.err)[2], "Банк 3 (30000-47FFF) сумма байт: 01DD") << three.err;
    EXPECT_EQ(three.err.rfind("Банк 3 (30000-47FFF) SHA-256: ", 0), 0u) << three.err;
}

namespace {

// One Intel HEX line of the bytes given (count, address, type, data), its checksum after them.
std::string record(const uint8_t* b, size_t n)
{
    std::string line = ":";
    unsigned sum = 0;
    char digits[3];
    for (size_t k = 0; k <= n; ++k) {
        // After the n bytes comes the checksum, the two's complement of their sum. For
        // {2,0,0,4,0,1} the sum is 7, so the checksum is 0xF9, giving ":020000040001F9".
        const uint8_t v = k < n ? b[k] : uint8_t(-sum);
        std::snprintf(digits, sizeof digits, "%02X", unsigned(v));
        line += digits;
        sum += v;
    }
    // Records end in CR LF, so the reader must take Windows line ends.
    return line + "\r\n";
}

} // namespace

// convert says the figures of exactly the slots the file holds bytes of (slot 1 when it holds
// none), each as the saved image has them, then the digest of the file as it lies on disk.
TEST_F(ProductionTest, ConvertSaysTheFiguresOfTheSlotsTheFileFills)
{
    const std::string eof = ":00000001FF\n";
    struct Case {
        const char* name;
        std::string file, text;
        std::vector<int> slots; // 1..4
        std::string target = "out.bin";
    };
    std::string wholeHex; // every slot: 16-byte records from 0 to the image's end
    for (uint32_t at = 0; at < MSize; at += 16) {
        // At every 64 KiB boundary, an extended linear address record (type 4) carries the upper
        // 16 bits of the address.
        if (at % 0x10000 == 0) {
            const uint8_t b[] = {2, 0, 0, 4, uint8_t(at >> 24), uint8_t(at >> 16)};
            wholeHex += record(b, sizeof b);
        }
        // A 16-byte data record (type 0) at the low 16 bits of the address.
        uint8_t b[4 + 16] = {16, uint8_t(at >> 8), uint8_t(at), 0};
        for (int k = 0; k < 16; ++k)
            b[4 + k] = uint8_t(at / 16 * 7 + uint32_t(k));
        wholeHex += record(b, sizeof b);
    }
    // Base 0x10000 plus 0x8000 is 0x18000, the start of slot 2, and base 0x50000 lies inside slot
    // 4 (0x48000-0x5FFFF). The edge record puts 4 bytes at 0x17FFE, 2 in each of slots 1 and 2.
    // The S2 record's 0x048000 is slot 4's base. A raw file of BlkSize + 1 bytes puts its last
    // byte at the start of slot 2.
    const std::vector<Case> cases = {
        {"slots 2 and 4 of an Intel HEX file", "two.hex",
         ":020000040001F9\n:01800000007F\n:020000040005F5\n:0100000033CC\n" + eof, {2, 4}},
        {"a record over the end of slot 1 into slot 2", "edge.hex", ":020000040001F9\n:047FFE000102030475\n" + eof,
         {1, 2}},
        {"slot 4 of an S-record file", "four.s19", "S20704800000010271\nS9030000FC\n", {4}},
        {"the whole image, read in pieces", "whole.hex", wholeHex + eof, {1, 2, 3, 4}},
        {"a raw file one byte into slot 2", "raw.bin", std::string(size_t(BlkSize) + 1, '\x11'), {1, 2}},
        {"no data records", "none.hex", eof, {1}},
        {"an empty file", "empty.bin", "", {1}},
        {"slot 4 written to standard output", "stdout.hex", ":020000040005F5\n:0100000033CC\n" + eof, {4}, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(c.file), c.text);
        // "-" stays as it is, so the image goes to standard output.
        const std::string target = c.target == "-" ? "-" : path(c.target);
        const CliRun r = run({"convert", path(c.file), target});
        ASSERT_EQ(r.status, ExitOk) << r.err;
        // The saved image is the whole chip set, MSize bytes, whether it went to a file or to
        // standard output.
        const Bytes saved = c.target == "-" ? Bytes(r.out.begin(), r.out.end()) : readBytes(path(c.target));
        ASSERT_EQ(saved.size(), size_t(MSize));
        Lines expected;
        // When the image goes to standard output, the loading and saving lines come on standard
        // error, ahead of the figures.
        if (c.target == "-")
            expected = {"Загрузка файла " + path(c.file), "Сохранение файла -"};
        for (const int slot : c.slots) {
            // slotBase counts from 0, while the case's slot numbers count from 1.
            const uint32_t base = Image::slotBase(slot - 1);
            const uint8_t* bytes = saved.data() + base;
            char bank[64], crc[16], sum[16];
            std::snprintf(bank, sizeof bank, "Банк %d (%05X-%05X) ", slot, unsigned(base), unsigned(base + BlkSize - 1));
            std::snprintf(crc, sizeof crc, "%08X", unsigned(crc32(bytes, BlkSize)));
            std::snprintf(sum, sizeof sum, "%04X", unsigned(byteSum16(bytes, BlkSize)));
            expected.push_back(bank + std::string("SHA-256: ") + sha256Hex(bytes, BlkSize));
            expected.push_back(bank + std::string("CRC-32: ") + crc);
            expected.push_back(bank + std::string("сумма байт: ") + sum);
        }
        // The last line is the digest of the input file's own bytes, not of the image built from
        // it.
        expected.push_back("Файл " + path(c.file) + " SHA-256: " +
                           sha256Hex(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()));
        EXPECT_EQ(splitLines(r.err), expected);
    }
}

// A job pins the image: the same image programs, a changed one is refused before the chip is
// touched, and the job's settings are the only ones.
TEST_F(ProductionTest, AJobPinsTheImageAndItsSettings)
{
    Bytes data = pattern(512, 5);
    // Two blocks: zeros in slot 1 and the 512 bytes at the start of slot 2.
    Bytes slot2(size_t(BlkSize) * 2, 0x00);
    std::copy(data.begin(), data.end(), slot2.begin() + BlkSize);
    writeBytes(path("fw.bin"), slot2);
    // The job pins slot 2 and a read voltage of 3.6.
    const CliRun made = run({"job", "create", "-o", path("line3.kjob"), "--slot", "2", "--voltage", "3.6", "--quiet", path("fw.bin")});
    ASSERT_EQ(made.status, ExitOk) << made.err;
    const std::string job = readFile(path("line3.kjob"));
    EXPECT_NE(job.find("\"slot\": 2"), std::string::npos) << job;
    EXPECT_NE(job.find("\"voltage\": \"3.6\""), std::string::npos) << job;
    // The job's digest covers only slot 2's bytes, which is also what lands on the one-block chip.
    Bytes chosen(slot2.begin() + BlkSize, slot2.end());
    EXPECT_NE(job.find(sha256Hex(chosen.data(), chosen.size())), std::string::npos) << job;

    const CliRun programmed = run({"program", "--job", path("line3.kjob"), "--quiet"});
    EXPECT_EQ(programmed.status, ExitOk) << programmed.err;
    EXPECT_EQ(readBytes(chip), chosen);
    const CliRun verified = run({"verify", "--job", path("line3.kjob"), "--quiet"});
    EXPECT_EQ(verified.status, ExitOk) << verified.err;
    // The journal records the job's voltage and slot, not defaults.
    EXPECT_EQ(journal().back().voltage, "3.6");
    EXPECT_EQ(journal().back().slot, 2);

    // Another build under the same name.
    slot2[BlkSize + 100] ^= 0x10;
    writeBytes(path("fw.bin"), slot2);
    // Removes the chip file, so the later check can show that the programmer was never opened.
    fs::remove(chip);
    for (const std::string command : {"program", "verify"}) {
        const CliRun r = run({command, "--job", path("line3.kjob"), "--quiet"});
        EXPECT_EQ(r.status, ExitUsage) << command;
        EXPECT_NE(r.err.find("kestro-cli: задание " + path("line3.kjob") + ": образ изменился после создания задания"),
                  std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(chip)) << command << ": the programmer was not touched";
    }
    // Bytes of other slots are not the job's: a change there is no change of the job's image.
    slot2[BlkSize + 100] ^= 0x10;
    slot2[5] = 0x77;
    writeBytes(path("fw.bin"), slot2);
    EXPECT_EQ(run({"verify", "--job", path("line3.kjob"), "--quiet"}).status, ExitProblem); // the blank chip differs

    // Nothing is given beside the job.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"program", "--job", path("line3.kjob"), "--slot", "1"},
          std::vector<std::string>{"verify", "--job", path("line3.kjob"), "--voltage", "2.7"},
          std::vector<std::string>{"program", "--job", path("line3.kjob"), "--fill", "0xFF"},
          std::vector<std::string>{"program", "--job", path("line3.kjob"), "--blank-only"},
          std::vector<std::string>{"program", "--job", path("line3.kjob"), "--serial", "0:1:1"},
          std::vector<std::string>{"program", "--job", path("line3.kjob"), path("fw.bin")}}) {
        const CliRun r = run(args);
        EXPECT_EQ(r.status, ExitUsage) << args[3];
        EXPECT_NE(r.err.find("вместе с --job"), std::string::npos) << r.err;
    }
}

// A job file that cannot be what was meant ends the run before the chip is touched, naming the
// file and the reason.
TEST_F(ProductionTest, BadJobFilesAreRefusedBeforeTheChip)
{
    image("fw.bin", pattern(64, 1));
    // A job made with default settings, used as the base that each case edits.
    ASSERT_EQ(run({"job", "create", "-o", path("good.kjob"), "--quiet", path("fw.bin")}).status, ExitOk);
    const std::string good = readFile(path("good.kjob"));
    // Replaces the first occurrence of `from` in the good job. A check fails if it is absent, so a
    // case cannot pass because its edit did nothing.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string content;
        // A substring that must appear in the error; renaming a field is reported as an unknown
        // field under its new name.
        std::string reason;
    } cases[] = {
        {"not JSON", "{\"kestro_job\": 1,", "не JSON"},
        {"not an object", "[1, 2]", "не объект JSON"},
        {"unknown field", edited("\"slot\"", "\"operator\": \"x\", \"slot\""), "неизвестное поле \"operator\""},
        {"missing field", edited("\"blank_only\": false", "\"blank_only_\": false"), "неизвестное поле \"blank_only_\""},
        {"missing sha256", edited("\"sha256\"", "\"sha\""), "неизвестное поле \"sha\""},
        {"newer format", edited("\"kestro_job\": 1", "\"kestro_job\": 2"), "версия формата задания 2 не поддерживается"},
        {"slot out of range", edited("\"slot\": 1", "\"slot\": 5"), "поле \"slot\""},
        {"slot as text", edited("\"slot\": 1", "\"slot\": \"1\""), "поле \"slot\""},
        {"bad voltage", edited("\"voltage\": \"2.7\"", "\"voltage\": \"3.3\""), "поле \"voltage\""},
        {"bad digest", edited("\"sha256\": \"", "\"sha256\": \"zz"), "поле \"sha256\""},
        {"bad serial", edited("\"blank_only\": false", "\"blank_only\": false, \"serial\": \"0:9:1\""), "поле \"serial\""},
        {"missing image", edited("fw.bin\"", "gone.bin\""), "gone.bin"},
    };
    for (const auto& c : cases) {
        writeFile(path("bad.kjob"), c.content);
        // program and verify refuse each bad job in the same way, and neither creates the chip
        // file.
        for (const std::string command : {"program", "verify"}) {
            const CliRun r = run({command, "--job", path("bad.kjob")});
            EXPECT_EQ(r.status, ExitUsage) << c.name;
            EXPECT_NE(r.err.find("kestro-cli: задание " + path("bad.kjob") + ": "), std::string::npos) << c.name << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << "\n" << r.err;
            EXPECT_FALSE(fs::exists(chip)) << c.name;
        }
    }
    // Only a regular file of a sensible size is read as a job.
    writeFile(path("huge.kjob"), std::string(100 * 1024, ' '));
    fs::create_directory(path("folder.kjob"));
    std::vector<std::pair<std::string, std::string>> others{{"huge.kjob", "больше"}, {"folder.kjob", "папка"},
                                                            {"none.kjob", "нет такого файла"}};
#ifndef _WIN32
    // A FIFO and a symbolic link where a job is expected are refused as well, each with its own
    // reason.
    ASSERT_EQ(::mkfifo(path("fifo.kjob").c_str(), 0600), 0);
    fs::create_symlink(path("good.kjob"), path("link.kjob"));
    others.push_back({"fifo.kjob", "FIFO"});
    others.push_back({"link.kjob", "символическая ссылка"});
#endif
    for (const auto& [name, reason] : others) {
        const CliRun r = run({"program", "--job", path(name)});
        EXPECT_EQ(r.status, ExitUsage) << name;
        EXPECT_NE(r.err.find("kestro-cli: задание " + path(name) + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << name << "\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(chip));
}

// Every form of serial number, and the numbers that do not fit.
TEST(SerialNumbers, FormatsAndLimits)
{
    // The text is ADDRESS:LENGTH:START, optionally followed by STEP:FORMAT, with the address in
    // hex. "100:4:1" writes 0x12345678 little-endian as 78 56 34 12, bcd packs 12345 into 01 23
    // 45, dec writes 4711 as "004711", and hex writes 0xBEEF as "BEEF".
    struct Case {
        const char* settings;
        uint64_t number;
        Bytes bytes;
    } cases[] = {
        {"100:4:1", 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {"0x100:4:1:1:le", 0x0102, {0x02, 0x01, 0x00, 0x00}},
        {"100:3:1:1:be", 0x0A0B0C, {0x0A, 0x0B, 0x0C}},
        {"100:3:1:1:bcd", 12345, {0x01, 0x23, 0x45}},
        {"100:6:1:1:dec", 4711, {'0', '0', '4', '7', '1', '1'}},
        {"100:4:1:2:hex", 0xBEEF, {'B', 'E', 'E', 'F'}},
        {"17FFF:1:255:1:le", 255, {0xFF}},
        {"0:8:1:1:be", UINT64_MAX, Bytes(8, 0xFF)},
    };
    for (const auto& c : cases) {
        SerialSettings s;
        std::string error;
        ASSERT_TRUE(SerialSettings::parse(c.settings, s, error)) << c.settings << ": " << error;
        ASSERT_TRUE(s.fits(c.number)) << c.settings;
        EXPECT_EQ(s.bytes(c.number), c.bytes) << c.settings;
        SerialSettings again;
        // The settings written back by text() parse again into the same layout.
        EXPECT_TRUE(SerialSettings::parse(s.text(), again, error)) << s.text();
        EXPECT_EQ(again.bytes(c.number), c.bytes) << s.text();
    }
    struct Limit {
        const char* settings;
        uint64_t largest;
    } limits[] = {{"0:1:1", 255}, {"0:2:1:1:bcd", 9999}, {"0:3:0:1:dec", 999}, {"0:2:0:1:hex", 0xFF}, {"0:2:1:1:be", 0xFFFF}};
    for (const auto& l : limits) {
        SerialSettings s;
        std::string error;
        ASSERT_TRUE(SerialSettings::parse(l.settings, s, error)) << l.settings;
        EXPECT_EQ(s.largest(), l.largest) << l.settings;
        EXPECT_TRUE(s.fits(l.largest));
        EXPECT_FALSE(s.fits(l.largest + 1));
    }
    struct Bad {
        const char* settings;
        const char* says;
    } bad[] = {
        {"100:4", "АДРЕС:ДЛИНА:НАЧАЛО"},
        {"18000:1:0", "адрес в микросхеме"},
        {"17FFF:2:0", "за конец микросхемы"},
        {"0:9:0", "от 1 до 8 байт"},
        {"0:0:0", "от 1 до 8"},
        {"0:11:0:1:bcd", "от 1 до 10"},
        {"0:1:256", "начальный номер 256 не помещается в 1 байт"},
        {"0:2:100:1:bcd", "100"}, // fits: 0100
        {"0:2:10000:1:bcd", "не помещается"},
        {"0:2:1:0", "шаг"},
        {"0:2:1:1:base64", "неизвестный формат"},
        {"xyz:2:1", "адрес"},
        {"0:2:-1", "начальный номер"},
        {"0:2:0:1:be", "одни байты 0x00"}, // reads as the blank place
    };
    for (const auto& b : bad) {
        SerialSettings s;
        std::string error;
        // This entry is in the bad list only to show that 100 fits in two BCD bytes; it must
        // parse.
        if (std::string(b.settings) == "0:2:100:1:bcd") {
            EXPECT_TRUE(SerialSettings::parse(b.settings, s, error)) << error;
            continue;
        }
        EXPECT_FALSE(SerialSettings::parse(b.settings, s, error)) << b.settings;
        EXPECT_NE(error.find(b.says), std::string::npos) << b.settings << ": " << error;
    }
}

// Each chip programmed under a serial job gets the next number, written where the job says and
// recorded in the journal; a number runs out before the chip is touched; a chip that was never
// written to gives its number back.
TEST_F(ProductionTest, SerialNumbersGoIntoEachChipAndTheJournal)
{
    image("fw.bin", pattern(64, 2));
    // Serial numbers go into 2 bytes at 0x200 as decimal text, starting at 98 with a step of 1.
    ASSERT_EQ(run({"job", "create", "-o", path("s.kjob"), "--blank-only", "--serial", "200:2:98:1:dec", "--quiet",
                   path("fw.bin")}).status, ExitOk);
    std::vector<std::string> serials;
    for (int n = 0; n < 2; ++n) {
        fs::remove(chip); // a fresh blank chip
        const CliRun r = run({"program", "--job", path("s.kjob"), "--quiet"});
        EXPECT_EQ(r.status, ExitOk) << r.out << r.err;
        const Bytes onChip = readBytes(chip);
        // Both serial bytes are taken as ASCII characters, so they compare with "98" and "99".
        serials.emplace_back(onChip.begin() + 0x200, onChip.begin() + 0x202);
        EXPECT_TRUE(has(r, "Серийный номер: " + std::to_string(98 + n))) << r.out;
    }
    EXPECT_EQ(serials, (std::vector<std::string>{"98", "99"}));
    // Verify under the job compares everything but the chip's own number, and says it.
    const CliRun verified = run({"verify", "--job", path("s.kjob"), "--quiet"});
    EXPECT_EQ(verified.status, ExitOk) << verified.out;
    EXPECT_EQ(verified.lines().back(), "Серийный номер в микросхеме: 99") << verified.out;
    // The counter holds the next number: 100, after 98 and 99 were used.
    EXPECT_EQ(readFile(path("s.kjob.serial")), "100\n");
    const auto e = journal();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].serial, "98");
    EXPECT_EQ(e[1].serial, "99");
    EXPECT_EQ(e[2].serial, ""); // the verify
    // Every chip's line has the image's digest, the job's: the number is not part of it.
    const std::string job = readFile(path("s.kjob"));
    for (const auto& entry : e)
        EXPECT_NE(job.find("\"sha256\": \"" + entry.sha256 + "\""), std::string::npos) << entry.sha256;

    // 100 does not fit in two digits: refused before the programmer.
    fs::remove(chip);
    // Two decimal digits end at 99, so 100 is refused before the programmer is opened.
    const CliRun out = run({"program", "--job", path("s.kjob"), "--quiet"});
    EXPECT_EQ(out.status, ExitUsage);
    EXPECT_NE(out.err.find("серийные номера исчерпаны: следующий номер 100"), std::string::npos) << out.err;
    EXPECT_FALSE(fs::exists(chip));

    // A chip refused before any page command keeps no number; one that was written to does.
    writeFile(path("s.kjob.serial"), "50\n");
    // A chip filled with 0x01 is not blank; blank-only refuses it before any page command, so its
    // number is given back and the counter stays at 50.
    writeBytes(chip, Bytes(BlkSize, 0x01)); // not blank
    EXPECT_EQ(run({"program", "--job", path("s.kjob"), "--quiet"}).status, ExitProblem);
    EXPECT_EQ(readFile(path("s.kjob.serial")), "50\n");
    ::setenv("KESTRO_DRIVES", ("sim=" + path("no/such/folder/chip.bin")).c_str(), 1); // no programmer at all
    // The sim= file lies in a folder that does not exist, so no programmer is found; the number is
    // again given back.
    EXPECT_EQ(run({"program", "--job", path("s.kjob"), "--quiet"}).status, ExitNoProgrammer);
    EXPECT_EQ(readFile(path("s.kjob.serial")), "50\n");

    // The serial's bytes must be blank in the image.
    Bytes busy = pattern(64, 2);
    busy.resize(0x300, 0x00);
    // 0x201 lies inside the serial place 0x200-0x201, so the image is refused.
    busy[0x201] = 0x20;
    image("busy.bin", busy);
    const CliRun r = run({"program", "--serial", "200:2:1:1:dec", "--quiet", path("busy.bin")});
    EXPECT_EQ(r.status, ExitUsage);
    EXPECT_NE(r.err.find("место серийного номера 00200-00201 в образе не пустое"), std::string::npos) << r.err;
}

// Stations taking numbers at once from one counter never get the same one.
TEST(SerialNumbers, RacingStationsNeverShareANumber)
{
    ScratchDir dir("kestro-serial");
    const SerialCounter counter((dir.path() / "line.kjob.serial").string());
    SerialSettings settings;
    std::string error;
    // Four-byte numbers from 1000; with 4 stations taking 25 each, the numbers must be exactly
    // 1000 to 1099.
    ASSERT_TRUE(SerialSettings::parse("0:4:1000", settings, error));
    constexpr int Stations = 4, Each = 25;
    std::vector<uint64_t> all;
#ifndef _WIN32
    // Separate processes, each writing its numbers into a pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> children;
    for (int s = 0; s < Stations; ++s) {
        const pid_t pid = ::fork();
        // In the child, any failure ends it with status 1. _exit skips the atexit handlers and
        // static destructors inherited from the parent.
        if (pid == 0) {
            ::close(fds[0]);
            for (int i = 0; i < Each; ++i) {
                uint64_t n = 0;
                std::string e;
                if (!counter.take(settings, n, e))
                    ::_exit(1);
                // An 8-byte write is below PIPE_BUF, so POSIX makes it atomic and numbers from
                // different children cannot interleave.
                if (::write(fds[1], &n, sizeof n) != sizeof n)
                    ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(fds[1]);
    // The parent closes its write end first, so the read sees end of file once every child has
    // exited.
    for (uint64_t n; ::read(fds[0], &n, sizeof n) == sizeof n;)
        all.push_back(n);
    ::close(fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Every child must have taken all its numbers and exited with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
#else
    // Without fork, threads share the counter, and the mutex guards the shared vector.
    std::mutex m;
    std::vector<std::thread> threads;
    for (int s = 0; s < Stations; ++s)
        threads.emplace_back([&] {
            for (int i = 0; i < Each; ++i) {
                uint64_t n = 0;
                std::string e;
                if (counter.take(settings, n, e)) {
                    std::lock_guard<std::mutex> lock(m);
                    all.push_back(n);
                }
            }
        });
    for (auto& t : threads)
        t.join();
#endif
    ASSERT_EQ(all.size(), size_t(Stations * Each));
    std::sort(all.begin(), all.end());
    std::string taken = "taken";
    for (size_t i = 0; i < all.size(); ++i) {
        // Once sorted, the numbers must run 1000, 1001, ... with no repeat and no gap.
        EXPECT_EQ(all[i], 1000 + i);
        taken += " " + std::to_string(all[i]);
    }
    // Every number is recorded as taken until its chip ends.
    EXPECT_EQ(readFile(dir.path() / "line.kjob.serial"), std::to_string(1000 + Stations * Each) + "\n" + taken + "\n");

    // Numbers given back in any order are taken again, smallest first, before new ones.
    for (uint64_t n : {1050u, 1099u, 1010u})
        ASSERT_TRUE(counter.giveBack(settings, n, error)) << error;
    for (uint64_t n : all)
        if (n != 1050u && n != 1099u && n != 1010u) {
            ASSERT_TRUE(counter.finished(settings, n, error)) << error;
        }
    // 1099 was the highest number and was given back, so the next number drops to 1099; only 1010
    // and 1050 stay on the free line.
    EXPECT_EQ(readFile(dir.path() / "line.kjob.serial"), "1099\nfree 1010 1050\n");
    // Numbers given back come first, smallest first, then new ones from 1100; each is finished so
    // the file empties again.
    for (uint64_t expected : {1010u, 1050u, 1099u, 1100u}) {
        uint64_t n = 0;
        ASSERT_TRUE(counter.take(settings, n, error)) << error;
        EXPECT_EQ(n, expected);
        ASSERT_TRUE(counter.finished(settings, n, error)) << error;
    }
    // With nothing taken and nothing free, only the next number, 1101, is left.
    EXPECT_EQ(readFile(dir.path() / "line.kjob.serial"), "1101\n");
}

} // namespace

namespace {

// A gang of four on a serial job: four distinct numbers, four journal lines with them, one table;
// the same parts put back are refused as not blank, and their numbers come back.
TEST_F(ProductionTest, AGangOfFourOnASerialJob)
{
    image("fw.bin", pattern(256, 4));
    // Serial numbers go into 2 big-endian bytes at 0x400, starting at 7.
    ASSERT_EQ(run({"job", "create", "-o", path("gang.kjob"), "--blank-only", "--serial", "400:2:7:1:be", "--quiet",
                   path("fw.bin")}).status, ExitOk);
    std::string drives;
    for (int i = 0; i < 4; ++i)
#ifdef _WIN32
        drives += (i ? ";sim=" : "sim=") + path("site" + std::to_string(i) + ".chip"); // names have colons
#else
        // The drives are separated by ':' here, and by ';' under Windows.
        drives += (i ? ":sim=" : "sim=") + path("site" + std::to_string(i) + ".chip");
#endif
    ::setenv("KESTRO_DRIVES", drives.c_str(), 1);
    // --all runs the job on every drive in KESTRO_DRIVES.
    const CliRun r = run({"program", "--job", path("gang.kjob"), "--all", "--quiet"});
    EXPECT_EQ(r.status, ExitOk) << r.out << r.err;
    std::set<int> onChips;
    for (int i = 0; i < 4; ++i) {
        const Bytes c = readBytes(path("site" + std::to_string(i) + ".chip"));
        ASSERT_EQ(c.size(), size_t(BlkSize));
        // Decodes the big-endian number at 0x400.
        onChips.insert(c[0x400] << 8 | c[0x401]);
    }
    EXPECT_EQ(onChips, (std::set<int>{7, 8, 9, 10}));
    std::set<std::string> inTable, inJournal;
    const Lines lines = r.lines();
    const auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("МЕСТО", 0) == 0; });
    // The table header starting with МЕСТО must be followed by exactly four rows, the last lines
    // of the output.
    ASSERT_EQ(lines.end() - header, 5) << r.out;
    for (auto row = header + 1; row != lines.end(); ++row) {
        std::istringstream words(*row);
        std::string site, device, serial, result;
        // The first four whitespace-separated words of a row are the site, device, serial number
        // and result.
        words >> site >> device >> serial >> result;
        inTable.insert(serial);
        EXPECT_EQ(result, "выполнено") << *row;
    }
    for (const JournalEntry& e : journal())
        inJournal.insert(e.serial);
    EXPECT_EQ(inTable, (std::set<std::string>{"7", "8", "9", "10"}));
    EXPECT_EQ(inJournal, inTable);
    // Four numbers used, 7 to 10, so 11 is next.
    EXPECT_EQ(readFile(path("gang.kjob.serial")), "11\n");

    // The same parts again: refused, nothing written, the numbers given back.
    const CliRun again = run({"program", "--job", path("gang.kjob"), "--all", "--quiet"});
    EXPECT_EQ(again.status, ExitProblem) << again.out;
    const Lines againLines = again.lines();
    EXPECT_EQ(std::count_if(againLines.begin(), againLines.end(),
                            [](const std::string& l) { return l.find(" не чистая ") != std::string::npos; }),
              4)
        << again.out;
    // The four numbers taken for the refused parts all came back, so the next number is again 11.
    EXPECT_EQ(readFile(path("gang.kjob.serial")), "11\n");
    // A number given back names no chip: neither in the table nor in the journal.
    for (const std::string& row : againLines)
        if (row.find(" не чистая ") != std::string::npos) {
            std::istringstream words(row);
            std::string site, device, serial;
            words >> site >> device >> serial;
            // A refused part shows "-" in the serial column.
            EXPECT_EQ(serial, "-") << row;
        }
    const auto entries = journal();
    // Four entries for the parts programmed, then four for the refusals, each without a serial
    // number.
    ASSERT_EQ(entries.size(), 8u);
    for (size_t i = 4; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].serial, "") << i;
}

} // namespace

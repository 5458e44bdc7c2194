// kestro-cli run in-process: every subcommand against the emulated programmer behind
// KESTRO_DRIVES=sim=PATH (whose chip persists in PATH from one call to the next), the exit
// statuses, the exact lines on standard output, the messages on standard error, Ctrl-C, and the
// conversion of HEX files written by standard tools. (The journal it keeps: test_journal.cpp.)
#ifndef _WIN32
#include "support/Nobody.h"
#include <sys/resource.h>
#endif
#include "support/Portable.h"
#include "support/CliRun.h"
#ifdef _WIN32
#include <windows.h>
#endif
#include "support/ExternalTool.h"
#include "support/Files.h"
#include "support/TestData.h"
#include "cli/CommandLine.h"
#include "cli/Console.h"
#include "cli/StopSignals.h"
#include "ops/Session.h"
#include "support/TestRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ext/stdio_filebuf.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Taken from Session rather than typed out, so the exact-line checks below follow whatever banner
// the session prints; it is the first log line of every run that goes looking for a programmer.
const std::string Banner = Session::bannerLine();
// The last log line of discovery when a programmer answers; its counterpart below is the last line
// when none does.
const std::string Found = "Программатор подключен.";
const std::string NotFound = "Программатор отключен.";

// Asks the running tool to stop from outside: the signal on Linux, the console's event that stands
// for it on Windows (Ctrl-C for SIGINT, Ctrl-Break for SIGTERM).
void requestStop(int sig)
{
#ifdef _WIN32
    // Windows has no raised signal here: the console handler is called directly, SIGINT standing
    // for Ctrl-C and every other number for Ctrl-Break.
    StopSignals::onConsoleEvent(sig == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT);
#else
    // raise delivers the signal in the calling thread before it returns, so the stop is requested
    // inside the emulated programmer's callback, in the middle of the pass.
    std::raise(sig);
#endif
}

// Each test gets a scratch folder of its own, KESTRO_DRIVES naming one emulated programmer whose
// chip lives in chip.bin there, and XDG_STATE_HOME inside the same folder; TearDown puts both
// variables back as they were.
struct CliTest : ::testing::Test {
    test::ScratchDir scratch{"kestro-cli"};
    fs::path dir = scratch.path();
    // The tests read the absence of this file as proof that no run opened the emulated programmer,
    // so nothing but the programmer may create it.
    std::string chip; // the emulated programmer's chip file
    // Empty when the variable was unset before the test, so TearDown unsets it rather than leaving
    // an empty value.
    std::optional<std::string> savedDrives, savedState;

    void SetUp() override
    {
        // Saved before drives() overwrites it below.
        if (const char* d = std::getenv("KESTRO_DRIVES"))
            savedDrives = d;
        // A failed ASSERT in SetUp skips the test body, so no test runs with paths inside a folder
        // that was never made.
        ASSERT_TRUE(scratch);
        chip = path("chip.bin");
        drives("sim=" + chip);
        // Whatever the tool keeps under XDG_STATE_HOME lands in the scratch folder instead of the
        // user's own, and goes with it.
        if (const char* st = std::getenv("XDG_STATE_HOME"))
            savedState = st;
        ::setenv("XDG_STATE_HOME", path("state").c_str(), 1);
#ifndef _WIN32
        // The runs here stand for a tool started from an ordinary shell: a signal a background
        // job of a script would have ignored (SIGINT, SIGQUIT) has its own action again.
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
            std::signal(sig, SIG_DFL);
#endif
    }
    // Restores the environment in the opposite sense of SetUp: the saved value if there was one,
    // otherwise no variable at all.
    void TearDown() override
    {
        if (savedDrives)
            drives(*savedDrives);
        else
            ::unsetenv("KESTRO_DRIVES");
        if (savedState)
            ::setenv("XDG_STATE_HOME", savedState->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
    }

    // All files of a test, given or expected, are named through this, so each lives in the scratch
    // folder.
    std::string path(const std::string& name) const { return (dir / name).string(); }
    static void drives(const std::string& list) { ::setenv("KESTRO_DRIVES", list.c_str(), 1); }

    // Runs the tool in this process with string streams for standard output and standard error,
    // returning the exit status with both texts for exact comparison.
    CliRun run(const std::vector<std::string>& args, const CliOptions& opt = {})
    {
        std::ostringstream out, err;
        const int status = runCli(args, out, err, opt);
        return {status, out.str(), err.str()};
    }

    // Thin wrappers over the shared test helpers, so the test bodies read the same whatever the
    // support library names them.
    static void writeFile(const std::string& p, const Bytes& b) { test::writeBytes(p, b); }
    static void writeText(const std::string& p, const std::string& s) { test::writeFile(p, s); }
    static Bytes readFile(const std::string& p) { return test::readBytes(p); }
    // A raw image file with `data` at the start of chip slot `slot` (0-based), zeros before it.
    std::string imageFile(const std::string& name, const Bytes& data, int slot = 0)
    {
        // Slots are BlkSize bytes each; the messages tested below put slot 2 at 18000-2FFFF, so
        // slot index 1 means 0x18000 zero bytes before the data.
        Bytes b(size_t(slot) * BlkSize, 0x00);
        b.insert(b.end(), data.begin(), data.end());
        writeFile(path(name), b);
        return path(name);
    }
};

// ---- Command line ----

TEST_F(CliTest, UsageErrorsExitWithTwoBeforeAnyProgrammerIsOpened)
{
    // A real file, so cases that name it fail on their syntax alone and not on a missing file.
    const std::string f = imageFile("a.bin", Bytes(16, 0));
    // message is looked for after the "kestro-cli: " prefix anywhere on standard error, not as the
    // whole text.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "не указана команда"},
        {{"erase"}, "неизвестная команда \"erase\""},
        {{"read", "--slot", "5", "-o", "x.bin"}, "недопустимый номер микросхемы \"5\": допустимы 1, 2, 3, 4"},
        {{"read", "--slot=0", "-o", "x.bin"}, "недопустимый номер микросхемы \"0\""},
        {{"verify", "--slot", "12", f}, "недопустимый номер микросхемы \"12\""},
        {{"read", "--voltage", "3.3", "-o", "x.bin"}, "недопустимое напряжение чтения \"3.3\": допустимы 2.7 и 3.6"},
        {{"verify", "--fill", "0x12", f}, "недопустимое заполнение \"0x12\": допустимы 0x00 и 0xFF"},
        {{"read"}, "read: укажите файл для сохранения образа: -o ФАЙЛ"},
        {{"read", "-o"}, "read: параметру -o нужно значение"},
        {{"read", "--slot"}, "read: параметру --slot нужно значение"},
        {{"verify"}, "verify: укажите файл образа"},
        {{"program", "--slot", "2"}, "program: укажите файл образа"},
        {{"convert", f}, "convert: укажите входной и выходной файлы"},
        {{"verify", f, "b.bin"}, "verify: лишний аргумент \"b.bin\""},
        {{"detect", "now"}, "detect: лишний аргумент \"now\""},
        {{"program", "--voltage", "3.6", f}, "program: неизвестный параметр \"--voltage\""},
        {{"convert", "--slot", "2", f, "o.bin"}, "convert: неизвестный параметр \"--slot\""},
        {{"read", "--force", "-o", "x.bin"}, "read: неизвестный параметр \"--force\""},
        {{"read", "-x", "-o", "x.bin"}, "read: неизвестный параметр \"-x\""},
        {{"read", "--dry-run", "-o", "x.bin"}, "read: неизвестный параметр \"--dry-run\""},
        {{"program", "--dry-run=yes", f}, "program: параметру --dry-run значение не нужно"},
        {{"program", "--format", "srec7", f}, "недопустимый формат \"srec7\""},
        {{"--slot", "2"}, "неизвестный параметр \"--slot\""},
    };
    // Every case is checked, and where names its arguments so a failure says which command line it
    // was.
    for (const auto& c : cases) {
        const std::string where = ::testing::PrintToString(c.args);
        const CliRun r = run(c.args);
        // Each syntax error has the same status and prints nothing on standard output, not even
        // the banner.
        EXPECT_EQ(r.status, ExitUsage) << where;
        EXPECT_EQ(r.out, "") << where;
        EXPECT_NE(r.err.find("kestro-cli: " + c.message), std::string::npos) << where << "\n" << r.err;
        // Every message also points to the help.
        EXPECT_NE(r.err.find("kestro-cli --help"), std::string::npos) << where;
    }
    // Checked once after all cases: had any of them reached discovery, the emulated chip file
    // would exist.
    EXPECT_FALSE(fs::exists(chip)) << "no command line error reaches the programmer";
}

TEST_F(CliTest, OptionsAcceptBothSpellingsAndAnyCaseOfTheFill)
{
    // One slot's worth of 0x5A in the chip file, so the read image shows where slot 4 begins.
    std::ofstream(chip, std::ios::binary).write(std::string(BlkSize, '\x5A').data(), BlkSize);
    const std::string out = path("o.bin");
    // Five spellings of the same read: option=value, option then value, -o glued to its value, the
    // long --output, the options in any order and the fill in any case of its letters and prefix.
    for (auto args : {std::vector<std::string>{"read", "--slot=4", "--fill=0xff", "--voltage=3.6", "-o", out},
                      std::vector<std::string>{"read", "--fill", "0XFF", "--slot", "4", "--output", out},
                      std::vector<std::string>{"read", "-o", out, "--fill", "0xFF", "--slot", "4"},
                      std::vector<std::string>{"read", "-o" + out, "--fill=0xFF", "--slot=4"},
                      std::vector<std::string>{"read", "--output=" + out, "--fill=0xFF", "--slot=4"}}) {
        // Removed first, so a file left by the previous spelling cannot make this one pass.
        fs::remove(out);
        ASSERT_EQ(run(args).status, ExitOk) << ::testing::PrintToString(args);
        const Bytes img = readFile(out);
        ASSERT_EQ(img.size(), MSize);
        // With --slot 4 the chip lands at 3 * BlkSize; the byte just before it is the last of slot
        // 3, which is the fill 0xFF.
        EXPECT_EQ(img[3 * BlkSize - 1], 0xFF);
        EXPECT_EQ(img[3 * BlkSize], 0x5A);
    }
}

// --version and --help answer even after a subcommand, with status zero and without opening the
// programmer.
TEST_F(CliTest, HelpAndVersion)
{
    for (auto args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"-V"},
                      std::vector<std::string>{"read", "-V"}}) {
        const CliRun r = run(args);
        EXPECT_EQ(r.status, ExitOk);
        EXPECT_EQ(r.out, std::string("kestro-cli ") + KESTRO_VERSION + "\n");
    }
    CliRun r;
    for (auto args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
                      std::vector<std::string>{"program", "-h"}}) {
        r = run(args);
        EXPECT_EQ(r.status, ExitOk);
        // The help must name every command, every option and the KESTRO_DRIVES syntax with its
        // sim= form.
        for (const char* word : {"detect", "read", "verify", "program", "convert", "--slot", "--voltage",
                                 "--fill", "KESTRO_DRIVES", "sim="})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    EXPECT_FALSE(fs::exists(chip));
}

// The leading dash makes "-image.bin" a cluster of short options, and the first unknown letter is
// the one reported; after "--" the same word is a file name.
TEST_F(CliTest, FileNamesThatLookLikeOptions)
{
    // A file named "-image.bin" in the current folder: an option unless "--" comes first.
    imageFile("-image.bin", Bytes(BlkSize, 0x00));
    // The current folder is changed so the bare name resolves to the scratch file, and set back
    // before any check.
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    const CliRun asOption = run({"verify", "-image.bin"});
    // The image is all zeros, which the fresh emulated chip matches, so the file form verifies
    // with status zero.
    const CliRun asFile = run({"verify", "--slot", "1", "--", "-image.bin"});
    fs::current_path(before);
    EXPECT_EQ(asOption.status, ExitUsage);
    EXPECT_NE(asOption.err.find("неизвестный параметр \"-i\""), std::string::npos) << asOption.err;
    EXPECT_EQ(asFile.status, ExitOk) << asFile.err;
}

// ---- detect ----

TEST_F(CliTest, DetectExitsZeroOnlyWhenAProgrammerAnswers)
{
    // drives is what KESTRO_DRIVES holds for the case, status the expected exit status and last
    // the expected last log line.
    struct Case {
        std::string drives;
        int status;
        std::string last;
    } cases[] = {
        {"sim=" + chip, ExitOk, Found},
        {driveList({"", "", "sim=" + chip}), ExitOk, Found}, // drive 3
        {"", ExitNoProgrammer, NotFound},
        {"sim=" + path("no/such/folder/chip.bin"), ExitNoProgrammer, NotFound},
        {path("plain.img"), ExitNoProgrammer, NotFound}, // an ordinary file: no signature
    };
    // Written before the loop, since the last case names it: eight kilobytes of zeros that open
    // but carry no programmer's signature.
    writeFile(path("plain.img"), Bytes(8192, 0));
    for (const auto& c : cases) {
        drives(c.drives);
        const CliRun r = run({"detect"});
        EXPECT_EQ(r.status, c.status) << c.drives;
        // detect logs exactly the banner and the outcome, and writes nothing on standard error,
        // found or not.
        EXPECT_EQ(r.lines(), (Lines{Banner, c.last})) << c.drives;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CliTest, OperationsWithoutAProgrammerExitThree)
{
    // An empty drive list leaves nothing to search, so each operation stops at discovery.
    drives("");
    const std::string f = imageFile("a.bin", Bytes(16, 0));
    for (auto args : {std::vector<std::string>{"read", "-o", path("o.bin")}, std::vector<std::string>{"verify", f},
                      std::vector<std::string>{"program", f}}) {
        const CliRun r = run(args);
        EXPECT_EQ(r.status, ExitNoProgrammer) << args[0];
        EXPECT_EQ(r.lines(), (Lines{Banner, NotFound})) << args[0];
    }
    // A read with no programmer creates no output file.
    EXPECT_FALSE(fs::exists(path("o.bin")));
}

// ---- read ----

TEST_F(CliTest, ReadPlacesTheChipInItsSlotOfAFilledImage)
{
    // One slot of random bytes, seeded so every run sees the same chip.
    const Bytes data = randomBytes(BlkSize, 7);
    writeFile(chip, data);
    struct Case {
        std::vector<std::string> options;
        int slot;
        uint8_t fill;
    } cases[] = {
        {{}, 0, 0x00},
        {{"--slot", "2", "--fill", "0xFF"}, 1, 0xFF},
        {{"--slot", "4", "--voltage", "3.6", "--fill", "0x00"}, 3, 0x00},
    };
    for (const auto& c : cases) {
        const std::string out = path("image.bin");
        // Removed so the size check below sees only this case's file.
        fs::remove(out);
        std::vector<std::string> args{"read", "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun r = run(args);
        ASSERT_EQ(r.status, ExitOk) << r.err;
        EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Чтение.", "Операция выполнена.", "Сохранение файла " + out}));
        const Bytes img = readFile(out);
        ASSERT_EQ(img.size(), MSize) << "the whole image, under the name given";
        // Expected image: MSize bytes of the fill with the chip's bytes copied in at slot *
        // BlkSize; for slot index 1 and fill 0xFF, bytes 0 to BlkSize-1 are 0xFF, the chip
        // follows, the rest is 0xFF again.
        Bytes expected(MSize, c.fill);
        std::copy(data.begin(), data.end(), expected.begin() + c.slot * BlkSize);
        EXPECT_TRUE(img == expected) << "slot " << c.slot + 1;
    }
}

// The output folder does not exist, and that is found before discovery: the status is a usage
// error, nothing is logged and the chip file is never made.
TEST_F(CliTest, ReadThatCannotSaveExitsTwoBeforeTheChipIsRead)
{
    // Found out before the chip is read: the programmer is not even looked for.
    const std::string out = path("missing/dir/image.bin");
    const CliRun r = run({"read", "-o", out});
    EXPECT_EQ(r.status, ExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Ошибка записи файла " + out + ": Нет такого файла или каталога.\n");
    EXPECT_FALSE(fs::exists(chip));
}

TEST_F(CliTest, ReadKeepsAnEarlierFileWhenTheReadFails)
{
    // A catalog of test programmers takes the place of KESTRO_DRIVES, so the programmer can be
    // given faults; this one disappears at page 3 of the read.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    model->faults.unplugAtPage = 3;
    // A file of three bytes already under the output name: the failed read must leave it as it
    // was.
    const std::string out = imageFile("image.bin", Bytes{1, 2, 3});
    CliOptions opt;
    opt.catalog = &catalog;
    const CliRun r = run({"read", "-o", out}, opt);
    EXPECT_EQ(r.status, ExitNoProgrammer);
    // A programmer that goes away mid-read ends with the no-programmer status and the read-error
    // and interrupted lines, not with a save.
    EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Чтение.", "Oшибка чтения!", "Операция прервана."}));
    EXPECT_EQ(readFile(out), (Bytes{1, 2, 3}));
}

// ---- verify ----

TEST_F(CliTest, VerifyReportsEveryDifferenceOfTheChosenSlot)
{
    // index is the offset within the slot; image and chip are the byte the file holds and the one
    // the chip holds there.
    const Bytes data = randomBytes(BlkSize, 11);
    struct Diff {
        uint32_t index; // within the chip
        uint8_t image, chip;
    };
    struct Case {
        int slot;
        std::vector<Diff> diffs;
        int status;
        // Each difference is logged with its address across the whole image and both bytes in
        // binary; for slot index 2 the offset 0x100 becomes 2 * 0x18000 + 0x100, printed as 30100.
        Lines tail;
    } cases[] = {
        {0, {}, ExitOk, {"Операция выполнена."}},
        {0,
         {{5, 0x0F, 0x3C}, {0x17FFF, 0x00, 0x01}},
         ExitProblem,
         {"Oшибка сравнения по адресу: 00005: 00001111 (микросхема 00111100)", "Oшибка сравнения по адресу: 17FFF: 00000000 (микросхема 00000001)",
          "Несовпадений: 2", "Операция выполнена."}},
        {2,
         {{0x100, 0x80, 0x00}},
         ExitProblem,
         {"Oшибка сравнения по адресу: 30100: 10000000 (микросхема 00000000)", "Несовпадений: 1", "Операция выполнена."}},
    };
    for (const auto& c : cases) {
        // Both copies start equal, then each difference puts its own byte on each side.
        Bytes image = data, onChip = data;
        for (const auto& d : c.diffs)
            image[d.index] = d.image, onChip[d.index] = d.chip;
        writeFile(chip, onChip);
        const std::string f = imageFile("image.bin", image, c.slot);
        // The option is 1-based, hence slot + 1.
        const CliRun r = run({"verify", "--slot", std::to_string(c.slot + 1), f});
        EXPECT_EQ(r.status, c.status) << "slot " << c.slot + 1;
        // Every verify logs the loading of the file and the start of the pass before the tail of
        // the case.
        Lines expected{Banner, Found, "Загрузка файла " + f, "Верификация."};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(r.lines(), expected);
        EXPECT_EQ(r.err, "");
    }
}

// The short file is loaded over an image already filled with the fill byte, so the fill decides
// whether the uncovered half matches.
TEST_F(CliTest, VerifyFillsTheImageBeforeLoadingAShortFile)
{
    // The file covers only the first half of slot 1; the rest of the slot is the fill byte.
    Bytes onChip(BlkSize, 0xFF);
    const Bytes half = randomBytes(BlkSize / 2, 3);
    std::copy(half.begin(), half.end(), onChip.begin());
    writeFile(chip, onChip);
    const std::string f = imageFile("half.bin", half);
    // With fill 0xFF the uncovered half equals the chip's 0xFF bytes; with the default 0x00, each
    // of the BlkSize / 2 bytes there differs, which the count line says.
    EXPECT_EQ(run({"verify", "--fill", "0xFF", f}).status, ExitOk);
    const CliRun r = run({"verify", f});
    EXPECT_EQ(r.status, ExitProblem);
    EXPECT_EQ(r.lines().back(), "Операция выполнена.");
    // The count of differences is the line before the last.
    EXPECT_EQ(r.lines()[r.lines().size() - 2], "Несовпадений: " + std::to_string(BlkSize / 2));
}

// ---- program ----

TEST_F(CliTest, ProgramThenVerifyAndReadBackThroughThePersistentChip)
{
    // The image file places the data in slot index 1, which --slot 2 selects.
    const Bytes data = randomBytes(BlkSize, 5);
    const std::string f = imageFile("image.bin", data, 1);
    const CliRun p = run({"program", "--slot", "2", f});
    EXPECT_EQ(p.status, ExitOk) << p.err;
    EXPECT_EQ(p.lines(), (Lines{Banner, Found, "Загрузка файла " + f, "Программирование микросхемы.",
                                "Верификация при 3.6B", "Операция выполнена."}));
    // The emulated chip file holds one chip, so after programming it equals the slot's data alone.
    EXPECT_TRUE(readFile(chip) == data);

    // The chip persists between runs: verifying slot 2 matches, while the default slot 1 compares
    // the file's zeros with the programmed data.
    EXPECT_EQ(run({"verify", "--slot", "2", f}).status, ExitOk);
    EXPECT_EQ(run({"verify", f}).status, ExitProblem) << "slot 1 of the file is all zeros";
    const std::string back = path("back.bin");
    // Reading slot 2 back gives a whole image with the default fill 0x00 and the data at BlkSize.
    ASSERT_EQ(run({"read", "--slot", "2", "-o", back}).status, ExitOk);
    Bytes expected(MSize, 0x00);
    std::copy(data.begin(), data.end(), expected.begin() + BlkSize);
    EXPECT_TRUE(readFile(back) == expected);
}

// The chip holds bits the image lacks at two places: 0x01 where the image has 0x00, and 0xF0 where
// it has 0x0F; both are reported at their image addresses in slot 3, 30010 and 32345.
TEST_F(CliTest, ProgramRefusesAChipWithBlockedBitsAndWritesNothing)
{
    Bytes onChip(BlkSize, 0x00);
    onChip[0x10] = 0x01;
    onChip[0x2345] = 0xF0;
    writeFile(chip, onChip);
    Bytes image(BlkSize, 0x00);
    image[0x2345] = 0x0F;
    // A byte that would need programming; the unchanged chip file below shows that nothing was
    // written once the chip was refused.
    image[0x9000] = 0x55; // pending, but nothing is programmed on a refused chip
    const std::string f = imageFile("image.bin", image, 2);
    const CliRun r = run({"program", "--slot", "3", f});
    EXPECT_EQ(r.status, ExitProblem);
    // The log ends with the refusal lines: no completion line follows a refused chip.
    EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Загрузка файла " + f, "Программирование микросхемы.",
                                "Запись невозможна по адресу: 30010: 00000000 (микросхема 00000001)",
                                "Запись невозможна по адресу: 32345: 00001111 (микросхема 11110000)"}));
    EXPECT_TRUE(readFile(chip) == onChip);
}

TEST_F(CliTest, ProgramThatCannotWriteEveryByteExitsOne)
{
    // With ignorePrograms at 1000 the programmer leaves both bytes of the image unwritten; the
    // last line counts them and the supply ends off.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    model->faults.ignorePrograms = 1000;
    CliOptions opt;
    opt.catalog = &catalog;
    const std::string f = imageFile("image.bin", Bytes{0x01, 0x02});
    const CliRun r = run({"program", f}, opt);
    EXPECT_EQ(r.status, ExitProblem);
    EXPECT_EQ(r.lines().back(), "Не записано байт: 2");
    EXPECT_EQ(model->supplyLevel(), 0);
}

TEST_F(CliTest, RefusedSupplyIsALinkFailure)
{
    // The supply command for reading is answered with status 0, which every operation treats as a
    // lost programmer and logs as an overload of the supply.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    model->faults.statusFor[CmdPowerV1] = 0;
    CliOptions opt;
    opt.catalog = &catalog;
    const std::string f = imageFile("image.bin", Bytes{1});
    for (auto args : {std::vector<std::string>{"read", "-o", path("o.bin")}, std::vector<std::string>{"verify", f},
                      std::vector<std::string>{"program", f}}) {
        const CliRun r = run(args, opt);
        EXPECT_EQ(r.status, ExitNoProgrammer) << args[0];
        EXPECT_EQ(r.lines().back(), "Перегрузка питания!") << args[0];
        // Even after the refusal, the last command sent switches the supply off.
        EXPECT_EQ(model->commands().back().code, CmdPowerOff) << "the supply off on the way out";
    }
}

TEST_F(CliTest, VoltageOptionSelectsTheReadSupply)
{
    // The supply command is the first one each operation sends, so its code shows the voltage
    // chosen: V1 by default and for 2.7, V2 for 3.6.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    CliOptions opt;
    opt.catalog = &catalog;
    const std::string f = imageFile("image.bin", Bytes(BlkSize, 0x00));
    struct Case {
        std::vector<std::string> args;
        uint8_t supply;
    } cases[] = {
        {{"read", "-o", path("o.bin")}, CmdPowerV1},
        {{"read", "--voltage", "3.6", "-o", path("o.bin")}, CmdPowerV2},
        {{"verify", "--voltage", "3.6", f}, CmdPowerV2},
        {{"verify", "--voltage", "2.7", f}, CmdPowerV1},
    };
    for (const auto& c : cases) {
        // Cleared so each case sees only its own commands.
        model->clearCommands();
        ASSERT_EQ(run(c.args, opt).status, ExitOk);
        ASSERT_FALSE(model->commands().empty());
        EXPECT_EQ(model->commands().front().code, c.supply) << ::testing::PrintToString(c.args);
        EXPECT_EQ(model->commands().back().code, CmdPowerOff);
    }
}

// ---- files that are not read whole ----

TEST_F(CliTest, AFileNotReadWholeIsNeitherConvertedNorProgrammed)
{
    // One byte more than the image holds.
    Bytes big(MSize + 1, 0x11);
    writeFile(path("big.bin"), big);
    const std::string eof = ":00000001FF\n";
    // The string ends in a newline, so the character before it is the last digit of the checksum;
    // flipping its low bit makes the checksum wrong while keeping a hex digit.
    std::string badSum = rec(0, 4, {5, 6, 7, 8}) + "\n";
    badSum[badSum.size() - 2] ^= 1;
    writeText(path("sum.hex"), rec(0, 0, {1, 2, 3, 4}) + "\n" + badSum + eof);
    writeText(path("beyond.HEX"), rec(4, 0, {0x00, 0x06}) + "\n" + rec(0, 0, {0x42}) + "\n" + eof);
    // Upper address 0x0005 with offset 0xFFFE: four bytes at 0x5FFFE to 0x60001, two inside the
    // image and two beyond, which refuses the whole file.
    writeText(path("straddle.hexout"), rec(4, 0, {0x00, 0x05}) + "\n" + rec(0, 0xFFFE, {1, 2, 3, 4}) + "\n" + eof);
    writeText(path("short.hex"), ":10000000\n");
    writeText(path("beyond.s19"), "S00600006B6573B6\nS104000001FA\nS30700060000AABB8D\nS9030000FC\n");
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {path("big.bin"), "Выход за пределы адресного пространства! Файл длиннее образа (0x60000 байт)."},
        {path("beyond.HEX"), "Выход за пределы адресного пространства! Данные строки 2 лежат за адресом 5FFFF."},
        {path("straddle.hexout"), "Выход за пределы адресного пространства! Данные строки 2 лежат за адресом 5FFFF."},
        {path("beyond.s19"), "Выход за пределы адресного пространства! Данные строки 3 лежат за адресом 5FFFF."},
        {path("sum.hex"), "Ошибка контрольной суммы в строке 2!"},
        {path("short.hex"), "Строка 1 слишком короткая!"},
        {path("absent.bin"), "Ошибка чтения файла " + path("absent.bin") + ": Нет такого файла или каталога."},
        {path("absent.hex"), "Не удалось открыть файл " + path("absent.hex") + ": Нет такого файла или каталога."},
    };
    for (const auto& c : cases) {
        const std::string out = path("out.bin");
        CliRun r = run({"convert", c.file, out});
        // convert refuses each file with a usage status, its message on standard error and no
        // output file.
        EXPECT_EQ(r.status, ExitUsage) << c.file;
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(r.lines(), (Lines{"Загрузка файла " + c.file}));
        EXPECT_FALSE(fs::exists(out)) << c.file;

        // The same file refused by program and verify with the same message, before any banner:
        // loading comes before discovery.
        for (const char* cmd : {"program", "verify"}) {
            r = run({cmd, c.file});
            EXPECT_EQ(r.status, ExitUsage) << cmd << " " << c.file;
            EXPECT_EQ(r.err, c.message + "\n");
            EXPECT_EQ(r.lines(), (Lines{"Загрузка файла " + c.file})) << "no banner, no discovery";
        }
    }
    // Not one of the runs opened the programmer.
    EXPECT_FALSE(fs::exists(chip)) << "the programmer was never opened";
}

// ---- convert ----

TEST_F(CliTest, ConvertSavesTheWholeImageUnderTheGivenName)
{
    // A suffix that is neither HEX nor S-record: the file is loaded as a raw image.
    const Bytes part = randomBytes(1000, 9);
    const std::string in = imageFile("part.rbf", part);
    const std::string out = path("image.dat");
    CliRun r = run({"convert", "--fill", "0xFF", in, out});
    EXPECT_EQ(r.status, ExitOk);
    EXPECT_EQ(r.lines(), (Lines{"Загрузка файла " + in, "Сохранение файла " + out}));
    // The 1000 bytes at the start of an MSize image of the fill 0xFF.
    Bytes expected(MSize, 0xFF);
    std::copy(part.begin(), part.end(), expected.begin());
    EXPECT_TRUE(readFile(out) == expected);

    // An output folder that does not exist is a usage error, with the system's reason in the
    // message.
    r = run({"convert", in, path("no/dir/x.bin")});
    EXPECT_EQ(r.status, ExitUsage);
    EXPECT_EQ(r.err, "Ошибка записи файла " + path("no/dir/x.bin") + ": Нет такого файла или каталога.\n");
    EXPECT_FALSE(fs::exists(chip)) << "convert does not look for a programmer";
}

#ifndef _WIN32
// A FIFO, a device or a folder given as the image is refused at once, named with the reason;
// nothing waits for a writer and the programmer is not touched.
TEST_F(CliTest, ImageFilesThatAreNotRegularFilesAreRefusedAtOnce)
{
    // Reading a FIFO would wait for a writer; both suffixes are tried, so the HEX and the raw
    // loaders each refuse it at once.
    ASSERT_EQ(::mkfifo(path("pipe.hex").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("pipe.bin").c_str(), 0600), 0);
    fs::create_directory(path("folder.bin"));
    const std::string pipe = "Это именованный канал, а не обычный файл.";
    struct Case {
        std::string file, cause;
    } cases[] = {
        {path("pipe.hex"), pipe},
        {path("pipe.bin"), pipe},
        {"/dev/zero", "Это символьное устройство, а не обычный файл."},
        {path("folder.bin"), "Это каталог."},
    };
    for (const auto& c : cases) {
        for (const char* cmd : {"convert", "verify", "program"}) {
            std::vector<std::string> args{cmd, c.file};
            // convert needs an output name as well; verify and program take the file alone.
            if (std::string(cmd) == "convert")
                args.push_back(path("out.bin"));
            const CliRun r = run(args);
            EXPECT_EQ(r.status, ExitUsage) << cmd << " " << c.file;
            // The message names the kind of file, so the reason is not a read that blocked or
            // failed later.
            EXPECT_EQ(r.err, "Ошибка чтения файла " + c.file + ": " + c.cause + "\n");
            EXPECT_EQ(r.lines(), (Lines{"Загрузка файла " + c.file}));
        }
    }
    EXPECT_FALSE(fs::exists(path("out.bin")));
    EXPECT_FALSE(fs::exists(chip)) << "the programmer was never opened";
}

// Run as root: a link another user planted in a shared folder is not written through by read -o
// or convert; the target of the link keeps its contents.
TEST_F(CliTest, SavesRefuseLinksPlantedByOthers)
{
    KESTRO_NEEDS_ROOT();
    ::chmod(dir.c_str(), 0755);
    const std::string shared = path("shared"), victim = path("victim.bin");
    ASSERT_TRUE(makeSharedFolder(shared));
    writeText(victim, "root's file");
    const std::string link = shared + "/image.bin";
    // The link is made by nobodyLinks and points at a file of root's; writing through it would
    // replace that file's text.
    ASSERT_TRUE(nobodyLinks(victim, link));
    const std::string in = imageFile("in.bin", Bytes(16, 0x11));
    const std::string why = ": символьная ссылка " + link + " принадлежит другому пользователю.\n";

    CliRun r = run({"convert", in, link});
    EXPECT_EQ(r.status, ExitUsage);
    EXPECT_EQ(r.err, "Ошибка записи файла " + link + why);
    r = run({"read", "-o", link});
    EXPECT_EQ(r.status, ExitUsage);
    EXPECT_EQ(r.err, "Ошибка записи файла " + link + why);
    // read checks its output before reading the chip, so nothing is logged.
    EXPECT_EQ(r.out, "") << "refused before the chip is read";
    const Bytes kept = readFile(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "root's file");
    EXPECT_TRUE(fs::is_symlink(link));
}

#endif // FIFOs, /dev, other users

// HEX files written by standard tools, one case a file: a case whose tool is missing skips alone.
struct StandardHexFile {
    // tool is what toolInstalled looks for; command has %1 the raw input, %2 the HEX output and %3
    // the offset; size and offset place the random data in the image; fill is the option's text;
    // seed also names the files.
    const char* tool;
    const char* command; // %1 input, %2 output, %3 offset
    size_t size;
    uint32_t offset;
    const char* fill;
    unsigned seed;
};

struct CliStandardHex : CliTest, ::testing::WithParamInterface<StandardHexFile> {};

TEST_P(CliStandardHex, ConvertReadsHexFilesOfStandardToolsByteExactly)
{
    const StandardHexFile& c = GetParam();
    if (!toolInstalled(c.tool))
        GTEST_SKIP() << c.tool << " is not installed";
    const Bytes data = randomBytes(c.size, c.seed);
    // seed - 100 numbers the files of each case: data0, data1 and so on.
    const std::string n = std::to_string(c.seed - 100);
    const std::string bin = path("data" + n + ".raw");
    const std::string hex = path("data" + n + ".hex");
    const std::string out = path("out" + n + ".bin");
    writeFile(bin, data);
    std::string cmd = c.command;
    char off[16];
    // The offset as 0x-prefixed hex text, the form the tools' offset options take here.
    std::snprintf(off, sizeof off, "0x%X", c.offset);
    // Only the first occurrence of each placeholder is replaced, two characters wide.
    for (auto [key, value] : {std::pair<std::string, std::string>{"%1", bin}, {"%2", hex}, {"%3", off}})
        if (const size_t at = cmd.find(key); at != std::string::npos)
            cmd.replace(at, 2, value);
    // A non-zero status means the tool failed, and the case stops before convert runs.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    const CliRun r = run({"convert", "--fill", c.fill, hex, out});
    ASSERT_EQ(r.status, ExitOk) << cmd << "\n" << r.err;
    // Only the text "0xFF" gives a fill of 0xFF; any other fill of the cases is 0x00.
    Bytes expected(MSize, std::string(c.fill) == "0xFF" ? 0xFF : 0x00);
    std::copy(data.begin(), data.end(), expected.begin() + c.offset);
    const Bytes got = readFile(out);
    ASSERT_EQ(got.size(), MSize) << cmd;
    EXPECT_TRUE(got == expected) << cmd;
}

// The offsets reach the image's edges: 1234 bytes at 0x5FFFF - 1233 end exactly at 5FFFF, and
// 0x30001 bytes at 0x2FFFF end there too; BlkSize bytes at 0x18000 fill slot 2 exactly.
INSTANTIATE_TEST_SUITE_P(Tools, CliStandardHex, ::testing::Values(
    StandardHexFile{"objcopy", "objcopy -I binary -O ihex %1 %2", MSize, 0, "0x00", 100},
    StandardHexFile{"objcopy", "objcopy -I binary -O ihex --change-addresses %3 %1 %2", BlkSize, 0x18000, "0xFF", 101},
    StandardHexFile{"objcopy", "objcopy -I binary -O ihex --change-addresses %3 %1 %2", 1234, 0x5FFFF - 1233, "0x00", 102},
    StandardHexFile{"srec_cat", "srec_cat %1 -binary -o %2 -intel", MSize, 0, "0xFF", 103},
    StandardHexFile{"srec_cat", "srec_cat %1 -binary -offset %3 -o %2 -intel -Output_Block_Size 32", 0x30001, 0x2FFFF, "0xFF", 104},
    // Extended segment addresses (type 02) and CR LF line ends, across a 64 KiB boundary.
    StandardHexFile{"srec_cat", "srec_cat %1 -binary -offset %3 -o %2 -intel -address-length=3 "
                                "-Line_Termination Carriage_Return_Line_Feed", 300, 0x10F80, "0x00", 105}));

// ---- Ctrl-C ----

struct InterruptCase {
    const char* name;
    // The image file goes after the arguments for program only; the other operations take theirs
    // as given.
    std::vector<std::string> args; // the image file is appended for program
    // -1 never matches a page, so only one of the two triggers fires in each case.
    int raiseAtPage;               // SIGINT while this page of a chip read is delivered, or
    int raiseAtProgrammedPage;     // while this page is being programmed
    Lines tail;
};

TEST_F(CliTest, CtrlCStopsThePassAndSwitchesTheSupplyOff)
{
    // All 0xFF against a fresh chip of zeros: verify's first byte differs already, and program has
    // a bit to set in every byte.
    const std::string f = imageFile("image.bin", Bytes(BlkSize, 0xFF));
    const std::string out = path("read.bin");
    const InterruptCase cases[] = {
        {"read", {"read", "-o", out}, 20, -1, {"Чтение.", "Операция прервана."}},
        // The first differing byte already ends the pass; its count is still reported.
        {"verify", {"verify", f}, 0, -1,
         {"Верификация.", "Oшибка сравнения по адресу: 00000: 11111111 (микросхема 00000000)", "Операция прервана.", "Несовпадений: 1"}},
        {"program", {"program", f}, -1, 5, {"Программирование микросхемы.", "Операция прервана."}},
    };
    for (const auto& c : cases) {
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        // Runs as the programmer delivers each page of a chip read; the stop is requested in the
        // middle of the pass.
        model->onStreamRead = [&](int page) {
            if (page == c.raiseAtPage)
                requestStop(SIGINT);
        };
        // Runs on every command; programming page 5 requests the stop while that page is in
        // progress.
        model->onCommand = [&](const sim::DeviceModel::Command& cmd) {
            if (cmd.code == CmdPrgPage && cmd.page == c.raiseAtProgrammedPage)
                requestStop(SIGINT);
        };
        CliOptions opt;
        opt.catalog = &catalog;
        const CliRun r = run(c.args, opt);
        EXPECT_EQ(r.status, ExitInterrupted) << c.name;
        // read loads no file, so only the other two log the loading line.
        Lines expected{Banner, Found};
        if (std::string(c.name) != "read")
            expected.push_back("Загрузка файла " + f);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(r.lines(), expected) << c.name;
        EXPECT_EQ(model->supplyLevel(), 0) << c.name;
        EXPECT_EQ(model->commands().back().code, CmdPowerOff) << c.name;
        if (std::string(c.name) == "read") {
            EXPECT_FALSE(fs::exists(out)) << "an interrupted read saves nothing";
        }
        if (std::string(c.name) == "program") {
            // The pass ended after the page in progress; no verify pass followed.
            const auto chipNow = model->chip();
            // Page 5 was finished, with its 0xFF bytes, and page 6 was never programmed, still
            // 0x00.
            EXPECT_EQ(chipNow[5 * PageSize], 0xFF);
            EXPECT_EQ(chipNow[6 * PageSize], 0x00);
            const auto& cmds = model->commands();
            // Searched from the end: a larger distance for the last chip read means it came before
            // the last page programmed, so no verify read followed.
            const auto lastProgram = std::find_if(cmds.rbegin(), cmds.rend(), [](auto& x) { return x.code == CmdPrgPage; });
            const auto lastRead = std::find_if(cmds.rbegin(), cmds.rend(), [](auto& x) { return x.code == CmdRdChip; });
            ASSERT_NE(lastProgram, cmds.rend());
            EXPECT_EQ(lastProgram->page, 5);
            EXPECT_GT(lastRead - cmds.rbegin(), lastProgram - cmds.rbegin()) << "no verify pass after the stop";
        }
    }
}

TEST_F(CliTest, CtrlCFromAnEventDispatchReachesTheSession)
{
    // A raise from within the host's own event dispatch, as a terminal's SIGINT arrives between
    // two pages.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    int events = 0;
    CliOptions opt;
    opt.catalog = &catalog;
    // The host's event dispatch is called between pages; the 40th call requests the stop.
    opt.onEvents = [&] {
        if (++events == 40)
            requestStop(SIGINT);
    };
    const CliRun r = run({"read", "-o", path("o.bin")}, opt);
    EXPECT_EQ(r.status, ExitInterrupted);
    EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Чтение.", "Операция прервана."}));
    EXPECT_EQ(model->supplyLevel(), 0);
    // The pass ends within a few pages of the stop instead of running to its end.
    EXPECT_LT(model->readsServed(), 60) << "the pass ended soon after the interrupt";
}

TEST_F(CliTest, EveryWayToEndTheProcessActsAsStop)
{
    // During a read: the pass ends, the supply goes off, the status names the signal. A repeated
    // Ctrl-C is a Stop too (a handler reset after the first one would kill this test).
#ifdef _WIN32
    // Ctrl-Break (149), three Ctrl-C; a closed console is below.
    const std::pair<std::vector<int>, int> cases[] = {{{SIGTERM}, 128 + SIGBREAK}, {{SIGINT, SIGINT, SIGINT}, ExitInterrupted}};
#else
    const std::pair<std::vector<int>, int> cases[] = {
        {{SIGTERM}, 128 + SIGTERM}, {{SIGHUP}, 128 + SIGHUP}, {{SIGINT, SIGINT, SIGINT}, ExitInterrupted}};
#endif
    for (const auto& [signals, status] : cases) {
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        // A structured binding cannot be captured by name in C++17, hence the init-capture by
        // reference.
        model->onStreamRead = [&signals = signals](int page) {
            if (page == 20)
                for (int sig : signals)
                    requestStop(sig);
        };
        CliOptions opt;
        opt.catalog = &catalog;
        const CliRun r = run({"read", "-o", path("o.bin")}, opt);
        EXPECT_EQ(r.status, status) << signals[0];
        EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Чтение.", "Операция прервана."})) << signals[0];
        EXPECT_EQ(model->commands().back().code, CmdPowerOff) << signals[0];
        EXPECT_EQ(model->supplyLevel(), 0) << signals[0];
        // Raised at page 20, so fewer than 30 reads shows the pass ended soon after.
        EXPECT_LT(model->readsServed(), 30) << signals[0];
        EXPECT_FALSE(fs::exists(path("o.bin")));
    }
}

#ifndef _WIN32
// Every other signal that would end the process acts as Stop as well, in a chip read and in a
// programming pass: the supply goes off, the status is 128 + the signal. SIGTRAP and SIGSYS
// count when sent (raise, kill), not when the kernel makes them for an instruction.
TEST_F(CliTest, EverySignalThatWouldEndTheProcessIsAStop)
{
    const std::string f = imageFile("image.bin", Bytes(BlkSize, 0xFF));
    // Signals whose default action ends the process; SIGINT, SIGTERM and SIGHUP are covered by the
    // test above.
    const int signals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ,  SIGXCPU, SIGVTALRM, SIGPROF,
                           SIGIO,   SIGPWR,  SIGSTKFLT, SIGABRT, SIGTRAP, SIGSYS,  SIGRTMIN,  SIGRTMAX};
    for (const int sig : signals) {
        for (const bool program : {false, true}) {
            // Labels each failure with the signal's name and the operation.
            const std::string where = std::string(strsignal(sig)) + (program ? " program" : " read");
            TestCatalog catalog;
            auto model = catalog.addProgrammer(1);
            model->onStreamRead = [&](int page) {
                if (!program && page == 20)
                    std::raise(sig);
            };
            model->onCommand = [&](const sim::DeviceModel::Command& cmd) {
                if (program && cmd.code == CmdPrgPage && cmd.page == 5)
                    std::raise(sig);
            };
            CliOptions opt;
            opt.catalog = &catalog;
            const CliRun r = run(program ? std::vector<std::string>{"program", f}
                                         : std::vector<std::string>{"read", "-o", path("o.bin")},
                                 opt);
            EXPECT_EQ(r.status, 128 + sig) << where;
            EXPECT_EQ(r.lines().back(), "Операция прервана.") << where;
            EXPECT_EQ(model->supplyLevel(), 0) << where;
            EXPECT_EQ(model->commands().back().code, CmdPowerOff) << where;
            // In programming, the page after the one in progress stays unprogrammed.
            if (program)
                EXPECT_EQ(model->chip()[6 * PageSize], 0x00) << where << ": the pass ended at its page";
            else
                EXPECT_LT(model->readsServed(), 30) << where;
        }
        // The run is over: the signal's own action is back.
        struct sigaction now {};
        // A null new action only reads the current one: after the run the tool's handler is gone
        // and the default is back.
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << strsignal(sig);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// A breakpoint the program itself hits is not a Stop sent from outside: SIGTRAP from the kernel
// keeps its own action (in a child process, which it ends).
TEST_F(CliTest, TheKernelsOwnTrapKeepsItsAction)
{
    // The trap ends the child process, not the test runner.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A core limit of zero, so the trap leaves no core file behind.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        model->onStreamRead = [](int page) {
            if (page == 20)
                asm volatile("int3");
        };
        CliOptions opt;
        opt.catalog = &catalog;
        ::_exit(run({"read", "-o", path("o.bin")}, opt).status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must have been ended by SIGTRAP itself.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTRAP) << status;
}
#endif

// A signal the caller had ignored (nohup's SIGHUP) stays ignored: the operation goes on.
TEST_F(CliTest, ASignalIgnoredAtTheStartStaysIgnored)
{
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    model->onStreamRead = [&](int page) {
        if (page == 20)
            std::raise(SIGHUP);
    };
    CliOptions opt;
    opt.catalog = &catalog;
    // Ignored before the run starts, as nohup leaves it; the raise at page 20 then has no effect
    // and the read saves its whole image.
    std::signal(SIGHUP, SIG_IGN);
    const CliRun r = run({"read", "-o", path("o.bin")}, opt);
    // Back to the default, as SetUp set it, whatever the checks find.
    std::signal(SIGHUP, SIG_DFL);
    EXPECT_EQ(r.status, ExitOk) << r.err;
    EXPECT_EQ(r.lines().back(), "Сохранение файла " + path("o.bin"));
    EXPECT_EQ(readFile(path("o.bin")).size(), MSize);
}

// Ctrl-Z (SIGTSTP) during a pass: the process is not stopped with the supply on. The pass goes
// on to its end and the process stops once the supply is off; after SIGCONT it ends as usual.
// In a child process, in a process group of its own (an orphaned group would not be stopped).
TEST_F(CliTest, CtrlZStopsTheProcessOnlyOnceTheSupplyIsOff)
{
    for (const bool program : {false, true}) {
        const std::string f = imageFile("image.bin", Bytes(BlkSize, 0x11));
        // A pipe on which the child reports every command byte it sends, so the test can see the
        // last one sent before the stop.
        int commands[2];
        ASSERT_EQ(::pipe(commands), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(commands[0]);
            ::setpgid(0, 0);
            TestCatalog catalog;
            auto model = catalog.addProgrammer(1);
            model->onStreamRead = [&](int page) {
                if (!program && page == 20)
                    std::raise(SIGTSTP);
            };
            model->onCommand = [&](const sim::DeviceModel::Command& cmd) {
                // Every command the programmer gets, told to the test as it comes.
                const char code = char(cmd.code);
                (void)!::write(commands[1], &code, 1);
                if (program && cmd.code == CmdPrgPage && cmd.page == 5)
                    std::raise(SIGTSTP);
            };
            CliOptions opt;
            opt.catalog = &catalog;
            const CliRun r = run(program ? std::vector<std::string>{"program", f}
                                         : std::vector<std::string>{"read", "-o", path("o.bin")},
                                 opt);
            ::_exit(r.status);
        }
        ::close(commands[1]);
        int status = 0;
        pid_t got = 0;
        // Polls every 10 ms for up to 30 seconds; WUNTRACED reports a stop as well as an end, and
        // WNOHANG keeps each call from blocking.
        for (int i = 0; i < 3000 && (got = ::waitpid(pid, &status, WUNTRACED | WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(got, pid) << "the child neither stopped nor ended";
        // A stop, not an end: the pass must have run on and then stopped the process.
        ASSERT_TRUE(WIFSTOPPED(status)) << (program ? "program" : "read") << ": status " << status;
        // Stopped: everything it sent is in the pipe, the supply-off last.
        std::string sent;
        char buf[4096];
        ::fcntl(commands[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(commands[0], buf, sizeof buf)) > 0;)
            sent.append(buf, size_t(n));
        ASSERT_FALSE(sent.empty());
        // The last command sent before the stop switched the supply off.
        EXPECT_EQ(uint8_t(sent.back()), CmdPowerOff) << (program ? "program" : "read");
        ::kill(pid, SIGCONT);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(commands[0]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), ExitOk) << "Ctrl-Z is no Stop: the operation ran to its end";
    }
}

// --device and detect --all: the log says "Программатор отключен.", a line on standard error
// says why, naming the device.
TEST_F(CliTest, ADeviceNotTakenIsExplained)
{
    const std::string held = path("held.bin"), plain = path("plain.bin");
    writeFile(plain, Bytes(16, 0));
    // A second model on the same chip file, opened first, holds that device as another program
    // would.
    auto holder = std::make_shared<sim::DeviceModel>(held); // another program's programmer
    ASSERT_TRUE(holder->ok());
    struct Case {
        std::string device, why;
    } cases[] = {
        {path("missing"), "устройства " + path("missing") + " нет."},
        {plain, plain + " не является диском."},
        {"/dev/null", "/dev/null не является диском."},
        {"sim=" + held, "устройство sim=" + held + " занято другой программой."},
        {"sim=" + path("no/folder/chip.bin"), "устройства sim=" + path("no/folder/chip.bin") + " нет."},
    };
    for (const auto& c : cases) {
        // detect and read say the same about a device they cannot take.
        for (const std::string command : {"detect", "read"}) {
            std::vector<std::string> args{command, "--device", c.device};
            if (command == "read")
                args.insert(args.end(), {"-o", path("o.bin")});
            const CliRun r = run(args);
            EXPECT_EQ(r.status, ExitNoProgrammer) << c.device;
            EXPECT_EQ(r.lines(), (Lines{Banner, NotFound})) << c.device;
            EXPECT_EQ(r.err, "kestro-cli: " + c.why + "\n") << c.device;
        }
    }
    // The busy chip is still all zeros: neither run wrote to it.
    EXPECT_EQ(holder->chip(), (std::array<uint8_t, sim::ChipSize>{})) << "the busy chip was not touched";

    // A disk that opens but does not answer, and a programmer whose configuration is refused.
    for (const bool answers : {false, true}) {
        // Disk 1 either opens as a plain disk that never answers, or holds a programmer whose
        // configuration 0x06 is refused; the messages name it as the catalog's disk 1.
        TestCatalog catalog;
        if (answers)
            catalog.addProgrammer(1)->faults.config = 0x06;
        else
            catalog.plainDisks[1] = true;
        CliOptions opt;
        opt.catalog = &catalog;
        const CliRun r = run({"detect", "--device", "/dev/sdx"}, opt);
        EXPECT_EQ(r.status, ExitNoProgrammer);
        EXPECT_EQ(r.lines().back(), NotFound);
        EXPECT_EQ(r.err, answers ? "kestro-cli: конфигурация программатора диск 1 не поддерживается.\n"
                                 : "kestro-cli: устройство диск 1 не отвечает как программатор.\n");
    }

    // detect --all: one line for each drive that is not a programmer, then "none found".
    drives(driveList({path("missing"), "", "sim=" + held, "/dev/null"}));
    CliRun r = run({"detect", "--all"});
    EXPECT_EQ(r.status, ExitNoProgrammer);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestro-cli: устройства " + path("missing") + " нет.\n"
                     "kestro-cli: устройство sim=" + held + " занято другой программой.\n"
                     "kestro-cli: /dev/null не является диском.\n"
                     "kestro-cli: программатор не найден.\n");
    drives("");
    // With no drives at all, the summary itself gives the reason.
    r = run({"detect", "--all"});
    EXPECT_EQ(r.status, ExitNoProgrammer);
    EXPECT_EQ(r.err, "kestro-cli: программатор не найден: нет дисков для поиска.\n");
    // Found ones are listed; the others are still explained.
    drives(driveList({"sim=" + path("free.bin"), "sim=" + held}));
    r = run({"detect", "--all"});
    EXPECT_EQ(r.status, ExitOk);
    EXPECT_EQ(r.lines(), (Lines{"sim=" + path("free.bin") + " конфигурация 0x00"}));
    EXPECT_EQ(r.err, "kestro-cli: устройство sim=" + held + " занято другой программой.\n");
}

// A block device this user may not open: no permission, said as such (run as nobody).
TEST_F(CliTest, ADeviceWithoutPermissionIsExplained)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a step as nobody";
    std::string device;
    // The first block device in /dev that others may not read; with none, the test is skipped.
    for (const auto& e : fs::directory_iterator("/dev")) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && !(st.st_mode & S_IROTH)) {
            device = e.path().string();
            break;
        }
    }
    if (device.empty())
        GTEST_SKIP() << "no block device in /dev that others may not read";
    // Opened to all so the step run as nobody can reach the scratch folder.
    fs::permissions(dir, fs::perms::all);
    // The check runs inside asNobody, and its result is what is expected true below.
    const bool said = asNobody([&] {
        const CliRun r = run({"detect", "--device", device});
        return r.status == ExitNoProgrammer && r.err == "kestro-cli: нет прав на чтение и запись устройства " + device + ".\n";
    });
    EXPECT_TRUE(said) << device;
}
#endif

#ifdef _WIN32
// Windows ends the process as soon as the handler of a closed console returns: it returns only
// once the run has stopped and switched the supply off.
TEST_F(CliTest, AClosedConsoleWaitsForTheSupplyOff)
{
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    std::thread console;
    int supplyAtReturn = -1, lastCommandAtReturn = -1;
    model->onStreamRead = [&](int page) {
        if (page != 20)
            return;
        // A thread of its own, as Windows runs a console handler; it records the supply and the
        // last command at the moment the handler returns.
        console = std::thread([&] {
            EXPECT_TRUE(StopSignals::onConsoleEvent(CTRL_CLOSE_EVENT));
            supplyAtReturn = model->supplyLevel();
            lastCommandAtReturn = model->commands().back().code;
        });
        // Windows runs the handler on a thread of its own; the page goes on once it has been called.
        while (!StopSignals::requested())
            std::this_thread::yield();
    };
    CliOptions opt;
    opt.catalog = &catalog;
    const CliRun r = run({"read", "-o", path("o.bin")}, opt);
    ASSERT_TRUE(console.joinable());
    console.join();
    // A closed console counts as a hang-up: 128 + 1.
    EXPECT_EQ(r.status, 129) << "a hang-up, as SIGHUP";
    EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Чтение.", "Операция прервана."}));
    EXPECT_EQ(supplyAtReturn, 0);
    EXPECT_EQ(lastCommandAtReturn, CmdPowerOff);
    EXPECT_FALSE(fs::exists(path("o.bin")));
}

// A run that does not end (a programmer that no longer answers) holds the closed console's
// handler no longer than Windows waits for it (5 seconds), and the console (where there is one)
// is given back as the tool found it before the process ends.
TEST(StopSignalsConsole, AClosedConsoleIsLetGoInTimeAndGivenBack)
{
    // A console counts as present when its code page can be read, or when one can be made.
    const bool hasConsole = ::GetConsoleOutputCP() != 0 || ::AllocConsole();
    const UINT before = ::GetConsoleOutputCP();
    if (hasConsole) {
        // A known code page to start from; prepare must switch the console to UTF-8.
        ASSERT_TRUE(::SetConsoleOutputCP(866));
        console::prepare();
        EXPECT_EQ(::GetConsoleOutputCP(), UINT(CP_UTF8));
    }
    {
        // Its presence stands for a run still going that never ends.
        StopSignals running; // a run that is never over
        const auto from = std::chrono::steady_clock::now();
        EXPECT_TRUE(StopSignals::onConsoleEvent(CTRL_CLOSE_EVENT));
        const auto waited = std::chrono::steady_clock::now() - from;
        // Under the 5 seconds Windows waits, but not much under CloseWaitMs, which the handler did
        // spend waiting.
        EXPECT_LT(waited, std::chrono::milliseconds(4500));
        EXPECT_GE(waited, std::chrono::milliseconds(StopSignals::CloseWaitMs - 100)) << "it did wait for the run";
        EXPECT_EQ(StopSignals::requested(), 129);
    }
    if (!hasConsole) {
        // A note in gtest's own form; the test still passes without a console.
        std::printf("[ SKIPPED  ] the console's code page: no console here\n");
        return;
    }
    // The code page set before prepare is back once the run is over.
    EXPECT_EQ(::GetConsoleOutputCP(), 866u) << "the code page the console had";
    // A second restore finds nothing to give back and leaves the code page alone.
    console::restore(); // again: nothing more to give back
    EXPECT_EQ(::GetConsoleOutputCP(), 866u);
    ::SetConsoleOutputCP(before);
}
#endif

#ifndef _WIN32 // a pipe without its reader and SIGPIPE
TEST_F(CliTest, AReaderThatGoesAwayStopsTheOperation)
{
    // `kestro-cli program ... | head -0`: the first line cannot be written. SIGPIPE must not end
    // the process with the supply on; the failed write stops the operation before any page.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    CliOptions opt;
    opt.catalog = &catalog;
    const std::string f = imageFile("image.bin", Bytes(BlkSize, 0xFF));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    int status;
    {
        // A standard stream over the pipe's descriptor, so the tool writes to a real pipe.
        __gnu_cxx::stdio_filebuf<char> buf(fds[1], std::ios::out);
        std::ostream out(&buf);
        std::ostringstream err;
        status = runCli({"program", f}, out, err, opt);
        // What the stream still holds is written once more when it goes; kestro-cli's main
        // ignores SIGPIPE for that, this test does the same.
        std::signal(SIGPIPE, SIG_IGN);
    }
    // Back to the default once the stream has gone.
    std::signal(SIGPIPE, SIG_DFL);
    // The status names SIGPIPE, as if the process had been ended by it, while no page was
    // programmed, the chip is still zeros and the supply is off.
    EXPECT_EQ(status, 128 + SIGPIPE);
    int programs = 0;
    for (auto& c : model->commands())
        programs += c.code == CmdPrgPage;
    EXPECT_EQ(programs, 0);
    EXPECT_EQ(model->chip(), (std::array<uint8_t, sim::ChipSize>{}));
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
    EXPECT_EQ(model->supplyLevel(), 0);
}

#endif

TEST_F(CliTest, FilesThatCannotBeMeantAreRefusedBeforeTheProgrammer)
{
    const std::string hex = ":0400000001020304F2\n:00000001FF\n";
    const std::string srec = "S107000001020304EE\nS9030000FC\n";
    // Data at 0x30000 only: chip 3.
    const std::string hexHigh = ":020000040003F7\n:0400000001020304F2\n:00000001FF\n";
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> args; // the file's path is added at the end
        std::string says;              // empty: accepted
    };
    // A file whose text and name disagree, an empty file, and a slot the file has no byte of are
    // refused before the programmer; named or said with --format, the same texts are taken, and
    // raw takes the text's own bytes.
    const Case cases[] = {
        {"fw.bin", hex, {"program"}, "содержит текст Intel HEX или S-record, а по имени читается как двоичный образ"},
        {"fw.dat", srec, {"verify"}, "содержит текст Intel HEX или S-record"},
        {"fw.txt", "\xEF\xBB\xBF\r\n" + hex, {"program"}, "содержит текст Intel HEX или S-record"},
        {"fw96k.bin", std::string(BlkSize, '\x01'), {"program", "--slot", "2"},
         "занимает адреса 00000-17FFF и не содержит ни одного байта микросхемы 2 (адреса 18000-2FFFF)"},
        {"empty.bin", "", {"verify"}, "не содержит ни одного байта"},
        {"high.hex", hexHigh, {"program", "--slot", "1"},
         "занимает адреса 30000-30003 и не содержит ни одного байта микросхемы 1 (адреса 00000-17FFF)"},
        // Named or said explicitly, the same texts are taken.
        {"fw.ihex", hex, {"program"}, ""},
        {"fw.S19", srec, {"program"}, ""},
        {"fw.bin", hex, {"program", "--format", "ihex"}, ""},
        {"fw.dat", srec, {"program", "--format", "srec"}, ""},
        {"fw.bin", hex, {"program", "--format", "raw"}, ""},
        {"high.hex", hexHigh, {"program", "--slot", "3"}, ""},
    };
    for (const auto& c : cases) {
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        CliOptions opt;
        opt.catalog = &catalog;
        writeText(path(c.name), c.content);
        std::vector<std::string> args = c.args;
        args.push_back(path(c.name));
        const CliRun r = run(args, opt);
        const std::string label = std::string(c.name) + " " + args[args.size() - 2];
        if (c.says.empty()) {
            EXPECT_EQ(r.status, ExitOk) << label << r.err;
            continue;
        }
        EXPECT_EQ(r.status, ExitUsage) << label;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << label << ": " << r.err;
        EXPECT_NE(r.err.find(path(c.name)), std::string::npos) << label << ": the message names the file";
        // The catalog records every programmer opened; none may be for a refused file.
        EXPECT_TRUE(catalog.opened.empty()) << label << ": the programmer was touched";
    }
    // What --format ihex programs: the records' bytes.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    CliOptions opt;
    opt.catalog = &catalog;
    writeText(path("fw.bin"), hex);
    // With --format ihex the records' four data bytes go to addresses 0 to 3, and byte 4 stays
    // unprogrammed, not the text of the file.
    EXPECT_EQ(run({"program", "--format", "ihex", path("fw.bin")}, opt).status, ExitOk);
    EXPECT_EQ(model->chip()[3], 0x04);
    EXPECT_EQ(model->chip()[4], 0x00);
}

TEST_F(CliTest, ProgressLineOnATerminalOnly)
{
    TestCatalog catalog;
    catalog.addProgrammer(1);
    CliOptions opt;
    opt.catalog = &catalog;
    std::ostringstream progress;
    // The progress line goes to this stream alone, standing for a terminal; without one nothing of
    // it is written anywhere.
    opt.progress = &progress;
    const CliRun r = run({"read", "-o", path("o.bin")}, opt);
    EXPECT_EQ(r.status, ExitOk);
    const std::string p = progress.str();
    EXPECT_NE(p.find("Чтение:   0%"), std::string::npos) << p;
    EXPECT_NE(p.find("Чтение: 100%"), std::string::npos) << p;
    // The line ends with a carriage return and the escape that erases it, so the terminal is left
    // clean.
    EXPECT_EQ(p.substr(p.size() - 4), "\r\x1b[K") << "the line is gone at the end";
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "nothing of it in the log";
    opt.progress = nullptr;
    EXPECT_EQ(run({"read", "-o", path("o.bin")}, opt).err, "");
}

TEST_F(CliTest, DeviceChoosesTheProgrammerAndAllListsThem)
{
    const std::string a = path("a.bin"), b = path("b.bin");
    // Four drives, of which only the two sim entries are programmers; --all lists both on standard
    // output.
    drives(driveList({"sim=" + a, "/dev/null", "", "sim=" + b}));
    CliRun r = run({"detect", "--all"});
    EXPECT_EQ(r.status, ExitOk);
    EXPECT_EQ(r.lines(), (Lines{"sim=" + a + " конфигурация 0x00", "sim=" + b + " конфигурация 0x00"}));

    // --device takes that disk alone, whatever KESTRO_DRIVES says.
    writeFile(b, Bytes(BlkSize, 0x3C));
    // --device takes that disk alone: the read comes from b's 0x3C bytes even though a is listed
    // first.
    r = run({"read", "--device", "sim=" + b, "-o", path("o.bin")});
    EXPECT_EQ(r.status, ExitOk) << r.err;
    EXPECT_EQ(readFile(path("o.bin"))[0], 0x3C);
    r = run({"detect", "--device=/dev/null"});
    EXPECT_EQ(r.status, ExitNoProgrammer);
    EXPECT_EQ(r.lines().back(), NotFound);

    // No programmer among the drives: --all fails and lists nothing.
    drives(driveList({"", "/dev/null"}));
    r = run({"detect", "--all"});
    EXPECT_EQ(r.status, ExitNoProgrammer);
    EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, ConvertWritesTheFormatTheNameOrTheOptionAsks)
{
    // A whole image of random bytes as the raw input.
    const auto bytes = randomBytes(MSize, 77);
    const std::string in = imageFile("in.bin", Bytes(bytes.begin(), bytes.end()));
    struct Case {
        const char* out;
        std::vector<std::string> extra;
        const char* starts; // the first bytes written
    };
    // The output format follows the name's suffix in any case of letters, or --output-format over
    // the name; an empty starts means raw, and then the file equals the input.
    const Case cases[] = {
        {"o.hex", {}, ":020000040000FA\r\n:20000000"},
        {"o.IHEX", {}, ":020000040000FA"},
        {"o.s19", {}, "S0"},
        {"o.mot", {}, "S0"},
        {"o.dat", {"--output-format", "srec"}, "S0"},
        {"o.hex", {"--output-format=raw"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"convert"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(in);
        args.push_back(path(c.out));
        ASSERT_EQ(run(args).status, ExitOk) << c.out;
        const Bytes written = readFile(path(c.out));
        // An empty starts string: the raw case.
        if (!*c.starts) {
            EXPECT_EQ(written, Bytes(bytes.begin(), bytes.end())) << c.out;
            continue;
        }
        EXPECT_EQ(std::string(written.begin(), written.begin() + long(std::strlen(c.starts))), c.starts) << c.out;
        // ...and reads back, by its name or by --format, to the same image.
        const std::string back = path("back.bin");
        // Read back with --format chosen by the text's first characters, so a name that says
        // otherwise does not matter.
        const std::string fmt = std::string(c.starts) == "S0" ? "srec" : "ihex";
        ASSERT_EQ(run({"convert", "--format", fmt, path(c.out), back}).status, ExitOk) << c.out;
        EXPECT_EQ(readFile(back), Bytes(bytes.begin(), bytes.end())) << c.out;
    }
}

// ---- Dry run ----

TEST_F(CliTest, DryRunSaysWhatProgrammingWouldDoAndSetsNoBit)
{
    // The image: 0x0F in every byte of pages 0..9, zeros after.
    Bytes image(BlkSize, 0x00);
    // With 256-byte pages, as the cases count them, 10 pages make 2560 bytes.
    std::fill(image.begin(), image.begin() + 10 * PageSize, 0x0F);
    struct Case {
        const char* name;
        std::function<void(sim::DeviceModel&)> chip;
        Lines summary;
        int status;
    };
    // partly: the chip already holds 5 * 256 + 3 = 1283 of the bytes, so 2560 - 1283 = 1277
    // remain, on pages 5 to 9; one blocked: a bit at 0x2000, beyond the image's non-zero bytes,
    // blocks one byte without changing what would be written.
    const Case cases[] = {
        {"blank", [](sim::DeviceModel&) {},
         {"Будет записано байт: 2560", "Будет записано страниц: 10", "Заблокировано байт: 0", "Микросхема: чистая"}, ExitOk},
        {"equal", [](sim::DeviceModel& m) { for (int i = 0; i < 10 * 256; ++i) m.orChip(i, 0x0F); },
         {"Будет записано байт: 0", "Будет записано страниц: 0", "Заблокировано байт: 0", "Микросхема: совпадает с образом"}, ExitOk},
        {"partly", [](sim::DeviceModel& m) { for (int i = 0; i < 5 * 256 + 3; ++i) m.orChip(i, 0x0F); },
         {"Будет записано байт: 1277", "Будет записано страниц: 5", "Заблокировано байт: 0",
          "Микросхема: частично запрограммирована"}, ExitOk},
        {"one blocked", [](sim::DeviceModel& m) { m.orChip(0x2000, 0x80); },
         {"Запись невозможна по адресу: 02000: 00000000 (микросхема 10000000)", "Будет записано байт: 2560", "Будет записано страниц: 10",
          "Заблокировано байт: 1", "Микросхема: частично запрограммирована"}, ExitProblem},
    };
    const std::string f = imageFile("image.bin", image);
    for (const auto& c : cases) {
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        c.chip(*model);
        const auto chipBefore = model->chip();
        CliOptions opt;
        opt.catalog = &catalog;
        // The dry run reads the chip but sends no page to program, leaves the chip as it was and
        // switches the supply off.
        const CliRun r = run({"program", "--dry-run", f}, opt);
        EXPECT_EQ(r.status, c.status) << c.name;
        Lines expected{Banner, Found, "Загрузка файла " + f, "Пробное программирование: микросхема не изменяется."};
        expected.insert(expected.end(), c.summary.begin(), c.summary.end());
        EXPECT_EQ(r.lines(), expected) << c.name;
        EXPECT_EQ(model->chip(), chipBefore) << c.name;
        for (auto& cmd : model->commands())
            EXPECT_NE(cmd.code, CmdPrgPage) << c.name;
        EXPECT_EQ(model->commands().back().code, CmdPowerOff) << c.name;
        EXPECT_EQ(model->supplyLevel(), 0) << c.name;

        // The real programming then sends exactly the pages the summary announced.
        if (c.status == ExitOk) {
            model->clearCommands();
            EXPECT_EQ(run({"program", f}, opt).status, ExitOk) << c.name;
            int pages = 0;
            for (auto& cmd : model->commands())
                pages += cmd.code == CmdPrgPage;
            EXPECT_EQ("Будет записано страниц: " + std::to_string(pages), c.summary[1]) << c.name;
        }
    }
}

TEST_F(CliTest, DryRunStopsAtTheBlockedLimitAndOnCtrlC)
{
    const std::string f = imageFile("image.bin", Bytes(BlkSize, 0x00));
    {
        // 17 blocked bytes over two pages: the pass ends after the page that reached 16.
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        // Bytes 0, 20, ..., 320: 13 fall in page 0 and 4 in page 1, so the count passes 16 on page
        // 1 and the pass ends after it.
        for (int i = 0; i < 17; ++i)
            model->orChip(i * 20, 0x01);
        CliOptions opt;
        opt.catalog = &catalog;
        const CliRun r = run({"program", "--dry-run", f}, opt);
        EXPECT_EQ(r.status, ExitProblem);
        const Lines l = r.lines();
        EXPECT_EQ(std::count_if(l.begin(), l.end(), [](auto& x) { return x.rfind("Запись невозможна", 0) == 0; }), 17);
        EXPECT_EQ(l[l.size() - 2].rfind("Заблокировано байт: 17 (", 0), 0u) << l[l.size() - 2];
        EXPECT_EQ(l.back(), "Микросхема: частично запрограммирована");
        // Discovery 2, supply on 1, pages 0 and 1, supply off at the end of the operation and of the run.
        EXPECT_EQ(model->readsServed(), 2 + 1 + 2 + 2) << "the pass ended after page 1";
    }
    {
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        // A stop in the middle of the dry run's reading gives the interrupted line and no summary.
        model->onStreamRead = [](int page) {
            if (page == 50)
                requestStop(SIGINT);
        };
        CliOptions opt;
        opt.catalog = &catalog;
        const CliRun r = run({"program", "--dry-run", f}, opt);
        EXPECT_EQ(r.status, ExitInterrupted);
        EXPECT_EQ(r.lines().back(), "Операция прервана.") << "no summary for a pass that was stopped";
        EXPECT_EQ(model->commands().back().code, CmdPowerOff);
        EXPECT_EQ(model->supplyLevel(), 0);
    }
}

// ---- Colours ----

TEST_F(CliTest, ColouredOutputMarksRedLinesAndTheDifferingBits)
{
    // One byte differs: the chip holds 0x3C where the image has 0x0F.
    Bytes onChip(BlkSize, 0x00);
    onChip[0] = 0x3C;
    writeFile(chip, onChip);
    Bytes image(BlkSize, 0x00);
    image[0] = 0x0F;
    const std::string f = imageFile("image.bin", image);
    CliOptions opt;
    // Colour is asked for in the options, whatever the output is.
    opt.color = true;
    const CliRun r = run({"verify", f}, opt);
    EXPECT_EQ(r.status, ExitProblem);
    // 00001111 against 00111100: digits 3 and 4 white on red (the chip holds them), 7 and 8 red
    // (the chip lacks them), all bold.
    const std::string bits = " \x1b[1m00\x1b[37;41m0\x1b[39;49m\x1b[37;41m0\x1b[39;49m11"
                             "\x1b[31m1\x1b[39m\x1b[31m1\x1b[39m\x1b[0m";
    EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Загрузка файла " + f, "Верификация.",
                                "Oшибка сравнения по адресу: 00000:" + bits, "\x1b[31mНесовпадений: 1\x1b[0m",
                                "Операция выполнена."}));
    // Image 0x80 against chip 0x00: only the first digit is coloured, red, as a bit the chip
    // lacks.
    EXPECT_EQ(ansiBits(0x80, 0x00), " \x1b[1m\x1b[31m1\x1b[39m0000000\x1b[0m");
}

} // namespace

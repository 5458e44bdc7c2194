// kestro-cli's commands on the emulated programmer: detect, read, verify, program, convert, the dry
// run, --device and detect --all, and the colours of the log; the exit statuses, the exact lines on
// standard output and the messages on standard error. (The journal they keep: test_cli_journal.cpp.)
#include "support/CliFixture.h"

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

// ---- detect ----

TEST_F(CliTest, DetectExitsZeroOnlyWhenAProgrammerAnswers)
{
    // Each case names the drive list that is given to the run, the exit status it expects, and the
    // last line it expects on standard output. A drive list is a string whose "sim=" entries point
    // at a chip file for the emulated programmer.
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
    // An 8192-byte file of zeros that opens as a disk but carries no programmer signature. It is
    // written before the loop so that the last case finds it.
    writeFile(path("plain.img"), Bytes(8192, 0));
    for (const auto& c : cases) {
        // The drive list is replaced for each case, so a case never sees an earlier one's drives.
        // Whatever the outcome, standard error stays empty, since detect without --device or --all
        // only reports on standard output.
        drives(c.drives);
        const CliRun r = run({"detect"});
        EXPECT_EQ(r.status, c.status) << c.drives;
        EXPECT_EQ(r.lines(), (Lines{Banner, c.last})) << c.drives;
        EXPECT_EQ(r.err, "");
    }
}

// Read, verify and program all stop with ExitNoProgrammer after the same two lines when no drive
// is configured.
TEST_F(CliTest, OperationsWithoutAProgrammerExitThree)
{
    drives("");
    const std::string f = imageFile("a.bin", Bytes(16, 0));
    // The read case gives an output path under the test folder. The check after the loop shows
    // that the output file is not created when no programmer is found.
    for (auto args : {std::vector<std::string>{"read", "-o", path("o.bin")}, std::vector<std::string>{"verify", f},
                      std::vector<std::string>{"program", f}}) {
        const CliRun r = run(args);
        EXPECT_EQ(r.status, ExitNoProgrammer) << args[0];
        EXPECT_EQ(r.lines(), (Lines{Banner, NotFound})) << args[0];
    }
    EXPECT_FALSE(fs::exists(path("o.bin")));
}

// ---- read ----

TEST_F(CliTest, ReadPlacesTheChipInItsSlotOfAFilledImage)
{
    // A whole chip's worth of data, written to the emulated chip's file, so that each read returns
    // the same bytes.
    const Bytes data = randomBytes(BlkSize, 7);
    writeFile(chip, data);
    // --slot counts from 1 while the slot field counts from 0. For example, "--slot 4" puts the
    // chip at byte 3 * BlkSize of the image. Without --fill, the rest of the image is 0x00, as in
    // the first case.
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
        // The output is removed first, so the size and content checks see only this case's file.
        fs::remove(out);
        std::vector<std::string> args{"read", "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun r = run(args);
        ASSERT_EQ(r.status, ExitOk) << r.err;
        // The saving line names the path exactly as it was given with -o.
        EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Чтение.", "Операция выполнена.", "Сохранение файла " + out}));
        const Bytes img = readFile(out);
        ASSERT_EQ(img.size(), MSize) << "the whole image, under the name given";
        // The expected image is MSize bytes of the fill byte, with the chip's bytes copied over
        // exactly one slot.
        Bytes expected(MSize, c.fill);
        std::copy(data.begin(), data.end(), expected.begin() + c.slot * BlkSize);
        EXPECT_TRUE(img == expected) << "slot " << c.slot + 1;
    }
}

// The output folder does not exist, so the check that the file can be saved fails and the run
// exits with ExitUsage. Standard output stays empty, not even the banner is printed, and the
// message goes to standard error.
TEST_F(CliTest, ReadThatCannotSaveExitsTwoBeforeTheChipIsRead)
{
    // Found out before the chip is read: the programmer is not even looked for.
    const std::string out = path("missing/dir/image.bin");
    const CliRun r = run({"read", "-o", out});
    EXPECT_EQ(r.status, ExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Ошибка записи файла " + out + ": Нет такого файла или каталога.\n");
    // The chip file is still absent, which shows that no emulated programmer was opened, as the
    // comment above says.
    EXPECT_FALSE(fs::exists(chip));
}

TEST_F(CliTest, ReadKeepsAnEarlierFileWhenTheReadFails)
{
    // A catalog with one emulated programmer on drive 1. Its fault makes the device drop off
    // during the read at page 3.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    model->faults.unplugAtPage = 3;
    // An earlier output file with three known bytes. It must survive the failed read byte for
    // byte.
    const std::string out = imageFile("image.bin", Bytes{1, 2, 3});
    CliOptions opt;
    opt.catalog = &catalog;
    const CliRun r = run({"read", "-o", out}, opt);
    EXPECT_EQ(r.status, ExitNoProgrammer);
    EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Чтение.", "Oшибка чтения!", "Операция прервана."}));
    EXPECT_EQ(readFile(out), (Bytes{1, 2, 3}));
}

// ---- verify ----

TEST_F(CliTest, VerifyReportsEveryDifferenceOfTheChosenSlot)
{
    // The chip and the image both start from the same random slot of data, so the only mismatches
    // are those that the diffs put in.
    const Bytes data = randomBytes(BlkSize, 11);
    struct Diff {
        // Addresses in the expected lines are the image offset, which is slot * BlkSize + index.
        // In the third case, slot 2 with index 0x100 prints 30100, which makes BlkSize 0x18000. In
        // the second case, 0x17FFF is therefore the last byte of slot 1.
        uint32_t index; // within the chip
        uint8_t image, chip;
    };
    struct Case {
        int slot;
        std::vector<Diff> diffs;
        int status;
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
        // Each diff sets a different byte in the image and in the chip. Each line prints the
        // image's byte in binary, then the chip's byte in brackets.
        Bytes image = data, onChip = data;
        for (const auto& d : c.diffs)
            image[d.index] = d.image, onChip[d.index] = d.chip;
        writeFile(chip, onChip);
        // The image file puts the data at its slot, and --slot on the command line selects that
        // same slot.
        const std::string f = imageFile("image.bin", image, c.slot);
        // Any mismatch gives ExitProblem, yet the run still ends with "Операция выполнена." after
        // the count of mismatches.
        const CliRun r = run({"verify", "--slot", std::to_string(c.slot + 1), f});
        EXPECT_EQ(r.status, c.status) << "slot " << c.slot + 1;
        Lines expected{Banner, Found, "Загрузка файла " + f, "Верификация."};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(r.lines(), expected);
        // Standard error has the image's checksums and nothing else.
        const std::string bank = "Банк " + std::to_string(c.slot + 1) + " (";
        const Lines err = splitLines(r.err);
        ASSERT_EQ(err.size(), 4u) << r.err;
        // The first three lines on standard error begin with the chosen slot's bank label.
        // rfind(x, 0) == 0 is a starts-with test.
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(err[i].rfind(bank, 0), 0u) << err[i];
        EXPECT_EQ(err[3].rfind("Файл " + f + " SHA-256: ", 0), 0u) << err[3];
    }
}

TEST_F(CliTest, VerifyFillsTheImageBeforeLoadingAShortFile)
{
    // The file covers only the first half of slot 1; the rest of the slot is the fill byte.
    Bytes onChip(BlkSize, 0xFF);
    // The file holds half a slot. The chip has those bytes, followed by 0xFF.
    const Bytes half = randomBytes(BlkSize / 2, 3);
    std::copy(half.begin(), half.end(), onChip.begin());
    writeFile(chip, onChip);
    const std::string f = imageFile("half.bin", half);
    // With --fill 0xFF, the unloaded half of the slot matches the chip's 0xFF bytes. With the
    // default fill of 0x00, the same half gives BlkSize / 2 mismatches, one for each byte.
    EXPECT_EQ(run({"verify", "--fill", "0xFF", f}).status, ExitOk);
    const CliRun r = run({"verify", f});
    EXPECT_EQ(r.status, ExitProblem);
    EXPECT_EQ(r.lines().back(), "Операция выполнена.");
    EXPECT_EQ(r.lines()[r.lines().size() - 2], "Несовпадений: " + std::to_string(BlkSize / 2));
}

// ---- program ----

TEST_F(CliTest, ProgramThenVerifyAndReadBackThroughThePersistentChip)
{
    // The data goes to slot index 1 of the file, which is programmed with "--slot 2". After
    // programming, the chip file holds exactly that slot.
    const Bytes data = randomBytes(BlkSize, 5);
    const std::string f = imageFile("image.bin", data, 1);
    const CliRun p = run({"program", "--slot", "2", f});
    EXPECT_EQ(p.status, ExitOk) << p.err;
    // Programming logs a verification at 3.6B after writing.
    EXPECT_EQ(p.lines(), (Lines{Banner, Found, "Загрузка файла " + f, "Программирование микросхемы.",
                                "Верификация при 3.6B", "Операция выполнена."}));
    EXPECT_TRUE(readFile(chip) == data);

    // The chip holds the data after the run, so later commands reopen it and see the new contents.
    // Verifying slot 1 fails because that slot of the file is zeros.
    EXPECT_EQ(run({"verify", "--slot", "2", f}).status, ExitOk);
    EXPECT_EQ(run({"verify", f}).status, ExitProblem) << "slot 1 of the file is all zeros";
    const std::string back = path("back.bin");
    ASSERT_EQ(run({"read", "--slot", "2", "-o", back}).status, ExitOk);
    // Reading slot 2 back gives a zero-filled MSize image with the chip in its second slot.
    Bytes expected(MSize, 0x00);
    std::copy(data.begin(), data.end(), expected.begin() + BlkSize);
    EXPECT_TRUE(readFile(back) == expected);
}

TEST_F(CliTest, ProgramRefusesAChipWithBlockedBitsAndWritesNothing)
{
    // A chip byte is blocked when the chip holds a bit that the image lacks. At 0x10, the chip has
    // 0x01 against an image byte of 0x00. At 0x2345, the chip has 0xF0 against 0x0F. Both are
    // reported with slot 3's offset, 0x30000.
    Bytes onChip(BlkSize, 0x00);
    onChip[0x10] = 0x01;
    onChip[0x2345] = 0xF0;
    writeFile(chip, onChip);
    Bytes image(BlkSize, 0x00);
    image[0x2345] = 0x0F;
    // Image byte 0x55 over a chip byte of 0x00 only needs bits set, so it is not blocked. It would
    // be written on a chip that is accepted.
    image[0x9000] = 0x55; // pending, but nothing is programmed on a refused chip
    const std::string f = imageFile("image.bin", image, 2);
    const CliRun r = run({"program", "--slot", "3", f});
    EXPECT_EQ(r.status, ExitProblem);
    EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Загрузка файла " + f, "Программирование микросхемы.",
                                "Запись невозможна по адресу: 30010: 00000000 (микросхема 00000001)",
                                "Запись невозможна по адресу: 32345: 00001111 (микросхема 11110000)"}));
    // The chip file is unchanged, and the log ends at the blocked lines without any completion
    // line.
    EXPECT_TRUE(readFile(chip) == onChip);
}

TEST_F(CliTest, ProgramThatCannotWriteEveryByteExitsOne)
{
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    // The fault count covers many more program commands than a two-byte image sends, so both bytes
    // stay unwritten. The run ends with the count of unwritten bytes and with the supply off.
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
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    // A status of 0 for CmdPowerV1 refuses the default supply. Each command then ends with
    // ExitNoProgrammer, and the power-off command is the last one the model received.
    model->faults.statusFor[CmdPowerV1] = 0;
    CliOptions opt;
    opt.catalog = &catalog;
    const std::string f = imageFile("image.bin", Bytes{1});
    for (auto args : {std::vector<std::string>{"read", "-o", path("o.bin")}, std::vector<std::string>{"verify", f},
                      std::vector<std::string>{"program", f}}) {
        const CliRun r = run(args, opt);
        EXPECT_EQ(r.status, ExitNoProgrammer) << args[0];
        EXPECT_EQ(r.lines().back(), "Перегрузка питания!") << args[0];
        EXPECT_EQ(model->commands().back().code, CmdPowerOff) << "the supply off on the way out";
    }
}

TEST_F(CliTest, VoltageOptionSelectsTheReadSupply)
{
    // One shared model records the commands of each run. clearCommands before each case makes
    // front() that run's first command.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    CliOptions opt;
    opt.catalog = &catalog;
    const std::string f = imageFile("image.bin", Bytes(BlkSize, 0x00));
    struct Case {
        std::vector<std::string> args;
        // The supply command that the run must send first. Without --voltage, or with 2.7, the run
        // uses CmdPowerV1. With 3.6, it uses CmdPowerV2.
        uint8_t supply;
    } cases[] = {
        {{"read", "-o", path("o.bin")}, CmdPowerV1},
        {{"read", "--voltage", "3.6", "-o", path("o.bin")}, CmdPowerV2},
        {{"verify", "--voltage", "3.6", f}, CmdPowerV2},
        {{"verify", "--voltage", "2.7", f}, CmdPowerV1},
    };
    for (const auto& c : cases) {
        model->clearCommands();
        ASSERT_EQ(run(c.args, opt).status, ExitOk);
        ASSERT_FALSE(model->commands().empty());
        EXPECT_EQ(model->commands().front().code, c.supply) << ::testing::PrintToString(c.args);
        EXPECT_EQ(model->commands().back().code, CmdPowerOff);
    }
}

// ---- convert ----

TEST_F(CliTest, ConvertSavesTheWholeImageUnderTheGivenName)
{
    // 1000 bytes in, and the whole MSize image out. The bytes after the input are the --fill byte.
    const Bytes part = randomBytes(1000, 9);
    const std::string in = imageFile("part.rbf", part);
    const std::string out = path("image.dat");
    CliRun r = run({"convert", "--fill", "0xFF", in, out});
    EXPECT_EQ(r.status, ExitOk);
    // Convert prints no banner and no programmer line, only the load and save lines.
    EXPECT_EQ(r.lines(), (Lines{"Загрузка файла " + in, "Сохранение файла " + out}));
    Bytes expected(MSize, 0xFF);
    std::copy(part.begin(), part.end(), expected.begin());
    EXPECT_TRUE(readFile(out) == expected);

    // An output folder that does not exist gives ExitUsage, with the system's error text on
    // standard error.
    r = run({"convert", in, path("no/dir/x.bin")});
    EXPECT_EQ(r.status, ExitUsage);
    EXPECT_EQ(r.err, "Ошибка записи файла " + path("no/dir/x.bin") + ": Нет такого файла или каталога.\n");
    EXPECT_FALSE(fs::exists(chip)) << "convert does not look for a programmer";
}

#ifndef _WIN32 // devices, other users
// --device and detect --all: the log says "Программатор отключен.", a line on standard error
// says why, naming the device.
TEST_F(CliTest, ADeviceNotTakenIsExplained)
{
    // held is kept open by another model throughout the test, so the CLI sees it as busy. plain is
    // an ordinary 16-byte file, which is not a disk.
    const std::string held = path("held.bin"), plain = path("plain.bin");
    writeFile(plain, Bytes(16, 0));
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
        // detect and read report each device the same way. There is no programmer line, and there
        // is exactly one explanation on standard error.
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
    // The busy chip is still all zeros.
    EXPECT_EQ(holder->chip(), (std::array<uint8_t, sim::ChipSize>{})) << "the busy chip was not touched";

    // A disk that opens but does not answer, and a programmer whose configuration is refused.
    for (const bool answers : {false, true}) {
        TestCatalog catalog;
        // With answers true, the programmer replies but reports a configuration that the CLI
        // rejects. With answers false, disk 1 is a plain disk that opens but never answers. Both
        // report the device as "диск 1" on standard error.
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
    // With no drives at all, only the single not-found message is printed, with its own reason.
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
    // Only root can switch a step to the nobody user, so any other user skips the test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a step as nobody";
    std::string device;
    for (const auto& e : fs::directory_iterator("/dev")) {
        struct stat st {};
        // This looks for the first block device in /dev that others may not read, so that nobody
        // is refused on opening it.
        if (::stat(e.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && !(st.st_mode & S_IROTH)) {
            device = e.path().string();
            break;
        }
    }
    if (device.empty())
        GTEST_SKIP() << "no block device in /dev that others may not read";
    // Opening the test folder to everyone lets the run as nobody reach its files.
    fs::permissions(dir, fs::perms::all);
    const bool said = asNobody([&] {
        const CliRun r = run({"detect", "--device", device});
        return r.status == ExitNoProgrammer && r.err == "kestro-cli: нет прав на чтение и запись устройства " + device + ".\n";
    });
    EXPECT_TRUE(said) << device;
}
#endif

TEST_F(CliTest, DeviceChoosesTheProgrammerAndAllListsThem)
{
    const std::string a = path("a.bin"), b = path("b.bin");
    // Among the four drives, /dev/null and the empty entry are left out of the --all listing, and
    // only the two sim chips are listed.
    drives(driveList({"sim=" + a, "/dev/null", "", "sim=" + b}));
    CliRun r = run({"detect", "--all"});
    EXPECT_EQ(r.status, ExitOk);
    EXPECT_EQ(r.lines(), (Lines{"sim=" + a + " конфигурация 0x00", "sim=" + b + " конфигурация 0x00"}));

    // --device takes that disk alone, whatever KESTRO_DRIVES says.
    writeFile(b, Bytes(BlkSize, 0x3C));
    r = run({"read", "--device", "sim=" + b, "-o", path("o.bin")});
    EXPECT_EQ(r.status, ExitOk) << r.err;
    EXPECT_EQ(readFile(path("o.bin"))[0], 0x3C);
    // --device also accepts the "--device=path" form.
    r = run({"detect", "--device=/dev/null"});
    EXPECT_EQ(r.status, ExitNoProgrammer);
    EXPECT_EQ(r.lines().back(), NotFound);

    // No programmer among the drives: --all writes nothing to standard output and exits
    // ExitNoProgrammer.
    drives(driveList({"", "/dev/null"}));
    r = run({"detect", "--all"});
    EXPECT_EQ(r.status, ExitNoProgrammer);
    EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, ConvertWritesTheFormatTheNameOrTheOptionAsks)
{
    // An input file that fills the whole image, so that any output format can hold all of it.
    const auto bytes = randomBytes(MSize, 77);
    const std::string in = imageFile("in.bin", Bytes(bytes.begin(), bytes.end()));
    struct Case {
        const char* out;
        std::vector<std::string> extra;
        // An empty prefix marks the raw case, whose output must equal the input byte for byte.
        const char* starts; // the first bytes written
    };
    // The format comes from the output file's extension, with the case ignored, as o.IHEX shows.
    // --output-format, in either spelling, overrides the extension. That is why o.dat becomes srec
    // and o.hex becomes raw.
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
        // In the raw case the loop skips the read-back, since the bytes are compared directly.
        if (!*c.starts) {
            EXPECT_EQ(written, Bytes(bytes.begin(), bytes.end())) << c.out;
            continue;
        }
        // Only the first strlen(starts) bytes are compared with the expected prefix of the format.
        EXPECT_EQ(std::string(written.begin(), written.begin() + long(std::strlen(c.starts))), c.starts) << c.out;
        // ...and reads back, by its name or by --format, to the same image.
        const std::string back = path("back.bin");
        // The prefix decides the reading format. "S0" reads back as srec, and anything else as
        // ihex.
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
    // Pages 0 to 9 are 10 * 256 = 2560 bytes of 0x0F, so a blank chip needs 2560 bytes written
    // over 10 pages.
    std::fill(image.begin(), image.begin() + 10 * PageSize, 0x0F);
    struct Case {
        const char* name;
        std::function<void(sim::DeviceModel&)> chip;
        Lines summary;
        int status;
    };
    // In "partly", the chip already has the first 5 * 256 + 3 = 1283 bytes. That leaves 2560 -
    // 1283 = 1277 bytes, which touch pages 5 to 9, so five pages. In "one blocked", one chip byte
    // at 0x2000 holds 0x80 over an image byte of 0x00. That byte is listed first and gives
    // ExitProblem, while the other counts stay as for a blank chip.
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
        // The chip is copied before the dry run, to show that the dry run changes nothing on it.
        const auto chipBefore = model->chip();
        CliOptions opt;
        opt.catalog = &catalog;
        const CliRun r = run({"program", "--dry-run", f}, opt);
        EXPECT_EQ(r.status, c.status) << c.name;
        Lines expected{Banner, Found, "Загрузка файла " + f, "Пробное программирование: микросхема не изменяется."};
        expected.insert(expected.end(), c.summary.begin(), c.summary.end());
        EXPECT_EQ(r.lines(), expected) << c.name;
        EXPECT_EQ(model->chip(), chipBefore) << c.name;
        // No page-program command may be sent during a dry run. The supply must end the run
        // switched off.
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
    // An all-zero image, so every bit set on the chip is a blocked byte.
    const std::string f = imageFile("image.bin", Bytes(BlkSize, 0x00));
    {
        // 17 blocked bytes over two pages: the pass ends after the page that reached 16.
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        // The bytes are at 0, 20, ... 320. Thirteen of them fall in page 0 (up to 240) and four in
        // page 1, so page 1 takes the total to 17, past 16. The pass stops there, and the count
        // line carries more text after the 17.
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
        // The model calls this hook on each streamed page read. At page 50 it raises SIGINT
        // through requestStop, as Ctrl-C would.
        model->onStreamRead = [](int page) {
            if (page == 50)
                requestStop(SIGINT);
        };
        CliOptions opt;
        opt.catalog = &catalog;
        const CliRun r = run({"program", "--dry-run", f}, opt);
        // A stopped dry run exits ExitInterrupted and prints no summary, but it still powers the
        // chip off.
        EXPECT_EQ(r.status, ExitInterrupted);
        EXPECT_EQ(r.lines().back(), "Операция прервана.") << "no summary for a pass that was stopped";
        EXPECT_EQ(model->commands().back().code, CmdPowerOff);
        EXPECT_EQ(model->supplyLevel(), 0);
    }
}

// ---- Colours ----

TEST_F(CliTest, ColouredOutputMarksRedLinesAndTheDifferingBits)
{
    Bytes onChip(BlkSize, 0x00);
    onChip[0] = 0x3C;
    writeFile(chip, onChip);
    Bytes image(BlkSize, 0x00);
    image[0] = 0x0F;
    const std::string f = imageFile("image.bin", image);
    CliOptions opt;
    // With colour on, the log carries ANSI escape sequences, which the expected lines match
    // exactly.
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
    // For image 0x80 against chip 0x00, only the first digit is missing on the chip, so only that
    // digit is red.
    EXPECT_EQ(ansiBits(0x80, 0x00), " \x1b[1m\x1b[31m1\x1b[39m0000000\x1b[0m");
}

} // namespace

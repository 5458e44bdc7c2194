// The files kestro-cli is given: files not read whole, files that are not regular, links planted
// by others, text under a name that makes it a raw image, files that hold nothing for the chip,
// and HEX files written by standard tools, read byte for byte.
#include "support/CliFixture.h"

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

// ---- files that are not read whole ----

TEST_F(CliTest, AFileNotReadWholeIsNeitherConvertedNorProgrammed)
{
    // One byte longer than the image, which the expected message gives as 0x60000 bytes, so the
    // raw reader must refuse it rather than drop the tail.
    Bytes big(MSize + 1, 0x11);
    writeFile(path("big.bin"), big);
    // The Intel HEX end-of-file record, so every broken file below fails on its own fault and not
    // on a missing end.
    const std::string eof = ":00000001FF\n";
    std::string badSum = rec(0, 4, {5, 6, 7, 8}) + "\n";
    badSum[badSum.size() - 2] ^= 1;
    writeText(path("sum.hex"), rec(0, 0, {1, 2, 3, 4}) + "\n" + badSum + eof);
    // A type 04 record with 0x0006 sets the base to 0x60000, so even a single data byte at offset
    // 0 lies past 0x5FFFF.
    writeText(path("beyond.HEX"), rec(4, 0, {0x00, 0x06}) + "\n" + rec(0, 0, {0x42}) + "\n" + eof);
    // Base 0x50000 plus 0xFFFE puts four bytes at 0x5FFFE-0x60001: the record starts inside the
    // image and ends outside it.
    writeText(path("straddle.hexout"), rec(4, 0, {0x00, 0x05}) + "\n" + rec(0, 0xFFFE, {1, 2, 3, 4}) + "\n" + eof);
    // The count says 0x10 data bytes, but the line ends right after the address and type.
    writeText(path("short.hex"), ":10000000\n");
    // The S3 record's four-byte address is 0x00060000, just past the image, on the file's third
    // line.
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
    // Each bad file is tried with convert first; the loading line must be the only output, and no
    // partial output file may be left behind.
    for (const auto& c : cases) {
        const std::string out = path("out.bin");
        CliRun r = run({"convert", c.file, out});
        EXPECT_EQ(r.status, ExitUsage) << c.file;
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(r.lines(), (Lines{"Загрузка файла " + c.file}));
        EXPECT_FALSE(fs::exists(out)) << c.file;

        // program and verify must stop at the same message before the banner or any device
        // discovery.
        for (const char* cmd : {"program", "verify"}) {
            r = run({cmd, c.file});
            EXPECT_EQ(r.status, ExitUsage) << cmd << " " << c.file;
            EXPECT_EQ(r.err, c.message + "\n");
            EXPECT_EQ(r.lines(), (Lines{"Загрузка файла " + c.file})) << "no banner, no discovery";
        }
    }
    // Checked once after all runs: no run got as far as creating the chip file.
    EXPECT_FALSE(fs::exists(chip)) << "the programmer was never opened";
}

#ifndef _WIN32
// A FIFO, a device or a folder given as the image is refused at once, named with the reason;
// nothing waits for a writer and the programmer is not touched.
TEST_F(CliTest, ImageFilesThatAreNotRegularFilesAreRefusedAtOnce)
{
    // A FIFO with each extension, so both the text reader and the raw reader meet one; opening
    // either to read would block the test instead of failing it.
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
            // convert alone takes an output path; it must not be created either.
            if (std::string(cmd) == "convert")
                args.push_back(path("out.bin"));
            const CliRun r = run(args);
            EXPECT_EQ(r.status, ExitUsage) << cmd << " " << c.file;
            // Unlike the missing files above, both extensions share the read-error prefix here.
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
    // Skips unless root, since only root can be tricked into writing through another user's link.
    KESTRO_NEEDS_ROOT();
    ::chmod(dir.c_str(), 0755);
    const std::string shared = path("shared"), victim = path("victim.bin");
    ASSERT_TRUE(makeSharedFolder(shared));
    writeText(victim, "root's file");
    const std::string link = shared + "/image.bin";
    // The link at image.bin points to the victim and belongs to another user, as the expected
    // message says.
    ASSERT_TRUE(nobodyLinks(victim, link));
    const std::string in = imageFile("in.bin", Bytes(16, 0x11));
    const std::string why = ": символьная ссылка " + link + " принадлежит другому пользователю.\n";

    CliRun r = run({"convert", in, link});
    EXPECT_EQ(r.status, ExitUsage);
    EXPECT_EQ(r.err, "Ошибка записи файла " + link + why);
    // read -o must refuse the path before reading the chip, so nothing is printed on standard
    // output.
    r = run({"read", "-o", link});
    EXPECT_EQ(r.status, ExitUsage);
    EXPECT_EQ(r.err, "Ошибка записи файла " + link + why);
    EXPECT_EQ(r.out, "") << "refused before the chip is read";
    // The victim keeps its text, and the link is neither followed nor replaced.
    const Bytes kept = readFile(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "root's file");
    EXPECT_TRUE(fs::is_symlink(link));
}

#endif // FIFOs, /dev, other users

// HEX files written by standard tools, one case a file: a case whose tool is missing skips alone.
struct StandardHexFile {
    const char* tool;
    // Each placeholder is replaced once, at its first occurrence.
    const char* command; // %1 input, %2 output, %3 offset
    // Number of random bytes the tool turns into HEX.
    size_t size;
    // Image address where those bytes must land after convert.
    uint32_t offset;
    // Passed to --fill; only "0xFF" gives 0xFF elsewhere in the expected image, any other text
    // gives 0x00.
    const char* fill;
    // Seeds the random data and also names the files: seed 104 gives data4.raw, data4.hex and
    // out4.bin.
    unsigned seed;
};

struct CliStandardHex : CliTest, ::testing::WithParamInterface<StandardHexFile> {};

TEST_P(CliStandardHex, ConvertReadsHexFilesOfStandardToolsByteExactly)
{
    const StandardHexFile& c = GetParam();
    if (!toolInstalled(c.tool))
        GTEST_SKIP() << c.tool << " is not installed";
    const Bytes data = randomBytes(c.size, c.seed);
    const std::string n = std::to_string(c.seed - 100);
    const std::string bin = path("data" + n + ".raw");
    const std::string hex = path("data" + n + ".hex");
    const std::string out = path("out" + n + ".bin");
    writeFile(bin, data);
    std::string cmd = c.command;
    // For example, 0x18000 becomes "0x18000"; 16 characters hold any 32-bit value.
    char off[16];
    std::snprintf(off, sizeof off, "0x%X", c.offset);
    for (auto [key, value] : {std::pair<std::string, std::string>{"%1", bin}, {"%2", hex}, {"%3", off}})
        if (const size_t at = cmd.find(key); at != std::string::npos)
            cmd.replace(at, 2, value);
    // A failing tool is a failed precondition, not a skip.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    const CliRun r = run({"convert", "--fill", c.fill, hex, out});
    ASSERT_EQ(r.status, ExitOk) << cmd << "\n" << r.err;
    // The whole image is the fill byte, except the tool's data copied in at its offset.
    Bytes expected(MSize, std::string(c.fill) == "0xFF" ? 0xFF : 0x00);
    std::copy(data.begin(), data.end(), expected.begin() + c.offset);
    const Bytes got = readFile(out);
    // The size is compared first, so a short or long output is reported plainly rather than as a
    // failed byte comparison.
    ASSERT_EQ(got.size(), MSize) << cmd;
    EXPECT_TRUE(got == expected) << cmd;
}

// Seed 101 covers the 0x18000 bytes from 0x18000, which the next test names as chip 2; seeds 102
// and 104 both end exactly at 0x5FFFF (0x2FFFF + 0x30001 - 1), the image's last address.
INSTANTIATE_TEST_SUITE_P(Tools, CliStandardHex, ::testing::Values(
    StandardHexFile{"objcopy", "objcopy -I binary -O ihex %1 %2", MSize, 0, "0x00", 100},
    StandardHexFile{"objcopy", "objcopy -I binary -O ihex --change-addresses %3 %1 %2", BlkSize, 0x18000, "0xFF", 101},
    StandardHexFile{"objcopy", "objcopy -I binary -O ihex --change-addresses %3 %1 %2", 1234, 0x5FFFF - 1233, "0x00", 102},
    StandardHexFile{"srec_cat", "srec_cat %1 -binary -o %2 -intel", MSize, 0, "0xFF", 103},
    StandardHexFile{"srec_cat", "srec_cat %1 -binary -offset %3 -o %2 -intel -Output_Block_Size 32", 0x30001, 0x2FFFF, "0xFF", 104},
    // Extended segment addresses (type 02) and CR LF line ends, across a 64 KiB boundary.
    StandardHexFile{"srec_cat", "srec_cat %1 -binary -offset %3 -o %2 -intel -address-length=3 "
                                "-Line_Termination Carriage_Return_Line_Feed", 300, 0x10F80, "0x00", 105}));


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
    // Refused cases check the content against the name or format and the slot's range; the last
    // six show that a matching name, an explicit --format, or the right slot lets the same content
    // through.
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
        // A fresh catalog for each case, so its record of opened programmers belongs to that case
        // alone.
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        CliOptions opt;
        opt.catalog = &catalog;
        writeText(path(c.name), c.content);
        std::vector<std::string> args = c.args;
        args.push_back(path(c.name));
        const CliRun r = run(args, opt);
        // The label pairs the file with the argument just before its path, for example "fw96k.bin
        // 2" or "fw.txt program".
        const std::string label = std::string(c.name) + " " + args[args.size() - 2];
        if (c.says.empty()) {
            EXPECT_EQ(r.status, ExitOk) << label << r.err;
            continue;
        }
        EXPECT_EQ(r.status, ExitUsage) << label;
        // A refusal must give the reason, name the file, and leave every programmer unopened.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << label << ": " << r.err;
        EXPECT_NE(r.err.find(path(c.name)), std::string::npos) << label << ": the message names the file";
        EXPECT_TRUE(catalog.opened.empty()) << label << ": the programmer was touched";
    }
    // What --format ihex programs: the records' bytes.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    CliOptions opt;
    opt.catalog = &catalog;
    writeText(path("fw.bin"), hex);
    // With --format ihex, chip byte 3 holds 0x04, the record's last data byte, rather than a
    // character of the text, and byte 4, past the record's data, holds 0x00.
    EXPECT_EQ(run({"program", "--format", "ihex", path("fw.bin")}, opt).status, ExitOk);
    EXPECT_EQ(model->chip()[3], 0x04);
    EXPECT_EQ(model->chip()[4], 0x00);
}

} // namespace

// kestro-cli's command line: usage errors and their exit status before any programmer is opened,
// both spellings of options, help and version, and file names that look like options.
#include "support/CliFixture.h"

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

// ---- Command line ----

TEST_F(CliTest, UsageErrorsExitWithTwoBeforeAnyProgrammerIsOpened)
{
    // The file exists, so the cases that name it can fail only on the option or argument each one
    // gets wrong.
    const std::string f = imageFile("a.bin", Bytes(16, 0));
    struct Case {
        std::vector<std::string> args;
        // The text expected after "kestro-cli: " on standard error. It is matched as a substring,
        // so a message may go on past it, as the "0" slot case does without the list of allowed
        // slots.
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
    // Each case runs in-process and must end with the usage status, print nothing on standard
    // output and point the user to the help.
    for (const auto& c : cases) {
        // Renders the argument vector so that a failing check names the case it came from.
        const std::string where = ::testing::PrintToString(c.args);
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, ExitUsage) << where;
        EXPECT_EQ(r.out, "") << where;
        EXPECT_NE(r.err.find("kestro-cli: " + c.message), std::string::npos) << where << "\n" << r.err;
        EXPECT_NE(r.err.find("kestro-cli --help"), std::string::npos) << where;
    }
    EXPECT_FALSE(fs::exists(chip)) << "no command line error reaches the programmer";
}

// Reads slot 4 from a chip that holds 0x5A in one block's worth of bytes. The chip's bytes land at
// slot 4's base, 3 * BlkSize, and every byte before it takes the fill, which the options ask to be
// 0xFF.
TEST_F(CliTest, OptionsAcceptBothSpellingsAndAnyCaseOfTheFill)
{
    // One block of 0x5A makes a non-blank chip, so its bytes can be told apart from the 0xFF fill.
    std::ofstream(chip, std::ios::binary).write(std::string(BlkSize, '\x5A').data(), BlkSize);
    const std::string out = path("o.bin");
    // The options come as "--opt=value", as "--opt value", with the value stuck to -o, as the long
    // --output, and in different orders; the fill is spelled 0xff, 0XFF and 0xFF.
    for (auto args : {std::vector<std::string>{"read", "--slot=4", "--fill=0xff", "--voltage=3.6", "-o", out},
                      std::vector<std::string>{"read", "--fill", "0XFF", "--slot", "4", "--output", out},
                      std::vector<std::string>{"read", "-o", out, "--fill", "0xFF", "--slot", "4"},
                      std::vector<std::string>{"read", "-o" + out, "--fill=0xFF", "--slot=4"},
                      std::vector<std::string>{"read", "--output=" + out, "--fill=0xFF", "--slot=4"}}) {
        // Each spelling must write the file again; a file left from the previous spelling would
        // otherwise pass the checks.
        fs::remove(out);
        ASSERT_EQ(run(args).status, ExitOk) << ::testing::PrintToString(args);
        const Bytes img = readFile(out);
        ASSERT_EQ(img.size(), MSize);
        // The last byte before slot 4 is the fill, and the first byte of slot 4 is the chip's.
        EXPECT_EQ(img[3 * BlkSize - 1], 0xFF);
        EXPECT_EQ(img[3 * BlkSize], 0x5A);
    }
}

TEST_F(CliTest, HelpAndVersion)
{
    // -V is also accepted after a command and still prints only the version line.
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
        // The help must name every command and option that these tests use, and the sim= and
        // KESTRO_DRIVES forms of naming a programmer.
        for (const char* word : {"detect", "read", "verify", "program", "convert", "--slot", "--voltage",
                                 "--fill", "KESTRO_DRIVES", "sim="})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    EXPECT_FALSE(fs::exists(chip));
}

TEST_F(CliTest, FileNamesThatLookLikeOptions)
{
    // A file named "-image.bin" in the current folder: an option unless "--" comes first.
    imageFile("-image.bin", Bytes(BlkSize, 0x00));
    // The current folder is saved so that it can be put back after the two runs.
    const fs::path before = fs::current_path();
    // The runs give the file by a relative name, so they must run inside the scratch folder.
    fs::current_path(dir);
    // Without "--", "-image.bin" is parsed as short options, and the first unknown one, -i, is the
    // one reported.
    const CliRun asOption = run({"verify", "-image.bin"});
    // "--" ends the options, so "-image.bin" is taken as the image file; the blank image matches
    // the chip and the run exits 0.
    const CliRun asFile = run({"verify", "--slot", "1", "--", "-image.bin"});
    // The folder is put back before the checks, so later tests do not run inside this one's
    // folder.
    fs::current_path(before);
    EXPECT_EQ(asOption.status, ExitUsage);
    EXPECT_NE(asOption.err.find("неизвестный параметр \"-i\""), std::string::npos) << asOption.err;
    EXPECT_EQ(asFile.status, ExitOk) << asFile.err;
}

} // namespace

// Motorola S-records read, the image written as Intel HEX and as S-records: exact round trips,
// and the standard tools (objcopy, srec_cat) agreeing byte for byte in both directions.
#include "core/Error.h"
#include "image/ImageFiles.h"
#include "image/SRecord.h"
#include "support/ExternalTool.h"
#include "support/Files.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace kestro;
namespace fs = std::filesystem;

namespace {

// Each test gets its own scratch directory, and SetUp fails the test at once if the directory
// could not be made, so no case writes to a missing path.
struct Records : ::testing::Test {
    test::ScratchDir scratch{"kestro-records"};
    const fs::path dir = scratch.path();
    void SetUp() override { ASSERT_TRUE(scratch); }
};

TEST_F(Records, WrittenTextReadsBackExactly)
{
    const auto img = randomImage(7);
    const std::string hex = intelHexText(*img);
    // The text opens with an Intel HEX extended linear address record for upper half 0000. Its
    // checksum is the two's complement of 02+04 = 06, which is FA, and with CRLF the record is 17
    // characters.
    EXPECT_EQ(hex.substr(0, 17), ":020000040000FA\r\n");
    // Addresses from 0x50000 up need upper half 0005. The checksum is the two's complement of
    // 02+04+05 = 0B, which is F5.
    EXPECT_NE(hex.find(":020000040005F5\r\n"), std::string::npos) << "a type 04 record before 0x50000";
    // The end-of-file record, 11 characters plus CRLF, must close the text.
    EXPECT_EQ(hex.substr(hex.size() - 13), ":00000001FF\r\n");
    test::writeFile(dir / "img.hex", hex);
    auto back = std::make_unique<ImageBytes>();
    ASSERT_EQ(loadImageFile((dir / "img.hex").string(), *back).kind, LoadOutcome::Kind::Loaded);
    EXPECT_EQ(firstDiff(*back, *img), -1);

    const std::string srec = sRecordText(*img);
    EXPECT_EQ(srec.substr(0, 2), "S0");
    // The S7 record closes the text with start address 0. Its count 05 gives checksum FA, the
    // ones' complement of 05.
    EXPECT_EQ(srec.substr(srec.size() - 16), "S70500000000FA\r\n");
    // Filling with 0x55 first shows that the S-records themselves, not bytes left by the Intel HEX
    // load, restore every byte.
    back->fill(0x55);
    EXPECT_EQ(readSRecords(srec, *back), 0);
    EXPECT_EQ(firstDiff(*back, *img), -1);
}

TEST_F(Records, StandardToolsAgreeBothWays)
{
    // Each tool is optional: only the rows whose tool is installed run, and the test is skipped
    // when neither is.
    const bool objcopy = toolInstalled("objcopy"), srecCat = toolInstalled("srec_cat");
    if (!objcopy && !srecCat)
        GTEST_SKIP() << "neither objcopy nor srec_cat is installed";
    const auto img = randomImage(8);
    const fs::path bin = dir / "img.bin";
    // img.bin is the raw image, MSize bytes. It is the reference for what the tools write back and
    // the input they turn into records.
    test::writeFile(bin, std::string(reinterpret_cast<const char*>(img->data()), MSize));
    test::writeFile(dir / "ours.hex", intelHexText(*img));
    test::writeFile(dir / "ours.srec", sRecordText(*img));
    struct Tool {
        bool present;
        std::string command; // reads ours into back.bin, or writes theirs from img.bin
        const char* theirs;  // empty: the command reads our text
    };
    // Each path opens a single quote here, and the command closes it right after the file name, so
    // a directory name with spaces stays one shell word.
    const std::string d = "'" + dir.string() + "/";
    const Tool tools[] = {
        {objcopy, "objcopy -I ihex -O binary " + d + "ours.hex' " + d + "back.bin'", ""},
        {objcopy, "objcopy -I srec -O binary " + d + "ours.srec' " + d + "back.bin'", ""},
        {srecCat, "srec_cat " + d + "ours.hex' -intel -o " + d + "back.bin' -binary", ""},
        {srecCat, "srec_cat " + d + "ours.srec' -motorola -o " + d + "back.bin' -binary", ""},
        {objcopy, "objcopy -I binary -O srec " + d + "img.bin' " + d + "theirs.srec'", "theirs.srec"},
        {srecCat, "srec_cat " + d + "img.bin' -binary -o " + d + "theirs.s19' -motorola", "theirs.s19"},
        {srecCat, "srec_cat " + d + "img.bin' -binary -o " + d + "theirs.s28' -motorola -address-length=3", "theirs.s28"},
    };
    for (const auto& t : tools) {
        if (!t.present)
            continue;
        // Removing back.bin first keeps a file left by an earlier command from passing for this
        // one's output.
        fs::remove(dir / "back.bin");
        ASSERT_EQ(std::system(t.command.c_str()), 0) << t.command;
        // An empty theirs marks a command that read our text, so its binary output is compared
        // with img.bin. The other commands wrote records that our reader must turn back into the
        // image.
        if (*t.theirs == 0) {
            EXPECT_EQ(test::readFile(dir / "back.bin"), test::readFile(bin)) << t.command;
            continue;
        }
        auto back = std::make_unique<ImageBytes>();
        // The s28 row asks srec_cat for three-byte addresses, so S2 records go through our reader
        // too.
        EXPECT_EQ(readSRecords(test::readFile(dir / t.theirs), *back), 0) << t.command;
        EXPECT_EQ(firstDiff(*back, *img), -1) << t.command;
    }
}

TEST_F(Records, SRecordErrorsNameTheLineAndLeaveTheImage)
{
    struct Case {
        const char* name;
        std::string text;
        const char* message; // empty: read, not whole
    };
    const Case cases[] = {
        {"checksum", "S00600006B6573B6\r\nS1040000AA50\r\n", "Ошибка контрольной суммы в строке 2!"},
        {"not a record", "S1040000AA51\n:00000001FF\n", "Неправильный формат строки 2!"},
        {"bad digit", "S1040000AG51\n", "Неправильный формат строки 1!"},
        {"short", "S1040000AA\n", "Строка 1 слишком короткая!"},
        {"too long", "S1040000AA5100\n", "Неправильный формат строки 1!"},
        {"beyond the image", "S104000001FA\nS30700060000AABB8D\n", ""},
    };
    for (const auto& c : cases) {
        auto img = std::make_unique<ImageBytes>();
        img->fill(0x11);
        if (*c.message) {
            try {
                readSRecords(c.text, *img);
                ADD_FAILURE() << c.name << ": no error";
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), c.message) << c.name;
            }
            EXPECT_EQ((*img)[0], 0x11) << c.name << ": the image is as before";
        } else {
            EXPECT_EQ(readSRecords(c.text, *img), 2) << c.name << ": the line that went beyond";
            EXPECT_EQ((*img)[0], 0x01) << c.name << ": what came before is kept";
        }
    }
}

} // namespace

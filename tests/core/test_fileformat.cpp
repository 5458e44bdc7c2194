// How a file's format is told (by name under the window's and the command line's rules, by
// content for standard input), and which bytes of a chip's slot a file sets.
#include "image/Coverage.h"
#include "image/FileFormat.h"
#include "image/ImageFiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace kestro;

namespace {

// Turns a format into its enumerator's name, so that an EXPECT_STREQ failure prints a readable
// name rather than an integer.
const char* name(FileFormat f)
{
    switch (f) {
    case FileFormat::ByName: return "ByName";
    case FileFormat::IntelHex: return "IntelHex";
    case FileFormat::SRecord: return "SRecord";
    case FileFormat::Raw: return "Raw";
    }
    // Reached only by a value outside the four listed enumerators, such as an integer cast to
    // FileFormat.
    return "?";
}

} // namespace

// Each path is checked under two rule sets. By these cases, only the last extension counts
// ("fw.hex.bin" is raw), an extension of a directory does not, and a trailing space or bare dot
// gives Raw. The window rule knows only hex, in any case and with a longer tail such as ".HexOut".
// The tool rule adds ihex and the S-record extensions s19, s28, s37, srec and mot, but not s1 or
// s190.
TEST(FileFormatByName, WindowAndCommandLineRules)
{
    constexpr auto H = FileFormat::IntelHex, S = FileFormat::SRecord, R = FileFormat::Raw;
    struct Case {
        const char* path;
        FileFormat window, tool;
    };
    const std::vector<Case> cases = {
        {"fw.hex", H, H},        {"FW.HEX", H, H},          {"fw.HexOut", H, H},    {"fw.ihex", R, H},
        {"fw.IHEX", R, H},       {"fw.srec", R, S},         {"fw.S19", R, S},       {"fw.s28", R, S},
        {"fw.s37", R, S},        {"fw.Mot", R, S},          {"fw.s1", R, R},        {"fw.s190", R, R},
        {"fw.bin", R, R},        {"fw", R, R},              {"", R, R},             {"fw.hex.bin", R, R},
        {"fw.bin.hex", H, H},    {"dir.hex/fw", R, R},      {"dir.s19/fw", R, R},   {"/x/.s19", R, S},
        {"fw.hex ", R, R},       {"fw.", R, R},             {"-", R, R},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(name(windowFormatByName(c.path)), name(c.window)) << c.path;
        // isHexFileName must agree with the window rule exactly: true just where that rule gives
        // IntelHex.
        EXPECT_EQ(isHexFileName(c.path), c.window == H) << c.path;
        EXPECT_STREQ(name(toolFormatByName(c.path)), name(c.tool)) << c.path;
    }
}

// By these cases, a byte order mark and leading blank space are skipped. The first record must be
// complete, have an even number of hex digits and start with ':' or an upper-case 'S' plus a type
// digit. Any control byte or byte above ASCII later on makes the content Raw.
TEST(FileFormatByContent, RecordTextOrRaw)
{
    constexpr auto H = FileFormat::IntelHex, S = FileFormat::SRecord, R = FileFormat::Raw;
    // A valid record, 5000 'A's and then a NUL at offset 5016, past the 4096 bytes examined, so
    // the content still reads as Intel HEX.
    const std::string longBinaryTail = ":02000000ABCD86\n" + std::string(5000, 'A') + std::string(1, '\0');
    struct Case {
        std::string data;
        FileFormat format;
        const char* what;
    };
    const std::vector<Case> cases = {
        {":02000000ABCD86\n:00000001FF\n", H, "Intel HEX"},
        {":00000001FF", H, "the shortest record, no line break"},
        {"\xEF\xBB\xBF\r\n \t:02000000ABCD86\r\n", H, "byte order mark and blank space first"},
        {"S00600004844521B\nS10410005A91\n", S, "S-records"},
        {"S10410005A91", S, "a data record first"},
        {"  \nS9030000FC\n", S, "blank lines first"},
        {"", R, "nothing"},
        {"\n\r\n  ", R, "blank space only"},
        {std::string("\0\1\2\3", 4), R, "binary"},
        {":0000000", R, "a record too short"},
        {":02000000ABCD8", R, "an odd count of digits"},
        {":02000000ABCDXY", R, "not hex digits"},
        {"s10410005A91", R, "a lower-case s"},
        {"S", R, "a lone S"},
        {"SX0410005A91", R, "no type digit"},
        {":02000000ABCD86\n\x01", R, "a control byte after the first line"},
        {":02000000ABCD86\n\xC0\xC1", R, "a byte above ASCII"},
        {"\xEF\xBB:02000000ABCD86", R, "half a byte order mark"},
        {longBinaryTail, H, "only the first 4096 bytes are looked at"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(name(sniffFormat(c.data)), name(c.format)) << c.what;
        // looksLikeRecordText must be true exactly for the cases sniffFormat does not call Raw.
        EXPECT_EQ(looksLikeRecordText(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()),
                  c.format != R)
            << c.what;
    }
}

// first and end give the half-open span of every address the file sets, whatever the slot;
// slotHeld says whether a set byte falls inside the chosen slot. Example: bytes at 0x10 and
// 0x2FFFF give first 0x10, end 0x30000.
TEST(FileCoverage, SpanAndSlot)
{
    struct Case {
        std::string data;
        FileFormat format;
        uint8_t fill;
        // An index from 0, while the case texts count slots from 1.
        int slot; // 0..3
        uint32_t first, end;
        // Also true when the set byte equals the fill byte, as in the zeroAt18000 case: coverage
        // follows what the file sets, not what differs from the fill.
        bool slotHeld;
        const char* what;
    };
    const std::string eof = ":00000001FF\n";
    const std::string at0 = ":02000000ABCD86\n";                        // AB CD at 0x00000
    // The type-04 record sets the upper address to 0x0001, so the data record's offset 0x8000
    // lands at 0x18000.
    const std::string zeroAt18000 = ":020000040001F9\n:01800000007F\n";  // 00 at 0x18000
    const std::string ffAt17FFF = ":020000040001F9\n:017FFF00FF82\n";   // FF at 0x17FFF
    const std::string at10 = ":0100100011DE\n";                         // 11 at 0x00010
    const std::string at2FFFF = ":020000040002F8\n:01FFFF0022DF\n";     // 22 at 0x2FFFF
    const std::string at40000 = ":020000040004F6\n:0100000033CC\n";     // 33 at 0x40000
    const std::vector<Case> cases = {
        {at0 + eof, FileFormat::IntelHex, 0x00, 0, 0, 2, true, "two bytes in slot 1"},
        {at0 + eof, FileFormat::IntelHex, 0xFF, 1, 0, 2, false, "two bytes, none in slot 2"},
        {zeroAt18000 + eof, FileFormat::IntelHex, 0x00, 1, 0x18000, 0x18001, true,
         "the fill byte itself is held"},
        {ffAt17FFF + eof, FileFormat::IntelHex, 0xFF, 1, 0x17FFF, 0x18000, false, "the last byte before slot 2"},
        {ffAt17FFF + eof, FileFormat::IntelHex, 0xFF, 0, 0x17FFF, 0x18000, true, "the last byte of slot 1"},
        {at10 + at2FFFF + eof, FileFormat::IntelHex, 0x00, 1, 0x10, 0x30000, true, "the last byte of slot 2"},
        {at10 + at2FFFF + eof, FileFormat::IntelHex, 0x00, 2, 0x10, 0x30000, false, "slot 3 after the span"},
        {at10 + at40000 + eof, FileFormat::IntelHex, 0x00, 1, 0x10, 0x40001, false,
         "a span across slot 2 with no byte in it"},
        {at10 + at40000 + eof, FileFormat::IntelHex, 0x00, 2, 0x10, 0x40001, true, "the first byte of slot 3"},
        {eof, FileFormat::IntelHex, 0x00, 0, 0, 0, false, "no data records"},
        {"S10410005A91\nS9030000FC\n", FileFormat::SRecord, 0xFF, 0, 0x1000, 0x1001, true, "one S-record byte"},
        {std::string("\0\xFF\x7F", 3), FileFormat::Raw, 0x00, 0, 0, 3, true, "raw bytes from 0"},
        {std::string(), FileFormat::Raw, 0x00, 0, 0, 0, false, "an empty raw file"},
        {std::string(0x18001, '\0'), FileFormat::Raw, 0xFF, 1, 0, 0x18001, true, "raw into slot 2 by one byte"},
    };
    for (const Case& c : cases) {
        // Each case loads into a fresh image filled with its own fill byte, and StoredBytes
        // records what that load set.
        auto image = std::make_unique<ImageBytes>();
        image->fill(c.fill);
        StoredBytes stored;
        loadImageData(c.data, *image, c.format, &stored);
        // Works the coverage out again from the data and the loaded image, apart from what the
        // load noted.
        const Coverage got = fileCoverage(c.data, c.format, *image, c.fill, c.slot);
        EXPECT_EQ(got.first, c.first) << c.what;
        EXPECT_EQ(got.end, c.end) << c.what;
        // empty() must hold exactly when the span has zero length.
        EXPECT_EQ(got.empty(), c.first == c.end) << c.what;
        EXPECT_EQ(got.slotHeld, c.slotHeld) << c.what;
        // The same figures as the load noted them, with no second load.
        const Coverage noted = stored.coverages()[size_t(c.slot)];
        EXPECT_EQ(noted.first, c.first) << c.what << " (noted by the load)";
        EXPECT_EQ(noted.end, c.end) << c.what << " (noted by the load)";
        EXPECT_EQ(noted.slotHeld, c.slotHeld) << c.what << " (noted by the load)";
    }
}

// What a load notes of the bytes it sets agrees with loading the file twice over different fill
// bytes, for every slot, whatever the records' order, overlaps and ends.
TEST(FileCoverage, NotedByTheLoadAsByTwoLoads)
{
    const std::string eof = ":00000001FF\n";
    // Records in reverse address order, records crossing a slot's or the image's end, a byte
    // rewritten with 0x00, and raw files one byte past three blocks and past the whole image.
    const std::vector<std::pair<std::string, FileFormat>> files = {
        {":020000040004F6\n:0100000033CC\n:020000040001F9\n:017FFF00FF82\n" + eof, FileFormat::IntelHex},
        // A record running over a slot's end, and one over the image's end (out of bounds).
        {":020000040001F9\n:047FFE000102030475\n" + eof, FileFormat::IntelHex},
        {":020000040005F5\n:04FFFE0001020304F5\n" + eof, FileFormat::IntelHex},
        // The same byte twice, the second time with the fill byte.
        {":0100100011DE\n:0100100000EF\n" + eof, FileFormat::IntelHex},
        {"S20704800000010271\nS2050180000079\nS9030000FC\n", FileFormat::SRecord},
        {std::string(size_t(BlkSize) * 3 + 1, '\x5A'), FileFormat::Raw},
        {std::string(MSize + 1, '\x5A'), FileFormat::Raw},
    };
    for (const auto& [data, format] : files)
        for (const uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
            auto image = std::make_unique<ImageBytes>();
            image->fill(fill);
            StoredBytes stored;
            const LoadOutcome out = loadImageData(data, *image, format, &stored);
            SCOPED_TRACE(data.substr(0, 60) + (fill ? " over 0xFF" : " over 0x00"));
            // Every one of these loads, including the ones running out of bounds, must still
            // report a refresh.
            EXPECT_TRUE(out.refresh());
            const auto twice = fileCoverages(data, format, *image, fill);
            const auto noted = stored.coverages();
            // Every slot is compared, not just one holding data; the messages count slots from 1.
            for (size_t slot = 0; slot < twice.size(); ++slot) {
                EXPECT_EQ(noted[slot].first, twice[slot].first) << "slot " << slot + 1;
                EXPECT_EQ(noted[slot].end, twice[slot].end) << "slot " << slot + 1;
                EXPECT_EQ(noted[slot].slotHeld, twice[slot].slotHeld) << "slot " << slot + 1;
            }
        }
}

// The Intel HEX line reader: record types, checksums, the running address and every message.
#include "support/TestData.h"
#include "core/Error.h"
#include "image/IntelHex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace kestro;

namespace {

// Builds n consecutive byte values starting at first; the uint8_t cast wraps them modulo 256, so
// seq(0xFE, 3) gives FE FF 00. The result serves both as a record's payload and as the bytes the
// image should then hold.
std::vector<uint8_t> seq(uint8_t first, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k)
        v[k] = uint8_t(first + k);
    return v;
}

// Formats an address as "0x" plus uppercase hex, so a mismatch prints as an address rather than a
// decimal; the 16-byte buffer fits the longest case "0xFFFFFFFF" and its terminator.
std::string hex32(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

} // namespace

TEST(HexDigits, ValuesAndRejects)
{
    // Boundary characters on either side of each digit range.
    const std::vector<std::pair<char, int>> cases = {
        {'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
        {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1},
        {' ', -1}, {'\0', -1}, {'\xFF', -1}, {'\xD0', -1},
    };
    // Characters such as '\xFF' and '\xD0' are negative where char is signed, so the message
    // prints the unsigned code to name the failing byte unambiguously.
    for (auto [c, v] : cases)
        EXPECT_EQ(HexDigitToInt(c), v) << "character code " << int(static_cast<unsigned char>(c));

    EXPECT_EQ(HexToInt("00"), 0);
    EXPECT_EQ(HexToInt("FF"), 255);
    EXPECT_EQ(HexToInt("ff"), 255);
    EXPECT_EQ(HexToInt("7e"), 0x7E);
    EXPECT_EQ(HexToInt("0G"), -1);
    EXPECT_EQ(HexToInt("G0"), -1);
    EXPECT_EQ(HexToInt(" 1"), -1);
    // HexToInt needs two digits: a lone digit gives -1 instead of its value, so a field cut short
    // is refused and not read as a small number.
    EXPECT_EQ(HexToInt("1"), -1);
}

namespace {

// One line read with a given running address state: its result, its message, what it stores.
struct LineCase {
    // Also becomes the instance's test name through the generator passed to
    // INSTANTIATE_TEST_SUITE_P.
    const char* name;
    // The running address state handed to GetHexStr; after holds the state expected once it
    // returns.
    HexAddress before;
    std::string line;
    int index; // the line's index (line number - 1)
    // Expected:
    std::optional<std::string> error; // the message, or none
    bool more = true;                 // the result when no error
    HexAddress after{};
    // Each pair is a start address and the bytes expected there; every byte not listed must keep
    // the value filledImage gave it.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> stores;
    // Expected value of GetHexStr's out flag; the cases set it when some data byte lies past the
    // image's end.
    bool dropped = false;
};

// Lets googletest name a failing case by its name and line instead of dumping the struct's raw
// bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name << " \"" << c.line << '"'; }

class HexLine : public ::testing::TestWithParam<LineCase> {};

} // namespace

// Every case reads into a freshly filled image and builds its expectation on a second identical
// copy, so a write anywhere other than the listed stores shows up in the comparison at the end.
TEST_P(HexLine, ReadsOrRefuses)
{
    const LineCase& c = GetParam();
    auto img = filledImage();
    auto want = filledImage();
    HexAddress pos = c.before;
    // Starting from the opposite of the expected value proves the call assigns dropped rather than
    // leaving it as it was.
    bool dropped = !c.dropped; // must be overwritten either way on success

    if (c.error) {
        try {
            // A case with a message must throw Error with exactly that text; returning at all is a
            // failure.
            GetHexStr(c.line, c.index, pos, *img, dropped);
            ADD_FAILURE() << "no error for " << c.line;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), *c.error);
        }
        // A refused line leaves the image and the address state alone.
        EXPECT_EQ(pos.addr, c.before.addr);
        EXPECT_EQ(pos.base, c.before.base);
    } else {
        // GetHexStr returns true to go on reading and false at an End Of File record, as the end()
        // cases expect.
        EXPECT_EQ(GetHexStr(c.line, c.index, pos, *img, dropped), c.more);
        EXPECT_EQ(hex32(pos.addr), hex32(c.after.addr));
        EXPECT_EQ(hex32(pos.base), hex32(c.after.base));
        EXPECT_EQ(dropped, c.dropped);
        for (const auto& [at, bytes] : c.stores)
            for (size_t k = 0; k < bytes.size(); ++k)
                (*want)[at + k] = bytes[k];
    }
    // Runs for refused lines too, so a line that throws must not have written any byte before
    // throwing; firstDiff gives -1 when the images match.
    const long d = firstDiff(*img, *want);
    EXPECT_EQ(d, -1) << "image differs first at " << hex32(uint32_t(d));
}

namespace {

// addr is the running address; base is the one last set by an address record.
HexAddress at(uint32_t addr, uint32_t base) { return HexAddress{addr, base}; }

using Stores = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

// A line read successfully at index 0 with true as its result.
LineCase ok(const char* name, HexAddress before, std::string line, HexAddress after,
            Stores stores = {}, bool dropped = false)
{
    return {name, before, std::move(line), 0, std::nullopt, true, after, std::move(stores), dropped};
}

// An End Of File line: result false, address state unchanged, nothing stored.
LineCase end(const char* name, HexAddress before, std::string line)
{
    return {name, before, std::move(line), 0, std::nullopt, false, before, {}, false};
}

// A refused line read with a zero address state; the message names line index + 1.
LineCase err(const char* name, std::string line, int index, std::string msg)
{
    return {name, at(0, 0), std::move(line), index, std::move(msg), true, {}, {}, false};
}

// A refused line read from a chosen address state, at index 0.
LineCase errAt(const char* name, HexAddress before, std::string line, std::string msg)
{
    return {name, before, std::move(line), 0, std::move(msg), true, {}, {}, false};
}

std::vector<LineCase> lineCases()
{
    // Messages for a line at index 0; only the line number in them depends on the index.
    const std::string fmt1 = "Неправильный формат строки 1!";
    const std::string short1 = "Строка 1 слишком короткая!";
    const std::string eofErr = "Неправильно заканчивается файл!";
    // A data record lands at base plus the whole 64 KiB steps the running address is past base
    // plus the record's offset: in CarriedBaseAfterCrossing addr - base is 0x10008, so offset 0x20
    // lands at 0x10020; in SegmentCarryAfterCrossing 0x12340 + 0x10000 + 4 gives 0x22344. The
    // address afterwards is that start plus the byte count.
    return {
        // Data records.
        ok("DataAtRunningBase", at(0x10000, 0x10000), ":02000000ABCD86", at(0x10002, 0x10000),
           {{0x10000, {0xAB, 0xCD}}}),
        ok("LowerCaseDigits", at(0x10000, 0x10000), ":02000000abcd86", at(0x10002, 0x10000),
           {{0x10000, {0xAB, 0xCD}}}),
        ok("TextAfterChecksumIgnored", at(0, 0), ":02000000ABCD86 ;x\t", at(2, 0), {{0, {0xAB, 0xCD}}}),
        ok("ByteCountZeroMovesAddress", at(0x20005, 0), ":00123400BA", at(0x21234, 0)),
        ok("CrossesA64KiBBoundaryWithoutWrap", at(0, 0), rec(0, 0xFFF8, seq(1, 16)), at(0x10008, 0),
           {{0xFFF8, seq(1, 16)}}),
        ok("CarriedBaseAfterCrossing", at(0x10008, 0), rec(0, 0x0020, {7}), at(0x10021, 0),
           {{0x10020, {7}}}),
        ok("EndsExactlyAtImageEnd", at(0x50000, 0x50000), rec(0, 0xFFF0, seq(0x40, 16)),
           at(0x60000, 0x50000), {{0x5FFF0, seq(0x40, 16)}}, false),
        ok("StraddlesImageEnd", at(0x50000, 0x50000), rec(0, 0xFFF8, seq(0x80, 16)),
           at(0x60008, 0x50000), {{0x5FFF8, seq(0x80, 8)}}, true),
        ok("WhollyBeyondImage", at(0x60000, 0x60000), rec(0, 0x0000, {1, 2}), at(0x60002, 0x60000),
           {}, true),
        ok("EmptyRecordBeyondImageDropsNothing", at(0x60000, 0x60000), rec(0, 0x0010, {}),
           at(0x60010, 0x60000), {}, false),
        // At the top of the 32-bit space the address must not wrap round into the image.
        ok("NoWrapAtTopOfAddressSpace", at(0xFFFF0000, 0xFFFF0000), rec(0, 0xFFFF, {1, 2, 3}),
           at(0x00000002, 0xFFFF0000), {}, true),
        ok("SegmentBaseOffAlignment", at(0x12340, 0x12340), rec(0, 0x0010, {9, 8}),
           at(0x12352, 0x12340), {{0x12350, {9, 8}}}),
        ok("SegmentCarryAfterCrossing", at(0x22340, 0x12340), rec(0, 0x0004, {6}),
           at(0x22345, 0x12340), {{0x22344, {6}}}),
        err("WrongChecksum", ":02000000ABCD87", 4, "Ошибка контрольной суммы в строке 5!"),
        // Dropped bytes count in the checksum as well.
        errAt("WrongChecksumBeyondImage", at(0x60000, 0x60000), ":0100000001FF",
              "Ошибка контрольной суммы в строке 1!"),
        ok("ChecksumOfDroppedBytes", at(0x60000, 0x60000), ":0100000001FE", at(0x60001, 0x60000),
           {}, true),

        // Address records.
        ok("ExtendedLinear", at(0x5432, 0), ":020000040001F9", at(0x10000, 0x10000)),
        ok("ExtendedLinearFFFF", at(0, 0), rec(4, 0, {0xFF, 0xFF}), at(0xFFFF0000, 0xFFFF0000)),
        // Byte count, address field and checksum of an address record are not tested.
        ok("ExtendedLinearUnchecked", at(0, 0), ":FF12340400050000", at(0x50000, 0x50000)),
        ok("ExtendedSegment", at(0, 0), ":020000021000EC", at(0x10000, 0x10000)),
        ok("ExtendedSegmentOffAlignment", at(0x40000, 0x40000), rec(2, 0, {0x12, 0x34}),
           at(0x12340, 0x12340)),
        ok("ExtendedSegmentTop", at(0, 0), rec(2, 0, {0xFF, 0xFF}), at(0xFFFF0, 0xFFFF0)),
        ok("StartSegmentIgnored", at(0x123, 0x100), ":040000031000800069", at(0x123, 0x100)),
        ok("StartLinearIgnored", at(0x123, 0x100), rec(5, 0, {0, 0, 0x10, 0}), at(0x123, 0x100)),
        err("UnknownType06", rec(6, 0, {1}), 0, fmt1),
        err("UnknownTypeFF", ":000000FF01", 0, fmt1),

        // End Of File.
        end("EndRecord", at(0x777, 0), ":00000001FF"),
        end("EndRecordLowerCase", at(0x777, 0), ":00000001ff"),
        err("EndRecordTrailingSpace", ":00000001FF ", 0, eofErr),
        err("EndRecordWrongChecksum", ":00000001FE", 0, eofErr),
        err("EndRecordWithData", ":01000001FF", 0, eofErr),
        err("EndRecordCut", ":00000001", 0, eofErr),

        // Start character.
        err("EmptyLine", "", 6, "Строка 7 должна начинаться с ':'!"),
        err("LeadingSpace", " :00000001FF", 2, "Строка 3 должна начинаться с ':'!"),
        err("NoColon", "00000001FF", 0, "Строка 1 должна начинаться с ':'!"),

        // Characters that are not hex digits, in each field read.
        err("BadCountDigit", ":0G000000ABCD86", 0, fmt1),
        err("BadAddressDigit", ":0200x000ABCD86", 0, fmt1),
        err("BadTypeDigit", ":0200000 ABCD86", 0, fmt1),
        err("BadDataDigit", ":02000000ABCG86", 0, fmt1),
        // "0G" would read as 0x00 and the checksum would then match: still refused.
        err("BadDigitMatchingChecksum", ":010000000GFF", 0, fmt1),
        err("BadChecksumDigit", ":02000000ABCD8-", 0, fmt1),
        err("BadAddressRecordDigit", ":020000040z01F9", 0, fmt1),
        err("BadDigitBeforeShortEnd", ":0400000012G4", 0, fmt1),
        err("LineNumberInMessage", ":02000000ABXD86", 1233, "Неправильный формат строки 1234!"),

        // Lines too short for their record.
        err("OnlyColon", ":", 0, short1),
        err("NoType", ":0200000", 0, short1),
        err("DataCut", ":02000000AB", 0, short1),
        err("OddDataCut", ":02000000ABC", 0, short1),
        err("NoChecksum", ":02000000ABCD", 0, short1),
        err("HalfChecksum", ":02000000ABCD8", 41, "Строка 42 слишком короткая!"),
        err("AddressRecordCut", ":02000004000", 0, short1),
        err("SegmentRecordCut", ":0200000210", 0, short1),
    };
}

} // namespace

// The name generator returns each case's name, so names must be unique and made of letters, digits
// and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Records, HexLine, ::testing::ValuesIn(lineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines read in order with one address state, as a load does.
TEST(HexRunningAddress, CarriesAcrossRecords)
{
    // One line of a sequence and the running address expected right after reading it.
    struct Step {
        std::string line;
        uint32_t addrAfter;
    };
    // Lines read in order with one address state, and every byte the image must hold once all are
    // read.
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> stores;
    };
    // In SegmentBase, segment 0x1234 sets the base to 0x12340; sixteen bytes at offset 0xFFF0 land
    // at 0x22330 and leave the address at 0x22340, so the next record at offset 0 lands at
    // 0x22340, the crossing carried over. In SegmentThenLinear a segment of zero brings the next
    // record at 0x10 down to address 0x10.
    const std::vector<Sequence> seqs = {
        {"LinearCarry",
         {{rec(0, 0xFFF8, seq(1, 16)), 0x10008}, {rec(0, 0x0020, {0xEE}), 0x10021}},
         {{0xFFF8, seq(1, 16)}, {0x10020, {0xEE}}}},
        {"LinearBaseThenData",
         {{":020000040001F9", 0x10000}, {":02000000ABCD86", 0x10002},
          {rec(4, 0, {0, 5}), 0x50000}, {rec(0, 0x1234, {1}), 0x51235}},
         {{0x10000, {0xAB, 0xCD}}, {0x51234, {1}}}},
        {"SegmentBase",
         {{rec(2, 0, {0x12, 0x34}), 0x12340}, {rec(0, 0xFFF0, seq(0x30, 16)), 0x22340},
          {rec(0, 0x0000, {0x99}), 0x22341}},
         {{0x22330, seq(0x30, 16)}, {0x22340, {0x99}}}},
        {"SegmentThenLinear",
         {{rec(2, 0, {0x18, 0x00}), 0x18000}, {rec(0, 0x0010, {1}), 0x18011},
          {rec(4, 0, {0, 2}), 0x20000}, {rec(0, 0x0010, {2}), 0x20011},
          {rec(2, 0, {0x00, 0x00}), 0}, {rec(0, 0x0010, {3}), 0x11}},
         {{0x18010, {1}}, {0x20010, {2}}, {0x10, {3}}}},
        // Start address records between data records change nothing.
        {"StartRecordsInBetween",
         {{rec(2, 0, {0x10, 0x00}), 0x10000}, {rec(0, 0x0100, {4}), 0x10101},
          {":040000031000800069", 0x10101}, {rec(5, 0, {0, 0, 0, 0}), 0x10101},
          {rec(0, 0x0200, {5}), 0x10201}},
         {{0x10100, {4}}, {0x10200, {5}}}},
    };
    // Each sequence starts from its own pair of filled images and a default-constructed
    // HexAddress, so no state passes from one sequence to the next.
    for (const auto& s : seqs) {
        SCOPED_TRACE(s.name);
        auto img = filledImage();
        auto want = filledImage();
        HexAddress pos;
        for (size_t k = 0; k < s.steps.size(); ++k) {
            // Set true so each read must clear it; no line in these sequences writes past the
            // image.
            bool dropped = true;
            // k is passed as the index, so any message would name line k + 1; every line here must
            // ask for more.
            EXPECT_TRUE(GetHexStr(s.steps[k].line, int(k), pos, *img, dropped));
            EXPECT_FALSE(dropped);
            EXPECT_EQ(hex32(pos.addr), hex32(s.steps[k].addrAfter)) << "after line " << k + 1;
        }
        for (const auto& [a, bytes] : s.stores)
            for (size_t k = 0; k < bytes.size(); ++k)
                (*want)[a + k] = bytes[k];
        // Compared once after the whole sequence, so later records must not overwrite earlier
        // stores unless the expected stores say so.
        const long d = firstDiff(*img, *want);
        EXPECT_EQ(d, -1) << "image differs first at " << hex32(uint32_t(d));
    }
}

// The hex editor's geometry: its columns worked out from the font's figures, the byte under a
// point, scrolling to a byte, and the rows as a screen reader reads them.
#include "model/HexLayout.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

// A 7-pixel character, 15-pixel rows: the figures of a 12-pixel monospace face.
HexLayout layoutOf(int size)
{
    HexLayout l;
    l.setMetrics(7.0, 15, 11);
    l.setDataSize(size);
    return l;
}

TEST(HexLayout, ColumnsFollowTheFontAndTheLargestOffset)
{
    const HexLayout chip = layoutOf(0x60000);
    EXPECT_EQ(chip.offsetDigits(), 5);
    EXPECT_EQ(chip.rowCount(), 0x6000);
    EXPECT_DOUBLE_EQ(chip.pad(), 4);          // half a character, rounded
    EXPECT_DOUBLE_EQ(chip.offsetWidth(), 43); // five digits and a pad either side
    EXPECT_DOUBLE_EQ(chip.hexX(), 47);
    EXPECT_DOUBLE_EQ(chip.charsX(), 47 + 47 * 7 + 10.5); // 47 characters of hex, 1.5 apart
    EXPECT_DOUBLE_EQ(chip.contentWidth(), chip.charsX() + 16 * 7 + 4);

    struct Digits { int size, digits; };
    for (const Digits& d : {Digits{0, 1}, Digits{16, 1}, Digits{17, 2}, Digits{0x100, 2}, Digits{0x101, 3}})
        EXPECT_EQ(layoutOf(d.size).offsetDigits(), d.digits) << "size " << d.size;
}

TEST(HexLayout, RowsInAViewBelowTheRuler)
{
    const HexLayout l = layoutOf(0x60000);
    struct Case { int height, visible, onScreen; };
    for (const Case& c : {Case{300, 19, 19}, Case{301, 19, 20}, Case{10, 1, 0}, Case{30, 1, 1}}) {
        EXPECT_EQ(l.visibleRows(c.height), c.visible) << "height " << c.height;
        EXPECT_EQ(l.rowsOnScreen(c.height), c.onScreen) << "height " << c.height;
    }
    EXPECT_EQ(l.rowTop(12, 10), 45);
    EXPECT_EQ(l.cell(197, false, 10, 5), (CellRect{47 + 5 * 21 - 5, 45, 14, 15}));
    EXPECT_EQ(l.cell(197, true, 10, 0), (CellRect{l.charsX() + 5 * 7, 45, 7, 15}));
}

TEST(HexLayout, TheByteUnderAPoint)
{
    const HexLayout chip = layoutOf(0x60000);
    const HexLayout small = layoutOf(20);
    const double charsX = chip.charsX();
    struct Case {
        const char* name;
        const HexLayout& l;
        double x, y;
        int top;
        double scrollX;
        bool chars, clamp;
        int pos;
    };
    const Case cases[] = {
        {"first hex cell of the top row", chip, 47, 15, 10, 0, false, false, 160},
        {"half a character left of a cell still hits it", chip, 47 + 21 * 5 - 3, 46, 10, 0, false, false, 197},
        {"scrolled sideways", chip, 47 - 100, 15, 10, 100, false, true, 160},
        {"last character of a row", chip, charsX + 7 * 15 + 1, 15, 10, 0, true, false, 175},
        {"right of the character field", chip, charsX + 7 * 16 + 1, 15, 10, 0, true, false, -1},
        {"right of the character field, clamped", chip, charsX + 7 * 16 + 1, 15, 10, 0, true, true, 175},
        {"on the ruler", chip, 47, 5, 10, 0, false, false, -1},
        {"on the ruler while dragging: the row above", chip, 47, 5, 10, 0, false, true, 144},
        {"on the offset column", chip, 20, 30, 10, 0, false, false, -1},
        {"below the last row", chip, 47, 15 * 100, 0x6000 - 3, 0, false, true, 0x60000 - 16},
        {"past a short last row", small, 47 + 21 * 8, 30, 0, 0, false, false, -1},
        {"past a short last row, clamped", small, 47 + 21 * 8, 30, 0, 0, false, true, 19},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.l.hitTest(c.x, c.y, c.top, c.scrollX, c.chars, c.clamp), c.pos) << c.name;
    EXPECT_FALSE(chip.inCharField(charsX - 4, 0));
    EXPECT_TRUE(chip.inCharField(charsX - 3.5, 0));
    EXPECT_TRUE(chip.inCharField(charsX - 103.5, 100));
}

TEST(HexLayout, ScrollingShowsTheByteAndNoMore)
{
    struct Rows { int row, top, visible, shown; };
    for (const Rows& r : {Rows{5, 10, 20, 5}, Rows{10, 10, 20, 10}, Rows{29, 10, 20, 10}, Rows{30, 10, 20, 11},
                          Rows{35, 10, 20, 16}})
        EXPECT_EQ(HexLayout::topRowShowing(r.row, r.top, r.visible), r.shown) << "row " << r.row;

    const HexLayout l = layoutOf(0x60000);
    struct Sideways { int pos; bool chars; int scrollX, width, shown; };
    const Sideways cases[] = {
        {15, true, 0, 300, 499 - 300}, // the last character's right edge at the view's
        {15, true, 199, 300, 199},     // already in view
        {0, false, 199, 300, 4},       // the first hex cell just right of the offset column
        {0, false, 0, 300, 0},
    };
    for (const Sideways& s : cases)
        EXPECT_EQ(l.scrollXShowing(s.pos, s.chars, s.scrollX, s.width), s.shown)
            << "pos " << s.pos << (s.chars ? " chars" : " hex") << " from " << s.scrollX;
}

TEST(HexLayout, RowsAsText)
{
    const HexLayout chip = layoutOf(0x60000);
    EXPECT_EQ(chip.offsetString(0x1230), u"01230");
    EXPECT_EQ(chip.offsetString(0x5FFF0), u"5FFF0");
    EXPECT_EQ(layoutOf(16).offsetString(0), u"0");

    const HexLayout l = layoutOf(20);
    uint8_t data[20] = {};
    data[16] = 0x41;
    data[17] = 0xC6;
    data[18] = 0x00;
    data[19] = 0xFF;
    const std::u16string row = l.rowText(1, data);
    EXPECT_EQ(row, u"10  41 C6 00 FF" + std::u16string(36, u' ') + u"  AЖ.я");
    EXPECT_EQ(int(row.size()), l.rowTextColumn(0, true) + 4);
    EXPECT_EQ(int(l.rowText(0, data).size()), l.rowTextLength());
    EXPECT_EQ(l.rowText(2, data), u"");

    // The whole text: 70 characters a row with its '\n', the short last row as it reads.
    ASSERT_EQ(l.textStride(), 70);
    EXPECT_EQ(l.textLength(), 70 + int(row.size()));
    struct Offset { int offset, pos; bool chars; };
    const Offset offsets[] = {
        {70 + 53 + 1, 17, true},  // the character of byte 17
        {70 + 4 + 3, 17, false},  // its first hex digit
        {70 + 4 + 4, 17, false},  // its second
        {70 + 4 + 30, 19, false}, // a blank cell past the data: the last byte
        {70 + 0, -1, false},      // the offset column
        {70 + 6, -1, false},      // the blank between two cells
        {-1, -1, false},
    };
    for (const Offset& o : offsets) {
        bool chars = !o.chars;
        EXPECT_EQ(l.byteAtTextOffset(o.offset, &chars), o.pos) << "offset " << o.offset;
        if (o.pos >= 0) {
            EXPECT_EQ(chars, o.chars) << "offset " << o.offset;
        }
    }
    for (int pos : {0, 15, 16, 19})
        for (bool chars : {false, true})
            EXPECT_EQ(l.byteAtTextOffset(l.textOffsetOf(pos, chars)), pos);
}

} // namespace
} // namespace kestro

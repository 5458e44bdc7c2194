// A row of the hex editor as the views draw it: each cell in the run of its colour, the others
// blank there, the changed backgrounds and the selection's columns.
#include "model/HexRowRuns.h"

#include "model/CodePage1251.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro {
namespace {

using Runs = HexRowRuns;

// 40 bytes: 0x00, 0x11, ... wrapping; row 2 is the short last one (8 bytes).
HexEditorModel editor()
{
    HexEditorModel m;
    m.setDataSize(40);
    std::vector<uint8_t> bytes(40);
    for (int i = 0; i < 40; ++i)
        bytes[size_t(i)] = uint8_t(i * 0x11);
    m.WriteBuffer(bytes.data(), 0, 40);
    m.deliverNotice();
    return m;
}

// Which cells of the row stand in the run of kind k, as 16 marks ('x' or '.'), read from the hex
// run (a cell's two digits; blank where the cell is of another kind).
std::string cellsOf(const Runs& r, Runs::Kind k)
{
    std::string s;
    for (int c = 0; c < 16; ++c)
        s += r.hex[k][size_t(c * 3)] != u' ' ? 'x' : '.';
    return s;
}

TEST(HexRowRuns, ColumnsAlternateAndEveryCellStandsInOneRun)
{
    HexEditorModel m = editor();
    Runs r;
    composeRow(m, 0, true, r);
    EXPECT_EQ(cellsOf(r, Runs::Even), "x.x.x.x.x.x.x.x.");
    EXPECT_EQ(cellsOf(r, Runs::Odd), ".x.x.x.x.x.x.x.x");
    EXPECT_FALSE(r.used[Runs::Changed]);
    EXPECT_FALSE(r.used[Runs::Selected]);
    EXPECT_EQ(r.hex[Runs::Even].substr(0, 8), u"00    22");
    EXPECT_EQ(r.hex[Runs::Odd].substr(0, 5), u"   11");
    EXPECT_EQ(r.hex[Runs::Even].size(), 47u);
    EXPECT_EQ(r.chars[Runs::Even].size(), 16u);
    EXPECT_EQ(r.changedCells, 0);
    EXPECT_EQ(r.selFirstCol, -1);
}

TEST(HexRowRuns, TheShortLastRowAndARowPastTheEndLeaveTheRestBlank)
{
    HexEditorModel m = editor();
    Runs r;
    composeRow(m, 2, true, r);
    EXPECT_EQ(cellsOf(r, Runs::Even), "x.x.x.x.........");
    EXPECT_EQ(cellsOf(r, Runs::Odd), ".x.x.x.x........");
    EXPECT_EQ(r.hex[Runs::Odd].substr(21, 2), u"97"); // byte 39: 39 * 0x11 mod 256
    composeRow(m, 3, true, r);
    for (int k = 0; k < Runs::KindCount; ++k)
        EXPECT_FALSE(r.used[k]) << k;
}

// Typed bytes are the operator's changes; a selection takes a changed byte into its own colour
// only while the view shows it (has the focus).
TEST(HexRowRuns, ChangedAndSelectedCells)
{
    struct Case {
        const char* name;
        bool focus;
        const char* selected;
        const char* changed;
        uint16_t changedBack;
        int selFirst, selLast;
    };
    const Case cases[] = {
        {"focused", true, "....xxxxxxxxx...", "..xx............", 0x000C, 4, 12},
        {"unfocused", false, "................", "..xx........x...", 0x100C, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HexEditorModel m = editor();
        // Three bytes typed: 2, 3 and 12, each in its own run of changes.
        for (int pos : {2, 3, 12}) {
            m.setSelStart(pos);
            EXPECT_TRUE(m.typeChar(u'A'));
            EXPECT_TRUE(m.typeChar(u'B'));
        }
        m.mousePress(4, false, false);
        m.mouseDrag(12); // 4..12 selected: byte 12 changed but selected
        m.mouseRelease();
        Runs r;
        composeRow(m, 0, c.focus, r);
        EXPECT_EQ(cellsOf(r, Runs::Selected), c.selected);
        EXPECT_EQ(cellsOf(r, Runs::Changed), c.changed);
        EXPECT_EQ(r.changedCells, c.changedBack);
        EXPECT_EQ(r.selFirstCol, c.selFirst);
        EXPECT_EQ(r.selLastCol, c.selLast);
        EXPECT_EQ(r.hex[Runs::Changed].substr(6, 2), u"AB");
    }
}

TEST(HexRowRuns, ASelectionAcrossRowsIsCutToEachRow)
{
    HexEditorModel m = editor();
    m.mousePress(10, false, false);
    m.mouseDrag(35);
    Runs r;
    composeRow(m, 0, true, r);
    EXPECT_EQ(r.selFirstCol, 10);
    EXPECT_EQ(r.selLastCol, 15);
    composeRow(m, 1, true, r);
    EXPECT_EQ(r.selFirstCol, 0);
    EXPECT_EQ(r.selLastCol, 15);
    composeRow(m, 2, true, r);
    EXPECT_EQ(r.selFirstCol, 0);
    EXPECT_EQ(r.selLastCol, 3);
}

TEST(HexRowRuns, CharactersAreTheCodePagesAndTheRulersNameTheColumns)
{
    HexEditorModel m;
    m.setDataSize(16);
    const uint8_t bytes[] = {'A', 0xC0, 0x00, 0xFF};
    m.WriteBuffer(bytes, 0, 4);
    Runs r;
    composeRow(m, 0, true, r);
    EXPECT_EQ(r.chars[Runs::Even][0], u'A');
    EXPECT_EQ(r.chars[Runs::Odd][1], u'А'); // Cyrillic capital A
    EXPECT_EQ(r.chars[Runs::Even][2], cp1251Display(0x00));
    EXPECT_EQ(r.chars[Runs::Odd][3], u'я');
    EXPECT_EQ(hexRuler(), u" 0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F ");
    EXPECT_EQ(charRuler(), u"0123456789ABCDEF");
}

} // namespace
} // namespace kestro

// The hex editor's model without a widget: the data binding and its change marks, the cursor and
// the selection, keys, typing in both fields, the mouse, the view's top row and the coalesced
// selection-changed notice.
#include "model/HexEditorModel.h"

#include "core/Error.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kestro {
namespace {

constexpr int kImageSize = 0x60000;
constexpr int kRows = kImageSize / 16;

// The chip image in a view of 20 rows, its notices counted as the view would deliver them.
struct Editor {
    HexEditorModel m;
    int notices = 0;
    Editor(int size = kImageSize, int rows = 20)
    {
        m.onSelectionChanged = [this] { ++notices; };
        m.setDataSize(size);
        m.setVisibleRows(rows);
        settle();
    }
    // The view's event loop turns: an owed notice is delivered.
    int settle()
    {
        const int before = notices;
        m.deliverNotice();
        return notices - before;
    }
    void type(std::u16string_view s)
    {
        for (char16_t c : s)
            EXPECT_TRUE(m.typeChar(c)) << "character " << int(c);
    }
};

TEST(HexEditorModel, TransfersCopyTheDataAndClearOnlyTheMarksTheyCover)
{
    Editor e;
    std::vector<uint8_t> src(kImageSize);
    std::iota(src.begin(), src.end(), uint8_t(7));
    e.m.WriteBuffer(src.data(), 0, kImageSize);
    std::vector<uint8_t> back(kImageSize);
    e.m.ReadBuffer(back.data(), 0, kImageSize);
    EXPECT_EQ(back, src);
    EXPECT_EQ(e.settle(), 1);

    // Two typed bytes at 0x20 and 0x21; a write over 0x21 alone clears that mark only.
    e.m.setSelStart(0x20);
    e.type(u"ABCD");
    EXPECT_TRUE(e.m.isChanged(0x20));
    EXPECT_TRUE(e.m.isChanged(0x21));
    EXPECT_EQ(e.m.changedCount(), 2);
    const uint8_t one = 0x55;
    e.m.WriteBuffer(&one, 0x21, 1);
    EXPECT_TRUE(e.m.isChanged(0x20));
    EXPECT_FALSE(e.m.isChanged(0x21));
    EXPECT_EQ(e.m.byteAt(0x21), 0x55);
    e.m.WriteBuffer(src.data(), 0, kImageSize);
    EXPECT_EQ(e.m.changedCount(), 0);
    EXPECT_EQ(e.m.byteAt(0x20), src[0x20]);

    struct Range { int start, count; };
    for (const Range& r : {Range{-1, 1}, Range{0, kImageSize + 1}, Range{kImageSize, 1}, Range{5, -1},
                           Range{0x7FFFFFF0, 0x20}}) {
        EXPECT_THROW(e.m.WriteBuffer(src.data(), r.start, r.count), Error) << r.start << "+" << r.count;
        EXPECT_THROW(e.m.ReadBuffer(back.data(), r.start, r.count), Error) << r.start << "+" << r.count;
    }
    EXPECT_NO_THROW(e.m.WriteBuffer(src.data(), kImageSize, 0));
}

TEST(HexEditorModel, SetSelStartScrollsOnlyAsFarAsNeeded)
{
    Editor e; // rows 0..19 visible
    struct Case { int pos, top, topAfter; };
    for (const Case& c : {Case{0x50, 0, 0},           // in view: no scroll
                          Case{20 * 16, 0, 1},        // just below: becomes the bottom row
                          Case{0x5FFF0, 0, kRows - 20}, // the last row: the view's end
                          Case{0x18000, kRows - 20, 0x1800}, // above: becomes the top row
                          Case{0x18000 + 5 * 16, 0x1800 - 3, 0x1800 - 3}}) {
        e.m.setTopRow(c.top);
        e.m.setSelStart(c.pos);
        EXPECT_EQ(e.m.topRow(), c.topAfter) << "pos " << c.pos;
        EXPECT_EQ(e.m.GetCursorPos(), c.pos);
    }
    EXPECT_THROW(e.m.setSelStart(-1), Error);
    EXPECT_THROW(e.m.setSelStart(kImageSize), Error);
    EXPECT_EQ(e.m.GetCursorPos(), 0x18000 + 5 * 16);

    // The slot jump: the last row, then the slot base, which ends on top whatever came before.
    for (int slot : {3, 1, 2, 0}) {
        e.m.setSelStart(0x5FFF0);
        e.m.setSelStart(slot * 0x18000);
        EXPECT_EQ(e.m.topRow(), slot * 0x1800) << "slot " << slot;
    }
    EXPECT_EQ(e.m.GetOffsetString(0x2A), u"0002A");
    EXPECT_EQ(e.m.GetOffsetString(0x5FFFF), u"5FFFF");
}

// Which bytes a repaint would show: the view's whole rows and the row cut off below them.
TEST(HexEditorModel, ShownBytesAreThoseOnTheViewsRows)
{
    Editor e; // 20 whole rows
    e.m.setTopRow(0x100);
    struct Case { int start, count; bool shown; };
    for (const Case& c : {Case{0x1000, 1, true},          // the top row's first byte
                          Case{0x0FFF, 1, false},         // the byte before it
                          Case{0x0F00, 0x100, false},     // a page ending just above the view
                          Case{0x0F00, 0x101, true},      // one byte more: on the top row
                          Case{0x1000 + 20 * 16, 1, true}, // the row cut off below the whole rows
                          Case{0x1000 + 21 * 16, 0x100, false},
                          Case{0, kImageSize, true},      // the whole image
                          Case{0x1000, 0, false},         // nothing written
                          Case{kImageSize, 1, false},
                          Case{-1, 1, false},
                          Case{0x1000, 0x7FFFFFFF, true}}) {
        EXPECT_EQ(e.m.shown(c.start, c.count), c.shown) << std::hex << c.start << "+" << c.count;
    }
    e.m.setTopRow(kRows); // clamped: the image's last rows
    EXPECT_TRUE(e.m.shown(kImageSize - 1, 1));
    EXPECT_FALSE(e.m.shown(0x5E000, 0x100));
}

TEST(HexEditorModel, KeysMoveTheCursorAndTheView)
{
    Editor e;
    struct Step { HexKey k; bool shift, ctrl; int cursor, top; };
    // From byte 0x25 (row 2, column 5) in a 20-row view at the top.
    e.m.setSelStart(0x25);
    const Step steps[] = {
        {HexKey::Right, false, false, 0x26, 0},
        {HexKey::Left, false, false, 0x25, 0},
        {HexKey::Down, false, false, 0x35, 0},
        {HexKey::Up, false, false, 0x25, 0},
        {HexKey::Home, false, false, 0x20, 0},
        {HexKey::End, false, false, 0x2F, 0},
        {HexKey::PageDown, false, false, 0x2F + 20 * 16, 20},
        {HexKey::PageUp, false, false, 0x2F, 0},
        {HexKey::End, false, true, kImageSize - 1, kRows - 20},
        {HexKey::Right, false, false, kImageSize - 1, kRows - 20}, // stays at the end
        {HexKey::Down, false, false, kImageSize - 1, kRows - 20},
        {HexKey::PageDown, false, false, kImageSize - 1, kRows - 20},
        {HexKey::Home, false, true, 0, 0},
        {HexKey::Left, false, false, 0, 0},
        {HexKey::Up, false, false, 0, 0},
        {HexKey::PageUp, false, false, 0, 0},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(e.m.key(s.k, s.shift, s.ctrl));
        EXPECT_EQ(e.m.GetCursorPos(), s.cursor) << "key " << int(s.k);
        EXPECT_EQ(e.m.topRow(), s.top) << "key " << int(s.k);
    }
    // PageDown near the end: the view stops at the last page, the cursor at the last row.
    e.m.setSelStart(0x5FF03);
    e.m.setTopRow(kRows - 25);
    e.m.key(HexKey::PageDown, false, false);
    EXPECT_EQ(e.m.topRow(), kRows - 20);
    EXPECT_EQ(e.m.GetCursorPos(), 0x5FFF3);

    // Tab alone is the window's; Ctrl+Tab switches the field both ways.
    EXPECT_FALSE(e.m.key(HexKey::Tab, false, false));
    EXPECT_FALSE(e.m.cursorInCharField());
    EXPECT_TRUE(e.m.key(HexKey::Tab, false, true));
    EXPECT_TRUE(e.m.cursorInCharField());
    EXPECT_TRUE(e.m.key(HexKey::Tab, true, true));
    EXPECT_FALSE(e.m.cursorInCharField());

    HexEditorModel empty;
    EXPECT_FALSE(empty.key(HexKey::Right, false, false));
    EXPECT_FALSE(empty.typeChar(u'1'));
}

TEST(HexEditorModel, ShiftExtendsTheSelectionAndAPlainMoveDropsIt)
{
    Editor e;
    e.m.setSelStart(0x10);
    e.m.key(HexKey::Right, true, false);
    e.m.key(HexKey::Down, true, false);
    EXPECT_TRUE(e.m.hasSelection());
    EXPECT_EQ(e.m.selFirst(), 0x10);
    EXPECT_EQ(e.m.selLast(), 0x21);
    e.m.key(HexKey::Home, true, true); // back past the anchor
    EXPECT_EQ(e.m.selFirst(), 0);
    EXPECT_EQ(e.m.selLast(), 0x10);
    e.m.key(HexKey::Left, false, false);
    EXPECT_FALSE(e.m.hasSelection());
    e.m.key(HexKey::Right, true, false);
    e.m.setSelStart(0x40);
    EXPECT_FALSE(e.m.hasSelection());
    e.m.key(HexKey::Right, true, false);
    e.type(u"F"); // typing drops the selection
    EXPECT_FALSE(e.m.hasSelection());
}

TEST(HexEditorModel, TypingOverwritesInEitherField)
{
    struct Case { bool chars; std::u16string typed; int start; std::vector<int> bytes; int cursor; bool low; };
    const Case cases[] = {
        {false, u"A", 0x10, {0xA0}, 0x10, true},          // the high nibble, then wait for the low
        {false, u"a5", 0x10, {0xA5}, 0x11, false},        // lower case reads as its value
        {false, u"12Fe", 0x10, {0x12, 0xFE}, 0x12, false},
        {false, u"7", kImageSize - 1, {0x70}, kImageSize - 1, true},
        {false, u"7f", kImageSize - 1, {0x7F}, kImageSize - 1, false}, // stays on the last byte
        {true, u"Hi", 0x10, {'H', 'i'}, 0x12, false},
        {true, u"Жё", 0x10, {0xC6, 0xB8}, 0x12, false},   // Windows-1251
        {true, u"№", kImageSize - 1, {0xB9}, kImageSize - 1, false},
    };
    for (const Case& c : cases) {
        Editor e;
        e.m.setSelStart(c.start);
        if (c.chars)
            e.m.key(HexKey::Tab, false, true);
        e.type(c.typed);
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            EXPECT_EQ(e.m.byteAt(c.start + int(i)), c.bytes[i]) << "typed " << c.typed.size() << " at " << c.start;
            EXPECT_TRUE(e.m.isChanged(c.start + int(i)));
        }
        EXPECT_EQ(e.m.changedCount(), int(c.bytes.size()));
        EXPECT_EQ(e.m.GetCursorPos(), c.cursor);
        EXPECT_EQ(e.m.lowNibble(), c.low);
    }

    // What a field does not take: non-digits in the hex field, characters without a byte (and
    // the soft hyphen) in the character field. Nothing changes.
    Editor e;
    for (char16_t c : {u'g', u'G', u' ', u'Ж', u'-'})
        EXPECT_FALSE(e.m.typeChar(c)) << int(c);
    e.m.key(HexKey::Tab, false, true);
    for (char16_t c : {u'\u00AD', u'\u4E2D', u'\t', u'\u0001'})
        EXPECT_FALSE(e.m.typeChar(c)) << int(c);
    EXPECT_EQ(e.m.changedCount(), 0);
    EXPECT_EQ(e.m.GetCursorPos(), 0);

    // A move between the two nibbles starts the next byte afresh.
    e.m.key(HexKey::Tab, false, true);
    e.type(u"C");
    e.m.key(HexKey::Right, false, false);
    e.type(u"D");
    EXPECT_EQ(e.m.byteAt(0), 0xC0);
    EXPECT_EQ(e.m.byteAt(1), 0xD0);
    EXPECT_TRUE(e.m.lowNibble());
}

TEST(HexEditorModel, MouseClicksAndDrags)
{
    Editor e;
    e.m.mousePress(0x33, true, false);
    EXPECT_EQ(e.m.GetCursorPos(), 0x33);
    EXPECT_TRUE(e.m.cursorInCharField());
    EXPECT_FALSE(e.m.hasSelection());
    e.m.mouseDrag(0x47);
    EXPECT_EQ(e.m.selFirst(), 0x33);
    EXPECT_EQ(e.m.selLast(), 0x47);
    e.m.mouseDrag(0x20); // back past the press
    EXPECT_EQ(e.m.selFirst(), 0x20);
    EXPECT_EQ(e.m.selLast(), 0x33);
    e.m.mouseDrag(kImageSize + 100); // beyond the data: the last byte
    EXPECT_EQ(e.m.GetCursorPos(), kImageSize - 1);
    EXPECT_EQ(e.m.topRow(), kRows - 20);
    e.m.mouseRelease();
    e.m.mouseDrag(0x10); // no longer dragging
    EXPECT_EQ(e.m.GetCursorPos(), kImageSize - 1);

    // Shift+click extends from the cursor; a press outside the data does nothing.
    e.m.mousePress(0x100, false, false);
    e.m.mousePress(0x104, false, true);
    EXPECT_FALSE(e.m.cursorInCharField());
    EXPECT_EQ(e.m.selFirst(), 0x100);
    EXPECT_EQ(e.m.selLast(), 0x104);
    e.m.mousePress(-1, true, false);
    e.m.mousePress(kImageSize, true, false);
    EXPECT_EQ(e.m.GetCursorPos(), 0x104);
    EXPECT_FALSE(e.m.cursorInCharField());
}

TEST(HexEditorModel, TheTopRowStaysWithinTheData)
{
    Editor e(0x100, 5); // 16 rows in a 5-row view
    struct Case { int set, top; };
    for (const Case& c : {Case{-3, 0}, Case{4, 4}, Case{11, 11}, Case{12, 11}, Case{1000, 11}}) {
        e.m.setTopRow(c.set);
        EXPECT_EQ(e.m.topRow(), c.top) << c.set;
    }
    e.m.setVisibleRows(10); // a taller view: the top row comes up so that the view stays full
    EXPECT_EQ(e.m.topRow(), 6);
    e.m.setVisibleRows(40);
    EXPECT_EQ(e.m.topRow(), 0);
    e.m.setVisibleRows(0); // at least one row
    EXPECT_EQ(e.m.visibleRows(), 1);
}

TEST(HexEditorModel, ARunOfChangesRaisesOneNotice)
{
    Editor e;
    int posted = 0;
    e.m.postNotice = [&] { ++posted; };
    e.m.setSelStart(5);
    e.m.key(HexKey::Right, false, false);
    uint8_t b = 1;
    e.m.WriteBuffer(&b, 0, 1);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(e.settle(), 1);
    EXPECT_EQ(e.m.GetCursorPos(), 6);

    // Each kind of change owes one; what changes nothing owes none.
    struct Action { const char* name; std::function<void(HexEditorModel&)> run; int notices; };
    const Action actions[] = {
        {"high nibble", [](HexEditorModel& m) { m.typeChar(u'1'); }, 0},
        {"low nibble", [](HexEditorModel& m) { m.typeChar(u'2'); }, 1},
        {"right", [](HexEditorModel& m) { m.key(HexKey::Right, false, false); }, 1},
        {"left at 0", [](HexEditorModel& m) { m.setSelStart(0); m.deliverNotice(); m.key(HexKey::Left, false, false); }, 0},
        {"shift+left at 0", [](HexEditorModel& m) { m.key(HexKey::Left, true, false); }, 1},
        {"ctrl+tab", [](HexEditorModel& m) { m.key(HexKey::Tab, false, true); }, 0},
        {"empty write", [](HexEditorModel& m) { m.WriteBuffer(nullptr, 0, 0); }, 0},
        {"set size", [](HexEditorModel& m) { m.setDataSize(32); }, 1},
    };
    for (const Action& a : actions) {
        e.settle();
        a.run(e.m);
        EXPECT_EQ(e.settle(), a.notices) << a.name;
    }
}

} // namespace
} // namespace kestro

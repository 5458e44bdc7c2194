// The hex editor of the memory image, driven as the window drives it: data transfers, the
// cursor moves the program makes, the operator's keys and mouse.
#include "qt/HexEditor.h"
#include "qt/CellGlyphs.h"
#include "core/Error.h"
#include "model/CodePage1251.h"
#include "model/HexRowRuns.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// 0x60000 bytes make 24576 rows of 16 and four slots of 0x18000.
constexpr int kImageSize = 0x60000;
constexpr int kSlotSize = 0x18000;
// The start of the last row: 0x60000 minus 16.
constexpr int kLastRowStart = 0x5FFF0;

// Each test gets a fresh editor sized to the image, shown only where a test shows it.
class HexEditorTest : public ::testing::Test {
protected:
    HexEditor ed;

    void SetUp() override
    {
        // A fixed size keeps visibleRows the same in every test; processEvents lets the resize and
        // the new size settle before the test runs.
        ed.resize(535, 578);
        ed.setDataSize(kImageSize);
        QApplication::processEvents();
    }

    // Sends one key press straight to the editor, with no release; text carries the character
    // typed.
    void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {})
    {
        QKeyEvent press(QEvent::KeyPress, k, mods, text);
        QCoreApplication::sendEvent(&ed, &press);
    }
    // One press per character with key code 0, so only the text tells the editor what was typed.
    void type(const QString& text)
    {
        for (QChar c : text)
            key(0, Qt::NoModifier, QString(c));
    }
    // Mouse events go to the viewport; a move carries no button of its own and a press or release
    // the left one, while buttons tells which are held.
    void mouse(QEvent::Type type, QPoint at, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        const QPointF local(at);
        const QPointF global(ed.viewport()->mapToGlobal(at));
        QMouseEvent ev(type, local, global,
                       type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, mods);
        QCoreApplication::sendEvent(ed.viewport(), &ev);
    }
    // The whole image as the program reads it, through ReadBuffer.
    std::vector<uint8_t> contents()
    {
        std::vector<uint8_t> out(kImageSize);
        ed.ReadBuffer(out.data(), 0, kImageSize);
        return out;
    }
};

TEST_F(HexEditorTest, StartsZeroFilledWithNothingChanged)
{
    EXPECT_EQ(ed.dataSize(), kImageSize);
    EXPECT_EQ(ed.GetCursorPos(), 0);
    EXPECT_EQ(ed.topRow(), 0);
    const auto data = contents();
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(ed.isChanged(0));
    EXPECT_FALSE(ed.isChanged(kImageSize - 1));
}

TEST_F(HexEditorTest, OffsetStringHasFiveUpperCaseDigits)
{
    // Five digits because the largest row offset, 0x5FFF0, has five; a position inside a row
    // prints as itself, not as its row's start.
    const struct {
        int pos;
        const char* text;
    } cases[] = {
        {0, "00000"}, {5, "00005"}, {42, "0002A"}, {0x18000, "18000"},
        {0x30000, "30000"}, {kLastRowStart, "5FFF0"}, {0x5FFFF, "5FFFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ed.GetOffsetString(c.pos).toStdString(), c.text) << c.pos;
}

TEST(HexEditorOffsets, DigitsFollowTheLargestRowOffset)
{
    HexEditor small;
    small.setDataSize(0x100); // last row 0xF0: two digits
    EXPECT_EQ(small.GetOffsetString(0x0A).toStdString(), "0A");
    small.setDataSize(0x101); // last row 0x100: three digits
    EXPECT_EQ(small.GetOffsetString(0x0A).toStdString(), "00A");
}

TEST_F(HexEditorTest, WriteAndReadBufferRoundTrip)
{
    std::vector<uint8_t> image(kImageSize);
    // Bytes that vary within and across 256-byte pages, so a shifted copy would show.
    for (int i = 0; i < kImageSize; ++i)
        image[i] = uint8_t(i * 7 + (i >> 8));
    ed.WriteBuffer(image.data(), 0, kImageSize);
    EXPECT_EQ(contents(), image);

    // A part of the data, at an offset.
    const uint8_t part[] = {0xDE, 0xAD, 0xBE, 0xEF};
    // Writes 0x18001..0x18004, so the bytes on either side must keep the pattern.
    ed.WriteBuffer(part, 0x18001, 4);
    uint8_t back[6] = {};
    ed.ReadBuffer(back, 0x18000, 6);
    EXPECT_EQ(back[0], image[0x18000]);
    EXPECT_EQ(back[1], 0xDE);
    EXPECT_EQ(back[4], 0xEF);
    EXPECT_EQ(back[5], image[0x18005]);
}

// A transfer must lie wholly in the data: one byte too long, one byte too far, a negative start
// and a start at the size all throw.
TEST_F(HexEditorTest, TransfersOutsideTheDataAreErrors)
{
    std::vector<uint8_t> buf(kImageSize + 1);
    EXPECT_THROW(ed.WriteBuffer(buf.data(), 0, kImageSize + 1), kestro::Error);
    EXPECT_THROW(ed.WriteBuffer(buf.data(), 1, kImageSize), kestro::Error);
    EXPECT_THROW(ed.ReadBuffer(buf.data(), -1, 2), kestro::Error);
    EXPECT_THROW(ed.ReadBuffer(buf.data(), kImageSize, 1), kestro::Error);
}

TEST_F(HexEditorTest, WriteBufferClearsChangeMarksOnlyWhereItWrites)
{
    // Two hex digits write one byte and mark it changed.
    ed.setSelStart(0x10);
    type("AB");
    ed.setSelStart(0x20);
    type("CD");
    ASSERT_TRUE(ed.isChanged(0x10));
    ASSERT_TRUE(ed.isChanged(0x20));

    const uint8_t one = 0x55;
    // A write clears the mark only on the byte written; 0x10 stays marked.
    ed.WriteBuffer(&one, 0x20, 1);
    EXPECT_TRUE(ed.isChanged(0x10));
    EXPECT_FALSE(ed.isChanged(0x20));
    EXPECT_EQ(ed.byteAt(0x20), 0x55);

    const std::vector<uint8_t> zeros(kImageSize);
    ed.WriteBuffer(zeros.data(), 0, kImageSize);
    EXPECT_FALSE(ed.isChanged(0x10));
    EXPECT_EQ(ed.byteAt(0x10), 0);

    // Marks made after a full refresh are counted afresh.
    ed.setSelStart(0x30);
    type("1");
    EXPECT_TRUE(ed.isChanged(0x30));
    ed.WriteBuffer(zeros.data(), 0, kImageSize);
    EXPECT_FALSE(ed.isChanged(0x30));
}

TEST_F(HexEditorTest, SetSelStartScrollsOnlyAsFarAsNeeded)
{
    // The cases are built from the visible row count, so they hold at any size showing more than
    // two rows.
    const int vis = ed.visibleRows();
    ASSERT_GT(vis, 2);
    const int base = 1000; // the view starts at this row in every case
    const struct {
        const char* name;
        int row;        // the row the cursor is sent to
        int expectedTop;
    } cases[] = {
        {"row above the view becomes the top row", base - 50, base - 50},
        {"row just above the view", base - 1, base - 1},
        {"top row stays", base, base},
        {"row in the middle stays", base + vis / 2, base},
        {"bottom row stays", base + vis - 1, base},
        {"row just below the view becomes the bottom row", base + vis, base + 1},
        {"row far below becomes the bottom row", base + 500, base + 500 - vis + 1},
        {"last row", kLastRowStart / 16, kLastRowStart / 16 - vis + 1},
    };
    // A row outside the view scrolls it just enough: above, it becomes the top row; below, the
    // bottom row, so base + vis gives top base + 1.
    for (const auto& c : cases) {
        // Each case starts with the view at row base, set through the scroll bar.
        ed.verticalScrollBar()->setValue(base);
        ASSERT_EQ(ed.topRow(), base);
        ed.setSelStart(c.row * 16 + 3);
        EXPECT_EQ(ed.topRow(), c.expectedTop) << c.name;
        EXPECT_EQ(ed.GetCursorPos(), c.row * 16 + 3) << c.name;
    }
}

TEST_F(HexEditorTest, SlotJumpPutsTheSlotsFirstRowOnTop)
{
    // From anywhere the view stood, for every slot, and whatever field holds the cursor.
    const int startRows[] = {0, 0x18000 / 16 + 5, 0x30000 / 16 - 3, kLastRowStart / 16};
    // Ctrl+Tab switches fields, so the loop runs once with the cursor in the hex field and once in
    // the character field.
    for (bool chars : {false, true}) {
        if (ed.cursorInCharField() != chars)
            key(Qt::Key_Tab, Qt::ControlModifier);
        for (int slot = 0; slot < 4; ++slot) {
            for (int startRow : startRows) {
                // Visiting the last row puts the view at the end, so the jump to each slot start
                // scrolls up and the slot's first row must end up as the top row.
                ed.setSelStart(startRow * 16);
                ed.setSelStart(kLastRowStart);
                ed.setSelStart(slot * kSlotSize);
                EXPECT_EQ(ed.topRow(), slot * kSlotSize / 16) << "slot " << slot + 1;
                EXPECT_EQ(ed.GetCursorPos(), slot * kSlotSize);
                EXPECT_EQ(ed.cursorInCharField(), chars);
            }
        }
    }
}

TEST(HexEditorUnshown, SlotJumpWorksBeforeTheWindowIsShown)
{
    // A zero size, a tiny one and the fixture's: the jump must not depend on the viewport being
    // shown or large.
    for (QSize size : {QSize(0, 0), QSize(100, 30), QSize(535, 578)}) {
        HexEditor ed;
        ed.resize(size);
        ed.setDataSize(kImageSize);
        ed.setSelStart(kLastRowStart);
        ed.setSelStart(0x48000);
        EXPECT_EQ(ed.topRow(), 0x48000 / 16) << size.width() << "x" << size.height();
        ed.setSelStart(kLastRowStart);
        ed.setSelStart(0);
        EXPECT_EQ(ed.topRow(), 0);
    }
}

TEST_F(HexEditorTest, SetSelStartOutsideTheDataThrows)
{
    // Positions -1, the size and beyond are all outside; the error names the position and the
    // cursor stays where it was.
    for (int pos : {-1, kImageSize, kImageSize + 16}) {
        ed.setSelStart(100);
        try {
            ed.setSelStart(pos);
            ADD_FAILURE() << "no error for " << pos;
        } catch (const kestro::Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Позиция вне данных редактора: " + std::to_string(pos));
        }
        EXPECT_EQ(ed.GetCursorPos(), 100);
    }
}

TEST_F(HexEditorTest, SetSelStartClearsTheSelection)
{
    ed.setSelStart(0x40);
    // Two Shift+Right steps from 0x40 select 0x40..0x42, both ends counted.
    key(Qt::Key_Right, Qt::ShiftModifier);
    key(Qt::Key_Right, Qt::ShiftModifier);
    ASSERT_TRUE(ed.hasSelection());
    EXPECT_EQ(ed.selFirst(), 0x40);
    EXPECT_EQ(ed.selLast(), 0x42);
    ed.setSelStart(0x10);
    EXPECT_FALSE(ed.hasSelection());
    EXPECT_EQ(ed.selStart(), 0x10);
}

TEST_F(HexEditorTest, SelectionChangedIsRaisedOncePerRun)
{
    QApplication::processEvents();
    int raised = 0;
    int cursorSeen = -1;
    QObject::connect(&ed, &HexEditor::selectionChanged, [&] {
        ++raised;
        cursorSeen = ed.GetCursorPos();
    });

    // Ten full writes, two cursor jumps and a key all happen before the event loop runs; together
    // they must raise the signal once.
    std::vector<uint8_t> image(kImageSize, 0xFF);
    for (int page = 0; page < 10; ++page)
        ed.WriteBuffer(image.data(), 0, kImageSize);
    ed.setSelStart(kLastRowStart);
    ed.setSelStart(0x30000);
    // Down from 0x30000 moves to 0x30010, the position the handler must see.
    key(Qt::Key_Down);
    EXPECT_EQ(raised, 0) << "raised before the event loop ran";

    QApplication::processEvents();
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(cursorSeen, 0x30010) << "the handler sees the final position";
    // A second pass of the loop must not raise it again.
    QApplication::processEvents();
    EXPECT_EQ(raised, 1);

    // A new run raises it again.
    ed.WriteBuffer(image.data(), 0, 1);
    QApplication::processEvents();
    EXPECT_EQ(raised, 2);

    // A change made by an event's handler reaches the handler once the running loop is done
    // with that event, before it waits for the next one (here: one a long way off).
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 raisedAt = -1;
    QObject::connect(&ed, &HexEditor::selectionChanged, [&] { raisedAt = clock.elapsed(); });
    // The write runs inside loop.exec from a zero-delay timer; the quit timer at 600 ms is the
    // next event, so a signal under 300 ms came without waiting for it.
    QTimer::singleShot(0, &ed, [&] { ed.WriteBuffer(image.data(), 0, 1); });
    QTimer::singleShot(600, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(raised, 3);
    EXPECT_GE(raisedAt, 0);
    EXPECT_LT(raisedAt, 300) << "the notice waited for another event";
}

// The rows are drawn as glyph runs placed at their cells; they must look exactly as the same
// text drawn as text: every character the field can show, the blanks between a run's cells, the
// ruler, an offset, and a character the font has no glyph for (drawn as text, from another font).
TEST(CellGlyphs, DrawTheSamePixelsAsText)
{
    // A default editor only supplies the font the field uses.
    const HexEditor ed;
    const QFont font = ed.font();
    const QFontMetricsF fm(font);
    // The cell width as the average advance of a zero, measured over 64 of them.
    const qreal cell = fm.horizontalAdvance(QString(64, QLatin1Char('0'))) / 64.0;

    std::vector<std::u16string> texts = {kestro::hexRuler(), kestro::charRuler(), u"5FFF0", u"0A 1B    FF",
                                         u"   ", std::u16string(u"AB") + char16_t(0xE000) + u"CD"};
    // Every byte value's display character, sixteen to a text.
    for (int row = 0; row < 16; ++row) {
        std::u16string chars;
        for (int col = 0; col < 16; ++col)
            chars += kestro::cp1251Display(uint8_t(row * 16 + col));
        texts.push_back(chars);
    }
    CellGlyphs glyphs;
    glyphs.setFont(font);
    for (const std::u16string& text : texts) {
        const QString shown = QString::fromStdU16String(text);
        auto paint = [&](bool asGlyphs) {
            // Wide enough for the cells plus a margin, and filled white so both drawings start
            // from the same pixels.
            QImage image(int(cell * qreal(text.size())) + 20, int(fm.height()) + 8, QImage::Format_ARGB32);
            image.fill(Qt::white);
            QPainter p(&image);
            p.setFont(font);
            p.setPen(QColor(0x00, 0x00, 0x80));
            // The same font, pen and baseline for both, so only the drawing path differs.
            if (asGlyphs)
                glyphs.draw(p, 3, 3 + fm.ascent(), cell, text);
            else
                p.drawText(QPointF(3, 3 + fm.ascent()), shown);
            return image;
        };
        const QImage asText = paint(false);
        EXPECT_EQ(paint(true), asText) << shown.toStdString();
        QImage blank(asText.size(), asText.format());
        blank.fill(Qt::white);
        // Guards the comparison: only a text of blanks may draw nothing, so drawing nothing at all
        // cannot pass as a match.
        EXPECT_EQ(asText == blank, shown.trimmed().isEmpty()) << "ink for " << shown.toStdString();
    }
}

TEST_F(HexEditorTest, TypingInTheHexFieldSetsNibblesAndAdvances)
{
    ed.setSelStart(0x100);
    ASSERT_FALSE(ed.cursorInCharField());

    type("a");
    EXPECT_EQ(ed.byteAt(0x100), 0xA0);
    EXPECT_EQ(ed.GetCursorPos(), 0x100) << "the high nibble keeps the cursor";
    EXPECT_TRUE(ed.isChanged(0x100));
    type("7");
    EXPECT_EQ(ed.byteAt(0x100), 0xA7);
    EXPECT_EQ(ed.GetCursorPos(), 0x101);

    // Case does not matter: 'F' and 'c' give 0xFC.
    type("Fc3");
    EXPECT_EQ(ed.byteAt(0x101), 0xFC);
    EXPECT_EQ(ed.byteAt(0x102), 0x30) << "the high nibble replaces, the low one stays";
    EXPECT_EQ(ed.GetCursorPos(), 0x102);

    // Characters that are not hex digits change nothing.
    type("gZ- ");
    EXPECT_EQ(ed.byteAt(0x102), 0x30);
    EXPECT_EQ(ed.GetCursorPos(), 0x102);
    EXPECT_FALSE(ed.isChanged(0x103));

    // A cursor move drops a half-typed byte's state: the next digit starts a new high nibble.
    key(Qt::Key_Right);
    key(Qt::Key_Left);
    type("9");
    EXPECT_EQ(ed.byteAt(0x102), 0x90);

    // Typed bytes reach the program only through ReadBuffer.
    uint8_t back[3];
    ed.ReadBuffer(back, 0x100, 3);
    EXPECT_EQ(back[0], 0xA7);
    EXPECT_EQ(back[1], 0xFC);
}

TEST_F(HexEditorTest, TypingAtTheLastByteStaysThere)
{
    ed.setSelStart(kImageSize - 1);
    // The low nibble completes 0x12, but the cursor cannot advance past the last byte.
    type("12");
    EXPECT_EQ(ed.byteAt(kImageSize - 1), 0x12);
    EXPECT_EQ(ed.GetCursorPos(), kImageSize - 1);
    key(Qt::Key_Tab, Qt::ControlModifier);
    // In the character field each character overwrites the last byte in turn, so 'y' remains.
    type("xy");
    EXPECT_EQ(ed.byteAt(kImageSize - 1), 'y');
    EXPECT_EQ(ed.GetCursorPos(), kImageSize - 1);
}

TEST_F(HexEditorTest, TypingInTheCharFieldOverwritesAndAdvances)
{
    ed.setSelStart(0x200);
    key(Qt::Key_Tab, Qt::ControlModifier);
    ASSERT_TRUE(ed.cursorInCharField());
    type("Hi!");
    type(QString(QChar(0x0416))); // Ж, 0xC6 in Windows-1251
    EXPECT_EQ(ed.byteAt(0x200), 'H');
    EXPECT_EQ(ed.byteAt(0x201), 'i');
    EXPECT_EQ(ed.byteAt(0x202), '!');
    EXPECT_EQ(ed.byteAt(0x203), 0xC6);
    for (int p = 0x200; p < 0x204; ++p)
        EXPECT_TRUE(ed.isChanged(p)) << p;
    EXPECT_FALSE(ed.isChanged(0x204));
    EXPECT_EQ(ed.GetCursorPos(), 0x204);

    // Outside Windows-1251 or a control character: nothing happens.
    type(QString(QChar(0xE9))); // é
    type(QString(QChar(0x07)));
    EXPECT_EQ(ed.byteAt(0x204), 0);
    EXPECT_EQ(ed.GetCursorPos(), 0x204);

    // Ctrl+Shift+Tab goes back to the hex field.
    key(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(ed.cursorInCharField());
    type("1");
    // Back in the hex field, '1' replaces the high nibble of the 0 at 0x204.
    EXPECT_EQ(ed.byteAt(0x204), 0x10);
}

TEST_F(HexEditorTest, CharacterFieldIsWindows1251BothWays)
{
    // Each byte and the character shown for it; bytes with no character of their own show as '.'.
    const struct {
        uint8_t byte;
        char16_t shown;
    } table[] = {{0x00, '.'},    {0x1F, '.'},    {0x20, ' '},    {0x41, 'A'},    {0x7E, '~'},
                 {0x7F, '.'},    {0x80, 0x0402}, {0x88, 0x20AC}, {0x96, 0x2013}, {0x98, '.'},
                 {0xA0, 0x00A0}, {0xA8, 0x0401}, {0xAD, '.'},    {0xB8, 0x0451}, {0xB9, 0x2116},
                 {0xC0, 0x0410}, {0xDF, 0x042F}, {0xE0, 0x0430}, {0xFF, 0x044F}};
    for (const auto& c : table)
        EXPECT_EQ(HexEditor::displayChar(c.byte), QChar(c.shown)) << "byte " << int(c.byte);

    // Every byte that shows as a character of its own is typed back as the same byte.
    ed.setSelStart(0x1000);
    key(Qt::Key_Tab, Qt::ControlModifier);
    std::vector<uint8_t> typed;
    // From 0x20 on, every byte not shown as '.' is typed as its character, and '.' itself is typed
    // too.
    for (int b = 0x20; b <= 0xFF; ++b) {
        if (HexEditor::displayChar(uint8_t(b)) == QLatin1Char('.') && b != '.')
            continue;
        typed.push_back(uint8_t(b));
        type(QString(HexEditor::displayChar(uint8_t(b))));
    }
    // Each typed character advanced the cursor by one byte.
    ASSERT_EQ(ed.GetCursorPos(), 0x1000 + int(typed.size()));
    for (size_t i = 0; i < typed.size(); ++i)
        ASSERT_EQ(ed.byteAt(0x1000 + int(i)), typed[i]) << "typed byte " << int(typed[i]);
    // Row 0x100 starts at 0x1000, where 0x20..0x2F went; rowText ends with that row's sixteen
    // characters.
    EXPECT_EQ(ed.rowText(0x100).right(16), QStringLiteral(" !\"#$%&'()*+,-./"));
}

TEST_F(HexEditorTest, KeyboardNavigation)
{
    // Page moves go by the visible row count; near either end they stop at the first or last row
    // and keep the column, so 0x29 up gives 0x09.
    const int vis = ed.visibleRows();
    const struct {
        const char* name;
        int from;
        int key;
        Qt::KeyboardModifiers mods;
        int to;
    } cases[] = {
        {"right", 0x105, Qt::Key_Right, Qt::NoModifier, 0x106},
        {"right wraps to the next row", 0x10F, Qt::Key_Right, Qt::NoModifier, 0x110},
        {"right at the last byte", kImageSize - 1, Qt::Key_Right, Qt::NoModifier, kImageSize - 1},
        {"left", 0x105, Qt::Key_Left, Qt::NoModifier, 0x104},
        {"left at the first byte", 0, Qt::Key_Left, Qt::NoModifier, 0},
        {"down", 0x105, Qt::Key_Down, Qt::NoModifier, 0x115},
        {"down in the last row", kLastRowStart + 3, Qt::Key_Down, Qt::NoModifier, kLastRowStart + 3},
        {"up", 0x115, Qt::Key_Up, Qt::NoModifier, 0x105},
        {"up in the first row", 0x5, Qt::Key_Up, Qt::NoModifier, 0x5},
        {"home", 0x1234, Qt::Key_Home, Qt::NoModifier, 0x1230},
        {"end", 0x1234, Qt::Key_End, Qt::NoModifier, 0x123F},
        {"ctrl+home", 0x1234, Qt::Key_Home, Qt::ControlModifier, 0},
        {"ctrl+end", 0x1234, Qt::Key_End, Qt::ControlModifier, kImageSize - 1},
        {"page down", 0x105, Qt::Key_PageDown, Qt::NoModifier, 0x105 + vis * 16},
        {"page up", 0x105 + vis * 16, Qt::Key_PageUp, Qt::NoModifier, 0x105},
        {"page down near the end keeps the column", kLastRowStart - 16 + 7, Qt::Key_PageDown,
         Qt::NoModifier, kLastRowStart + 7},
        {"page up near the start keeps the column", 0x29, Qt::Key_PageUp, Qt::NoModifier, 0x9},
    };
    // Every key starts from a freshly set cursor and must leave its row in view and nothing
    // selected.
    for (const auto& c : cases) {
        ed.setSelStart(c.from);
        key(c.key, c.mods);
        EXPECT_EQ(ed.GetCursorPos(), c.to) << c.name;
        const int row = c.to / 16;
        EXPECT_GE(row, ed.topRow()) << c.name << ": cursor row above the view";
        EXPECT_LT(row, ed.topRow() + vis) << c.name << ": cursor row below the view";
        EXPECT_FALSE(ed.hasSelection()) << c.name;
    }
}

TEST_F(HexEditorTest, PageDownRunsToTheEndAndStops)
{
    ed.setSelStart(3);
    // One press per row of the image, far more pages than it takes to reach the end.
    for (int i = 0; i < 24576; ++i)
        key(Qt::Key_PageDown);
    EXPECT_EQ(ed.GetCursorPos(), kLastRowStart + 3);
    // The view ends with the last row at its foot.
    EXPECT_EQ(ed.topRow(), kLastRowStart / 16 - ed.visibleRows() + 1);
}

TEST_F(HexEditorTest, ShiftArrowsSelectAndPlainArrowsDrop)
{
    ed.setSelStart(0x50);
    // Shift+Down from 0x50 to 0x60, then Shift+Left to 0x5F: 0x50..0x5F is selected, anchored at
    // 0x50.
    key(Qt::Key_Down, Qt::ShiftModifier);
    key(Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_TRUE(ed.hasSelection());
    EXPECT_EQ(ed.selFirst(), 0x50);
    EXPECT_EQ(ed.selLast(), 0x5F);
    key(Qt::Key_Up, Qt::ShiftModifier);
    // Two rows up from 0x5F reach 0x3F, before the anchor, so the selection becomes 0x3F..0x50.
    key(Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(ed.selFirst(), 0x3F);
    EXPECT_EQ(ed.selLast(), 0x50);
    // Right without Shift drops the selection and moves one byte on from 0x3F, to 0x40.
    key(Qt::Key_Right);
    EXPECT_FALSE(ed.hasSelection());
    EXPECT_EQ(ed.GetCursorPos(), 0x40);
}

TEST_F(HexEditorTest, MouseClickPlacesTheCursorInEitherField)
{
    // Shown, because clicks reach the viewport by position and byteRect gives the cells' places
    // there.
    ed.show();
    ed.setSelStart(kLastRowStart);
    // From the last row, the jump puts row 0x4800 on top, as in the slot test.
    ed.setSelStart(0x48000);
    const int top = ed.topRow();
    ASSERT_EQ(top, 0x48000 / 16);
    const struct {
        int pos;
        bool chars;
    } cases[] = {{0x48000, false}, {0x48003, true}, {0x4802F, false}, {0x48021, true}};
    for (const auto& c : cases) {
        const QRect r = ed.byteRect(c.pos, c.chars);
        mouse(QEvent::MouseButtonPress, r.center(), Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, r.center(), Qt::NoButton);
        EXPECT_EQ(ed.GetCursorPos(), c.pos);
        EXPECT_EQ(ed.cursorInCharField(), c.chars);
        EXPECT_EQ(ed.topRow(), top) << "a click on a visible byte does not scroll";
    }
}

TEST_F(HexEditorTest, MouseDragSelects)
{
    ed.show();
    ed.setSelStart(0);
    const QRect from = ed.byteRect(0x12, false);
    const QRect to = ed.byteRect(0x35, false);
    mouse(QEvent::MouseButtonPress, from.center(), Qt::LeftButton);
    // The move holds the left button, so it extends the selection from 0x12 to 0x35.
    mouse(QEvent::MouseMove, to.center(), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, to.center(), Qt::NoButton);
    EXPECT_TRUE(ed.hasSelection());
    EXPECT_EQ(ed.selFirst(), 0x12);
    EXPECT_EQ(ed.selLast(), 0x35);
    EXPECT_EQ(ed.GetCursorPos(), 0x35);

    // A move without the button held changes nothing.
    mouse(QEvent::MouseMove, ed.byteRect(0x50, false).center(), Qt::NoButton);
    EXPECT_EQ(ed.GetCursorPos(), 0x35);
}

// Notes the first byte of the data each time the viewport is painted.
class PaintWatcher : public QObject {
public:
    // Installs itself on the viewport, where the paint events arrive.
    explicit PaintWatcher(HexEditor& ed) : ed_(ed) { ed.viewport()->installEventFilter(this); }
    int paints = 0;
    int lastShown = -1;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            ++paints;
            // Reads the first data byte at paint time, so lastShown tells which write the paint
            // reflected.
            lastShown = ed_.byteAt(0);
        }
        // Returning false lets the paint go on to the editor.
        return false;
    }

private:
    HexEditor& ed_;
};

TEST_F(HexEditorTest, RepaintRequestsAreCoalescedAndTheLastIsKept)
{
    ed.show();
    // Lets the paints from showing finish before counting.
    QApplication::processEvents();
    PaintWatcher watch(ed);

    // A burst of refreshes, as a chip read makes them: far fewer paints than requests.
    std::vector<uint8_t> image(kImageSize);
    constexpr int kRequests = 50;
    for (int i = 1; i <= kRequests; ++i) {
        image[0] = uint8_t(i);
        ed.WriteBuffer(image.data(), 0, kImageSize);
        // Each request follows its own write, with the first byte set to 1 through 50.
        ed.Repaint();
    }
    // With no event loop running, most requests are folded into later ones.
    EXPECT_LT(watch.paints, kRequests);

    // The last request is served once the event loop runs, with the data of the last refresh.
    QElapsedTimer deadline;
    deadline.start();
    // Spins the loop for up to five seconds until a paint shows 50, the last byte written.
    while (watch.lastShown != kRequests && deadline.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(watch.lastShown, kRequests);
}

} // namespace

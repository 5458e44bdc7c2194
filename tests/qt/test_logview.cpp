// The operator log: line colours, the bit rendering of a differing byte, Clear Screen, scrolling
// to new lines, and selecting and copying text.
#include "qt/LogView.h"

#include <QAction>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using Format = LogView::Format;

// Tests that drive LogView the way a verify run and an operator do, then read back its text,
// per-character Format, caret, scroll bar, accessibility data and grabbed pixels. Lines are
// written with addColoredLine or addPlainLine, and colorByte appends a byte's eight bits to the
// last line. Each fixture instance creates and shows a fresh log, and the helpers build the
// expected Formats and describe them in failure messages. Order matters in places: the scroll bar
// and accessibility events are checked only after settle() lets the log's pending frame run. The
// last test swaps the static tell and listening hooks and restores them at its end.
const QColor kRed(255, 0, 0);
// The line that colorByte's bits are appended to. Its size is the column of the blank before the
// digits, so digit i (0 to 7) sits at column kMismatch.size() + 1 + i.
const QString kMismatch = QStringLiteral("Oшибка сравнения по адресу: 00010:");

// Builds the expected format of plain and uncoloured lines. It relies on a default-constructed
// Format being the automatic colour with no background, and sets only the bold flag.
Format autoFormat(bool bold = false)
{
    Format f;
    f.bold = bold;
    return f;
}

// Sets autoColor to false so that the explicit colour is part of what the comparison sees.
Format colored(const QColor& c, bool bold = false)
{
    Format f;
    f.autoColor = false;
    f.color = c;
    f.bold = bold;
    return f;
}

// Takes f by value, so the caller's Format stays as it was and only the returned copy gains the
// background.
Format withBackground(Format f, const QColor& c)
{
    f.hasBackground = true;
    f.background = c;
    return f;
}

// Gives failure messages a readable form. For example, colored(kRed, true) gives "#ff0000 bold",
// and withBackground(autoFormat(true), kRed) gives "auto on #ff0000 bold".
std::string describe(const Format& f)
{
    std::string s = f.autoColor ? "auto" : f.color.name().toStdString();
    if (f.hasBackground)
        s += " on " + f.background.name().toStdString();
    if (f.bold)
        s += " bold";
    return s;
}

// Lets the log's pending frame (at most one display frame away) happen.
void settle()
{
    // The loop keeps processing events for 60 ms rather than sleeping, so the log's frame timer
    // can fire and its deferred scroll-bar and accessibility updates run.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 60)
        QCoreApplication::processEvents();
}

// Counts clearly red pixels (red above 200, green and blue below 60) from row fromY to the bottom.
// Antialiased edges of red text count only partly, so callers compare the result with zero and
// never with an exact number.
int redPixels(const QImage& img, int fromY = 0)
{
    int n = 0;
    for (int y = fromY; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 60 && c.blue() < 60)
                ++n;
        }
    return n;
}

class LogViewTest : public ::testing::Test {
protected:
    // A fixed size keeps the row count and the wrapping the same on every run. Showing the log and
    // processing events gives the viewport real geometry before any grab or scroll check.
    void SetUp() override
    {
        log = std::make_unique<LogView>();
        log->resize(323, 368);
        log->show();
        QCoreApplication::processEvents();
    }

    // Checks every column of the line against f. ASSERT_EQ returns from this helper at the first
    // wrong column, so a wrong line yields one message, and the calling test still continues.
    void expectLine(int line, const Format& f)
    {
        const QString text = log->lineText(line);
        for (int c = 0; c < text.size(); ++c)
            ASSERT_EQ(log->formatAt(line, c), f)
                << "line " << line << " column " << c << ": " << describe(log->formatAt(line, c))
                << " instead of " << describe(f);
    }

    // Grabs what the viewport actually draws, so after a scroll it shows which lines are on
    // screen, not just which lines exist.
    QImage view() { return log->viewport()->grab().toImage(); }

    std::unique_ptr<LogView> log;
};

// ----------------------------------------------------------------------------------------------
// Line colours

struct Write {
    // Colored goes through addColoredLine with color, and Plain goes through addPlainLine and
    // ignores color.
    enum Kind { Colored, Plain } kind;
    QString text;
    QColor color; // Colored only; invalid = automatic
};

struct LineCase {
    const char* name;
    std::vector<Write> writes;
    std::vector<Format> expected; // one per line
};

TEST_F(LogViewTest, EachLineKeepsTheColourItWasWrittenWith)
{
    // This is 12 copies of a 20-character phrase, 240 characters in all, which is long enough to
    // wrap at this width.
    const QString longText = QString(QStringLiteral("Перегрузка питания! ")).repeated(12);
    const std::vector<LineCase> cases = {
        {"red then automatic",
         {{Write::Colored, QStringLiteral("Программатор отключен."), kRed},
          {Write::Colored, QStringLiteral("Программатор подключен."), QColor()}},
         {colored(kRed), autoFormat()}},
        {"plain after red is in the base format",
         {{Write::Colored, QStringLiteral("Ошибка чтения!"), kRed},
          {Write::Plain, QStringLiteral("Kestro V 4.0"), QColor()}},
         {colored(kRed), autoFormat()}},
        {"red between plain lines",
         {{Write::Plain, QStringLiteral("Kestro V 4.0"), QColor()},
          {Write::Colored, QStringLiteral("Несовпадений: 5"), kRed},
          {Write::Plain, kMismatch, QColor()}},
         {autoFormat(), colored(kRed), autoFormat()}},
        {"a wrapped line is coloured whole, the next one not",
         {{Write::Colored, longText, kRed}, {Write::Colored, QStringLiteral("Чтение."), QColor()}},
         {colored(kRed), autoFormat()}},
        {"other explicit colours",
         {{Write::Colored, QStringLiteral("Верификация."), QColor(0, 0, 255)},
          {Write::Colored, QStringLiteral("Верификация."), QColor(0, 128, 0)}},
         {colored(QColor(0, 0, 255)), colored(QColor(0, 128, 0))}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        for (const Write& w : c.writes) {
            if (w.kind == Write::Colored)
                log->addColoredLine(w.text, w.color);
            else
                log->addPlainLine(w.text);
        }
        // Each write makes exactly one line. A colour change never merges a line into the previous
        // one, and wrapping never adds lines.
        ASSERT_EQ(log->lineCount(), int(c.writes.size()));
        for (size_t i = 0; i < c.writes.size(); ++i) {
            EXPECT_EQ(log->lineText(int(i)), c.writes[i].text);
            expectLine(int(i), c.expected[i]);
        }
    }
}

// ----------------------------------------------------------------------------------------------
// Bit rendering

struct ByteCase {
    // a is the image byte whose bits are printed and b is the chip byte. Bits are listed from most
    // to least significant.
    uint8_t a, b;
    const char* digits;
    const char* looks; // per digit: '.' line colour, 'T' red text, 'B' red background
};

TEST_F(LogViewTest, ColorByteShowsTheImageBitsColouredByTheChip)
{
    // The looks column follows from comparing bits. Where a is 1 and b is 0 the digit is 'T',
    // where a is 0 and b is 1 it is 'B', and equal bits give '.'. For example, 0x0F=00001111
    // against 0x3C=00111100 differ at digits 3,4 (0 vs 1, 'B') and 7,8 (1 vs 0, 'T').
    const std::vector<ByteCase> bytes = {
        {0x0F, 0x3C, "00001111", "..BB..TT"},
        {0x80, 0x00, "10000000", "T......."},
        {0xFF, 0x00, "11111111", "TTTTTTTT"},
        {0x00, 0xFF, "00000000", "BBBBBBBB"},
        {0x5A, 0xA5, "01011010", "BTBTTBTB"},
        {0xA5, 0xA5, "10100101", "........"},
    };
    // The bits go onto a plain line (as a verify writes them) and onto a red one.
    const std::vector<QColor> lineColors = {QColor(), kRed};
    // The same byte table runs on an uncoloured line and on a red one, to show that '.' digits
    // inherit the line's colour while 'T' and 'B' do not depend on it.
    for (const QColor& lineColor : lineColors) {
        for (const ByteCase& c : bytes) {
            SCOPED_TRACE(testing::Message() << "a=" << int(c.a) << " b=" << int(c.b)
                                            << " line " << lineColor.name().toStdString());
            log->clear();
            log->addColoredLine(QStringLiteral("Верификация."), kRed);
            if (lineColor.isValid())
                log->addColoredLine(kMismatch, lineColor);
            else
                log->addPlainLine(kMismatch);
            log->colorByte(c.a, c.b);

            // Every digit is bold. A '.' digit otherwise keeps exactly the line's format.
            const Format lineFormat = lineColor.isValid() ? colored(lineColor) : autoFormat();
            ASSERT_EQ(log->lineCount(), 2);
            EXPECT_EQ(log->lineText(1), kMismatch + " " + c.digits);
            const int j = int(kMismatch.size());
            // The range is inclusive of j, which is the blank colorByte inserts before the digits.
            // That blank keeps the line's format and is not bold.
            for (int col = 0; col <= j; ++col) // the text before and the blank
                ASSERT_EQ(log->formatAt(1, col), lineFormat) << "column " << col;
            for (int i = 0; i < 8; ++i) {
                Format want = lineFormat;
                want.bold = true;
                // A 'T' digit replaces the whole format with bold red text, even on a red line. A
                // 'B' digit keeps the line's colour and bold and adds a red background.
                if (c.looks[i] == 'T')
                    want = colored(kRed, true);
                else if (c.looks[i] == 'B')
                    want = withBackground(want, kRed);
                EXPECT_EQ(log->formatAt(1, j + 1 + i), want)
                    << "digit " << i + 1 << ": " << describe(log->formatAt(1, j + 1 + i));
            }
            expectLine(0, colored(kRed)); // the line before is untouched
        }
    }
}

TEST_F(LogViewTest, ColorByteOnAnEmptyLogStartsALine)
{
    // With no line to extend, the text becomes the blank followed by the digits, so the digits
    // occupy columns 1 to 8. Column 3 is digit index 2 ('B') and column 8 is digit index 7 ('T').
    log->colorByte(0x0F, 0x3C);
    ASSERT_EQ(log->lineCount(), 1);
    EXPECT_EQ(log->lineText(0), QStringLiteral(" 00001111"));
    EXPECT_EQ(log->formatAt(0, 0), autoFormat());
    EXPECT_EQ(log->formatAt(0, 3), withBackground(autoFormat(true), kRed));
    EXPECT_EQ(log->formatAt(0, 8), colored(kRed, true));
}

TEST_F(LogViewTest, LinesAfterTheBitsAreInTheirOwnFormat)
{
    log->addPlainLine(kMismatch);
    log->colorByte(0xFF, 0x00);
    log->addPlainLine(kMismatch);
    log->colorByte(0x00, 0x01);
    log->addColoredLine(QStringLiteral("Несовпадений: 2"), kRed);
    log->addColoredLine(QStringLiteral("Операция выполнена."), QColor());
    EXPECT_EQ(log->formatAt(1, 0), autoFormat());
    // The second line holds 0x00 against 0x01, so the first digit has equal bits (bold auto) and
    // the eighth differs with a=0 (red background).
    EXPECT_EQ(log->formatAt(1, int(kMismatch.size()) + 1), autoFormat(true));
    EXPECT_EQ(log->formatAt(1, int(kMismatch.size()) + 8), withBackground(autoFormat(true), kRed));
    expectLine(2, colored(kRed));
    expectLine(3, autoFormat());
    EXPECT_EQ(log->toPlainText(),
              kMismatch + " 11111111\n" + kMismatch + " 00000000\nНесовпадений: 2\nОперация выполнена.");
}

// ----------------------------------------------------------------------------------------------
// Clear Screen

TEST_F(LogViewTest, AfterClearTheNextLineIsTheFirstAndColouredAsWritten)
{
    // Fifty line-and-bits pairs give the clear something substantial to drop, including coloured
    // ranges.
    for (int i = 0; i < 50; ++i) {
        log->addPlainLine(kMismatch);
        log->colorByte(0x0F, 0x3C);
    }
    log->clear();
    EXPECT_EQ(log->lineCount(), 0);
    EXPECT_EQ(log->toPlainText(), QString());

    // a verify goes on after the clear: its next mismatch line and bits are line 0
    log->addPlainLine(kMismatch);
    // 0x80 against 0x00 differs only in the top bit, so digit 1 is red text and digit 2 is bold
    // auto.
    log->colorByte(0x80, 0x00);
    log->addColoredLine(QStringLiteral("Несовпадений: 51"), kRed);
    ASSERT_EQ(log->lineCount(), 2);
    EXPECT_EQ(log->lineText(0), kMismatch + " 10000000");
    EXPECT_EQ(log->formatAt(0, int(kMismatch.size()) + 1), colored(kRed, true));
    EXPECT_EQ(log->formatAt(0, int(kMismatch.size()) + 2), autoFormat(true));
    expectLine(1, colored(kRed));
    // After a clear the view is back at its start, and this two-line log fits entirely.
    EXPECT_TRUE(log->lastLineVisible());
}

TEST_F(LogViewTest, TheRightClickMenuHoldsClearScreen)
{
    // pm1 and mniClearScreen1 are members the tests reach directly. Their object names and the
    // single action are checked as they stand.
    ASSERT_NE(log->pm1, nullptr);
    EXPECT_EQ(log->pm1->objectName(), QStringLiteral("pm1"));
    ASSERT_EQ(log->pm1->actions().size(), 1);
    EXPECT_EQ(log->pm1->actions().front(), log->mniClearScreen1);
    EXPECT_EQ(log->mniClearScreen1->objectName(), QStringLiteral("mniClearScreen1"));
    EXPECT_EQ(log->mniClearScreen1->text(), QStringLiteral("Clear Screen"));

    log->addColoredLine(QStringLiteral("Программатор отключен."), kRed);
    log->addPlainLine(kMismatch);
    const QPoint pos(20, 20);
    // The position is in viewport coordinates, and the global position is mapped from it, as a
    // real right click would supply both.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, pos, log->viewport()->mapToGlobal(pos));
    QCoreApplication::sendEvent(log->viewport(), &menu);
    EXPECT_TRUE(log->pm1->isVisible());
    // The action is triggered directly, and the menu is then hidden so that it does not stay open
    // into later checks.
    log->mniClearScreen1->trigger();
    log->pm1->hide();
    EXPECT_EQ(log->lineCount(), 0);

    log->addColoredLine(QStringLiteral("Чтение."), QColor());
    EXPECT_EQ(log->lineText(0), QStringLiteral("Чтение."));
    expectLine(0, autoFormat());
}

// ----------------------------------------------------------------------------------------------
// Scrolling

TEST_F(LogViewTest, ColouredLinesAndBitsScrollIntoViewPlainLinesDoNot)
{
    // Two hundred plain lines overflow the view. Plain writes do not scroll, so the view stays at
    // the top.
    for (int i = 0; i < 200; ++i)
        log->addPlainLine(QStringLiteral("Kestro V 4.0, строка %1").arg(i));
    EXPECT_FALSE(log->lastLineVisible()); // the view stays on the first lines

    // A coloured write with the automatic colour still counts as coloured, and the red line after
    // it is what must end up in view.
    log->addColoredLine(QStringLiteral("Верификация."), QColor());
    log->addColoredLine(QStringLiteral("Программатор отключен."), kRed);
    EXPECT_TRUE(log->lastLineVisible());
    EXPECT_GT(redPixels(view()), 0); // the red line is what is shown

    // A plain line added after the red one is not brought into view, but colorByte on that same
    // line is.
    log->addPlainLine(kMismatch);
    EXPECT_FALSE(log->lastLineVisible());
    log->colorByte(0xFF, 0x00);
    EXPECT_TRUE(log->lastLineVisible());

    // The scroll bar follows within a frame: at its end, counting lines.
    settle();
    QScrollBar* sb = log->verticalScrollBar();
    // The scroll bar counts lines, so its maximum is the index of the last line, and being at the
    // end means its value equals the maximum.
    EXPECT_EQ(sb->maximum(), log->lineCount() - 1);
    EXPECT_EQ(sb->value(), sb->maximum());
    // The smallest position shows the first screenful; every later position moves by one line,
    // so with one-row lines it is one less than the number of rows the view holds.
    const double rows = log->viewport()->height() / QFontMetricsF(log->font()).height();
    EXPECT_EQ(sb->minimum(), int(std::floor(rows)) - 1) << rows << " rows";

    // The operator scrolls to the top: the red line leaves the view, a plain line does not
    // bring it back, the next coloured line does.
    sb->setValue(sb->minimum());
    // Scrolling back to the minimum leaves the last line out of view, and no red pixels remain on
    // screen.
    EXPECT_FALSE(log->lastLineVisible());
    EXPECT_EQ(redPixels(view()), 0);
    log->addPlainLine(QStringLiteral("Kestro"));
    EXPECT_FALSE(log->lastLineVisible());
    log->addColoredLine(QStringLiteral("Ошибка записи команды!"), kRed);
    EXPECT_TRUE(log->lastLineVisible());
    EXPECT_GT(redPixels(view()), 0);
}

TEST_F(LogViewTest, AShortLogIsShownFromItsFirstLine)
{
    // Only the first of the two lines is red, so red pixels belong in the top row and nowhere from
    // the third row down.
    log->addColoredLine(QStringLiteral("Программатор отключен."), kRed);
    log->addColoredLine(QStringLiteral("Чтение."), QColor());
    EXPECT_TRUE(log->lastLineVisible());
    const QImage img = view();
    const int lineH = QFontMetrics(log->font()).height();
    EXPECT_GT(redPixels(img.copy(0, 0, img.width(), lineH + 2)), 0); // the red line is at the top
    EXPECT_EQ(redPixels(img, 3 * lineH), 0);
    settle();
    // With nothing to scroll, the range collapses to a single value. The range is read only after
    // the pending frame has run.
    EXPECT_EQ(log->verticalScrollBar()->maximum(), log->verticalScrollBar()->minimum());
}

TEST_F(LogViewTest, ALongLineWrapsAndStillEndsInView)
{
    for (int i = 0; i < 100; ++i)
        log->addPlainLine(QStringLiteral("Kestro"));
    // Three hundred characters with no space must be broken mid-word, so the line takes several
    // rows.
    const QString longWord = QString(QLatin1Char('W')).repeated(300); // broken anywhere
    log->addColoredLine(longWord, kRed);
    EXPECT_TRUE(log->lastLineVisible());
    const QImage img = view();
    // the red text takes several rows, the last of them at the bottom of the view
    const int lineH = QFontMetrics(log->font()).height();
    // The first band, one row tall and four rows above the bottom, shows the red text spans more
    // than one row. The second band shows it reaches the bottom of the view.
    EXPECT_GT(redPixels(img.copy(0, img.height() - 4 * lineH, img.width(), lineH)), 0);
    EXPECT_GT(redPixels(img.copy(0, img.height() - 2 * lineH, img.width(), 2 * lineH)), 0);
}

// ----------------------------------------------------------------------------------------------
// Reading: selection and copy

TEST_F(LogViewTest, SelectedTextIsCopiedAsPlainText)
{
    log->addColoredLine(QStringLiteral("Программатор подключен."), QColor());
    log->addPlainLine(kMismatch);
    log->colorByte(0x0F, 0x3C);
    // The clipboard is seeded with a known value so that a copy which should do nothing can be
    // detected.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    // Ctrl+C with nothing selected leaves the clipboard alone.
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
    QCoreApplication::sendEvent(log.get(), &copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

    // A drag from the start of the first line to the end of the second.
    const int lineH = QFontMetrics(log->font()).height();
    QWidget* vp = log->viewport();
    // The press lands at x 0, half a row down, which is the start of the first line. The drag ends
    // at the right edge in the middle of the second row, so both lines are selected whole.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(0, lineH / 2), vp->mapToGlobal(QPointF(0, lineH / 2)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &press);
    const QPointF end(vp->width() - 1, lineH * 3 / 2);
    QMouseEvent move(QEvent::MouseMove, end, vp->mapToGlobal(end), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, end, vp->mapToGlobal(end), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &release);
    // The selection joins lines with one newline and no trailing newline, and the coloured bits
    // copy as plain digits.
    const QString both = QStringLiteral("Программатор подключен.\n") + kMismatch + " 00001111";
    EXPECT_EQ(log->selectedText(), both);
    QKeyEvent copy2(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
    QCoreApplication::sendEvent(log.get(), &copy2);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), both);

    // Ctrl+A takes the whole log.
    log->addColoredLine(QStringLiteral("Несовпадений: 1"), kRed);
    QKeyEvent all(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(log.get(), &all);
    QKeyEvent copy3(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
    QCoreApplication::sendEvent(log.get(), &copy3);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), log->toPlainText());

    // Keys the log has no use for are left to the window.
    QKeyEvent f5(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
    QCoreApplication::sendEvent(log.get(), &f5);
    // An unused key is left unaccepted so it propagates to the parent window, and the text is not
    // changed by it.
    EXPECT_FALSE(f5.isAccepted());
    EXPECT_EQ(log->toPlainText(), both + QStringLiteral("\nНесовпадений: 1"));

    // Clear Screen drops the selection with the text.
    log->clear();
    // Clearing the text also drops the selection made by Ctrl+A.
    EXPECT_EQ(log->selectedText(), QString());
}

// ----------------------------------------------------------------------------------------------
// The operator's typing

using Pos = LogView::Pos;

// Key presses go to the log widget itself. type sends each character as key code 0 with that
// character as the event text, the way ordinary typed input arrives.
class LogTyping : public LogViewTest {
protected:
    void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {})
    {
        QKeyEvent ev(QEvent::KeyPress, k, mods, text);
        QCoreApplication::sendEvent(log.get(), &ev);
    }
    void type(const QString& text)
    {
        for (QChar c : text)
            key(0, Qt::NoModifier, QString(c));
    }
    QStringList lines() const { return log->toPlainText().split(QLatin1Char('\n')); }
};

TEST_F(LogTyping, TypedTextTakesTheFormatBeforeTheCaretAndLinesSplitAndJoin)
{
    log->addColoredLine(QStringLiteral("Ошибка чтения!"), kRed);
    log->addPlainLine(QStringLiteral("abc"));

    // Pos is {line, column}. Column 1 is between 'a' and 'b', so the inserted text takes the
    // automatic format of the 'a' before it.
    log->setCaret(Pos{1, 1});
    type(QStringLiteral("ЖY"));
    EXPECT_EQ(log->lineText(1), QStringLiteral("aЖYbc"));
    expectLine(1, autoFormat());
    // Column 6 is right after the first word on the red line, so the typed "!!" takes red.
    log->setCaret(Pos{0, 6});
    type(QStringLiteral("!!"));
    EXPECT_EQ(log->lineText(0), QStringLiteral("Ошибка!! чтения!"));
    expectLine(0, colored(kRed));

    // Return at column 8 splits the line after "!!", and the caret moves to the start of the new
    // second line.
    key(Qt::Key_Return); // splits the red line, both halves stay red
    EXPECT_EQ(lines(), (QStringList{"Ошибка!!", " чтения!", "aЖYbc"}));
    EXPECT_EQ(log->caret(), (Pos{1, 0}));
    expectLine(1, colored(kRed));
    // The caret lands at the join point, which is the former length of the upper line, 8.
    key(Qt::Key_Backspace); // at a line's start: joins it to the line above
    EXPECT_EQ(lines(), (QStringList{"Ошибка!! чтения!", "aЖYbc"}));
    EXPECT_EQ(log->caret(), (Pos{0, 8}));
    key(Qt::Key_End);
    // The upper line "Ошибка!! чтения!" has 6+2+1+7 = 16 characters. Joining puts the plain line's
    // first character at column 16.
    key(Qt::Key_Delete); // at a line's end: joins the next line to it
    EXPECT_EQ(lines(), (QStringList{"Ошибка!! чтения!aЖYbc"}));
    EXPECT_EQ(log->formatAt(0, 16), autoFormat()) << "the joined text keeps its own format";
    EXPECT_EQ(log->formatAt(0, 15), colored(kRed));

    // A selection made with Shift is cut and pasted back.
    EXPECT_EQ(log->caret(), (Pos{0, 16})) << "where the lines were joined";
    // End then two Shift+Left presses select the last two characters, "bc", with the anchor left
    // at the line's end.
    key(Qt::Key_End);
    key(Qt::Key_Left, Qt::ShiftModifier);
    key(Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(log->selectedText(), QStringLiteral("bc"));
    // Ctrl+X removes the selection and puts it on the clipboard.
    key(Qt::Key_X, Qt::ControlModifier, QStringLiteral("x"));
    EXPECT_EQ(log->lineText(0), QStringLiteral("Ошибка!! чтения!aЖY"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("bc"));
    key(Qt::Key_Home);
    key(Qt::Key_V, Qt::ControlModifier, QStringLiteral("v"));
    EXPECT_EQ(log->lineText(0), QStringLiteral("bcОшибка!! чтения!aЖY"));
    // A pasted newline splits the line. The caret ends after the pasted text, at column 3 of the
    // new second line, right after "два".
    QGuiApplication::clipboard()->setText(QStringLiteral("один\nдва"));
    key(Qt::Key_V, Qt::ControlModifier, QStringLiteral("v"));
    EXPECT_EQ(lines(), (QStringList{"bcодин", "дваОшибка!! чтения!aЖY"}));
    EXPECT_EQ(log->caret(), (Pos{1, 3}));

    // The program's lines go to the end whatever the operator did.
    log->setCaret(Pos{0, 1});
    log->addColoredLine(QStringLiteral("Несовпадений: 1"), kRed);
    log->addPlainLine(kMismatch);
    log->colorByte(0x0F, 0x3C);
    EXPECT_EQ(lines(), (QStringList{"bcодин", "дваОшибка!! чтения!aЖY", "Несовпадений: 1", kMismatch + " 00001111"}));
    expectLine(2, colored(kRed));
    // Column size+3 is digit index 2, which is a red background for 0x0F against 0x3C.
    EXPECT_EQ(log->formatAt(3, int(kMismatch.size()) + 3), withBackground(autoFormat(true), kRed));
}

TEST_F(LogTyping, TheProgramsWritesPutTheCaret)
{
    log->addColoredLine(QStringLiteral("Верификация."), QColor());
    // A coloured write leaves the caret at the start of its new line, while a plain write leaves
    // it at the end of its text.
    EXPECT_EQ(log->caret(), (Pos{0, 0})) << "PrintTxt: the start of the new line";
    log->addPlainLine(kMismatch);
    EXPECT_EQ(log->caret(), (Pos{1, int(kMismatch.size())}));
    const int j = int(kMismatch.size()) + 1; // the first digit
    // The bytes 0x0F and 0x3C differ last at digit 8, index 7, so the caret stops on that digit at
    // j + 7.
    log->colorByte(0x0F, 0x3C);
    EXPECT_EQ(log->caret(), (Pos{1, j + 7})) << "on the last digit coloured";
    log->addPlainLine(kMismatch);
    // 0xA5 against itself colours nothing, so the caret falls back to the first digit. No program
    // write leaves a selection behind.
    log->colorByte(0xA5, 0xA5);
    EXPECT_EQ(log->caret(), (Pos{2, j})) << "nothing coloured: on the first digit";
    EXPECT_EQ(log->anchor(), log->caret()) << "no selection";

    // The caret shows where it stands once the log has the focus.
    log->setFocus();
    QApplication::setActiveWindow(log.get());
    settle();
    EXPECT_FALSE(log->caretRect().isEmpty());
}

TEST_F(LogTyping, ArrowsAndPagesMoveTheCaretAndTheViewFollows)
{
    for (int i = 0; i < 100; ++i)
        log->addPlainLine(QStringLiteral("строка %1").arg(i, 3, 10, QLatin1Char('0')));
    log->addColoredLine(QString(QLatin1Char('W')).repeated(120), kRed); // wraps over several rows
    key(Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(log->caret(), (Pos{0, 0}));
    EXPECT_FALSE(log->caretRect().isEmpty()) << "scrolled back to the first line";
    key(Qt::Key_Right);
    key(Qt::Key_Right);
    key(Qt::Key_Down);
    EXPECT_EQ(log->caret(), (Pos{1, 2}));
    key(Qt::Key_PageDown);
    const Pos paged = log->caret();
    EXPECT_GT(paged.line, 10);
    EXPECT_FALSE(log->caretRect().isEmpty()) << "the view follows the caret";
    // Ctrl+End goes to the end of the last line, which holds 120 characters.
    key(Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(log->caret(), (Pos{100, 120}));
    key(Qt::Key_Up); // one row up inside the wrapped line
    EXPECT_EQ(log->caret().line, 100);
    EXPECT_LT(log->caret().column, 120);
    // Shift extends the selection from the anchor left at the line's end back to offset 0, so the
    // selected text is everything before the anchor's offset.
    key(Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(log->selectedText(), log->textRange(0, log->offsetOf(log->anchor())));
}

TEST_F(LogTyping, AccessibleTextFollowsEveryChange)
{
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(log.get());
    ASSERT_NE(acc, nullptr);
    QAccessibleTextInterface* t = acc->textInterface();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->characterCount(), 0);
    // same checks that the accessible text equals the log's plain text, and that posOf and
    // offsetOf round-trip at the start, a third, the middle and the end.
    auto same = [&] {
        const QString all = log->toPlainText();
        ASSERT_EQ(t->characterCount(), all.size());
        EXPECT_EQ(t->text(0, t->characterCount()), all);
        for (int o : {0, int(all.size()) / 3, int(all.size()) / 2, int(all.size())})
            EXPECT_EQ(log->offsetOf(log->posOf(o)), o);
    };
    log->addColoredLine(QStringLiteral("Чтение."), QColor());
    log->addPlainLine(kMismatch);
    log->colorByte(0x0F, 0x3C);
    same();
    log->setCaret(Pos{1, 4});
    type(QStringLiteral("ab"));
    key(Qt::Key_Return);
    same();
    EXPECT_EQ(t->cursorPosition(), log->offsetOf(Pos{2, 0}));
    int start = 0, end = 0;
    // The character at the caret is the first one of the new line. The line before it is returned
    // with its newline.
    EXPECT_EQ(t->textAtOffset(t->cursorPosition(), QAccessible::CharBoundary, &start, &end), QStringLiteral("к"));
    EXPECT_EQ(t->textBeforeOffset(t->cursorPosition(), QAccessible::LineBoundary, &start, &end),
              QStringLiteral("Oшибab\n"));
    // Offsets 0 to 6 cover the first six characters of the whole text, the word "Чтение".
    t->setSelection(0, 0, 6);
    EXPECT_EQ(log->selectedText(), QStringLiteral("Чтение"));
    log->clear();
    same();
}

// announced replays every insert, remove and update onto a string, so it should end equal to the
// log's text. events counts only those text events, and lastCursor keeps the last announced caret
// offset.
QString announced; // what the insert and remove events told, replayed
int events = 0;
int lastCursor = -1;
// Caret-moved events only record the position and are not counted, so events measures text changes
// alone.
void recordEvent(QAccessibleEvent* e)
{
    if (e->type() == QAccessible::TextInserted) {
        auto* ins = static_cast<QAccessibleTextInsertEvent*>(e);
        announced.insert(ins->changePosition(), ins->textInserted());
        ++events;
    } else if (e->type() == QAccessible::TextRemoved) {
        auto* rem = static_cast<QAccessibleTextRemoveEvent*>(e);
        announced.remove(rem->changePosition(), rem->textRemoved().size());
        ++events;
    } else if (e->type() == QAccessible::TextUpdated) {
        auto* upd = static_cast<QAccessibleTextUpdateEvent*>(e);
        announced.replace(upd->changePosition(), upd->textRemoved().size(), upd->textInserted());
        ++events;
    } else if (e->type() == QAccessible::TextCaretMoved) {
        lastCursor = static_cast<QAccessibleTextCursorEvent*>(e)->cursorPosition();
    }
}

TEST_F(LogTyping, AnAssistiveTechnologyHearsEveryChangeOncePerFrame)
{
    // A screen reader listening: the events come to this test instead of the platform.
    LogView::tell = recordEvent;
    LogView::listening = [] { return true; };
    announced.clear();
    events = 0;
    // There are four thousand program writes, with events processed after every pair. Fewer than a
    // thousand text events is only possible if writes within one frame are sent together.
    for (int i = 0; i < 2000; ++i) {
        log->addPlainLine(kMismatch);
        log->colorByte(uint8_t(i), uint8_t(~i));
        QCoreApplication::processEvents();
    }
    log->addColoredLine(QStringLiteral("Несовпадений: 2000"), kRed);
    // Operator edits (typing, Return, Backspace) are mixed in so that their events must also
    // replay correctly.
    log->setCaret(Pos{3, 0});
    type(QStringLiteral("ab"));
    key(Qt::Key_Return);
    key(Qt::Key_Backspace);
    log->addColoredLine(QStringLiteral("Операция выполнена."), QColor());
    // The last frame has to run before its batched events reach announced.
    settle();
    EXPECT_EQ(announced, log->toPlainText());
    EXPECT_LT(events, 1000) << "the program's lines are told a frame at a time";
    EXPECT_EQ(lastCursor, log->offsetOf(log->caret()));
    // Clear Screen is checked without waiting for a frame, so its removal must be announced at
    // once.
    log->clear();
    EXPECT_EQ(announced, QString());
    // The platform hooks are restored last. Only EXPECT checks come before this, so the restore is
    // reached even when a check fails.
    LogView::listening = &QAccessible::isActive;
    LogView::tell = &QAccessible::updateAccessibility;
}

} // namespace

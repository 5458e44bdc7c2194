/*
 * A scrolling, editable log widget that stores its text as lines, each with colour runs, and lays
 * out and paints only the lines on screen. The program appends through addColoredLine,
 * addPlainLine and colorByte; the operator edits through keys, mouse and input method, and every
 * edit goes through replaceRange. The scroll position is bottomLine_, the index of the line whose
 * bottom sits at the foot of the view, never below minAnchor. Three caches are derived from
 * lines_: layouts_, the prefix of heights in topHeights_, and lineOffsets_ (valid below
 * offsetsValid_). Any change to lines_ must call lineChanged or linesChangedFrom before they are
 * read again. Repaints and the program's accessibility insertions are batched and released
 * together by flush, at most once per frame.
 */
#include "OperatorLog.h"

#include "app/Accessible.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QInputMethodEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextOption>
#include <algorithm>

namespace {

constexpr int kFrameMs = 16;  // changes reach the screen at most once per display frame
constexpr int kMargin = 2;    // blank pixels left and right of the text
const QRgb kRed = qRgb(255, 0, 0); // red text and red background of the bit rendering

} // namespace

// Every accessibility check and event goes through these two pointers, so both can be replaced by
// other functions as a pair.
bool (*OperatorLog::listening)() = &QAccessible::isActive;
void (*OperatorLog::tell)(QAccessibleEvent*) = &QAccessible::updateAccessibility;

OperatorLog::OperatorLog(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    installAccessibleInterfaces();
    // The system's sans font at 8 pt, regular, whatever the window around it uses.
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(8);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    setFont(f);

    // Lines wrap at the viewport width in layoutOf, so nothing ever needs horizontal scrolling.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    // The scroll bar's value is a line index (bottomLine_), not a pixel offset; syncScrollBar sets
    // the real range once lines exist.
    verticalScrollBar()->setRange(0, 0);
    verticalScrollBar()->setSingleStep(1);

    pm1 = new QMenu(this);
    pm1->setObjectName(QStringLiteral("pm1"));
    mniClearScreen1 = pm1->addAction(QStringLiteral("Clear Screen"));
    mniClearScreen1->setObjectName(QStringLiteral("mniClearScreen1"));
    connect(mniClearScreen1, &QAction::triggered, this, [this] { clear(); });

    // scheduleRepaint arms this single-shot timer and flush runs when it fires, so many writes in
    // one frame cost one paint.
    repaintTimer_.setSingleShot(true);
    connect(&repaintTimer_, &QTimer::timeout, this, &OperatorLog::flush);
}

// ---------------------------------------------------------------------------------------------
// Formats

OperatorLog::Run OperatorLog::toRun(int start, const Format& f)
{
    // A run starts with no flags and zero colours, so two runs with the same look compare equal
    // field by field in appendRun and pushRun.
    Run r{start, 0, 0, 0};
    // An invalid colour is stored as AutoColor, just like an explicit autoColor, so converting
    // back gives autoColor true with no colour.
    if (f.autoColor || !f.color.isValid())
        r.flags |= AutoColor;
    else
        r.color = f.color.rgba();
    // A background is stored only when it is both requested and valid; otherwise the run has
    // neither the flag nor a colour.
    if (f.hasBackground && f.background.isValid()) {
        r.flags |= HasBackground;
        r.background = f.background.rgba();
    }
    if (f.bold)
        r.flags |= Bold;
    return r;
}

OperatorLog::Format OperatorLog::toFormat(const Run& r)
{
    Format f;
    f.autoColor = r.flags & AutoColor;
    if (!f.autoColor)
        f.color = QColor::fromRgba(r.color);
    f.hasBackground = r.flags & HasBackground;
    if (f.hasBackground)
        f.background = QColor::fromRgba(r.background);
    f.bold = r.flags & Bold;
    return f;
}

// Runs are sorted by start and each one lasts until the next run's start or the end of the line.
// Example: runs {0 plain}; appendRun(5, bold) pushes {5 bold}; a following appendRun(5, red)
// replaces it because the bold run would be empty.
void OperatorLog::appendRun(std::vector<Run>& runs, int start, const Format& f)
{
    const Run r = toRun(start, f);
    if (!runs.empty()) {
        const Run& last = runs.back();
        if (last.flags == r.flags && last.color == r.color && last.background == r.background)
            return; // the previous run simply goes on
        // A run is empty when the new run starts where it starts; it is overwritten rather than
        // left as a zero-length run.
        if (last.start == start) { // the previous run is empty
            runs.back() = r;
            return;
        }
    }
    runs.push_back(r);
}

// ---------------------------------------------------------------------------------------------
// Writing

void OperatorLog::addColoredLine(const QString& text, const QColor& color)
{
    Format f;
    // An invalid colour leaves the default Format, so the line is drawn in the painter's pen.
    if (color.isValid()) {
        f.autoColor = false;
        f.color = color;
    }
    lines_.push_back(Line{text, {toRun(0, f)}});
    const int line = lineCount() - 1;
    // The new index may still have a layout or height cached from lines removed by clear or an
    // edit; lineChanged drops them.
    lineChanged(line);
    // The caret rests at the start of the new line, scrolled into view.
    anchor_ = caret_ = Pos{line, 0};
    // Setting the bottom line to the new line keeps the view following the end of the log.
    bottomLine_ = line;
    if (listening())
        queueAnnouncement(offsetOf(caret_) - (line > 0), line > 0 ? QLatin1Char('\n') + text : text);
    // No cursor event here: flushAnnouncements sends one after the batched insertion.
    caretMoved(false);
}

void OperatorLog::addPlainLine(const QString& text)
{
    // Unlike addColoredLine this leaves bottomLine_ alone, so a view scrolled up stays where it
    // is.
    lines_.push_back(Line{text, {toRun(0, Format{})}});
    const int line = lineCount() - 1;
    lineChanged(line);
    // The caret goes to the end of the new line; the view stays where it is.
    anchor_ = caret_ = Pos{line, int(text.size())};
    if (listening())
        queueAnnouncement(offsetOf(Pos{line, 0}) - (line > 0), line > 0 ? QLatin1Char('\n') + text : text);
    caretMoved(false);
}

// Appends a space and the eight bits of a, most significant first, to the last line as bold
// digits. Where b has a 1 that a lacks the digit gets a red background; where a has a 1 that b
// lacks it gets red text. Example: a = 0x01, b = 0x03 gives " 00000001" with the seventh digit on
// red, and the caret on that digit.
void OperatorLog::colorByte(uint8_t a, uint8_t b)
{
    // On an empty log the bits go onto a fresh empty line with no runs, which then takes the
    // default look.
    if (lines_.empty())
        lines_.push_back(Line{});
    Line& l = lines_.back();
    // The appended characters take the look of the line (its first character); the digits are
    // made bold and some of them red.
    const Format lineFormat = l.runs.empty() ? Format{} : toFormat(l.runs.front());
    // The space lands at column j and the digits at j + 1 through j + 8.
    const int j = int(l.text.size());
    QString text;
    // Nine more characters: the space and the eight digits; the run count can grow by at most nine
    // as well.
    text.reserve(j + 9);
    text += l.text;
    text += QLatin1Char(' ');
    std::vector<Run> runs;
    runs.reserve(l.runs.size() + 9);
    runs = l.runs;
    // The space keeps the line's own look and is not bold.
    appendRun(runs, j, lineFormat);
    // When no bit differs this stays 0 and the caret lands on the first digit.
    int lastColoured = 0; // the selection of the last colour step, collapsed: the caret's column
    for (int i = 0; i < 8; ++i) {
        const bool imageBit = (a >> (7 - i)) & 1;
        const bool chipBit = (b >> (7 - i)) & 1;
        Format f = lineFormat;
        f.bold = true;
        if (chipBit && !imageBit) {
            // the chip holds a bit that the image lacks: it can never be taken back
            f.hasBackground = true;
            f.background = QColor::fromRgb(kRed);
            lastColoured = i;
        } else if (!chipBit && imageBit) {
            // a bit still to be programmed
            f.autoColor = false;
            f.color = QColor::fromRgb(kRed);
            lastColoured = i;
        }
        appendRun(runs, j + 1 + i, f);
        text += QLatin1Char(imageBit ? '1' : '0');
    }
    // Both vectors were reserved for the worst case; this returns what the merged runs did not
    // use.
    runs.shrink_to_fit();
    l.text = std::move(text);
    l.runs = std::move(runs);
    const int line = lineCount() - 1;
    lineChanged(line);
    anchor_ = caret_ = Pos{line, j + 1 + lastColoured};
    bottomLine_ = line;
    if (listening())
        queueAnnouncement(offsetOf(Pos{line, j}), l.text.mid(j));
    caretMoved(false);
}

void OperatorLog::clear()
{
    // Queued insertions are announced first, so the removal event follows them with matching
    // offsets.
    flushAnnouncements();
    // The whole text is gathered only while an assistive technology listens, since it is needed
    // only for the removal event.
    const QString removed = listening() ? toPlainText() : QString();
    // Swapping with empty vectors releases their memory, not only their contents.
    std::vector<Line>().swap(lines_);
    std::vector<int>().swap(lineOffsets_);
    offsetsValid_ = 0;
    bottomLine_ = 0;
    anchor_ = caret_ = Pos{};
    selecting_ = false;
    invalidateLayouts();
    if (!removed.isEmpty())
        announce(0, {}, removed);
    // With the default argument a cursor event is sent at once.
    caretMoved();
}

// ---------------------------------------------------------------------------------------------
// Reading

QString OperatorLog::lineText(int line) const
{
    if (line < 0 || line >= lineCount())
        return {};
    return lines_[size_t(line)].text;
}

// Returns the default Format for a line or column out of range, including the column just past the
// last character.
OperatorLog::Format OperatorLog::formatAt(int line, int column) const
{
    if (line < 0 || line >= lineCount())
        return {};
    const Line& l = lines_[size_t(line)];
    if (column < 0 || column >= l.text.size() || l.runs.empty())
        return {};
    // the last run that starts at or before the column
    auto it = std::upper_bound(l.runs.begin(), l.runs.end(), column,
                               [](int c, const Run& r) { return c < r.start; });
    // Only possible when the first run starts after the column.
    if (it == l.runs.begin())
        return {};
    return toFormat(*std::prev(it));
}

QString OperatorLog::toPlainText() const
{
    qsizetype size = 0;
    // One extra character per line for the '\n' separators; the last line needs none, so this is
    // one more than used.
    for (const Line& l : lines_)
        size += l.text.size() + 1;
    QString s;
    s.reserve(size);
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i)
            s += QLatin1Char('\n');
        s += lines_[i].text;
    }
    return s;
}

bool OperatorLog::lastLineVisible() const
{
    // An empty log counts as showing its last line.
    if (lines_.empty())
        return true;
    const qreal h = viewport()->height();
    for (const Shown& s : shownLines()) {
        if (s.line != lineCount() - 1)
            continue;
        // visible when one of its rows is wholly in the view
        for (int i = 0; i < s.layout->lineCount(); ++i) {
            const QTextLine row = s.layout->lineAt(i);
            const qreal top = s.top + row.y();
            // A row counts only if wholly inside the view, with half a pixel of slack for
            // fractional row heights.
            if (top >= 0 && top + row.height() <= h + 0.5)
                return true;
        }
    }
    return false;
}

QString OperatorLog::selectedText() const
{
    if (!hasSelection())
        return {};
    return textBetween(std::min(anchor_, caret_), std::max(anchor_, caret_));
}

// Expects from <= to and both positions valid; lines in between are joined with '\n'. Example:
// from {0,1} to {2,1} over "abc", "de", "fg" gives "bc\nde\nf".
QString OperatorLog::textBetween(Pos from, Pos to) const
{
    if (from.line == to.line)
        return lines_[size_t(from.line)].text.mid(from.column, to.column - from.column);
    QString s = lines_[size_t(from.line)].text.mid(from.column);
    for (int i = from.line + 1; i < to.line; ++i) {
        s += QLatin1Char('\n');
        s += lines_[size_t(i)].text;
    }
    s += QLatin1Char('\n');
    s += lines_[size_t(to.line)].text.left(to.column);
    return s;
}

void OperatorLog::selectAll()
{
    if (lines_.empty())
        return;
    // The view is not scrolled and no cursor event is sent; only a repaint is scheduled.
    anchor_ = Pos{};
    caret_ = Pos{lineCount() - 1, int(lines_.back().text.size())};
    scheduleRepaint();
}

void OperatorLog::copySelection(int mode) const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Mode(mode));
}

// ---------------------------------------------------------------------------------------------
// Repaint throttling

void OperatorLog::lineChanged(int line)
{
    layouts_.erase(line);
    if (size_t(line) < topHeights_.size())
        topHeights_.resize(size_t(line));
    offsetsValid_ = std::min(offsetsValid_, line + 1);
}

// Used when lines are inserted or removed: every later index now names another line, so every
// cache entry from line on is dropped.
void OperatorLog::linesChangedFrom(int line)
{
    for (auto it = layouts_.begin(); it != layouts_.end();) {
        if (it->first >= line)
            it = layouts_.erase(it);
        else
            ++it;
    }
    if (size_t(line) < topHeights_.size())
        topHeights_.resize(size_t(line));
    offsetsValid_ = std::min(offsetsValid_, line + 1);
}

void OperatorLog::scheduleRepaint()
{
    // Cheap when a frame is already pending: writing a line costs no paint of its own.
    if (repaintTimer_.isActive())
        return;
    // Example: painted 10 ms ago, the timer waits the remaining 6 ms; painted 20 ms ago or never,
    // it fires at the next turn of the event loop.
    const qint64 since = lastPaint_.isValid() ? lastPaint_.elapsed() : kFrameMs;
    repaintTimer_.start(since >= kFrameMs ? 0 : int(kFrameMs - since));
}

void OperatorLog::flush()
{
    // Queued insertions go out before the view updates; lastPaint_ marks this flush, not the paint
    // itself.
    flushAnnouncements();
    lastPaint_.restart();
    syncScrollBar();
    viewport()->update();
}

void OperatorLog::syncScrollBar()
{
    QScrollBar* sb = verticalScrollBar();
    // The range runs from minAnchor to the last line. The page step counts lines of one line
    // spacing that fit in the view, minus one; with wrapped lines it is only an estimate. Example:
    // height 130 and spacing 13 give 9.
    const int maxV = std::max(0, lineCount() - 1);
    const int minV = minAnchor();
    const int lineH = std::max(1, QFontMetrics(font()).lineSpacing());
    // setRange and setValue call scrollContentsBy; without this flag that call would overwrite
    // bottomLine_ with the clamped scroll bar value.
    syncing_ = true;
    sb->setRange(minV, maxV);
    sb->setPageStep(std::max(1, viewport()->height() / lineH - 1));
    sb->setValue(std::clamp(bottomLine_, minV, maxV));
    syncing_ = false;
}

void OperatorLog::scrollContentsBy(int, int)
{
    // The operator moved the scroll bar (drag, wheel, arrows); our own updates are ignored.
    if (syncing_)
        return;
    // The deltas are ignored: painting places lines from bottomLine_ through shownLines, never by
    // pixel scrolling.
    bottomLine_ = verticalScrollBar()->value();
    scheduleRepaint();
}

// ---------------------------------------------------------------------------------------------
// Layout: only what is on screen (and, while the log is short, its first screenful)

void OperatorLog::invalidateLayouts()
{
    layouts_.clear();
    topHeights_.clear();
    // Records the width the next layouts are made for; layoutOf and minAnchor compare it with the
    // current width.
    layoutWidth_ = viewport()->width();
}

// Builds a line's layout once and caches it, wrapping rows at the width between the margins. A
// width change discards every cached layout and height first. The pointer stays valid only until
// the entry is erased by lineChanged, linesChangedFrom, invalidateLayouts or the pruning in
// paintEvent.
QTextLayout* OperatorLog::layoutOf(int line) const
{
    if (viewport()->width() != layoutWidth_)
        const_cast<OperatorLog*>(this)->invalidateLayouts();
    auto it = layouts_.find(line);
    if (it != layouts_.end())
        return it->second.get();

    const Line& l = lines_[size_t(line)];
    auto layout = std::make_unique<QTextLayout>(l.text, font(), viewport());
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(opt);
    QList<QTextLayout::FormatRange> ranges;
    for (size_t i = 0; i < l.runs.size(); ++i) {
        const Run& r = l.runs[i];
        if (r.flags == AutoColor)
            continue; // the base format: the painter's pen and the widget's font
        // A run ends where the next one starts, or at the end of the line for the last run.
        const int end = i + 1 < l.runs.size() ? l.runs[i + 1].start : int(l.text.size());
        QTextLayout::FormatRange fr;
        fr.start = r.start;
        fr.length = end - r.start;
        if (!(r.flags & AutoColor))
            fr.format.setForeground(QColor::fromRgba(r.color));
        if (r.flags & HasBackground)
            fr.format.setBackground(QColor::fromRgba(r.background));
        if (r.flags & Bold)
            fr.format.setFontWeight(QFont::Bold);
        ranges.append(fr);
    }
    layout->setFormats(ranges);

    // Example: a 400-pixel viewport lays rows out 396 pixels wide; the width is never below 1.
    const qreal width = std::max(1, layoutWidth_ - 2 * kMargin);
    qreal y = 0;
    layout->beginLayout();
    for (;;) {
        QTextLine row = layout->createLine();
        if (!row.isValid())
            break;
        row.setLineWidth(width);
        row.setPosition(QPointF(0, y));
        y += row.height();
    }
    layout->endLayout();
    QTextLayout* p = layout.get();
    layouts_.emplace(line, std::move(layout));
    return p;
}

// Height of the line's laid-out rows; a layout with no rows counts as one font height.
qreal OperatorLog::heightOf(int line) const
{
    const QTextLayout* layout = layoutOf(line);
    if (layout->lineCount() == 0)
        return QFontMetricsF(font()).height();
    const QTextLine last = layout->lineAt(layout->lineCount() - 1);
    return last.y() + last.height();
}

int OperatorLog::minAnchor() const
{
    // The smallest scroll position: the one that shows the log from its first line. With k the
    // first line that does not fit under the lines above it, that is k - 1; when all lines fit,
    // the last line.
    const int n = lineCount();
    if (n == 0)
        return 0;
    if (viewport()->width() != layoutWidth_)
        const_cast<OperatorLog*>(this)->invalidateLayouts();
    const qreal h = viewport()->height();
    qreal sum = 0;
    for (int i = 0; i < n; ++i) {
        if (size_t(i) == topHeights_.size())
            topHeights_.push_back(heightOf(i));
        sum += topHeights_[size_t(i)];
        if (sum > h + 0.5)
            return std::max(0, i - 1);
    }
    return n - 1;
}

std::vector<OperatorLog::Shown> OperatorLog::shownLines() const
{
    std::vector<Shown> shown;
    const int n = lineCount();
    if (n == 0)
        return shown;
    const qreal h = viewport()->height();
    const int minV = minAnchor();
    const int bottom = std::clamp(bottomLine_, minV, n - 1);
    if (bottom == minV) {
        qreal y = 0;
        for (int i = 0; i < n && y < h; ++i) {
            shown.push_back(Shown{i, y, layoutOf(i)});
            y += heightOf(i);
        }
    } else {
        qreal y = h;
        for (int i = bottom; i >= 0 && y > 0; --i) {
            y -= heightOf(i);
            shown.push_back(Shown{i, y, layoutOf(i)});
        }
        std::reverse(shown.begin(), shown.end());
    }
    return shown;
}

OperatorLog::Pos OperatorLog::hitTest(const QPoint& p) const
{
    const std::vector<Shown> shown = shownLines();
    if (shown.empty())
        return Pos{};
    // A point above the first line maps to the start of that line.
    if (p.y() < shown.front().top)
        return Pos{shown.front().line, 0};
    for (const Shown& s : shown) {
        const QTextLayout* layout = s.layout;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine row = layout->lineAt(i);
            // The first row whose bottom lies below the point takes it; x is measured from the
            // left margin.
            if (p.y() < s.top + row.y() + row.height())
                return Pos{s.line, row.xToCursor(p.x() - kMargin)};
        }
    }
    // A point below all text maps to the end of the last line on screen.
    const int last = shown.back().line;
    return Pos{last, int(lines_[size_t(last)].text.size())};
}

// ---------------------------------------------------------------------------------------------
// Events

void OperatorLog::paintEvent(QPaintEvent*)
{
    QPainter p(viewport());
    // Runs with AutoColor get no foreground range, so they draw in this pen.
    p.setPen(palette().color(QPalette::WindowText));
    const std::vector<Shown> shown = shownLines();
    const Pos from = std::min(anchor_, caret_);
    const Pos to = std::max(anchor_, caret_);
    QTextCharFormat selFormat;
    selFormat.setBackground(palette().brush(QPalette::Highlight));
    selFormat.setForeground(palette().brush(QPalette::HighlightedText));
    for (const Shown& s : shown) {
        QList<QTextLayout::FormatRange> sel;
        if (hasSelection() && s.line >= from.line && s.line <= to.line) {
            const int start = s.line == from.line ? from.column : 0;
            // A line inside the selection is selected to its end; the '\n' after it is not drawn.
            const int end = s.line == to.line ? to.column : int(lines_[size_t(s.line)].text.size());
            if (end > start)
                sel.append(QTextLayout::FormatRange{start, end - start, selFormat});
        }
        s.layout->draw(&p, QPointF(kMargin, s.top), sel);
        // The caret is drawn only with focus and only in the on phase of the blink.
        if (s.line == caret_.line && caretOn_ && hasFocus())
            s.layout->drawCursor(&p, QPointF(kMargin, s.top), caret_.column, 1);
    }
    // Keep only the layouts of the lines on screen.
    if (!shown.empty()) {
        // minAnchor, heightOf and movement create layouts for lines off screen; dropping them here
        // bounds memory to about one screenful.
        const int first = shown.front().line;
        const int last = shown.back().line;
        for (auto it = layouts_.begin(); it != layouts_.end();) {
            if (it->first < first || it->first > last)
                it = layouts_.erase(it);
            else
                ++it;
        }
    }
}

void OperatorLog::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    // Only the width changes the layouts; a new height is picked up by minAnchor and shownLines
    // from the cached heights.
    if (viewport()->width() != layoutWidth_)
        invalidateLayouts();
    scheduleRepaint();
}

void OperatorLog::changeEvent(QEvent* e)
{
    // A new font changes every row size, so all layouts and heights go; a new palette is read at
    // paint time and needs only a repaint.
    if (e->type() == QEvent::FontChange) {
        invalidateLayouts();
        scheduleRepaint();
    } else if (e->type() == QEvent::PaletteChange) {
        scheduleRepaint();
    }
    QAbstractScrollArea::changeEvent(e);
}

void OperatorLog::contextMenuEvent(QContextMenuEvent* e)
{
    pm1->popup(e->globalPos());
    e->accept();
}

void OperatorLog::keyPressEvent(QKeyEvent* e)
{
    // An editor's keys: moving the caret (with Shift, selecting), typing, deleting, new lines,
    // cut, copy and paste. Tab and Shift+Tab move the focus on; they never get here.
    if (e->matches(QKeySequence::Copy)) {
        copySelection(QClipboard::Clipboard);
        return;
    }
    if (e->matches(QKeySequence::Cut)) {
        copySelection(QClipboard::Clipboard);
        removeSelectedText();
        return;
    }
    if (e->matches(QKeySequence::Paste)) {
        QString t = QGuiApplication::clipboard()->text();
        // replaceRange splits only on '\n', so Windows and old Mac line ends are turned into it
        // first.
        t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        if (!t.isEmpty())
            insertText(t);
        return;
    }
    if (e->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }

    const int n = lineCount();
    // end is the end of the last line; lineLen assumes caret_ is on a valid line whenever the log
    // is not empty.
    const Pos end = n ? Pos{n - 1, int(lines_.back().text.size())} : Pos{};
    const int lineLen = n ? int(lines_[size_t(caret_.line)].text.size()) : 0;
    // Moves by the layout's cursor positions inside a line, and across a line boundary at either
    // end: past the end goes to the next line's start, before the start to the previous line's
    // end.
    auto layoutPos = [&](bool next, QTextLayout::CursorMode mode) {
        if (n == 0)
            return caret_;
        if (next) {
            if (caret_.column >= lineLen)
                return caret_.line + 1 < n ? Pos{caret_.line + 1, 0} : caret_;
            return Pos{caret_.line, layoutOf(caret_.line)->nextCursorPosition(caret_.column, mode)};
        }
        if (caret_.column == 0)
            return caret_.line > 0 ? Pos{caret_.line - 1, int(lines_[size_t(caret_.line - 1)].text.size())}
                                   : caret_;
        return Pos{caret_.line, layoutOf(caret_.line)->previousCursorPosition(caret_.column, mode)};
    };
    const int page = std::max(1, verticalScrollBar()->pageStep());

    struct Move { QKeySequence::StandardKey move, select; };
    const Move moves[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage},
    };
    for (const Move& m : moves) {
        // The select sequence is checked first, so a Shift variant extends the selection instead
        // of moving.
        const bool extend = e->matches(m.select);
        if (!extend && !e->matches(m.move))
            continue;
        Pos to = caret_;
        bool vertical = false;
        switch (m.move) {
        case QKeySequence::MoveToNextChar: to = layoutPos(true, QTextLayout::SkipCharacters); break;
        case QKeySequence::MoveToPreviousChar: to = layoutPos(false, QTextLayout::SkipCharacters); break;
        case QKeySequence::MoveToNextWord: to = layoutPos(true, QTextLayout::SkipWords); break;
        case QKeySequence::MoveToPreviousWord: to = layoutPos(false, QTextLayout::SkipWords); break;
        case QKeySequence::MoveToNextLine: to = moveVertically(caret_, 1); vertical = true; break;
        case QKeySequence::MoveToPreviousLine: to = moveVertically(caret_, -1); vertical = true; break;
        case QKeySequence::MoveToStartOfLine: to = Pos{caret_.line, 0}; break;
        case QKeySequence::MoveToEndOfLine: to = Pos{caret_.line, lineLen}; break;
        case QKeySequence::MoveToStartOfDocument: to = Pos{}; break;
        case QKeySequence::MoveToEndOfDocument: to = end; break;
        case QKeySequence::MoveToNextPage: to = moveVertically(caret_, page); vertical = true; break;
        case QKeySequence::MoveToPreviousPage: to = moveVertically(caret_, -page); vertical = true; break;
        default: break;
        }
        // setCaret clears preferredX_; for vertical moves the value moveVertically stored is put
        // back, so repeated Up and Down keep the column. Example: from column 30 through a
        // 5-character line and back to a long one, the caret returns to column 30.
        const qreal keepX = preferredX_;
        setCaret(to, extend);
        if (vertical)
            preferredX_ = keepX; // set by moveVertically
        return;
    }

    if (e->matches(QKeySequence::Delete) || e->key() == Qt::Key_Backspace) {
        if (hasSelection()) {
            removeSelectedText();
            return;
        }
        // Without a selection one character goes, or at a line end or start the two lines are
        // joined, since the neighbour position is then on the other line.
        const bool forward = e->matches(QKeySequence::Delete);
        const Pos other = layoutPos(forward, QTextLayout::SkipCharacters);
        if (other != caret_) {
            replaceRange(std::min(other, caret_), std::max(other, caret_), QString(), Format{});
            caretMoved();
            ensureCaretVisible();
        }
        return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        insertText(QStringLiteral("\n"));
        return;
    }
    const QString text = e->text();
    // Ctrl without Alt makes a shortcut, not typing; Ctrl together with Alt still types.
    const bool ctrlOnly = (e->modifiers() & Qt::ControlModifier) && !(e->modifiers() & Qt::AltModifier);
    if (!text.isEmpty() && text.at(0).isPrint() && !ctrlOnly) {
        insertText(text);
        return;
    }
    // Ignored keys go on to the parent widget.
    e->ignore();
}

// ---------------------------------------------------------------------------------------------
// The operator's editing

OperatorLog::Line OperatorLog::slice(const Line& l, int from, int to)
{
    Line r;
    r.text = l.text.mid(from, to - from);
    for (size_t i = 0; i < l.runs.size(); ++i) {
        const int start = l.runs[i].start;
        const int end = i + 1 < l.runs.size() ? l.runs[i + 1].start : int(l.text.size());
        if (start >= to)
            break;
        if (end <= from)
            continue;
        Run run = l.runs[i];
        run.start = std::max(start, from) - from;
        pushRun(r.runs, run);
    }
    return r;
}

// Same merging rules as appendRun, for a run already built: an equal look extends the last run,
// and a run starting where the last one starts replaces it.
void OperatorLog::pushRun(std::vector<Run>& runs, Run r)
{
    if (!runs.empty()) {
        Run& last = runs.back();
        if (last.flags == r.flags && last.color == r.color && last.background == r.background)
            return;
        if (last.start == r.start) {
            last = r;
            return;
        }
    }
    runs.push_back(r);
}

// The source runs are shifted by the destination's old length, and at the seam a run with the same
// look merges into the last one.
void OperatorLog::join(Line& dst, const Line& src)
{
    const int offset = int(dst.text.size());
    dst.text += src.text;
    for (Run r : src.runs) {
        r.start += offset;
        pushRun(dst.runs, r);
    }
}

OperatorLog::Pos OperatorLog::clampPos(Pos p) const
{
    // An empty log clamps every position to {0, 0}.
    if (lines_.empty())
        return Pos{};
    p.line = std::clamp(p.line, 0, lineCount() - 1);
    p.column = std::clamp(p.column, 0, int(lines_[size_t(p.line)].text.size()));
    return p;
}

// Typed text takes the look of the character before the caret; at column 0 the first character's,
// and on an empty line the line's first run.
OperatorLog::Format OperatorLog::typingFormat() const
{
    if (lines_.empty())
        return Format{};
    const Line& l = lines_[size_t(caret_.line)];
    if (l.text.isEmpty())
        return l.runs.empty() ? Format{} : toFormat(l.runs.front());
    return formatAt(caret_.line, std::max(0, std::min(caret_.column, int(l.text.size())) - 1));
}

// The one editing step: replaces the text between two positions with text that may hold '\n',
// giving the inserted characters the look f. Example: lines "abc" and "def", from {0,1} to {1,2},
// text "X\nY": head "a" and tail "f" give "aX" and "Yf", with the caret at {1,1}.
void OperatorLog::replaceRange(Pos from, Pos to, const QString& text, const Format& f)
{
    if (lines_.empty())
        lines_.push_back(Line{});
    // Queued insertions are announced first, so their offsets refer to the text before this edit;
    // the removed text and its offset are taken before lines_ changes.
    flushAnnouncements();
    from = clampPos(from);
    to = clampPos(to);
    const QString removed = listening() ? textRange(offsetOf(from), offsetOf(to)) : QString();
    const int at = listening() ? offsetOf(from) : 0;

    const Line& last = lines_[size_t(to.line)];
    Line tail = slice(last, to.column, int(last.text.size()));
    const QStringList parts = text.split(QLatin1Char('\n'));
    std::vector<Line> fresh;
    fresh.reserve(size_t(parts.size()));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        Line piece{parts[i], {toRun(0, f)}};
        if (i == 0) {
            Line head = slice(lines_[size_t(from.line)], 0, from.column);
            join(head, piece);
            piece = std::move(head);
        }
        fresh.push_back(std::move(piece));
    }
    // Measured before the tail is joined, so the caret lands right after the inserted text.
    const int caretColumn = int(fresh.back().text.size());
    join(fresh.back(), tail);
    // Every line keeps at least one run, which typingFormat and colorByte rely on to find the
    // line's look.
    for (Line& l : fresh)
        if (l.runs.empty())
            l.runs.push_back(toRun(0, Format{}));

    const auto first = lines_.begin() + from.line;
    lines_.erase(first, lines_.begin() + to.line + 1);
    lines_.insert(lines_.begin() + from.line, std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
    // The line count may have changed, shifting every later index, so every cache from the first
    // edited line on is dropped.
    linesChangedFrom(from.line);
    anchor_ = caret_ = Pos{from.line + int(parts.size()) - 1, caretColumn};
    preferredX_ = -1;
    if (listening())
        announce(at, text, removed);
    scheduleRepaint();
}

void OperatorLog::insertText(const QString& text)
{
    // Replacing a selection keeps the look of its first character.
    const Format f = hasSelection() ? formatAt(std::min(anchor_, caret_).line, std::min(anchor_, caret_).column)
                                    : typingFormat();
    replaceRange(std::min(anchor_, caret_), std::max(anchor_, caret_), text, f);
    caretMoved();
    ensureCaretVisible();
}

void OperatorLog::removeSelectedText()
{
    if (!hasSelection())
        return;
    replaceRange(std::min(anchor_, caret_), std::max(anchor_, caret_), QString(), Format{});
    caretMoved();
    ensureCaretVisible();
}

// Clamps the position; without extend the selection collapses onto the caret.
void OperatorLog::setCaret(Pos p, bool extend)
{
    caret_ = clampPos(p);
    if (!extend)
        anchor_ = caret_;
    preferredX_ = -1;
    caretMoved();
    ensureCaretVisible();
}

OperatorLog::Pos OperatorLog::moveVertically(Pos p, int rows) const
{
    if (lines_.empty())
        return p;
    p = clampPos(p);
    const QTextLayout* lay = layoutOf(p.line);
    int row = 0;
    qreal x = 0;
    if (lay->lineCount() > 0) {
        QTextLine r = lay->lineForTextPosition(p.column);
        if (!r.isValid())
            r = lay->lineAt(lay->lineCount() - 1);
        row = r.lineNumber();
        x = r.cursorToX(p.column);
    }
    if (preferredX_ >= 0)
        x = preferredX_;
    const_cast<OperatorLog*>(this)->preferredX_ = x;
    int line = p.line;
    for (int step = rows > 0 ? 1 : -1; rows != 0; rows -= step) {
        row += step;
        if (row < 0) {
            if (line == 0)
                return Pos{0, 0};
            --line;
            row = std::max(0, layoutOf(line)->lineCount() - 1);
        } else if (row >= std::max(1, layoutOf(line)->lineCount())) {
            if (line == lineCount() - 1)
                return Pos{line, int(lines_[size_t(line)].text.size())};
            ++line;
            row = 0;
        }
    }
    const QTextLayout* target = layoutOf(line);
    if (target->lineCount() == 0)
        return Pos{line, 0};
    return Pos{line, target->lineAt(row).xToCursor(x)};
}

void OperatorLog::ensureCaretVisible()
{
    const int n = lineCount();
    if (n == 0)
        return;
    const int line = caret_.line;
    const int minV = minAnchor();
    const int bottom = std::clamp(bottomLine_, minV, n - 1);
    // A caret below the bottom line makes its line the new bottom line.
    if (line > bottom) {
        bottomLine_ = line;
    } else {
        int firstWhole = n;
        for (const Shown& s : shownLines())
            if (s.top >= -0.5) {
                firstWhole = s.line;
                break;
            }
        if (line < firstWhole) {
            // the caret's line becomes the top line
            const qreal h = viewport()->height();
            // The caret's line becomes the top: lines below it are added while they still fit, and
            // the last of them becomes the bottom line.
            qreal sum = heightOf(line);
            int b = line;
            while (b + 1 < n && sum + heightOf(b + 1) <= h + 0.5)
                sum += heightOf(++b);
            // Never below minAnchor, where the view already starts from the first line.
            bottomLine_ = std::max(b, minV);
        }
    }
    scheduleRepaint();
}

void OperatorLog::caretMoved(bool now)
{
    // Any caret move shows the caret solid; a cursor event goes out only when now is true.
    caretOn_ = true;
    scheduleRepaint();
    if (now && listening() && !lines_.empty()) {
        QAccessibleTextCursorEvent ev(this, offsetOf(caret_));
        tell(&ev);
    }
}

void OperatorLog::restartBlink()
{
    caretOn_ = true;
    // The timer fires every half flash period and toggles the caret; a flash time of 0 or less
    // means no blinking, and caretOn_ stays true.
    const int flash = QApplication::cursorFlashTime();
    if (hasFocus() && flash > 0)
        blinkTimer_.start(flash / 2, this);
    else
        blinkTimer_.stop();
}

void OperatorLog::timerEvent(QTimerEvent* e)
{
    if (e->timerId() != blinkTimer_.timerId()) {
        QAbstractScrollArea::timerEvent(e);
        return;
    }
    caretOn_ = !caretOn_;
    const QRect r = caretRect();
    // Only the caret's rectangle, widened by two pixels each side, is repainted.
    if (!r.isEmpty())
        viewport()->update(r.adjusted(-2, 0, 2, 0));
}

void OperatorLog::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    restartBlink();
    scheduleRepaint();
}

void OperatorLog::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    blinkTimer_.stop();
    scheduleRepaint();
}

void OperatorLog::inputMethodEvent(QInputMethodEvent* e)
{
    // Only the committed text is inserted; preedit text is not shown.
    if (!e->commitString().isEmpty())
        insertText(e->commitString());
    e->accept();
}

QVariant OperatorLog::inputMethodQuery(Qt::InputMethodQuery q) const
{
    switch (q) {
    case Qt::ImEnabled: return true;
    case Qt::ImCursorRectangle: return caretRect();
    case Qt::ImFont: return font();
    case Qt::ImCursorPosition: return caret_.column;
    // The positions are columns of the caret's line, the only text reported as surrounding, so an
    // anchor on another line is reported as the caret's column.
    case Qt::ImAnchorPosition: return anchor_.line == caret_.line ? anchor_.column : caret_.column;
    case Qt::ImSurroundingText: return lineText(caret_.line);
    case Qt::ImCurrentSelection: return selectedText();
    case Qt::ImHints: return int(Qt::ImhMultiLine);
    default: return QAbstractScrollArea::inputMethodQuery(q);
    }
}

// ---------------------------------------------------------------------------------------------
// The text as one string (accessibility)

int OperatorLog::offsetOf(Pos p) const
{
    // Offsets count each line's characters plus one for its '\n'. Example: lines "ab", "c" and ""
    // start at 0, 3 and 5, so {1,1} is offset 4.
    if (lines_.empty())
        return 0;
    p = clampPos(p);
    if (lineOffsets_.size() < lines_.size())
        lineOffsets_.resize(lines_.size());
    if (offsetsValid_ == 0) {
        lineOffsets_[0] = 0;
        offsetsValid_ = 1;
    }
    // Offsets are filled lazily from the first stale entry up to the line asked for.
    for (; offsetsValid_ <= p.line; ++offsetsValid_)
        lineOffsets_[size_t(offsetsValid_)] = lineOffsets_[size_t(offsetsValid_ - 1)]
                                              + int(lines_[size_t(offsetsValid_ - 1)].text.size()) + 1;
    return lineOffsets_[size_t(p.line)] + p.column;
}

int OperatorLog::characterCount() const
{
    if (lines_.empty())
        return 0;
    // The end of the last line; no '\n' follows it. For the example lines above, 5.
    return offsetOf(Pos{lineCount() - 1, int(lines_.back().text.size())});
}

OperatorLog::Pos OperatorLog::posOf(int offset) const
{
    if (lines_.empty())
        return Pos{};
    offset = std::clamp(offset, 0, characterCount()); // also brings every line's offset up to date
    const auto first = lineOffsets_.begin();
    // The first line starting after the offset; the one before it holds the offset. An offset on a
    // '\n' maps to the end of its line: with "ab" and "c", offset 2 is {0,2} and offset 3 is
    // {1,0}.
    const auto it = std::upper_bound(first, first + lineCount(), offset);
    const int line = int(it - first) - 1;
    return clampPos(Pos{line, offset - lineOffsets_[size_t(line)]});
}

QString OperatorLog::textRange(int start, int end) const
{
    // Empty for an empty or reversed range.
    if (lines_.empty() || end <= start)
        return {};
    return textBetween(posOf(start), posOf(end));
}

// Viewport rectangle of the character at p; empty when its line is not on screen. At a line's end
// it is one pixel wide.
QRect OperatorLog::characterRect(Pos p) const
{
    if (lines_.empty())
        return {};
    p = clampPos(p);
    for (const Shown& s : shownLines()) {
        if (s.line != p.line)
            continue;
        if (s.layout->lineCount() == 0)
            return QRect(kMargin, int(s.top), 1, QFontMetrics(font()).height());
        QTextLine row = s.layout->lineForTextPosition(p.column);
        if (!row.isValid())
            row = s.layout->lineAt(s.layout->lineCount() - 1);
        const qreal x0 = row.cursorToX(p.column);
        const int len = int(lines_[size_t(p.line)].text.size());
        const qreal x1 = p.column < len ? row.cursorToX(p.column + 1) : x0 + 1;
        return QRectF(kMargin + x0, s.top + row.y(), std::max<qreal>(1, x1 - x0), row.height())
            .toAlignedRect();
    }
    return {};
}

int OperatorLog::offsetAt(const QPoint& viewportPos) const
{
    const std::vector<Shown> shown = shownLines();
    // -1 for a point above the first line on screen; a point below the text maps to the end of the
    // last line shown.
    if (shown.empty() || viewportPos.y() < shown.front().top)
        return -1;
    return offsetOf(hitTest(viewportPos));
}

QRect OperatorLog::caretRect() const
{
    const QRect r = characterRect(caret_);
    // A one-pixel-wide rectangle at the character's left edge.
    return r.isEmpty() ? r : QRect(r.x(), r.y(), 1, r.height());
}

void OperatorLog::queueAnnouncement(int offset, const QString& inserted)
{
    // The program's lines reach an assistive technology once a frame, as one insertion at the
    // end: a verify writes a hundred thousand of them.
    if (pendingInserted_.isEmpty())
        pendingAt_ = offset;
    pendingInserted_ += inserted;
}

void OperatorLog::flushAnnouncements()
{
    if (pendingInserted_.isEmpty())
        return;
    // Emptied before announcing, so nothing from the pending buffer is announced twice.
    const QString inserted = std::move(pendingInserted_);
    pendingInserted_.clear();
    announce(pendingAt_, inserted, {});
    if (listening() && !lines_.empty()) {
        QAccessibleTextCursorEvent ev(this, offsetOf(caret_));
        tell(&ev);
    }
}

void OperatorLog::announce(int offset, const QString& inserted, const QString& removed)
{
    if (!listening())
        return;
    // Both texts make an update event, one of them an insertion or a removal, and neither makes no
    // event.
    if (!inserted.isEmpty() && !removed.isEmpty()) {
        QAccessibleTextUpdateEvent ev(this, offset, removed, inserted);
        tell(&ev);
    } else if (!inserted.isEmpty()) {
        QAccessibleTextInsertEvent ev(this, offset, inserted);
        tell(&ev);
    } else if (!removed.isEmpty()) {
        QAccessibleTextRemoveEvent ev(this, offset, removed);
        tell(&ev);
    }
}

void OperatorLog::mousePressEvent(QMouseEvent* e)
{
    // Other buttons are ignored and go on to the parent.
    if (e->button() != Qt::LeftButton) {
        e->ignore();
        return;
    }
    const Pos pos = hitTest(e->position().toPoint());
    caret_ = pos;
    // With Shift the anchor stays and the click extends the selection.
    if (!(e->modifiers() & Qt::ShiftModifier))
        anchor_ = pos;
    selecting_ = true;
    preferredX_ = -1;
    restartBlink();
    caretMoved();
}

void OperatorLog::mouseMoveEvent(QMouseEvent* e)
{
    if (!selecting_ || !(e->buttons() & Qt::LeftButton) || lines_.empty())
        return;
    QPoint p = e->position().toPoint();
    // Dragging above or below the view scrolls it a line at a time.
    const int n = lineCount();
    const int minV = minAnchor();
    const int bottom = std::clamp(bottomLine_, minV, n - 1);
    // Each move event outside the view scrolls one line; without movement the view does not keep
    // scrolling.
    if (p.y() < 0 && bottom > minV)
        bottomLine_ = bottom - 1;
    else if (p.y() >= viewport()->height() && bottom < n - 1)
        bottomLine_ = bottom + 1;
    // The point is clamped into the view, so the caret follows the top or bottom row while
    // dragging outside it.
    p.setY(std::clamp(p.y(), 0, std::max(0, viewport()->height() - 1)));
    caret_ = hitTest(p);
    caretMoved();
}

void OperatorLog::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        e->ignore();
        return;
    }
    selecting_ = false;
    // Where the platform has a selection clipboard, the finished selection is copied to it.
    if (QGuiApplication::clipboard()->supportsSelection())
        copySelection(QClipboard::Selection);
}

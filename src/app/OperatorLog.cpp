#include "OperatorLog.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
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

OperatorLog::OperatorLog(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    // The system's sans font at 8 pt, regular, whatever the window around it uses.
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(8);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    setFont(f);

    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setRange(0, 0);
    verticalScrollBar()->setSingleStep(1);

    pm1 = new QMenu(this);
    pm1->setObjectName(QStringLiteral("pm1"));
    mniClearScreen1 = pm1->addAction(QStringLiteral("Clear Screen"));
    mniClearScreen1->setObjectName(QStringLiteral("mniClearScreen1"));
    connect(mniClearScreen1, &QAction::triggered, this, [this] { clear(); });

    repaintTimer_.setSingleShot(true);
    connect(&repaintTimer_, &QTimer::timeout, this, &OperatorLog::flush);
}

// ---------------------------------------------------------------------------------------------
// Formats

OperatorLog::Run OperatorLog::toRun(int start, const Format& f)
{
    Run r{start, 0, 0, 0};
    if (f.autoColor || !f.color.isValid())
        r.flags |= AutoColor;
    else
        r.color = f.color.rgba();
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

void OperatorLog::appendRun(std::vector<Run>& runs, int start, const Format& f)
{
    const Run r = toRun(start, f);
    if (!runs.empty()) {
        const Run& last = runs.back();
        if (last.flags == r.flags && last.color == r.color && last.background == r.background)
            return; // the previous run simply goes on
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
    if (color.isValid()) {
        f.autoColor = false;
        f.color = color;
    }
    lines_.push_back(Line{text, {toRun(0, f)}});
    const int line = lineCount() - 1;
    lineChanged(line);
    bottomLine_ = line; // like the caret at the start of the new line, scrolled into view
    scheduleRepaint();
}

void OperatorLog::addPlainLine(const QString& text)
{
    lines_.push_back(Line{text, {toRun(0, Format{})}});
    lineChanged(lineCount() - 1);
    scheduleRepaint();
}

void OperatorLog::colorByte(uint8_t a, uint8_t b)
{
    if (lines_.empty())
        lines_.push_back(Line{});
    Line& l = lines_.back();
    // The appended characters take the look of the line (its first character); the digits are
    // made bold and some of them red.
    const Format lineFormat = l.runs.empty() ? Format{} : toFormat(l.runs.front());
    const int j = int(l.text.size());
    QString text;
    text.reserve(j + 9);
    text += l.text;
    text += QLatin1Char(' ');
    std::vector<Run> runs;
    runs.reserve(l.runs.size() + 9);
    runs = l.runs;
    appendRun(runs, j, lineFormat);
    for (int i = 0; i < 8; ++i) {
        const bool imageBit = (a >> (7 - i)) & 1;
        const bool chipBit = (b >> (7 - i)) & 1;
        Format f = lineFormat;
        f.bold = true;
        if (chipBit && !imageBit) {
            // the chip holds a bit that the image lacks: it can never be taken back
            f.hasBackground = true;
            f.background = QColor::fromRgb(kRed);
        } else if (!chipBit && imageBit) {
            // a bit still to be programmed
            f.autoColor = false;
            f.color = QColor::fromRgb(kRed);
        }
        appendRun(runs, j + 1 + i, f);
        text += QLatin1Char(imageBit ? '1' : '0');
    }
    runs.shrink_to_fit();
    l.text = std::move(text);
    l.runs = std::move(runs);
    const int line = lineCount() - 1;
    lineChanged(line);
    bottomLine_ = line;
    scheduleRepaint();
}

void OperatorLog::clear()
{
    std::vector<Line>().swap(lines_);
    bottomLine_ = 0;
    anchor_ = caret_ = Pos{};
    selecting_ = false;
    invalidateLayouts();
    scheduleRepaint();
}

// ---------------------------------------------------------------------------------------------
// Reading

QString OperatorLog::lineText(int line) const
{
    if (line < 0 || line >= lineCount())
        return {};
    return lines_[size_t(line)].text;
}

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
    if (it == l.runs.begin())
        return {};
    return toFormat(*std::prev(it));
}

QString OperatorLog::toPlainText() const
{
    qsizetype size = 0;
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
    const Pos from = std::min(anchor_, caret_);
    const Pos to = std::max(anchor_, caret_);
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
}

void OperatorLog::scheduleRepaint()
{
    // Cheap when a frame is already pending: writing a line costs no paint of its own.
    if (repaintTimer_.isActive())
        return;
    const qint64 since = lastPaint_.isValid() ? lastPaint_.elapsed() : kFrameMs;
    repaintTimer_.start(since >= kFrameMs ? 0 : int(kFrameMs - since));
}

void OperatorLog::flush()
{
    lastPaint_.restart();
    syncScrollBar();
    viewport()->update();
}

void OperatorLog::syncScrollBar()
{
    QScrollBar* sb = verticalScrollBar();
    const int maxV = std::max(0, lineCount() - 1);
    const int minV = minAnchor();
    const int lineH = std::max(1, QFontMetrics(font()).lineSpacing());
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
    bottomLine_ = verticalScrollBar()->value();
    scheduleRepaint();
}

// ---------------------------------------------------------------------------------------------
// Layout: only what is on screen (and, while the log is short, its first screenful)

void OperatorLog::invalidateLayouts()
{
    layouts_.clear();
    topHeights_.clear();
    layoutWidth_ = viewport()->width();
}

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
    if (p.y() < shown.front().top)
        return Pos{shown.front().line, 0};
    for (const Shown& s : shown) {
        const QTextLayout* layout = s.layout;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine row = layout->lineAt(i);
            if (p.y() < s.top + row.y() + row.height())
                return Pos{s.line, row.xToCursor(p.x() - kMargin)};
        }
    }
    const int last = shown.back().line;
    return Pos{last, int(lines_[size_t(last)].text.size())};
}

// ---------------------------------------------------------------------------------------------
// Events

void OperatorLog::paintEvent(QPaintEvent*)
{
    QPainter p(viewport());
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
            const int end = s.line == to.line ? to.column : int(lines_[size_t(s.line)].text.size());
            if (end > start)
                sel.append(QTextLayout::FormatRange{start, end - start, selFormat});
        }
        s.layout->draw(&p, QPointF(kMargin, s.top), sel);
    }
    // Keep only the layouts of the lines on screen.
    if (!shown.empty()) {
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
    if (viewport()->width() != layoutWidth_)
        invalidateLayouts();
    scheduleRepaint();
}

void OperatorLog::changeEvent(QEvent* e)
{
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
    // The log is for reading: selecting, copying and scrolling. Typing into it is not
    // supported, so every other key goes on to the window.
    if (e->matches(QKeySequence::Copy)) {
        copySelection(QClipboard::Clipboard);
        return;
    }
    if (e->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    const int n = lineCount();
    const int minV = minAnchor();
    const int bottom = std::clamp(bottomLine_, minV, std::max(0, n - 1));
    const int page = std::max(1, verticalScrollBar()->pageStep());
    int target = bottom;
    if (e->matches(QKeySequence::MoveToStartOfDocument))
        target = minV;
    else if (e->matches(QKeySequence::MoveToEndOfDocument))
        target = n - 1;
    else if (e->matches(QKeySequence::MoveToPreviousPage))
        target = bottom - page;
    else if (e->matches(QKeySequence::MoveToNextPage))
        target = bottom + page;
    else if (e->matches(QKeySequence::MoveToPreviousLine))
        target = bottom - 1;
    else if (e->matches(QKeySequence::MoveToNextLine))
        target = bottom + 1;
    else {
        e->ignore();
        return;
    }
    bottomLine_ = std::clamp(target, minV, std::max(0, n - 1));
    scheduleRepaint();
}

void OperatorLog::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        e->ignore();
        return;
    }
    const Pos pos = hitTest(e->position().toPoint());
    caret_ = pos;
    if (!(e->modifiers() & Qt::ShiftModifier))
        anchor_ = pos;
    selecting_ = true;
    scheduleRepaint();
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
    if (p.y() < 0 && bottom > minV)
        bottomLine_ = bottom - 1;
    else if (p.y() >= viewport()->height() && bottom < n - 1)
        bottomLine_ = bottom + 1;
    p.setY(std::clamp(p.y(), 0, std::max(0, viewport()->height() - 1)));
    caret_ = hitTest(p);
    scheduleRepaint();
}

void OperatorLog::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        e->ignore();
        return;
    }
    selecting_ = false;
    if (QGuiApplication::clipboard()->supportsSelection())
        copySelection(QClipboard::Selection);
}

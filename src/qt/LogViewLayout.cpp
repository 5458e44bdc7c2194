// The operator log's text layouts (only the lines on screen, and while the log is short its first
// screenful) and what is measured with them: line heights and rows for the layout model, the
// place under a point, a character's rectangle, moving the caret by rows.
#include "qt/LogView.h"

#include "qt/ModelText.h"

#include <QTextOption>
#include <algorithm>

using kestro::LogDocument;
using kestro::LogLayout;

namespace {

constexpr int kMargin = 2; // blank pixels left and right of the text

} // namespace

// Drops every cached text layout and the layout model's measurements, then records the width the
// next layouts will be built for.
void LogView::invalidateLayouts()
{
    layouts_.clear();
    layout_.reset();
    layoutWidth_ = viewport()->width();
}

void LogView::checkWidth() const
{
    // Measuring methods are const, so a width change they notice still rebuilds the caches through
    // this cast.
    if (viewport()->width() != layoutWidth_)
        const_cast<LogView*>(this)->invalidateLayouts();
}

QTextLayout* LogView::layoutOf(int line) const
{
    checkWidth();
    // A cached layout is reused until lineChanged, linesChangedFrom or a width change erases it.
    auto it = layouts_.find(line);
    if (it != layouts_.end())
        return it->second.get();

    const LogDocument::Line& l = doc_.line(line);
    auto layout = std::make_unique<QTextLayout>(toQString(l.text), font(), viewport());
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(opt);
    QList<QTextLayout::FormatRange> ranges;
    for (size_t i = 0; i < l.runs.size(); ++i) {
        const LogDocument::Run& r = l.runs[i];
        // A run in the plain automatic-colour format needs no format range.
        if (r.flags == LogDocument::AutoColor)
            continue; // the base format: the painter's pen and the widget's font
        // A run reaches to the next run's start, or to the line's end for the last run. For
        // example, runs at 0 and 5 on a 12-character line get lengths 5 and 7.
        const int end = i + 1 < l.runs.size() ? l.runs[i + 1].start : int(l.text.size());
        QTextLayout::FormatRange fr;
        fr.start = r.start;
        fr.length = end - r.start;
        if (!(r.flags & LogDocument::AutoColor))
            fr.format.setForeground(QColor::fromRgba(r.color));
        if (r.flags & LogDocument::HasBackground)
            fr.format.setBackground(QColor::fromRgba(r.background));
        if (r.flags & LogDocument::Bold)
            fr.format.setFontWeight(QFont::Bold);
        ranges.append(fr);
    }
    layout->setFormats(ranges);

    // The width is at least one pixel, so a viewport narrower than both margins still lays out,
    // one character per row.
    const qreal width = std::max(1, layoutWidth_ - 2 * kMargin);
    qreal y = 0;
    layout->beginLayout();
    // Rows are created until the text runs out, each placed below the previous one at the running
    // height.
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

double LogView::lineHeight(int line) const
{
    const QTextLayout* layout = layoutOf(line);
    // A layout without rows still gets one font height, so the line keeps its place in the scroll
    // model.
    if (layout->lineCount() == 0)
        return QFontMetricsF(font()).height();
    const QTextLine last = layout->lineAt(layout->lineCount() - 1);
    return last.y() + last.height();
}

int LogView::rowCount(int line) const
{
    return layoutOf(line)->lineCount();
}

std::vector<LogView::Shown> LogView::shownLines() const
{
    checkWidth();
    // The model has to know the current viewport height before it can decide which lines fit.
    const_cast<LogLayout&>(layout_).setViewHeight(viewport()->height());
    std::vector<Shown> shown;
    for (const LogLayout::Shown& s : layout_.shown(lineCount(), *this))
        shown.push_back(Shown{s.line, s.top, layoutOf(s.line)});
    return shown;
}

LogView::Pos LogView::hitTest(const QPoint& p) const
{
    const std::vector<Shown> shown = shownLines();
    if (shown.empty())
        return Pos{};
    std::vector<LogLayout::Shown> lines;
    for (const Shown& s : shown)
        lines.push_back({s.line, s.top});
    const LogLayout::Hit hit = LogLayout::hit(p.y(), lines, *this);
    // Points above the first shown line map to that line's start, and points below the last shown
    // line map to its end.
    if (hit.where == LogLayout::Hit::Above)
        return Pos{hit.line, 0};
    if (hit.where == LogLayout::Hit::Below)
        return Pos{hit.line, doc_.lineLength(hit.line)};
    const QTextLayout* layout = layoutOf(hit.line);
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine row = layout->lineAt(i);
        // The first row whose bottom lies below the point's y is the row hit. The margin is taken
        // off x before x becomes a column.
        if (hit.y < row.y() + row.height())
            return Pos{hit.line, row.xToCursor(p.x() - kMargin)};
    }
    // A y beyond every row of the line places the caret at the line's end.
    return Pos{hit.line, doc_.lineLength(hit.line)};
}

bool LogView::lastLineVisible() const
{
    if (doc_.empty())
        return true;
    const qreal h = viewport()->height();
    for (const Shown& s : shownLines()) {
        if (s.line != lineCount() - 1)
            continue;
        // visible when one of its rows is wholly in the view
        for (int i = 0; i < s.layout->lineCount(); ++i) {
            const QTextLine row = s.layout->lineAt(i);
            const qreal top = s.top + row.y();
            // The half-pixel tolerance lets a row whose fractional bottom rounds onto the view's
            // edge still count as wholly visible.
            if (top >= 0 && top + row.height() <= h + 0.5)
                return true;
        }
    }
    return false;
}

QRect LogView::characterRect(Pos p) const
{
    if (doc_.empty())
        return {};
    p = doc_.clamp(p);
    for (const Shown& s : shownLines()) {
        if (s.line != p.line)
            continue;
        if (s.layout->lineCount() == 0)
            return QRect(kMargin, int(s.top), 1, QFontMetrics(font()).height());
        QTextLine row = s.layout->lineForTextPosition(p.column);
        // A column the layout cannot place on a row falls back to the last row.
        if (!row.isValid())
            row = s.layout->lineAt(s.layout->lineCount() - 1);
        const qreal x0 = row.cursorToX(p.column);
        // A character's width runs from its cursor x to the next column's. At the line's end there
        // is no next character, so the rectangle is one pixel wide.
        const qreal x1 = p.column < doc_.lineLength(p.line) ? row.cursorToX(p.column + 1) : x0 + 1;
        return QRectF(kMargin + x0, s.top + row.y(), std::max<qreal>(1, x1 - x0), row.height())
            .toAlignedRect();
    }
    return {};
}

QRect LogView::caretRect() const
{
    const QRect r = characterRect(caret_);
    // The caret is one pixel wide at the character's left edge. An empty rectangle, meaning the
    // caret's line is not shown, is passed on unchanged.
    return r.isEmpty() ? r : QRect(r.x(), r.y(), 1, r.height());
}

int LogView::offsetAt(const QPoint& viewportPos) const
{
    const std::vector<Shown> shown = shownLines();
    // Returns -1 when nothing is shown or the point lies above the top of the first shown line.
    if (shown.empty() || viewportPos.y() < shown.front().top)
        return -1;
    return offsetOf(hitTest(viewportPos));
}

LogView::Pos LogView::moveVertically(Pos p, int rows) const
{
    if (doc_.empty())
        return p;
    p = doc_.clamp(p);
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
    // A remembered x wins over the caret's own. Moving down from column 30 across a 5-character
    // line therefore lands back at about column 30 on a long line below.
    if (preferredX_ >= 0)
        x = preferredX_;
    // The x is stored here, and moveByKey restores it after setCaret clears it.
    const_cast<LogView*>(this)->preferredX_ = x;
    int line = p.line;
    // stepRows moves line and row by the given number of rows across wrapped lines. Going past the
    // first row ends at the document's start, and going past the last row ends at the end of the
    // line it reached.
    switch (LogLayout::stepRows(line, row, rows, lineCount(), *this)) {
    case LogLayout::Step::PastStart: return Pos{0, 0};
    case LogLayout::Step::PastEnd: return Pos{line, doc_.lineLength(line)};
    case LogLayout::Step::Inside: break;
    }
    const QTextLayout* target = layoutOf(line);
    if (target->lineCount() == 0)
        return Pos{line, 0};
    // Within the target row, the caret goes to the column nearest the aimed x.
    return Pos{line, target->lineAt(row).xToCursor(x)};
}

void LogView::ensureCaretVisible()
{
    checkWidth();
    layout_.setViewHeight(viewport()->height());
    layout_.ensureVisible(caret_.line, lineCount(), *this);
    scheduleRepaint();
}

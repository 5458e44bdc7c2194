/*
 * Places the log's lines in a view by anchoring the bottom line. bottom_ is the last line shown,
 * kept between minAnchor and the last line. The layout runs upward from it, or from the top when
 * the text starts in the view. Line heights come from the caller's LogMetrics. The heights of the
 * first lines are cached in topHeights_, which linesChangedFrom trims when lines change.
 */
#include "model/LogLayout.h"

#include <algorithm>

namespace kestro {

void LogLayout::linesChangedFrom(int line)
{
    // Heights from line on are dropped and measured again by the next minAnchor.
    if (line >= 0 && size_t(line) < topHeights_.size())
        topHeights_.resize(size_t(line));
}

int LogLayout::minAnchor(int n, const LogMetrics& m) const
{
    if (n == 0)
        return 0;
    // Finds the last line through which the lines from the first fit in the view, with half a
    // pixel of slack; this is the smallest bottom anchor. Heights 40, 40 and 40 in a 100-pixel
    // view give 1.
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        if (size_t(i) == topHeights_.size())
            topHeights_.push_back(m.lineHeight(i));
        sum += topHeights_[size_t(i)];
        if (sum > viewH_ + 0.5)
            return std::max(0, i - 1);
    }
    return n - 1;
}

int LogLayout::clampedBottom(int n, const LogMetrics& m) const
{
    return n == 0 ? 0 : std::clamp(bottom_, minAnchor(n, m), n - 1);
}

std::vector<LogLayout::Shown> LogLayout::shown(int n, const LogMetrics& m) const
{
    std::vector<Shown> out;
    if (n == 0)
        return out;
    const int minV = minAnchor(n, m);
    const int bottom = std::clamp(bottom_, minV, n - 1);
    // At the smallest anchor the lines go from the top down, and the last may be cut off.
    // Otherwise the bottom line's lower edge meets the view's, and the top line may start above
    // the view at a negative top.
    if (bottom == minV) {
        double y = 0;
        for (int i = 0; i < n && y < viewH_; ++i) {
            out.push_back(Shown{i, y});
            y += m.lineHeight(i);
        }
    } else {
        double y = viewH_;
        for (int i = bottom; i >= 0 && y > 0; --i) {
            y -= m.lineHeight(i);
            out.push_back(Shown{i, y});
        }
        std::reverse(out.begin(), out.end());
    }
    return out;
}

LogLayout::Hit LogLayout::hit(double y, const std::vector<Shown>& shown, const LogMetrics& m)
{
    if (shown.empty())
        return Hit{Hit::Below, 0, 0};
    if (y < shown.front().top)
        return Hit{Hit::Above, shown.front().line, 0};
    for (const Shown& s : shown)
        if (y < s.top + m.lineHeight(s.line))
            return Hit{Hit::In, s.line, y - s.top};
    return Hit{Hit::Below, shown.back().line, 0};
}

void LogLayout::ensureVisible(int line, int n, const LogMetrics& m)
{
    if (n == 0)
        return;
    const int minV = minAnchor(n, m);
    const int bottom = std::clamp(bottom_, minV, n - 1);
    if (line > bottom) {
        bottom_ = line;
        return;
    }
    // Finds the first line whose top is in the view. A line above it is made the top line; a line
    // between it and the bottom is left where it is.
    int firstWhole = n;
    for (const Shown& s : shown(n, m))
        if (s.top >= -0.5) {
            firstWhole = s.line;
            break;
        }
    if (line < firstWhole) {
        // the line becomes the top line
        double sum = m.lineHeight(line);
        int b = line;
        // Following lines are added while they fit, and the anchor is raised to at least minV.
        while (b + 1 < n && sum + m.lineHeight(b + 1) <= viewH_ + 0.5)
            sum += m.lineHeight(++b);
        bottom_ = std::max(b, minV);
    }
}

void LogLayout::dragScroll(double y, int n, const LogMetrics& m)
{
    if (n == 0)
        return;
    const int minV = minAnchor(n, m);
    const int bottom = std::clamp(bottom_, minV, n - 1);
    // Scrolls one line for each call while the pointer is above or below the view.
    if (y < 0 && bottom > minV)
        bottom_ = bottom - 1;
    else if (y >= viewH_ && bottom < n - 1)
        bottom_ = bottom + 1;
}

LogLayout::Step LogLayout::stepRows(int& line, int& row, int rows, int n, const LogMetrics& m)
{
    // Steps one row at a time, crossing into the previous line's last row or the next line's first
    // row; an empty line counts as one row. Example: one step down from row 1 of a two-row line
    // goes to row 0 of the next line.
    for (const int step = rows > 0 ? 1 : -1; rows != 0; rows -= step) {
        row += step;
        if (row < 0) {
            if (line == 0) {
                row = 0;
                return Step::PastStart;
            }
            --line;
            row = std::max(0, m.rowCount(line) - 1);
        } else if (row >= std::max(1, m.rowCount(line))) {
            if (line == n - 1) {
                row = std::max(0, m.rowCount(line) - 1);
                return Step::PastEnd;
            }
            ++line;
            row = 0;
        }
    }
    return Step::Inside;
}

int LogLayout::pageRows(int rowHeight) const
{
    // Gives the rows that fit in the view less one, at least one: a 200-pixel view of 18-pixel
    // rows gives 10.
    return std::max(1, int(viewH_) / std::max(1, rowHeight) - 1);
}

} // namespace kestro

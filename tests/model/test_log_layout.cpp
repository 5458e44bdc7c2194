// The operator log's vertical layout with line heights given as a table: what a view shows at
// each scroll position, the line under a point, scrolling to a line, moving by rows.
#include "model/LogLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace kestro {
namespace {

// Rows of 10 pixels; each line has the given number of rows (a wrapped line more than one).
struct Rows : LogMetrics {
    explicit Rows(std::vector<int> r) : rows(std::move(r)) {}
    std::vector<int> rows;
    // An empty line (0 rows) still takes one row's height, 10 pixels, while rowCount reports its
    // 0.
    double lineHeight(int line) const override { return 10.0 * std::max(1, rows[size_t(line)]); }
    int rowCount(int line) const override { return rows[size_t(line)]; }
    int count() const { return int(rows.size()); }
};

// n lines of one row each, 10 pixels apiece.
Rows uniform(int n) { return Rows(std::vector<int>(size_t(n), 1)); }

// Reduces the shown entries to line numbers for comparison.
std::vector<int> linesOf(const std::vector<LogLayout::Shown>& shown)
{
    std::vector<int> out;
    for (const auto& s : shown)
        out.push_back(s.line);
    return out;
}

TEST(LogLayout, TheFirstScreenfulThenOneLineAtATime)
{
    // bottom is the line set at the view's foot; minAnchor is the smallest bottom line; firstTop
    // is the first shown line's top, negative when it is cut.
    struct Case {
        const char* name;
        Rows m;
        double height;
        int bottom;
        int minAnchor;
        std::vector<int> shown;
        double firstTop;
    };
    const Case cases[] = {
        {"empty", uniform(0), 100, 0, 0, {}, 0},
        {"short log from its first line", uniform(3), 100, 2, 2, {0, 1, 2}, 0},
        {"ten lines fill 100 pixels exactly", uniform(10), 100, 9, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
        {"half a pixel more is still a fit", uniform(10), 99.5, 9, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
        {"at the end of a long log", uniform(50), 95, 49, 8, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49}, -5},
        {"scrolled to its smallest position", uniform(50), 95, 8, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
        {"a position below the smallest shows the first lines", uniform(50), 95, 0, 8,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
        {"a position past the end shows the end", uniform(50), 100, 70, 9,
         {40, 41, 42, 43, 44, 45, 46, 47, 48, 49}, 0},
        {"a wrapped line at the bottom", Rows{{1, 1, 1, 1, 4}}, 45, 4, 3, {3, 4}, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLayout l;
        l.setViewHeight(c.height);
        l.setBottomLine(c.bottom);
        EXPECT_EQ(l.minAnchor(c.m.count(), c.m), c.minAnchor);
        const auto shown = l.shown(c.m.count(), c.m);
        EXPECT_EQ(linesOf(shown), c.shown);
        if (!shown.empty()) {
            EXPECT_DOUBLE_EQ(shown.front().top, c.firstTop);
            // Each shown line sits directly below the one before it.
            for (size_t i = 1; i < shown.size(); ++i)
                EXPECT_DOUBLE_EQ(shown[i].top, shown[i - 1].top + c.m.lineHeight(shown[i - 1].line));
        }
    }
}

TEST(LogLayout, CachedHeightsGoWithTheLinesThatChanged)
{
    Rows m = uniform(20);
    LogLayout l;
    l.setViewHeight(55);
    EXPECT_EQ(l.minAnchor(20, m), 4);
    m.rows[1] = 3; // line 1 now wraps: fewer lines fit the first screen
    EXPECT_EQ(l.minAnchor(20, m), 4) << "the heights are kept until told";
    l.linesChangedFrom(1);
    EXPECT_EQ(l.minAnchor(20, m), 2);
    m.rows[1] = 1;
    // reset drops every cached height.
    l.reset();
    EXPECT_EQ(l.minAnchor(20, m), 4);
}

TEST(LogLayout, TheLineUnderAPoint)
{
    const Rows m{{1, 3, 1, 1}};
    LogLayout l;
    l.setViewHeight(55);
    l.setBottomLine(3);
    const auto shown = l.shown(4, m); // tops: -5, 5, 35, 45
    ASSERT_EQ(linesOf(shown), (std::vector<int>{0, 1, 2, 3}));
    using H = LogLayout::Hit;
    struct Case { double y; H::Where where; int line; double inLine; };
    const Case cases[] = {{-20, H::Above, 0, 0}, {-5, H::In, 0, 0},  {0, H::In, 0, 5},
                          {4.9, H::In, 0, 9.9},   {5, H::In, 1, 0},    {34.9, H::In, 1, 29.9},
                          {35, H::In, 2, 0},      {54, H::In, 3, 9},   {56, H::Below, 3, 0}};
    for (const Case& c : cases) {
        const H h = LogLayout::hit(c.y, shown, m);
        EXPECT_EQ(h.where, c.where) << "y " << c.y;
        EXPECT_EQ(h.line, c.line) << "y " << c.y;
        EXPECT_NEAR(h.y, c.inLine, 1e-9) << "y " << c.y;
    }
    // With nothing shown, any point counts as Below.
    EXPECT_EQ(LogLayout::hit(5, {}, m).where, H::Below);
}

TEST(LogLayout, ScrollingShowsALineAndNoMore)
{
    const Rows m = uniform(100);
    struct Case { const char* name; int bottom, line, after; };
    const Case cases[] = {
        {"below the view: it becomes the bottom line", 50, 70, 70},
        {"in view: nothing moves", 50, 45, 50},
        {"the bottom line itself", 50, 50, 50},
        {"cut at the top: it becomes the top line", 50, 41, 49},
        {"above the view: it becomes the top line", 50, 12, 20},
        {"the first line: the first screenful", 50, 0, 8},
    };
    for (const Case& c : cases) {
        LogLayout l;
        l.setViewHeight(95); // nine whole lines and half of one
        l.setBottomLine(c.bottom);
        l.ensureVisible(c.line, 100, m);
        EXPECT_EQ(l.bottomLine(), c.after) << c.name;
    }

    struct Drag { const char* name; int bottom; double y; int after; };
    const Drag drags[] = {{"above the view", 50, -1, 49}, {"below it", 50, 95, 51}, {"inside", 50, 40, 50},
                          {"above, at the first screenful", 8, -1, 8}, {"below, at the end", 99, 200, 99}};
    for (const Drag& d : drags) {
        LogLayout l;
        l.setViewHeight(95);
        l.setBottomLine(d.bottom);
        l.dragScroll(d.y, 100, m);
        EXPECT_EQ(l.bottomLine(), d.after) << d.name;
    }
}

TEST(LogLayout, MovingByRowsThroughWrappedLines)
{
    const Rows m{{1, 3, 0, 2}}; // line 2 is empty: no rows, yet one step
    using S = LogLayout::Step;
    struct Case { int line, row, rows; int toLine, toRow; S step; };
    const Case cases[] = {
        {0, 0, 1, 1, 0, S::Inside},  {1, 0, 2, 1, 2, S::Inside},  {1, 2, 1, 2, 0, S::Inside},
        {2, 0, 1, 3, 0, S::Inside},  {3, 0, -2, 1, 2, S::Inside}, {3, 0, -3, 1, 1, S::Inside},
        {0, 0, -1, 0, 0, S::PastStart}, {3, 1, 1, 3, 1, S::PastEnd}, {0, 0, 10, 3, 1, S::PastEnd},
        {3, 1, -10, 0, 0, S::PastStart},
    };
    for (const Case& c : cases) {
        int line = c.line, row = c.row;
        EXPECT_EQ(LogLayout::stepRows(line, row, c.rows, 4, m), c.step) << c.line << ":" << c.row << " by " << c.rows;
        EXPECT_EQ(line, c.toLine) << c.line << ":" << c.row << " by " << c.rows;
        EXPECT_EQ(row, c.toRow) << c.line << ":" << c.row << " by " << c.rows;
    }

    LogLayout l;
    l.setViewHeight(95);
    // 95 pixels hold nine whole 10-pixel rows and a page moves one less, 8; a row height of 0
    // gives 94, as a height of 1 would; a view smaller than a row still moves 1.
    EXPECT_EQ(l.pageRows(10), 8);
    EXPECT_EQ(l.pageRows(0), 94);
    l.setViewHeight(5);
    EXPECT_EQ(l.pageRows(10), 1);
}

} // namespace
} // namespace kestro

// The operator log's vertical layout: which lines a view of a given height shows, where each one
// stands, which line lies under a point, how far to scroll to show a line, and moving a caret by
// rows through wrapped lines. Only what the text engine measures comes from the view (through
// LogMetrics: each line's height and number of rows at the view's width); the rest is worked out
// here, for the Qt view and any other window alike.
//
// The scroll position is a line: the one whose bottom sits at the bottom of the view. At its
// smallest value (minAnchor) the log is shown from its first line instead.
#pragma once
#include <vector>

namespace kestro {

class LogMetrics {
public:
    virtual double lineHeight(int line) const = 0; // the wrapped line's height
    virtual int rowCount(int line) const = 0;       // its rows (0 or more)
protected:
    ~LogMetrics() = default;
};

class LogLayout {
public:
    struct Shown {
        int line;
        double top; // in the view; negative when the line is cut at the top
    };
    struct Hit {
        enum Where { Above, In, Below } where;
        int line;
        double y; // In: from the line's top
    };

    void setViewHeight(double h) { viewH_ = h; }
    double viewHeight() const { return viewH_; }
    int bottomLine() const { return bottom_; }
    void setBottomLine(int line) { bottom_ = line; }

    // What is cached of the line heights goes when lines change or the width does.
    void linesChangedFrom(int line);
    void reset() { topHeights_.clear(); }
    void clear()
    {
        reset();
        bottom_ = 0;
    }

    // The smallest scroll position: the one that shows the log from its first line. With k the
    // first line that does not fit under the lines above it, that is k - 1; when all lines fit,
    // the last line.
    int minAnchor(int lineCount, const LogMetrics& m) const;
    // The scroll position as shown: clamped to minAnchor .. the last line.
    int clampedBottom(int lineCount, const LogMetrics& m) const;
    // The lines on screen, top to bottom.
    std::vector<Shown> shown(int lineCount, const LogMetrics& m) const;
    // The line under a view y.
    static Hit hit(double y, const std::vector<Shown>& shown, const LogMetrics& m);

    // Scrolls as little as needed to show a line: one below the view becomes the bottom line,
    // one above the first whole line becomes the top line.
    void ensureVisible(int line, int lineCount, const LogMetrics& m);
    // A drag above the view (y < 0) or below it scrolls one line that way.
    void dragScroll(double y, int lineCount, const LogMetrics& m);

    // Moves a place (line, row in it) by a number of rows through the wrapped lines. Returns
    // Inside, or the edge the move ran into (the place is then the first or the last line).
    enum class Step { Inside, PastStart, PastEnd };
    static Step stepRows(int& line, int& row, int rows, int lineCount, const LogMetrics& m);
    // A page for Page Up and Down and the scroll bar: the rows of rowHeight a view holds, less one.
    int pageRows(int rowHeight) const;

private:
    double viewH_ = 0;
    int bottom_ = 0;
    mutable std::vector<double> topHeights_; // heights of the first lines, as far as one screen
};

} // namespace kestro

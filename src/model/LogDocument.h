// The operator log's text: lines of UTF-16 text, each a list of runs of characters in one format
// (text colour automatic or explicit, background none or explicit, bold). The program appends
// whole lines and the bit rendering of a differing byte; the operator replaces ranges (typing,
// deleting, pasting). Also the text as one string, lines joined by '\n', with its offsets, for
// screen readers and the clipboard. Plain C++: the Qt view and any other window share it.
#pragma once
#include <algorithm>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// Colours as 0xAARRGGBB.
using LogRgb = uint32_t;
constexpr LogRgb kLogRed = 0xFFFF0000; // red text and red background of the bit rendering

struct LogFormat {
    bool autoColor = true; // the system's window-text colour
    LogRgb color = 0;      // when !autoColor
    bool hasBackground = false;
    LogRgb background = 0; // when hasBackground
    bool bold = false;
    bool operator==(const LogFormat&) const = default;
};

// A place in the text: a line and a column in it (0 = before the first character).
struct LogPos {
    int line = 0;
    int column = 0;
    auto operator<=>(const LogPos&) const = default;
};

class LogDocument {
public:
    // A run of characters in one format, from start up to the next run (or the end of the line).
    // Kept small: a verify can write a hundred thousand lines of up to nine runs each.
    struct Run {
        int start;
        LogRgb color;      // when !(flags & AutoColor)
        LogRgb background; // when flags & HasBackground
        uint8_t flags;
        bool sameLook(const Run& o) const { return flags == o.flags && color == o.color && background == o.background; }
    };
    enum : uint8_t { AutoColor = 1, HasBackground = 2, Bold = 4 };
    struct Line {
        std::u16string text;
        std::vector<Run> runs; // never empty in the document's lines
    };

    static Run toRun(int start, const LogFormat& f);
    static LogFormat toFormat(const Run& r);

    // Writing. A new last line, the whole of it in one format.
    void appendLine(std::u16string_view text, const LogFormat& f = {});
    // Appends " " and the eight bits of a (most significant first) to the last line (a new one
    // when there is none), in the look of the line's first character and bold; a bit that is 1 in
    // b and 0 in a gets a red background, a bit that is 0 in b and 1 in a red text. Returns the
    // column of the first bit; lastColoured (0..7) is the last digit coloured, 0 when none.
    int appendBits(uint8_t a, uint8_t b, int* lastColoured = nullptr);
    // Replaces the text from one place to a later one by text ('\n' starts a new line) in format
    // f; returns where the inserted text ends. Places are clamped into the text.
    LogPos replace(LogPos from, LogPos to, std::u16string_view text, const LogFormat& f);
    void clear();

    // Reading.
    int lineCount() const { return int(lines_.size()); }
    bool empty() const { return lines_.empty(); }
    const Line& line(int i) const { return lines_[size_t(i)]; }
    const std::u16string& lineText(int i) const { return lines_[size_t(i)].text; }
    int lineLength(int i) const { return int(lines_[size_t(i)].text.size()); }
    // The format of one character; the automatic format outside the text.
    LogFormat formatAt(int line, int column) const;
    // The format typed text takes at a place: that of the character before it (of the line's
    // first run at a line's start).
    LogFormat typingFormat(LogPos at) const;
    LogPos clamp(LogPos p) const;
    LogPos end() const;
    // The text from one place to a later one, lines joined by '\n'.
    std::u16string textBetween(LogPos from, LogPos to) const;
    std::u16string plainText() const;

    // The text as one string: offsets count characters, each line's '\n' included.
    int characterCount() const;
    int offsetOf(LogPos p) const;
    LogPos posOf(int offset) const;
    std::u16string textRange(int start, int end) const;

    // Parts of lines, formats kept (the operator's editing is built from them).
    static Line slice(const Line& l, int from, int to);
    static void join(Line& dst, const Line& src);

private:
    static void pushRun(std::vector<Run>& runs, Run r);
    void changedFrom(int line) { offsetsValid_ = std::min(offsetsValid_, line + 1); }

    std::vector<Line> lines_;
    // Character offset of each line's start, valid for the first offsetsValid_ lines.
    mutable std::vector<int> lineOffsets_;
    mutable int offsetsValid_ = 0;
};

} // namespace kestro

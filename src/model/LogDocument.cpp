/*
 * Keeps the log's lines as text plus format runs and derives everything else from them. Writes go
 * through slice, join and pushRun, which carry runs across cut and joined text and merge
 * neighbours of the same look. Each write calls changedFrom, so the cached line offsets are
 * recomputed from the first changed line. Reading methods clamp places into the text. offsetOf
 * fills lineOffsets_ lazily up to the line it is asked for, and posOf relies on characterCount
 * having filled it for every line.
 */
#include "model/LogDocument.h"

namespace kestro {

LogDocument::Run LogDocument::toRun(int start, const LogFormat& f)
{
    // Colours that the flags mark as unused stay 0, so two runs of the same format compare equal
    // in sameLook and pushRun merges them.
    Run r{start, 0, 0, 0};
    if (f.autoColor)
        r.flags |= AutoColor;
    else
        r.color = f.color;
    if (f.hasBackground) {
        r.flags |= HasBackground;
        r.background = f.background;
    }
    if (f.bold)
        r.flags |= Bold;
    return r;
}

LogFormat LogDocument::toFormat(const Run& r)
{
    LogFormat f;
    f.autoColor = r.flags & AutoColor;
    if (!f.autoColor)
        f.color = r.color;
    f.hasBackground = r.flags & HasBackground;
    if (f.hasBackground)
        f.background = r.background;
    f.bold = r.flags & Bold;
    return f;
}

void LogDocument::pushRun(std::vector<Run>& runs, Run r)
{
    if (!runs.empty()) {
        Run& last = runs.back();
        // A run of the same look as the last is dropped, since the last one already covers its
        // characters.
        if (last.sameLook(r))
            return; // the previous run simply goes on
        if (last.start == r.start) { // the previous run is empty
            last = r;
            return;
        }
    }
    runs.push_back(r);
}

// ---------------------------------------------------------------------------------------------
// Writing

void LogDocument::appendLine(std::u16string_view text, const LogFormat& f)
{
    lines_.push_back(Line{std::u16string(text), {toRun(0, f)}});
    // A line's start offset depends only on the lines before it, so changedFrom keeps the offsets
    // through this line valid and drops those after it.
    changedFrom(lineCount() - 1);
}

int LogDocument::appendBits(uint8_t a, uint8_t b, int* lastColoured)
{
    // With no lines, the bits start a new empty line with no runs, which then takes the automatic
    // format.
    if (lines_.empty())
        lines_.push_back(Line{});
    Line& l = lines_.back();
    // The appended characters take the look of the line (its first character); the digits are
    // made bold and some of them red.
    const LogFormat lineFormat = l.runs.empty() ? LogFormat{} : toFormat(l.runs.front());
    // The blank goes at column j and the eight digits at j + 1 to j + 8; j + 1 is returned.
    const int j = int(l.text.size());
    // A new string of the exact size (growing the old one in place would double its capacity:
    // a verify keeps a hundred thousand of these lines).
    std::u16string text;
    text.reserve(size_t(j) + 9);
    text += l.text;
    text += u' ';
    std::vector<Run> runs;
    runs.reserve(l.runs.size() + 9);
    runs = l.runs;
    pushRun(runs, toRun(j, lineFormat));
    int coloured = 0;
    for (int i = 0; i < 8; ++i) {
        // Example with a = 10100000 and b = 00100001 in binary: bit 0 gets red text (1 only in a),
        // bit 2 stays plain bold, and bit 7 gets the red background (1 only in b). lastColoured is
        // then 7, and the digits read 10100000.
        const bool imageBit = (a >> (7 - i)) & 1;
        const bool chipBit = (b >> (7 - i)) & 1;
        LogFormat f = lineFormat;
        f.bold = true;
        if (chipBit && !imageBit) {
            // the chip holds a bit that the image lacks: it can never be taken back
            f.hasBackground = true;
            f.background = kLogRed;
            coloured = i;
        } else if (!chipBit && imageBit) {
            // a bit still to be programmed
            f.autoColor = false;
            f.color = kLogRed;
            coloured = i;
        }
        // Neighbouring digits of one look merge into one run, so one call adds at most nine runs
        // to the line.
        pushRun(runs, toRun(j + 1 + i, f));
        text += imageBit ? u'1' : u'0';
    }
    runs.shrink_to_fit();
    l.text = std::move(text);
    l.runs = std::move(runs);
    changedFrom(lineCount() - 1);
    if (lastColoured)
        *lastColoured = coloured;
    return j + 1;
}

LogPos LogDocument::replace(LogPos from, LogPos to, std::u16string_view text, const LogFormat& f)
{
    if (lines_.empty())
        lines_.push_back(Line{});
    // From must not come after to; both are clamped first, so places beyond the text mean its end.
    from = clamp(from);
    to = clamp(to);

    const Line& last = lines_[size_t(to.line)];
    // The rest of the last line after to is copied before the lines are erased and is joined to
    // the last new line.
    const Line tail = slice(last, to.column, int(last.text.size()));
    std::vector<Line> fresh;
    for (size_t start = 0;;) {
        const size_t nl = text.find(u'\n', start);
        const std::u16string_view part = text.substr(start, nl == text.npos ? text.npos : nl - start);
        Line piece{std::u16string(part), {toRun(0, f)}};
        // The first piece is prefixed by the from line's text before from.column, with its
        // formats.
        if (fresh.empty()) {
            Line head = slice(lines_[size_t(from.line)], 0, from.column);
            join(head, piece);
            piece = std::move(head);
        }
        fresh.push_back(std::move(piece));
        if (nl == text.npos)
            break;
        start = nl + 1;
    }
    const int added = int(fresh.size());
    // The caret goes after the inserted text and before the tail. Example: lines "abcd" and
    // "efgh", from {0, 2} to {1, 1}, text "X\nY" give the new lines "abX" and "Yfgh", and {1, 1}
    // is returned.
    const int caretColumn = int(fresh.back().text.size());
    join(fresh.back(), tail);
    // Each new line keeps at least one run, in the automatic format when none came with it.
    for (Line& l : fresh)
        if (l.runs.empty())
            l.runs.push_back(toRun(0, LogFormat{}));

    lines_.erase(lines_.begin() + from.line, lines_.begin() + to.line + 1);
    lines_.insert(lines_.begin() + from.line, std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
    changedFrom(from.line);
    return LogPos{from.line + added - 1, caretColumn};
}

void LogDocument::clear()
{
    // Swapping with empty vectors releases their memory, which clear() on a vector would keep.
    std::vector<Line>().swap(lines_);
    std::vector<int>().swap(lineOffsets_);
    offsetsValid_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Reading

LogFormat LogDocument::formatAt(int line, int column) const
{
    if (line < 0 || line >= lineCount())
        return {};
    const Line& l = lines_[size_t(line)];
    if (column < 0 || column >= int(l.text.size()) || l.runs.empty())
        return {};
    // the last run that starts at or before the column
    auto it = std::upper_bound(l.runs.begin(), l.runs.end(), column,
                               [](int c, const Run& r) { return c < r.start; });
    // upper_bound finds the first run starting after the column. With runs at 0, 5 and 6, column 5
    // finds the run at 6 and so takes the one at 5.
    if (it == l.runs.begin())
        return {};
    return toFormat(*std::prev(it));
}

LogFormat LogDocument::typingFormat(LogPos at) const
{
    if (lines_.empty())
        return {};
    at = clamp(at);
    const Line& l = lines_[size_t(at.line)];
    if (l.text.empty())
        return l.runs.empty() ? LogFormat{} : toFormat(l.runs.front());
    // At a line's start there is no character before, so column 0 takes the first character's
    // format.
    return formatAt(at.line, std::max(0, at.column - 1));
}

LogPos LogDocument::clamp(LogPos p) const
{
    if (lines_.empty())
        return LogPos{};
    p.line = std::clamp(p.line, 0, lineCount() - 1);
    p.column = std::clamp(p.column, 0, lineLength(p.line));
    return p;
}

LogPos LogDocument::end() const
{
    return lines_.empty() ? LogPos{} : LogPos{lineCount() - 1, lineLength(lineCount() - 1)};
}

std::u16string LogDocument::textBetween(LogPos from, LogPos to) const
{
    if (lines_.empty())
        return {};
    from = clamp(from);
    to = clamp(to);
    const std::u16string& first = lines_[size_t(from.line)].text;
    if (from.line == to.line)
        return first.substr(size_t(from.column), size_t(std::max(0, to.column - from.column)));
    std::u16string s = first.substr(size_t(from.column));
    for (int i = from.line + 1; i < to.line; ++i) {
        s += u'\n';
        s += lines_[size_t(i)].text;
    }
    s += u'\n';
    s += lines_[size_t(to.line)].text.substr(0, size_t(to.column));
    return s;
}

std::u16string LogDocument::plainText() const
{
    size_t size = 0;
    for (const Line& l : lines_)
        size += l.text.size() + 1;
    std::u16string s;
    s.reserve(size);
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i)
            s += u'\n';
        s += lines_[i].text;
    }
    return s;
}

int LogDocument::offsetOf(LogPos p) const
{
    if (lines_.empty())
        return 0;
    p = clamp(p);
    // The cache grows with the lines but is not shrunk here; entries at or past offsetsValid_ are
    // rewritten before they are read.
    if (lineOffsets_.size() < lines_.size())
        lineOffsets_.resize(lines_.size());
    if (offsetsValid_ == 0) {
        lineOffsets_[0] = 0;
        offsetsValid_ = 1;
    }
    // Each line starts one past the previous line's end, for its '\n'. Lengths 3, 0 and 5 give
    // starts 0, 4 and 5, so {2, 2} is offset 7.
    for (; offsetsValid_ <= p.line; ++offsetsValid_)
        lineOffsets_[size_t(offsetsValid_)] = lineOffsets_[size_t(offsetsValid_ - 1)]
                                              + lineLength(offsetsValid_ - 1) + 1;
    return lineOffsets_[size_t(p.line)] + p.column;
}

int LogDocument::characterCount() const
{
    // The end's offset is the count: it includes a '\n' between lines but none after the last,
    // which gives 10 for the lines above.
    return lines_.empty() ? 0 : offsetOf(end());
}

LogPos LogDocument::posOf(int offset) const
{
    if (lines_.empty())
        return LogPos{};
    offset = std::clamp(offset, 0, characterCount()); // also brings every line's offset up to date
    const auto first = lineOffsets_.begin();
    const auto it = std::upper_bound(first, first + lineCount(), offset);
    const int line = int(it - first) - 1;
    return clamp(LogPos{line, offset - lineOffsets_[size_t(line)]});
}

std::u16string LogDocument::textRange(int start, int end) const
{
    if (lines_.empty() || end <= start)
        return {};
    return textBetween(posOf(start), posOf(end));
}

// ---------------------------------------------------------------------------------------------
// Parts of lines

LogDocument::Line LogDocument::slice(const Line& l, int from, int to)
{
    Line r;
    r.text = l.text.substr(size_t(from), size_t(to - from));
    for (size_t i = 0; i < l.runs.size(); ++i) {
        const int start = l.runs[i].start;
        // A run reaches up to the next run's start, the last one up to the line's end; only runs
        // overlapping from..to are kept.
        const int end = i + 1 < l.runs.size() ? l.runs[i + 1].start : int(l.text.size());
        if (start >= to)
            break;
        if (end <= from)
            continue;
        Run run = l.runs[i];
        // A kept run that starts before from is cut to start at 0; a slice with from equal to to
        // gets no runs.
        run.start = std::max(start, from) - from;
        pushRun(r.runs, run);
    }
    return r;
}

void LogDocument::join(Line& dst, const Line& src)
{
    const int offset = int(dst.text.size());
    dst.text += src.text;
    for (Run r : src.runs) {
        // Runs are shifted by dst's old length; pushRun merges the two runs at the seam when they
        // look alike.
        r.start += offset;
        pushRun(dst.runs, r);
    }
}

} // namespace kestro

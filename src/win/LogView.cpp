// The operator log: creation, the program's writes, reading, frames, measuring and painting.
#include "win/LogView.h"

#include <algorithm>

using kestro::LogDocument;
using kestro::LogFormat;
using kestro::LogLayout;

namespace kestro::win {

namespace {

const wchar_t* const ClassName = L"KestroLog";
constexpr int kMargin = 2;       // blank pixels left and right of the text
constexpr UINT_PTR kFrameTimer = 1;
constexpr size_t kRowCacheLimit = 4096;
// Frames take at most about a sixth of the time: the time between frames is six times what the
// last frame cost (the scroll bar and the paint), at least one display frame, at most a fifth of a
// second. Where drawing is dear (Wine, a remote desktop) a flood of lines gets fewer frames.
constexpr int kFrameCostFactor = 6;
constexpr int kMaxFrameMs = 200; // measured lines kept; more are measured again when shown

COLORREF colorRef(kestro::LogRgb c) { return RGB((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

} // namespace

LogView* LogView::create(HWND parent, int controlId, int x, int y, int w, int h, HFONT font)
{
    // The window class is registered once, on the first create. CS_DBLCLKS is needed so that
    // WM_LBUTTONDBLCLK reaches mouse() to select a word.
    static bool registered = false;
    if (!registered) {
        WNDCLASSW c{};
        c.style = CS_DBLCLKS;
        c.lpfnWndProc = proc;
        c.hInstance = GetModuleHandleW(nullptr);
        c.hCursor = LoadCursorW(nullptr, IDC_IBEAM);
        c.lpszClassName = ClassName;
        RegisterClassW(&c);
        registered = true;
    }
    // The view belongs to its window. proc deletes it, and the bold font made here, on
    // WM_NCDESTROY, so the returned pointer is dead once the window is destroyed. font_ is only
    // borrowed and is never deleted here.
    auto* view = new LogView;
    view->font_ = font;
    LOGFONTW lf{};
    GetObjectW(font, sizeof lf, &lf);
    lf.lfWeight = FW_BOLD;
    view->bold_ = CreateFontIndirectW(&lf);
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    // The line height is at least 1 because hitTest and the page step in key() divide by it.
    view->lineH_ = std::max<int>(1, tm.tmHeight);
    view->ascent_ = tm.tmAscent;
    // Each table has one entry per UTF-16 unit (65536), and -1 means not yet measured. charWidth
    // fills the tables lazily.
    view->widths_[0].assign(0x10000, -1);
    view->widths_[1].assign(0x10000, -1);
    // The view goes in as lpCreateParams, so proc can store it at WM_NCCREATE, before any later
    // creation message needs fromHwnd.
    view->hwnd_ = CreateWindowExW(WS_EX_CLIENTEDGE, ClassName, L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP,
                                  x, y, w, h, parent, reinterpret_cast<HMENU>(INT_PTR(controlId)),
                                  GetModuleHandleW(nullptr), view);
    // The scroll bar gets its range and page before the first line is added.
    view->syncScrollBar();
    return view;
}

LogView* LogView::fromHwnd(HWND h)
{
    return reinterpret_cast<LogView*>(GetWindowLongPtrW(h, GWLP_USERDATA));
}

LRESULT CALLBACK LogView::proc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    // Messages that come before WM_NCCREATE find no user data, so they fall through to
    // DefWindowProcW.
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        auto* self = static_cast<LogView*>(cs->lpCreateParams);
        self->hwnd_ = h;
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    LogView* self = fromHwnd(h);
    if (!self)
        return DefWindowProcW(h, msg, wp, lp);
    // The user data is cleared before the delete, so any message after this one goes to
    // DefWindowProcW and not to freed memory.
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        DeleteObject(self->bold_);
        delete self;
        return DefWindowProcW(h, msg, wp, lp);
    }
    return self->handle(msg, wp, lp);
}

// ---------------------------------------------------------------------------------------------
// Writing

void LogView::addColoredLine(const std::u16string& text, bool autoColor, kestro::LogRgb color)
{
    LogFormat f;
    f.autoColor = autoColor;
    if (!autoColor)
        f.color = color;
    doc_.appendLine(text, f);
    const int line = doc_.lineCount() - 1;
    // The caret collapses to column 0 of the new line. setBottomLine then scrolls the view so that
    // line is the bottom one.
    anchor_ = caret_ = Pos{line, 0};
    layout_.setBottomLine(line);
    // Screen readers are told the value (the log's text) changed. lineChanged drops only this
    // line's cached rows and asks for a frame.
    NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, hwnd_, OBJID_CLIENT, CHILDID_SELF);
    lineChanged(line);
}

void LogView::addPlainLine(const std::u16string& text)
{
    doc_.appendLine(text);
    const int line = doc_.lineCount() - 1;
    // Unlike addColoredLine, the caret goes to the end of the text and the bottom line is left
    // alone, so the view does not follow.
    anchor_ = caret_ = Pos{line, int(text.size())};
    lineChanged(line);
}

void LogView::colorByte(uint8_t a, uint8_t b)
{
    int lastColoured = 0; // the caret goes to the last digit coloured (the first when none)
    // The caret's column is the column appendBits returns plus the offset it writes into
    // lastColoured.
    const int first = doc_.appendBits(a, b, &lastColoured);
    const int line = doc_.lineCount() - 1;
    anchor_ = caret_ = Pos{line, first + lastColoured};
    layout_.setBottomLine(line);
    lineChanged(line);
}

void LogView::clear()
{
    doc_.clear();
    layout_.clear();
    // All cached row starts are dropped because line numbers restart. selecting_ is reset so that
    // a drag in progress stops extending the selection.
    rows_.clear();
    anchor_ = caret_ = Pos{};
    selecting_ = false;
    NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, hwnd_, OBJID_CLIENT, CHILDID_SELF);
    scheduleRepaint();
}

// ---------------------------------------------------------------------------------------------
// Reading

std::u16string LogView::text() const
{
    std::u16string out;
    // Every line, the last included, gets CR LF. An empty log gives an empty string, and a single
    // line "ab" gives "ab\r\n", four units, which is what WM_GETTEXTLENGTH reports.
    for (int i = 0; i < doc_.lineCount(); ++i) {
        out += doc_.lineText(i);
        out += u"\r\n";
    }
    return out;
}

std::u16string LogView::selectedText() const
{
    if (!hasSelection())
        return {};
    // Ordering the anchor and caret by Pos makes the result the same whichever way the selection
    // was dragged.
    return doc_.textBetween(std::min(anchor_, caret_), std::max(anchor_, caret_));
}

void LogView::selectAll()
{
    // With no lines, the caret and anchor stay where they are.
    if (doc_.empty())
        return;
    anchor_ = Pos{};
    caret_ = doc_.end();
    scheduleRepaint();
}

bool LogView::lastLineVisible()
{
    // An empty log counts as showing its last line.
    if (doc_.empty())
        return true;
    checkWidth();
    RECT r;
    GetClientRect(hwnd_, &r);
    layout_.setViewHeight(r.bottom);
    // The last line counts as visible if any one of its wrapped rows lies wholly inside the client
    // height. The 0.5 allows for fractional tops. For example, with lineH_ 13 and bottom 100, a
    // row at top 87 ends at 100 and counts, while one at top 88 ends at 101 and does not.
    for (const LogLayout::Shown& s : layout_.shown(doc_.lineCount(), *this)) {
        if (s.line != doc_.lineCount() - 1)
            continue;
        const int rows = rowCount(s.line);
        for (int i = 0; i < rows; ++i) {
            const double top = s.top + i * lineH_;
            if (top >= 0 && top + lineH_ <= r.bottom + 0.5)
                return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Measuring

int LogView::charWidth(char16_t c, bool bold) const
{
    // The tables are mutable, so this const method fills them. Index 1 holds bold widths and index
    // 0 holds regular ones.
    std::vector<int16_t>& table = widths_[bold ? 1 : 0];
    if (table[c] < 0) {
        // A block of 256 characters at a time: a line's characters are mostly from one block.
        const UINT base = c & 0xFF00u;
        INT w[256];
        HDC dc = GetDC(nullptr);
        HGDIOBJ old = SelectObject(dc, bold ? bold_ : font_);
        if (!GetCharWidth32W(dc, base, base + 255, w))
            std::fill(std::begin(w), std::end(w), lineH_ / 2);
        SelectObject(dc, old);
        ReleaseDC(nullptr, dc);
        for (int i = 0; i < 256; ++i)
            table[base + unsigned(i)] = int16_t(std::clamp(w[i], 0, 1000));
    }
    return table[c];
}

int LogView::textWidth() const
{
    RECT r;
    GetClientRect(hwnd_, &r);
    // The width never drops below 1, so that wrapping in rowsOf always has a positive width, even
    // in a zero-width window.
    return std::max(1, int(r.right) - 2 * kMargin);
}

void LogView::checkWidth()
{
    const int w = textWidth();
    // width_ starts at -1, so the first call always resets. Row starts depend on the width, so a
    // new width drops every cached line and the layout's measured heights.
    if (w != width_) {
        width_ = w;
        rows_.clear();
        layout_.reset();
    }
}

// Row starts of a line wrapped at the control's width: at the last blank that fits, or anywhere
// in a word longer than a row.
const std::vector<int>& LogView::rowsOf(int line) const
{
    // Row starts stay cached in rows_ until lineChanged, linesChangedFrom, clear, checkWidth or a
    // flush over kRowCacheLimit removes them.
    auto it = rows_.find(line);
    if (it != rows_.end())
        return it->second;
    const LogDocument::Line& l = doc_.line(line);
    std::vector<int> starts{0};
    const int width = textWidth();
    int x = 0, lastBlank = -1;
    size_t run = 0;
    for (int i = 0; i < int(l.text.size()); ++i) {
        // run follows the formatting run that holds column i. Runs are ordered by start, so it
        // only moves forward.
        while (run + 1 < l.runs.size() && l.runs[run + 1].start <= i)
            ++run;
        const bool bold = !l.runs.empty() && (l.runs[run].flags & LogDocument::Bold);
        const int w = charWidth(l.text[size_t(i)], bold);
        // The i > starts.back() test keeps at least one character on every row, so a character
        // wider than the row cannot loop forever.
        if (x + w > width && i > starts.back()) {
            // The break goes just after the last blank in this row, or at i when the row has none.
            // For example, with 10-pixel characters and width 50, "abc defgh" overflows at 'e'
            // (column 5). The blank is at 3, so the next row starts at 4, with x = 10 carried over
            // for 'd'.
            const int next = lastBlank >= starts.back() ? lastBlank + 1 : i;
            starts.push_back(next);
            x = 0;
            // x is rebuilt from the characters carried onto the new row, so the current character
            // is measured from the new row's start.
            for (int j = next; j < i; ++j)
                x += charWidth(l.text[size_t(j)], bool(doc_.formatAt(line, j).bold));
            lastBlank = -1;
        }
        x += w;
        if (l.text[size_t(i)] == u' ')
            lastBlank = i;
    }
    return rows_.emplace(line, std::move(starts)).first->second;
}

// Through LogMetrics, LogLayout sees a line's height as its wrapped row count times the font's
// line height.
double LogView::lineHeight(int line) const { return double(rowCount(line) * lineH_); }
int LogView::rowCount(int line) const { return int(rowsOf(line).size()); }

int LogView::xOf(int line, int rowStart, int column) const
{
    const LogDocument::Line& l = doc_.line(line);
    int x = 0;
    size_t run = 0;
    // The loop stops at the text's end, so a column past the end gives the width of the rest of
    // the row.
    for (int i = rowStart; i < column && i < int(l.text.size()); ++i) {
        while (run + 1 < l.runs.size() && l.runs[run + 1].start <= i)
            ++run;
        x += charWidth(l.text[size_t(i)], !l.runs.empty() && (l.runs[run].flags & LogDocument::Bold));
    }
    return x;
}

int LogView::columnAt(int line, int rowStart, int rowEnd, int x) const
{
    const LogDocument::Line& l = doc_.line(line);
    int left = 0;
    size_t run = 0;
    for (int i = rowStart; i < rowEnd; ++i) {
        while (run + 1 < l.runs.size() && l.runs[run + 1].start <= i)
            ++run;
        const int w = charWidth(l.text[size_t(i)], !l.runs.empty() && (l.runs[run].flags & LogDocument::Bold));
        // A point picks the column before the character whose midpoint lies to its right. For
        // example, with 8-pixel characters and x = 11, the first character's midpoint is 4, so the
        // loop moves on, then 11 < 8 + 4, so the result is rowStart + 1. A point left of the row
        // gives rowStart, and one past every midpoint gives rowEnd.
        if (x < left + w / 2)
            return i;
        left += w;
    }
    return rowEnd;
}

LogView::Pos LogView::hitTest(int x, int y)
{
    checkWidth();
    RECT r;
    GetClientRect(hwnd_, &r);
    layout_.setViewHeight(r.bottom);
    const std::vector<LogLayout::Shown> shown = layout_.shown(doc_.lineCount(), *this);
    if (shown.empty())
        return Pos{};
    // A point above the shown lines maps to the start of the topmost line, and one below maps to
    // the end of the last one.
    const LogLayout::Hit hit = LogLayout::hit(y, shown, *this);
    if (hit.where == LogLayout::Hit::Above)
        return Pos{hit.line, 0};
    if (hit.where == LogLayout::Hit::Below)
        return Pos{hit.line, doc_.lineLength(hit.line)};
    const std::vector<int>& rows = rowsOf(hit.line);
    // hit.y is the offset inside the hit line. Dividing by lineH_ gives the row, clamped to the
    // last row. The margin is taken off x before columnAt.
    const size_t row = std::min(rows.size() - 1, size_t(std::max(0.0, hit.y) / lineH_));
    const int end = row + 1 < rows.size() ? rows[row + 1] : doc_.lineLength(hit.line);
    return Pos{hit.line, columnAt(hit.line, rows[row], end, x - kMargin)};
}

bool LogView::caretPoint(POINT& at)
{
    if (doc_.empty()) {
        at = {kMargin, 0};
        return true;
    }
    checkWidth();
    RECT r;
    GetClientRect(hwnd_, &r);
    layout_.setViewHeight(r.bottom);
    // The caret is clamped first, so a caret left past the end of a shortened document still maps
    // to a real line and column.
    const Pos p = doc_.clamp(caret_);
    for (const LogLayout::Shown& s : layout_.shown(doc_.lineCount(), *this)) {
        if (s.line != p.line)
            continue;
        const std::vector<int>& rows = rowsOf(s.line);
        size_t row = 0;
        // The caret takes the last row whose start is at or before its column. A column equal to a
        // wrap point therefore shows at the start of the next row.
        while (row + 1 < rows.size() && rows[row + 1] <= p.column)
            ++row;
        at = {kMargin + xOf(s.line, rows[row], p.column), LONG(s.top + double(row) * lineH_)};
        return true;
    }
    // false means the caret's line is not among the shown lines.
    return false;
}

// ---------------------------------------------------------------------------------------------
// Frames: changes reach the screen at most once per display frame

void LogView::lineChanged(int line)
{
    // Only this line's rows are dropped. Its height may have changed, so the layout is told that
    // lines from here on changed.
    rows_.erase(line);
    layout_.linesChangedFrom(line);
    scheduleRepaint();
}

void LogView::linesChangedFrom(int line)
{
    // Every cached line at or after the first changed one is dropped. An edit can split or join
    // lines, and that renumbers everything below.
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (it->first >= line)
            it = rows_.erase(it);
        else
            ++it;
    }
    layout_.linesChangedFrom(line);
    scheduleRepaint();
}

void LogView::scheduleRepaint()
{
    // Cheap when a frame is already due: writing a line costs no paint of its own.
    throttle_.want([this] { flush(); }, [this](int ms) { SetTimer(hwnd_, kFrameTimer, UINT(ms), nullptr); });
}

void LogView::flush()
{
    // Any frame already due is dropped, because this call shows every change so far.
    KillTimer(hwnd_, kFrameTimer);
    throttle_.done();
    // The flush time is kept so that WM_PAINT can charge the whole frame, from flush to the end of
    // painting, to frameCost.
    flushedAt_ = kestro::FrameThrottle::nowMs();
    throttle_.painted(flushedAt_);
    // The row cache is bounded. Past kRowCacheLimit lines, all of them are dropped and only the
    // shown lines are measured again.
    if (rows_.size() > kRowCacheLimit)
        rows_.clear();
    syncScrollBar();
    // The whole client area is invalidated without erasing, since WM_ERASEBKGND does nothing and
    // paint fills the background.
    InvalidateRect(hwnd_, nullptr, FALSE);
}

void LogView::frameCost(int ms)
{
    // For example, a 10 ms frame sets 60 ms between frames, and a 50 ms frame gives 300, which is
    // held to kMaxFrameMs.
    throttle_.setFrameMs(std::clamp(ms * kFrameCostFactor, kestro::FrameThrottle::kFrameMs, kMaxFrameMs));
}

void LogView::syncScrollBar()
{
    checkWidth();
    RECT r;
    GetClientRect(hwnd_, &r);
    layout_.setViewHeight(r.bottom);
    const int n = doc_.lineCount();
    // The scroll position is the index of the bottom line, not a pixel offset.
    const int maxV = std::max(0, n - 1);
    const int minV = std::min(maxV, layout_.minAnchor(n, *this));
    const int page = std::max(1, layout_.pageRows(lineH_));
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    si.nMin = minV;
    // Setting nMax to maxV + page - 1 with nPage = page lets the thumb reach maxV. For example,
    // with 100 lines and a page of 20, nMax is 118 and the highest position is 118 - 20 + 1 = 99,
    // the last line.
    si.nMax = maxV + page - 1;
    si.nPage = UINT(page);
    si.nPos = std::clamp(layout_.bottomLine(), minV, maxV);
    SetScrollInfo(hwnd_, SB_VERT, &si, TRUE);
}

void LogView::ensureCaretVisible()
{
    checkWidth();
    RECT r;
    GetClientRect(hwnd_, &r);
    layout_.setViewHeight(r.bottom);
    // The layout moves the bottom line just enough to show the caret's line. The screen catches up
    // at the next frame.
    layout_.ensureVisible(caret_.line, doc_.lineCount(), *this);
    scheduleRepaint();
}

void LogView::placeCaret()
{
    // A system caret exists only between WM_SETFOCUS and WM_KILLFOCUS, so it is moved only while
    // focused.
    if (!focused_)
        return;
    POINT at{};
    if (caretPoint(at))
        SetCaretPos(at.x, at.y);
    else
        SetCaretPos(-100, -100);
}

void LogView::paint(HDC dc, const RECT& area)
{
    FillRect(dc, &area, GetSysColorBrush(COLOR_WINDOW));
    checkWidth();
    layout_.setViewHeight(area.bottom);
    const Pos selFrom = std::min(anchor_, caret_), selTo = std::max(anchor_, caret_);
    const COLORREF windowText = GetSysColor(COLOR_WINDOWTEXT);
    std::vector<INT> dx;
    SetBkMode(dc, TRANSPARENT);
    for (const LogLayout::Shown& s : layout_.shown(doc_.lineCount(), *this)) {
        const LogDocument::Line& l = doc_.line(s.line);
        const std::vector<int>& rows = rowsOf(s.line);
        const int len = int(l.text.size());
        // The selected columns of this line.
        int selA = 0, selB = 0;
        // On lines inside the selection, selA and selB are its columns on this line. The middle
        // lines run from 0 to len + 1, so every column is covered. Lines outside the selection
        // keep 0..0 and draw nothing highlighted.
        if (selFrom < selTo && selFrom.line <= s.line && s.line <= selTo.line) {
            selA = selFrom.line == s.line ? selFrom.column : 0;
            selB = selTo.line == s.line ? selTo.column : len + 1;
        }
        for (size_t row = 0; row < rows.size(); ++row) {
            const int y = int(s.top) + int(row) * lineH_;
            // Rows below the paint area end the line, and rows wholly above the top are skipped.
            if (y >= area.bottom)
                break;
            if (y + lineH_ <= 0)
                continue;
            const int rowEnd = row + 1 < rows.size() ? rows[row + 1] : len;
            int x = kMargin;
            size_t run = 0;
            for (int i = rows[row]; i < rowEnd;) {
                while (run + 1 < l.runs.size() && l.runs[run + 1].start <= i)
                    ++run;
                // A segment: one run, on one side of the selection's edges.
                int end = run + 1 < l.runs.size() ? std::min(rowEnd, l.runs[run + 1].start) : rowEnd;
                const bool selected = i >= selA && i < selB;
                // A segment also stops where the selection begins or ends. For example, in a
                // single run covering row 0..20 with selection 5..12, the segments are 0..5, 5..12
                // and 12..20.
                if (!selected && selA > i)
                    end = std::min(end, selA);
                if (selected)
                    end = std::min(end, selB);
                const LogDocument::Run& r = l.runs[run];
                const bool bold = r.flags & LogDocument::Bold;
                dx.clear();
                int w = 0;
                for (int j = i; j < end; ++j) {
                    // Positions come from the same width tables as wrapping and hit testing, so
                    // the drawn text lines up with the caret and mouse.
                    dx.push_back(charWidth(l.text[size_t(j)], bold));
                    w += dx.back();
                }
                SelectObject(dc, bold ? bold_ : font_);
                RECT cell{x, y, x + w, y + lineH_};
                UINT opts = 0;
                // Selected text is drawn over an opaque highlight. Other text is drawn
                // transparently over the window colour, unless its run has a background colour.
                if (selected) {
                    SetBkColor(dc, GetSysColor(COLOR_HIGHLIGHT));
                    SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
                    opts = ETO_OPAQUE;
                } else {
                    SetTextColor(dc, (r.flags & LogDocument::AutoColor) ? windowText : colorRef(r.color));
                    if (r.flags & LogDocument::HasBackground) {
                        SetBkColor(dc, colorRef(r.background));
                        opts = ETO_OPAQUE;
                    }
                }
                ExtTextOutW(dc, x, y, opts, &cell, reinterpret_cast<const wchar_t*>(l.text.data()) + i,
                            UINT(end - i), dx.data());
                x += w;
                i = end;
            }
        }
    }
}

} // namespace kestro::win

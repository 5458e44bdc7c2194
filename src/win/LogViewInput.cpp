// The operator log: messages, keys, mouse, editing, the clipboard, the popup menu and the window
// text.
#include "win/LogView.h"

#include "win/common/TextAccessible_win.h"

#include <algorithm>
#include <cstring>

using kestro::LogLayout;

namespace kestro::win {

namespace {
// This count is passed to wheel_.take with each wheel delta, and the line count it returns moves
// the bottom line.
constexpr int kWheelLines = 3;
// What a screen reader calls the log (its accessible object's name).
constexpr const wchar_t* kAccessibleName = L"Журнал";
// The high bit of GetKeyState makes the result negative while the key was down when the current
// message was generated.
bool down(int vk) { return GetKeyState(vk) < 0; }

// Each UTF-16 unit is copied as is. On Windows, wchar_t is 16 bits, so the text is unchanged.
std::wstring wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// CR LF and a lone CR both become '\n', and a lone LF stays. For example, "a\r\nb\rc" gives
// "a\nb\nc". Input ends at the first NUL.
std::u16string withoutCr(const wchar_t* s)
{
    std::u16string out;
    for (; *s; ++s) {
        if (*s == L'\r') {
            out += u'\n';
            if (s[1] == L'\n')
                ++s;
        } else {
            out += char16_t(*s);
        }
    }
    return out;
}
} // namespace

LRESULT LogView::handle(UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_ERASEBKGND:
        // The background is never erased here, because paint fills it into the off-screen bitmap,
        // which avoids flicker.
        return 1;
    case WM_GETFONT:
        return LRESULT(font_);
    case WM_PAINT: {
        const int64_t t0 = kestro::FrameThrottle::nowMs();
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd_, &ps);
        RECT r;
        GetClientRect(hwnd_, &r);
        // Drawn off screen, then copied: no flicker at one frame per display refresh.
        HDC mem = CreateCompatibleDC(dc);
        HBITMAP bmp = CreateCompatibleBitmap(dc, std::max<LONG>(1, r.right), std::max<LONG>(1, r.bottom));
        HGDIOBJ oldBmp = SelectObject(mem, bmp);
        HGDIOBJ oldFont = SelectObject(mem, font_);
        // The whole client rectangle is painted, not only ps.rcPaint.
        paint(mem, r);
        BitBlt(dc, 0, 0, r.right, r.bottom, mem, 0, 0, SRCCOPY);
        SelectObject(mem, oldFont);
        SelectObject(mem, oldBmp);
        DeleteObject(bmp);
        DeleteDC(mem);
        EndPaint(hwnd_, &ps);
        ++paints_;
        const int64_t t1 = kestro::FrameThrottle::nowMs();
        paintSeconds_ += double(t1 - t0) / 1000;
        // The cost counts from the last flush to the end of this paint, but reaches back no more
        // than a second before the paint began. For example, a flush at 1000, a paint from 1005 to
        // 1012 and a cost of 12 ms set 72 ms between frames.
        frameCost(int(t1 - std::max(flushedAt_, t0 - 1000)));
        placeCaret();
        return 0;
    }
    case WM_SIZE:
        checkWidth();
        // The layout is reset even when the width is unchanged, since the height may have changed.
        // The flush is immediate rather than throttled.
        layout_.reset();
        flush();
        return 0;
    case WM_TIMER:
        // Every WM_TIMER flushes. kFrameTimer is the only timer this view sets.
        flush();
        return 0;
    case WM_VSCROLL:
        scroll(LOWORD(wp));
        return 0;
    case WM_MOUSEWHEEL: {
        const int lines = wheel_.take(GET_WHEEL_DELTA_WPARAM(wp), kWheelLines);
        if (lines == 0)
            return 0;
        // A positive delta, rolled away from the user, lowers the bottom line and scrolls up. The
        // line is clamped to 0 through the last line.
        layout_.setBottomLine(std::clamp(layout_.bottomLine() - lines, 0,
                                         std::max(0, doc_.lineCount() - 1)));
        flush();
        return 0;
    }
    case WM_SETFOCUS:
        focused_ = true;
        // The caret is one pixel wide and a line tall. It is placed before it is shown, so it
        // never flashes at a stale spot.
        CreateCaret(hwnd_, nullptr, 1, lineH_);
        placeCaret();
        ShowCaret(hwnd_);
        return 0;
    case WM_KILLFOCUS:
        focused_ = false;
        DestroyCaret();
        return 0;
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTARROWS | DLGC_WANTCHARS;
        const MSG* m = reinterpret_cast<const MSG*>(lp);
        // Asking for the Enter key-down keeps a dialog from taking Enter as its default button, so
        // Enter reaches WM_CHAR and starts a new line. lp may be null.
        if (m && m->message == WM_KEYDOWN && m->wParam == VK_RETURN)
            code |= DLGC_WANTMESSAGE;
        return code;
    }
    case WM_KEYDOWN:
        if (key(wp))
            return 0;
        // Keys that key() leaves unhandled go on to DefWindowProcW.
        break;
    case WM_CHAR:
        character(wchar_t(wp));
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
        // The coordinates are sign-extended because, under capture, the mouse can be left of or
        // above the window. dragScroll relies on a negative y.
        mouse(msg, short(LOWORD(lp)), short(HIWORD(lp)), wp);
        return 0;
    case WM_CONTEXTMENU:
        contextMenu(short(LOWORD(lp)), short(HIWORD(lp)));
        return 0;
    case WM_COMMAND:
        // This is the popup menu's item, which TrackPopupMenu sends to this window.
        if (LOWORD(wp) == IdClearScreen) {
            clear();
            return 0;
        }
        break;
    case WM_GETTEXTLENGTH:
        return LRESULT(text().size());
    case WM_GETTEXT: {
        if (wp == 0)
            return 0;
        const std::u16string t = text();
        // wp counts the buffer's units including the terminator. At most wp - 1 units are copied.
        // For example, with wp 3 and text "ab\r\n", "ab" is copied and 2 is returned. The memcpy
        // relies on char16_t and wchar_t both being two bytes on Windows.
        const size_t n = std::min(t.size(), size_t(wp) - 1);
        auto* out = reinterpret_cast<wchar_t*>(lp);
        std::memcpy(out, t.data(), n * sizeof(wchar_t));
        out[n] = 0;
        return LRESULT(n);
    }
    case WM_SETTEXT:
        return TRUE; // the log's text is written by the program and typed by the operator only
    case WM_GETOBJECT:
        // The name and a function that returns the text go to answerGetObject. accessibleObject
        // passes the same pair.
        return answerGetObject(hwnd_, wp, lp, kAccessibleName, [this] { return wide(text()); });
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

IAccessible* LogView::accessibleObject()
{
    return textAccessible(hwnd_, kAccessibleName, [this] { return wide(text()); });
}

void LogView::scroll(int code)
{
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    GetScrollInfo(hwnd_, SB_VERT, &si);
    int pos = layout_.bottomLine();
    // Positions are bottom-line indexes, as set in syncScrollBar. A page moves by the scroll bar's
    // page, in lines.
    const int page = std::max(1, int(si.nPage));
    switch (code) {
    case SB_LINEUP: pos -= 1; break;
    case SB_LINEDOWN: pos += 1; break;
    case SB_PAGEUP: pos -= page; break;
    case SB_PAGEDOWN: pos += page; break;
    case SB_THUMBTRACK:
    // nTrackPos carries the thumb as a full int, not the 16-bit position in wp.
    case SB_THUMBPOSITION: pos = si.nTrackPos; break;
    case SB_TOP: pos = si.nMin; break;
    case SB_BOTTOM: pos = doc_.lineCount() - 1; break;
    // Other codes, such as SB_ENDSCROLL, change nothing.
    default: return;
    }
    layout_.setBottomLine(std::clamp(pos, 0, std::max(0, doc_.lineCount() - 1)));
    // Scrolling shows at once instead of waiting for a frame.
    flush();
}

// ---------------------------------------------------------------------------------------------
// Caret and editing

void LogView::setCaret(Pos p, bool extend)
{
    // Without extend, the selection collapses. With it, the anchor stays, which gives Shift-moves
    // and Shift-clicks.
    caret_ = doc_.clamp(p);
    if (!extend)
        anchor_ = caret_;
    ensureCaretVisible();
}

void LogView::replaceRange(Pos from, Pos to, const std::u16string& text, const kestro::LogFormat& f)
{
    // The caret collapses to the end of the new text that replace returns. Layout is dropped from
    // the first line touched, since the text may add or remove lines.
    const Pos end = doc_.replace(from, to, text, f);
    anchor_ = caret_ = end;
    linesChangedFrom(from.line);
    NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, hwnd_, OBJID_CLIENT, CHILDID_SELF);
}

void LogView::insertText(const std::u16string& text)
{
    const Pos from = std::min(anchor_, caret_), to = std::max(anchor_, caret_);
    // The replacement takes the typing format found at the start of the replaced range. With no
    // selection, from equals to and this is a plain insert.
    replaceRange(from, to, text, doc_.typingFormat(from));
    ensureCaretVisible();
}

void LogView::removeSelectedText()
{
    if (!hasSelection())
        return;
    const Pos from = std::min(anchor_, caret_), to = std::max(anchor_, caret_);
    replaceRange(from, to, u"", doc_.typingFormat(from));
    ensureCaretVisible();
}

LogView::Pos LogView::moveVertically(Pos p, int rows)
{
    if (doc_.empty())
        return p;
    p = doc_.clamp(p);
    const std::vector<int> starts = rowsOf(p.line);
    int row = 0;
    // This finds the caret's row the same way caretPoint does: the last row starting at or before
    // its column.
    while (row + 1 < int(starts.size()) && starts[size_t(row) + 1] <= p.column)
        ++row;
    // The first vertical step records the caret's x. Steps after it aim for that same x until
    // key() resets it, so the caret does not drift across short rows.
    if (preferredX_ < 0)
        preferredX_ = xOf(p.line, starts[size_t(row)], p.column);
    int line = p.line;
    switch (LogLayout::stepRows(line, row, rows, doc_.lineCount(), *this)) {
    // A step before the first row goes to the document's start, and one past the last row goes to
    // the end of the line that stepRows left in line.
    case LogLayout::Step::PastStart: return Pos{0, 0};
    case LogLayout::Step::PastEnd: return Pos{line, doc_.lineLength(line)};
    case LogLayout::Step::Inside: break;
    }
    const std::vector<int>& target = rowsOf(line);
    const int start = target[size_t(row)];
    const int end = size_t(row) + 1 < target.size() ? target[size_t(row) + 1] : doc_.lineLength(line);
    return Pos{line, columnAt(line, start, end, preferredX_)};
}

bool LogView::key(WPARAM vk)
{
    const bool shift = down(VK_SHIFT), ctrl = down(VK_CONTROL);
    Pos p = caret_;
    const bool vertical = vk == VK_UP || vk == VK_DOWN || vk == VK_PRIOR || vk == VK_NEXT;
    if (!vertical)
        preferredX_ = -1;
    RECT r;
    GetClientRect(hwnd_, &r);
    // A page is the number of whole lines that fit, minus one. For example, a client height of 200
    // with lineH_ 13 gives 15 - 1 = 14 rows.
    const int page = std::max(1, int(r.bottom) / lineH_ - 1);
    switch (vk) {
    case VK_LEFT:
        // Left without Shift collapses a selection to its start. Otherwise it moves one unit, or
        // to the end of the previous line.
        if (hasSelection() && !shift)
            p = std::min(anchor_, caret_);
        else if (p.column > 0)
            --p.column;
        else if (p.line > 0)
            p = Pos{p.line - 1, doc_.lineLength(p.line - 1)};
        break;
    case VK_RIGHT:
        if (hasSelection() && !shift)
            p = std::max(anchor_, caret_);
        else if (!doc_.empty() && p.column < doc_.lineLength(p.line))
            ++p.column;
        else if (p.line + 1 < doc_.lineCount())
            p = Pos{p.line + 1, 0};
        break;
    case VK_UP: p = moveVertically(p, -1); break;
    case VK_DOWN: p = moveVertically(p, 1); break;
    case VK_PRIOR: p = moveVertically(p, -page); break;
    case VK_NEXT: p = moveVertically(p, page); break;
    case VK_HOME: p = ctrl ? Pos{} : Pos{p.line, 0}; break;
    case VK_END: p = ctrl ? doc_.end() : Pos{p.line, doc_.empty() ? 0 : doc_.lineLength(p.line)}; break;
    case VK_DELETE:
        if (hasSelection()) {
            removeSelectedText();
        } else if (!doc_.empty()) {
            // Without a selection, the anchor is set one unit ahead, or at the next line's start
            // when the caret is at a line's end, which joins the lines. Clamping at the document's
            // end makes anchor equal caret there, so nothing is removed.
            Pos to = caret_.column < doc_.lineLength(caret_.line) ? Pos{caret_.line, caret_.column + 1}
                                                                   : Pos{caret_.line + 1, 0};
            anchor_ = doc_.clamp(to);
            removeSelectedText();
        }
        // Delete has already placed the caret through replaceRange, so the setCaret call below is
        // skipped.
        return true;
    default:
        if (ctrl) {
            switch (vk) {
            case 'A': selectAll(); return true;
            case 'C': copySelection(); return true;
            case VK_INSERT: copySelection(); return true;
            case 'X':
                copySelection();
                removeSelectedText();
                return true;
            case 'V': paste(); return true;
            }
        } else if (shift && vk == VK_INSERT) {
            paste();
            return true;
        }
        // Keys not handled here return false, so the message goes on to DefWindowProcW.
        return false;
    }
    setCaret(p, shift);
    return true;
}

void LogView::character(wchar_t c)
{
    // Ctrl without Alt produces control characters for the shortcuts handled in key(). Ctrl
    // together with Alt (AltGr) still types its characters.
    if (down(VK_CONTROL) && !down(VK_MENU))
        return; // shortcuts are keys, not text
    if (c == L'\b') {
        if (!hasSelection()) {
            if (caret_ == Pos{})
                return;
            // Without a selection, Backspace selects the unit before the caret, or the end of the
            // previous line, which joins the two lines, and then removes it.
            anchor_ = caret_.column > 0 ? Pos{caret_.line, caret_.column - 1}
                                        : Pos{caret_.line - 1, doc_.lineLength(caret_.line - 1)};
        }
        removeSelectedText();
        return;
    }
    if (c == L'\r' || c == L'\n') {
        insertText(u"\n");
        return;
    }
    // Other control characters and DEL are dropped. Each WM_CHAR unit, including each half of a
    // surrogate pair, is inserted on its own.
    if (c < 0x20 || c == 0x7F)
        return;
    insertText(std::u16string(1, char16_t(c)));
}

void LogView::mouse(UINT msg, int x, int y, WPARAM keys)
{
    switch (msg) {
    case WM_LBUTTONDOWN:
        SetFocus(hwnd_);
        // Capture keeps mouse moves and the button-up coming while the pointer is outside the
        // window during a drag.
        SetCapture(hwnd_);
        selecting_ = true;
        setCaret(hitTest(x, y), (keys & MK_SHIFT) != 0);
        break;
    case WM_LBUTTONDBLCLK: {
        // A word: the run of characters between blanks.
        const Pos p = hitTest(x, y);
        // The word is found around the hit column, with only ' ' as a boundary. For example, in
        // "ab cd" a click at column 4 selects columns 3..5.
        if (doc_.empty())
            break;
        const std::u16string& t = doc_.lineText(p.line);
        int a = p.column, b = p.column;
        while (a > 0 && t[size_t(a) - 1] != u' ')
            --a;
        while (b < int(t.size()) && t[size_t(b)] != u' ')
            ++b;
        anchor_ = Pos{p.line, a};
        caret_ = Pos{p.line, b};
        scheduleRepaint();
        break;
    }
    case WM_MOUSEMOVE:
        if (selecting_ && (keys & MK_LBUTTON)) {
            RECT r;
            GetClientRect(hwnd_, &r);
            // Dragging above or below the client area scrolls the layout. The caret then follows
            // the pointer while the anchor stays, which extends the selection.
            if (y < 0 || y > r.bottom)
                layout_.dragScroll(y, doc_.lineCount(), *this);
            caret_ = doc_.clamp(hitTest(x, y));
            scheduleRepaint();
        }
        break;
    case WM_LBUTTONUP:
        selecting_ = false;
        ReleaseCapture();
        break;
    }
}

void LogView::contextMenu(int x, int y)
{
    if (x == -1 && y == -1) { // from the keyboard: at the caret
        POINT at{};
        // When the caret's line is not shown, the menu opens at the client area's top-left corner.
        if (!caretPoint(at))
            at = {0, 0};
        ClientToScreen(hwnd_, &at);
        x = at.x;
        y = at.y;
    }
    HMENU pm1 = CreatePopupMenu();
    AppendMenuW(pm1, MF_STRING, IdClearScreen, L"Clear Screen");
    // Without TPM_RETURNCMD, the chosen item arrives as WM_COMMAND to this window, where handle()
    // clears the log.
    TrackPopupMenu(pm1, TPM_LEFTALIGN | TPM_RIGHTBUTTON, x, y, 0, hwnd_, nullptr);
    DestroyMenu(pm1);
}

void LogView::copySelection() const
{
    if (!hasSelection() || !OpenClipboard(hwnd_))
        return;
    std::u16string t;
    for (char16_t c : selectedText()) {
        // Lines are joined by '\n' inside the document, and clipboard text gets CR LF.
        if (c == u'\n')
            t += u'\r';
        t += c;
    }
    EmptyClipboard();
    if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (t.size() + 1) * sizeof(wchar_t))) {
        auto* p = static_cast<wchar_t*>(GlobalLock(mem));
        std::memcpy(p, t.c_str(), (t.size() + 1) * sizeof(wchar_t));
        GlobalUnlock(mem);
        // Once SetClipboardData succeeds, the system owns the memory block. It is freed here only
        // on failure.
        if (!SetClipboardData(CF_UNICODETEXT, mem))
            GlobalFree(mem);
    }
    CloseClipboard();
}

void LogView::paste()
{
    if (!OpenClipboard(hwnd_))
        return;
    std::u16string t;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            // Clipboard line breaks, whether CR LF or a lone CR, become '\n', which insertText
            // turns into new lines.
            t = withoutCr(p);
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    // When there is no text on the clipboard, the selection is left untouched.
    if (!t.empty())
        insertText(t);
}

} // namespace kestro::win

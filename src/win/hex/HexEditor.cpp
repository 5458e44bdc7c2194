// The Win32 hex editor: its window class and messages, the font, the scroll bars, the keys,
// typing and the mouse (all editing is the model's), the frame-capped repaint, the window text.
#include "win/hex/HexEditor.h"

#include "win/common/TextAccessible_win.h"

#include <windowsx.h>

#include <algorithm>
#include <cmath>

namespace kestro::win {

namespace {

// postNotice posts this message, and handle passes it to model_.deliverNotice when the loop
// dispatches it.
constexpr UINT kNoticeMessage = WM_USER + 0x100; // the model's selection-changed notice is owed
// WM_TIMER checks this id; any other timer id goes on to DefWindowProc.
constexpr UINT_PTR kFrameTimer = 1;
// With WheelSteps, a 120 notch moves 3 rows. A 40 delta from a touchpad gives 40×3=120 and moves
// one row.
constexpr int kWheelRows = 3; // rows a wheel notch scrolls

int CALLBACK fontFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found)
{
    *reinterpret_cast<bool*>(found) = true;
    // Returning 0 stops the enumeration at the first face found.
    return 0;
}

bool fontInstalled(const wchar_t* face)
{
    HDC dc = GetDC(nullptr);
    LOGFONTW lf{};
    lf.lfCharSet = DEFAULT_CHARSET;
    // Copying at most LF_FACESIZE-1 characters leaves the zeroed last element of lf as the
    // terminator.
    wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
    bool found = false;
    EnumFontFamiliesExW(dc, &lf, fontFound, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

// The high bit of GetKeyState makes the SHORT negative while the key is down. The state is the
// thread's as of the message being handled.
bool keyDown(int vk) { return GetKeyState(vk) < 0; }

bool hexKeyOf(WPARAM vk, kestro::HexKey* k)
{
    using kestro::HexKey;
    // Keys not listed return false. Their WM_KEYDOWN then reaches DefWindowProc.
    switch (vk) {
    case VK_LEFT: *k = HexKey::Left; return true;
    case VK_RIGHT: *k = HexKey::Right; return true;
    case VK_UP: *k = HexKey::Up; return true;
    case VK_DOWN: *k = HexKey::Down; return true;
    case VK_PRIOR: *k = HexKey::PageUp; return true;
    case VK_NEXT: *k = HexKey::PageDown; return true;
    case VK_HOME: *k = HexKey::Home; return true;
    case VK_END: *k = HexKey::End; return true;
    case VK_TAB: *k = HexKey::Tab; return true;
    default: return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Creation and lifetime

HexEditor* HexEditor::create(HWND parent, int controlId, int x, int y, int w, int h)
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    // The class is registered only when none exists. A registration race that reports
    // ERROR_CLASS_ALREADY_EXISTS is not treated as failure.
    if (!GetClassInfoExW(instance, kClassName, &existing)) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_IBEAM);
        wc.lpszClassName = kClassName;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return nullptr;
    }
    // WM_NCCREATE in windowProc makes the view. By the time this call returns, GWLP_USERDATA holds
    // it for fromHwnd.
    HWND hwnd = CreateWindowExW(WS_EX_CLIENTEDGE, kClassName, L"",
                                WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL, x, y, w, h,
                                parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(controlId)), instance,
                                nullptr);
    return hwnd ? fromHwnd(hwnd) : nullptr;
}

HexEditor* HexEditor::fromHwnd(HWND hwnd)
{
    wchar_t name[64] = {};
    // The class name is checked before GWLP_USERDATA is read, so a foreign window's user data is
    // never taken for a HexEditor.
    if (!hwnd || !GetClassNameW(hwnd, name, 64) || wcscmp(name, kClassName) != 0)
        return nullptr;
    return reinterpret_cast<HexEditor*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

HexEditor::HexEditor(HWND hwnd)
    : hwnd_(hwnd)
{
    // This runs inside WM_NCCREATE. The window already exists there, so createFont can get its DC.
    createFont();
    model_.postNotice = [this] { PostMessageW(hwnd_, kNoticeMessage, 0, 0); };
    // The public callback is checked on each call, so it may be set after creation.
    model_.onSelectionChanged = [this] {
        if (onSelectionChanged)
            onSelectionChanged();
    };
    // A change of top row or data resizes the scroll bars and redraws the whole client area
    // without erasing.
    model_.onViewChanged = [this] {
        syncScrollBars();
        InvalidateRect(hwnd_, nullptr, FALSE);
    };
}

HexEditor::~HexEditor()
{
    if (font_)
        DeleteObject(font_);
}

void HexEditor::createFont()
{
    // A monospace face with Courier New's metrics, 12 pixels: a whole row, offset, 16 bytes and
    // their 16 characters, fits the editor at the window's default size.
    fontFace_ = fontInstalled(L"Liberation Mono") ? L"Liberation Mono" : L"Courier New";
    LOGFONTW lf{};
    // A negative height asks GDI for a 12-pixel character height rather than cell height.
    lf.lfHeight = -12;
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    // FIXED_PITCH | FF_MODERN steers the font mapper toward a monospace face if the named one is
    // not matched.
    lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    wcsncpy(lf.lfFaceName, fontFace_.c_str(), LF_FACESIZE - 1);
    font_ = CreateFontIndirectW(&lf);

    HDC dc = GetDC(hwnd_);
    HGDIOBJ old = SelectObject(dc, font_);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SIZE digit{};
    GetTextExtentPoint32W(dc, L"0", 1, &digit);
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);
    // The cell width comes from "0". The row height is tmHeight plus one pixel, and the ascent
    // gives the baseline. Both are at least 1: a 7 px digit with tmHeight 14 gives 7×15 cells.
    layout_.setMetrics(std::max<LONG>(1, digit.cx), std::max<LONG>(1, tm.tmHeight) + 1, tm.tmAscent);
}

// ---------------------------------------------------------------------------------------------
// Scrolling

void HexEditor::syncScrollBars()
{
    // Calls made from within this one return at once. These come from the model's view change,
    // reached through setVisibleRows, or from a WM_SIZE when a bar appears.
    if (syncing_)
        return;
    syncing_ = true;
    if (layout_.dataSize() != model_.dataSize())
        layout_.setDataSize(model_.dataSize());
    // Setting a range may show or hide a scroll bar, which changes the client area: catch up.
    RECT rc{};
    // Three passes cover a chain such as this: the vertical bar appears and narrows the client
    // area, the horizontal bar then appears and shortens it, and the third pass finds the size
    // settled.
    for (int i = 0; i < 3; ++i) {
        GetClientRect(hwnd_, &rc);
        model_.setVisibleRows(layout_.visibleRows(rc.bottom));
        SCROLLINFO v{};
        v.cbSize = sizeof v;
        v.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        // With the page set to the visible rows, the thumb spans the screen. Zero rows gives nMax
        // 0.
        v.nMax = std::max(0, model_.rowCount() - 1);
        v.nPage = UINT(model_.visibleRows());
        v.nPos = model_.topRow();
        SetScrollInfo(hwnd_, SB_VERT, &v, TRUE);

        const int contentW = int(std::ceil(layout_.contentWidth()));
        // This keeps the content's right edge from scrolling past the window. Content 900 px wide
        // in a 600 px client area allows 0..300.
        scrollX_ = std::clamp(scrollX_, 0, std::max(0, contentW - int(rc.right)));
        SCROLLINFO hs{};
        hs.cbSize = sizeof hs;
        hs.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        hs.nMax = std::max(0, contentW - 1);
        hs.nPage = UINT(std::max<LONG>(1, rc.right));
        hs.nPos = scrollX_;
        SetScrollInfo(hwnd_, SB_HORZ, &hs, TRUE);

        RECT after{};
        GetClientRect(hwnd_, &after);
        if (after.right == rc.right && after.bottom == rc.bottom)
            break;
    }
    syncing_ = false;
}

void HexEditor::revealCursorSideways()
{
    RECT rc{};
    GetClientRect(hwnd_, &rc);
    // The model keeps the cursor's row on screen; this only moves the horizontal scroll to the
    // cursor's cell.
    scrollX_ = layout_.scrollXShowing(model_.GetCursorPos(), model_.cursorInCharField(), scrollX_, rc.right);
    syncScrollBars();
    InvalidateRect(hwnd_, nullptr, FALSE);
}

void HexEditor::onScroll(int bar, int code)
{
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    // SIF_ALL fills nTrackPos, which thumb dragging needs.
    GetScrollInfo(hwnd_, bar, &si);
    if (bar == SB_VERT) {
        const int page = model_.visibleRows();
        int top = model_.topRow();
        switch (code) {
        case SB_LINEUP: --top; break;
        case SB_LINEDOWN: ++top; break;
        case SB_PAGEUP: top -= page; break;
        case SB_PAGEDOWN: top += page; break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: top = si.nTrackPos; break;
        case SB_TOP: top = 0; break;
        case SB_BOTTOM: top = model_.maxTopRow(); break;
        // Other codes, such as SB_ENDSCROLL, change nothing.
        default: return;
        }
        // The top is handed over unclamped, so SB_LINEUP at row 0 passes -1.
        model_.setTopRow(top); // the model's view change moves the bar and repaints
        return;
    }
    // One line step is one character width, rounded, and at least 1 px.
    const int step = std::max(1, int(std::lround(layout_.charWidth())));
    int x = scrollX_;
    switch (code) {
    case SB_LINELEFT: x -= step; break;
    case SB_LINERIGHT: x += step; break;
    case SB_PAGELEFT: x -= int(si.nPage); break;
    case SB_PAGERIGHT: x += int(si.nPage); break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: x = si.nTrackPos; break;
    case SB_LEFT: x = 0; break;
    // SB_RIGHT jumps to nMax, and syncScrollBars then clamps it to the content width minus the
    // client width.
    case SB_RIGHT: x = si.nMax; break;
    default: return;
    }
    // Only the lower bound is applied here; syncScrollBars applies the upper one.
    scrollX_ = std::max(0, x);
    syncScrollBars();
    InvalidateRect(hwnd_, nullptr, FALSE);
}

// ---------------------------------------------------------------------------------------------
// Keys and the mouse

bool HexEditor::onKey(WPARAM vk)
{
    kestro::HexKey k;
    // When the model does not use the key, false sends WM_KEYDOWN to DefWindowProc.
    if (!hexKeyOf(vk, &k) || !model_.key(k, keyDown(VK_SHIFT), keyDown(VK_CONTROL)))
        return false;
    revealCursorSideways();
    return true;
}

void HexEditor::onMouse(UINT msg, WPARAM wp, LPARAM lp)
{
    const int x = GET_X_LPARAM(lp);
    const int y = GET_Y_LPARAM(lp);
    switch (msg) {
    case WM_LBUTTONDOWN: {
        // Taking focus on click brings the following keys and characters here.
        if (GetFocus() != hwnd_)
            SetFocus(hwnd_);
        // The field under x decides whether the cursor lands in the hex field or the character
        // field.
        const bool chars = layout_.inCharField(x, scrollX_);
        const int pos = layout_.hitTest(x, y, model_.topRow(), scrollX_, chars, false);
        // A click on no byte changes nothing and takes no capture.
        if (pos < 0)
            return;
        model_.mousePress(pos, chars, wp & MK_SHIFT);
        // Capture keeps drag moves and the button-up coming here when the mouse leaves the window.
        SetCapture(hwnd_);
        revealCursorSideways();
        return;
    }
    case WM_MOUSEMOVE: {
        if (!(wp & MK_LBUTTON) || !model_.dragging())
            return;
        // The drag stays in the field where the press put the cursor.
        const int pos = layout_.hitTest(x, y, model_.topRow(), scrollX_, model_.cursorInCharField(), true);
        // A move within the same byte does no model work and no redraw.
        if (pos == model_.GetCursorPos())
            return;
        model_.mouseDrag(pos);
        revealCursorSideways();
        return;
    }
    case WM_LBUTTONUP:
        model_.mouseRelease();
        // Capture is released only if this window still holds it. WM_CAPTURECHANGED also ends the
        // model's drag.
        if (GetCapture() == hwnd_)
            ReleaseCapture();
        return;
    default:
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Frames

void HexEditor::Repaint()
{
    // When a frame is due already, its timer brings the newest data on screen.
    throttle_.want(
        [this] {
            // When the frame is due, the pending timer is killed so it does not paint a second
            // time.
            KillTimer(hwnd_, kFrameTimer);
            paintNow();
        },
        [this](int ms) { SetTimer(hwnd_, kFrameTimer, UINT(ms), nullptr); });
}

void HexEditor::paintNow()
{
    throttle_.done();
    syncScrollBars();
    // RDW_UPDATENOW runs WM_PAINT before returning, so painted below marks the end of this paint.
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    throttle_.painted(kestro::FrameThrottle::nowMs()); // the frame counts from the end of the paint
}

// ---------------------------------------------------------------------------------------------
// The window text: the rows on screen

std::wstring HexEditor::visibleText() const
{
    RECT rc{};
    GetClientRect(hwnd_, &rc);
    const int top = model_.topRow();
    // Rows run from topRow to the rows that fit, capped at rowCount. Empty data gives an empty
    // string.
    const int end = std::min(model_.rowCount(), top + layout_.rowsOnScreen(rc.bottom));
    std::wstring text;
    for (int r = top; r < end; ++r) {
        const std::u16string row = model_.rowText(r);
        // The UTF-16 units are appended one by one into the 16-bit wchar_t string.
        text.append(row.begin(), row.end());
        text += L"\r\n";
    }
    return text;
}

RECT HexEditor::byteRect(int pos, bool charField) const
{
    const kestro::CellRect c = layout_.cell(pos, charField, model_.topRow(), scrollX_);
    // The left edge is floored and the right edge ceiled so a fractional cell covers whole pixels.
    // x 10.4 with width 7.2 gives 10..18.
    return RECT{LONG(std::floor(c.x)), LONG(c.y), LONG(std::ceil(c.x + c.width)), LONG(c.y + c.height)};
}

// ---------------------------------------------------------------------------------------------
// Messages

LRESULT CALLBACK HexEditor::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // Messages before WM_NCCREATE find no view and go to DefWindowProc.
    if (msg == WM_NCCREATE) {
        auto* view = new HexEditor(hwnd);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
    }
    auto* view = reinterpret_cast<HexEditor*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!view)
        return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == WM_NCDESTROY) {
        // The user data is cleared before the delete, so anything arriving later finds no view.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete view;
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    return view->handle(msg, wp, lp);
}

LRESULT HexEditor::handle(UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_SIZE:
        syncScrollBars();
        InvalidateRect(hwnd_, nullptr, FALSE);
        return 0;
    case WM_ERASEBKGND:
        return 1; // the paint covers everything
    case WM_PAINT: {
        // A paint from any cause, such as the window being uncovered, also restarts the throttle's
        // frame.
        throttle_.painted(kestro::FrameThrottle::nowMs());
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd_, &ps);
        RECT rc{};
        GetClientRect(hwnd_, &rc);
        paint(dc, rc);
        EndPaint(hwnd_, &ps);
        return 0;
    }
    case WM_PRINTCLIENT: {
        RECT rc{};
        GetClientRect(hwnd_, &rc);
        // Printing draws into the DC passed in wp, without BeginPaint.
        paint(reinterpret_cast<HDC>(wp), rc);
        return 0;
    }
    case WM_TIMER:
        if (wp != kFrameTimer)
            break;
        KillTimer(hwnd_, kFrameTimer);
        paintNow();
        return 0;
    case kNoticeMessage:
        model_.deliverNotice();
        return 0;
    case WM_VSCROLL:
        onScroll(SB_VERT, LOWORD(wp));
        return 0;
    case WM_HSCROLL:
        onScroll(SB_HORZ, LOWORD(wp));
        return 0;
    case WM_MOUSEWHEEL: {
        // Positive rows scroll up. A 120 delta gives 3, so the top row moves back by 3.
        const int rows = wheel_.take(GET_WHEEL_DELTA_WPARAM(wp), kWheelRows);
        if (rows != 0)
            model_.setTopRow(model_.topRow() - rows);
        return 0;
    }
    case WM_GETFONT: // its own monospace face, on which its geometry is built
        return LRESULT(font_);
    case WM_GETDLGCODE: {
        // Arrows and characters are the editor's; Tab only with Ctrl (it switches the field),
        // plain Tab moves the focus on as in any dialog.
        LRESULT code = DLGC_WANTARROWS | DLGC_WANTCHARS;
        // lp points to the message being checked, or is null.
        const MSG* m = reinterpret_cast<const MSG*>(lp);
        if (m && m->message == WM_KEYDOWN && m->wParam == VK_TAB && keyDown(VK_CONTROL))
            code |= DLGC_WANTTAB;
        return code;
    }
    case WM_KEYDOWN:
        if (onKey(wp))
            return 0;
        break;
    case WM_CHAR: {
        // Ctrl with a letter is a command, not a character (AltGr, Ctrl+Alt, still types).
        if (keyDown(VK_CONTROL) && !keyDown(VK_MENU))
            return 0;
        // The character is taken as one UTF-16 unit.
        if (model_.typeChar(char16_t(wp)))
            revealCursorSideways();
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
        onMouse(msg, wp, lp);
        return 0;
    case WM_CAPTURECHANGED:
        // Losing capture to another window ends any drag in the model.
        model_.mouseRelease();
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        // Losing focus ends a drag. Either change redraws the whole client area.
        if (msg == WM_KILLFOCUS)
            model_.mouseRelease();
        InvalidateRect(hwnd_, nullptr, FALSE);
        return 0;
    case WM_GETOBJECT:
        // Screen readers: a text field whose value is the rows on screen.
        return answerGetObject(hwnd_, wp, lp, accessibleName_, [this] { return visibleText(); });
    case WM_GETTEXTLENGTH:
        // This is the length in wchar_t, without the terminator.
        return LRESULT(visibleText().size());
    case WM_GETTEXT: {
        // wp is the buffer size in characters, terminator included. No buffer or no room gives 0.
        if (wp == 0 || !lp)
            return 0;
        const std::wstring text = visibleText();
        // At most wp-1 characters are copied to leave room for the terminator, so a 10-character
        // buffer gets 9.
        const size_t n = std::min(text.size(), size_t(wp) - 1);
        auto* out = reinterpret_cast<wchar_t*>(lp);
        std::copy_n(text.data(), n, out);
        out[n] = L'\0';
        return LRESULT(n);
    }
    default:
        break;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

} // namespace kestro::win

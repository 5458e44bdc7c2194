/*
 * A blank child window that stands in for the hex editor. It keeps the bytes in data_, copies them
 * in and out within bounds, and prints offsets in hex. create hands the new object to
 * CreateWindowExW, proc stores it in the window's user data, and the window deletes it on
 * WM_NCDESTROY, so the window owns it.
 */
#include "win/HexPlaceholder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kestro::win {

namespace {
const wchar_t* const ClassName = L"KestroHexPlaceholder";
}

HexPlaceholder* HexPlaceholder::create(HWND parent, int controlId, int x, int y, int w, int h)
{
    // The window class is registered on the first call only.
    static bool registered = false;
    if (!registered) {
        WNDCLASSW c{};
        c.lpfnWndProc = proc;
        c.hInstance = GetModuleHandleW(nullptr);
        c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        c.lpszClassName = ClassName;
        RegisterClassW(&c);
        registered = true;
    }
    // The window owns this object and deletes it in WM_NCDESTROY, so callers must not delete it.
    auto* view = new HexPlaceholder;
    view->hwnd_ = CreateWindowExW(WS_EX_CLIENTEDGE, ClassName, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, x, y, w, h,
                                  parent, reinterpret_cast<HMENU>(INT_PTR(controlId)), GetModuleHandleW(nullptr), view);
    return view;
}

HexPlaceholder* HexPlaceholder::fromHwnd(HWND h)
{
    return reinterpret_cast<HexPlaceholder*>(GetWindowLongPtrW(h, GWLP_USERDATA));
}

void HexPlaceholder::WriteBuffer(const uint8_t* src, int start, int count)
{
    // An out-of-range request copies nothing, not even part of it. With dataSize 16, start 10 and
    // count 8 reach 18, so the call is dropped.
    if (start < 0 || count < 0 || start + count > dataSize())
        return;
    std::memcpy(data_.data() + start, src, size_t(count));
}

void HexPlaceholder::ReadBuffer(uint8_t* dst, int start, int count) const
{
    if (start < 0 || count < 0 || start + count > dataSize())
        return;
    std::memcpy(dst, data_.data() + start, size_t(count));
}

std::string HexPlaceholder::GetOffsetString(int pos) const
{
    char buf[16];
    // Padded to at least five digits: pos 255 gives "000FF".
    std::snprintf(buf, sizeof buf, "%05X", unsigned(pos));
    return buf;
}

LRESULT CALLBACK HexPlaceholder::proc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = fromHwnd(h);
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        RECT r;
        GetClientRect(h, &r);
        FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOW));
        EndPaint(h, &ps);
        return 0;
    }
    case WM_NCDESTROY:
        // Cleared before the delete, so a later fromHwnd gets null.
        SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        delete self;
        break;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

} // namespace kestro::win

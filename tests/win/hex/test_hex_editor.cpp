// The Win32 hex editor control, for real: created in a top-level window, driven through the
// messages Windows sends it (keys, characters, mouse, scroll bars, the wheel), checked through its
// model (data, change marks, cursor, selection), its scroll bars, its window text and its pixels.
#include "win/hex/HexEditor.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <oleacc.h>

#include <string>
#include <vector>

namespace {

using kestro::win::HexEditor;

constexpr int kImageSize = 0x60000;
constexpr int kRows = kImageSize / 16;
constexpr int kEditorId = 1001;

LRESULT CALLBACK frameProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

HWND makeFrame()
{
    static bool registered = false;
    if (!registered) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = frameProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KestroHexTestFrame";
        RegisterClassW(&wc);
        registered = true;
    }
    return CreateWindowExW(0, L"KestroHexTestFrame", L"Kestro", WS_OVERLAPPEDWINDOW, 0, 0, 700, 700, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

void pump()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Holds Shift and Ctrl as the thread's keyboard state (what GetKeyState reads) while it lives.
class Modifiers {
public:
    Modifiers(bool shift, bool ctrl)
    {
        GetKeyboardState(saved_);
        BYTE keys[256];
        std::copy(saved_, saved_ + 256, keys);
        keys[VK_SHIFT] = shift ? 0x80 : 0;
        keys[VK_CONTROL] = ctrl ? 0x80 : 0;
        SetKeyboardState(keys);
    }
    ~Modifiers() { SetKeyboardState(saved_); }

private:
    BYTE saved_[256];
};

class HexEditorTest : public ::testing::Test {
protected:
    // One top-level window for all the tests (showing and hiding one takes long under Wine
    // without a window manager); a fresh editor in it for each test.
    static inline HWND frame = nullptr;
    HexEditor* view = nullptr;
    int notices = 0;

    static void SetUpTestSuite()
    {
        frame = makeFrame();
        ShowWindow(frame, SW_SHOW);
        pump();
    }
    static void TearDownTestSuite()
    {
        DestroyWindow(frame);
        pump();
    }
    void SetUp() override
    {
        ASSERT_TRUE(frame);
        view = HexEditor::create(frame, kEditorId, 0, 0, 535, 578);
        ASSERT_TRUE(view);
        view->onSelectionChanged = [this] { ++notices; };
        view->model().setDataSize(kImageSize);
        SetFocus(view->hwnd());
        pump();
        notices = 0;
    }
    void TearDown() override
    {
        for (HWND child = GetWindow(frame, GW_CHILD); child; child = GetWindow(frame, GW_CHILD))
            DestroyWindow(child);
        pump();
    }

    kestro::HexEditorModel& model() { return view->model(); }
    LRESULT send(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return SendMessageW(view->hwnd(), msg, wp, lp); }
    void key(WPARAM vk, bool shift = false, bool ctrl = false)
    {
        Modifiers m(shift, ctrl);
        send(WM_KEYDOWN, vk, 1);
        send(WM_KEYUP, vk, 1u << 31 | 1u << 30 | 1);
    }
    void type(const std::wstring& s)
    {
        for (wchar_t c : s)
            send(WM_CHAR, c, 1);
    }
    // The middle of a byte's cell in the client area.
    LPARAM pointOf(int pos, bool charField)
    {
        const RECT r = view->byteRect(pos, charField);
        return MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    std::wstring windowText()
    {
        const int n = GetWindowTextLengthW(view->hwnd());
        std::wstring s(size_t(n) + 1, L'\0');
        const int got = GetWindowTextW(view->hwnd(), s.data(), n + 1);
        s.resize(size_t(got));
        return s;
    }
    int scrollPos(int bar)
    {
        SCROLLINFO si{};
        si.cbSize = sizeof si;
        si.fMask = SIF_POS;
        GetScrollInfo(view->hwnd(), bar, &si);
        return si.nPos;
    }
    // The control drawn into a bitmap (WM_PRINTCLIENT), read back pixel by pixel.
    std::vector<COLORREF> pixels(int* width)
    {
        RECT rc{};
        GetClientRect(view->hwnd(), &rc);
        HDC screen = GetDC(nullptr);
        HDC dc = CreateCompatibleDC(screen);
        HBITMAP bmp = CreateCompatibleBitmap(screen, rc.right, rc.bottom);
        HGDIOBJ old = SelectObject(dc, bmp);
        send(WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
        std::vector<COLORREF> out;
        for (int y = 0; y < rc.bottom; ++y)
            for (int x = 0; x < rc.right; ++x)
                out.push_back(GetPixel(dc, x, y));
        SelectObject(dc, old);
        DeleteObject(bmp);
        DeleteDC(dc);
        ReleaseDC(nullptr, screen);
        *width = rc.right;
        return out;
    }
};

TEST_F(HexEditorTest, IsAChildControlFoundByItsWindow)
{
    EXPECT_EQ(GetDlgCtrlID(view->hwnd()), kEditorId);
    EXPECT_EQ(GetParent(view->hwnd()), frame);
    const LONG style = GetWindowLongW(view->hwnd(), GWL_STYLE);
    // The horizontal bar shows only while the rows are wider than the editor (below).
    for (LONG bit : {WS_CHILD, WS_VISIBLE, WS_TABSTOP, WS_VSCROLL})
        EXPECT_TRUE(style & bit) << std::hex << bit;
    EXPECT_EQ(HexEditor::fromHwnd(view->hwnd()), view);
    EXPECT_EQ(HexEditor::fromHwnd(frame), nullptr);
    EXPECT_EQ(HexEditor::fromHwnd(nullptr), nullptr);
    // A second control in the same window: the class is registered once, each has its own model.
    HexEditor* second = HexEditor::create(frame, kEditorId + 1, 540, 0, 150, 200);
    ASSERT_TRUE(second);
    EXPECT_NE(&second->model(), &model());
    EXPECT_EQ(second->model().dataSize(), 0);
    // A whole row, offset, 16 bytes and 16 characters, fits the editor's width.
    RECT rc{};
    GetClientRect(view->hwnd(), &rc);
    EXPECT_LE(view->layout().contentWidth(), rc.right);
    EXPECT_TRUE(view->fontFace() == L"Liberation Mono" || view->fontFace() == L"Courier New");
}

TEST_F(HexEditorTest, TypingInBothFieldsChangesAndMarksBytes)
{
    type(L"12aB");
    EXPECT_EQ(model().byteAt(0), 0x12);
    EXPECT_EQ(model().byteAt(1), 0xAB);
    EXPECT_TRUE(model().isChanged(0));
    EXPECT_TRUE(model().isChanged(1));
    EXPECT_FALSE(model().isChanged(2));
    EXPECT_EQ(model().GetCursorPos(), 2);
    type(L"xz "); // not hex digits: nothing happens
    EXPECT_EQ(model().changedCount(), 2);

    key(VK_TAB, false, true); // Ctrl+Tab: the character field
    EXPECT_TRUE(model().cursorInCharField());
    type(L"Жz№");
    EXPECT_EQ(model().byteAt(2), 0xC6);
    EXPECT_EQ(model().byteAt(3), 'z');
    EXPECT_EQ(model().byteAt(4), 0xB9);
    EXPECT_EQ(model().GetCursorPos(), 5);
    {
        Modifiers ctrl(false, true); // Ctrl+V's character is a command, not a byte
        send(WM_CHAR, 0x16, 1);
    }
    EXPECT_EQ(model().GetCursorPos(), 5);

    // The program's edit capture sees the typed bytes; an editor refresh clears their marks.
    std::vector<uint8_t> image(kImageSize);
    model().ReadBuffer(image.data(), 0, kImageSize);
    EXPECT_EQ(image[1], 0xAB);
    std::vector<uint8_t> fill(kImageSize, 0xFF);
    model().WriteBuffer(fill.data(), 0, kImageSize);
    view->Repaint();
    EXPECT_EQ(model().changedCount(), 0);
    EXPECT_EQ(model().byteAt(1), 0xFF);

    // Tab alone is the dialog's (focus), Ctrl+Tab the editor's.
    MSG tab{view->hwnd(), WM_KEYDOWN, VK_TAB, 0, 0, {}};
    EXPECT_FALSE(send(WM_GETDLGCODE, VK_TAB, reinterpret_cast<LPARAM>(&tab)) & DLGC_WANTTAB);
    {
        Modifiers ctrl(false, true);
        EXPECT_TRUE(send(WM_GETDLGCODE, VK_TAB, reinterpret_cast<LPARAM>(&tab)) & DLGC_WANTTAB);
    }
    EXPECT_TRUE(send(WM_GETDLGCODE) & DLGC_WANTARROWS);
    EXPECT_TRUE(send(WM_GETDLGCODE) & DLGC_WANTCHARS);
}

TEST_F(HexEditorTest, KeysMoveTheCursorTheSelectionAndTheScrollBar)
{
    const int page = model().visibleRows();
    ASSERT_GT(page, 10);
    struct Step { WPARAM vk; bool shift, ctrl; int cursor, top; };
    const Step steps[] = {
        {VK_RIGHT, false, false, 1, 0},
        {VK_DOWN, false, false, 0x11, 0},
        {VK_END, false, false, 0x1F, 0},
        {VK_HOME, false, false, 0x10, 0},
        {VK_NEXT, false, false, 0x10 + page * 16, page},
        {VK_PRIOR, false, false, 0x10, 0},
        {VK_END, false, true, kImageSize - 1, kRows - page},
        {VK_HOME, false, true, 0, 0},
    };
    for (const Step& s : steps) {
        key(s.vk, s.shift, s.ctrl);
        EXPECT_EQ(model().GetCursorPos(), s.cursor) << "key " << s.vk;
        EXPECT_EQ(model().topRow(), s.top) << "key " << s.vk;
        EXPECT_EQ(scrollPos(SB_VERT), s.top) << "key " << s.vk;
    }
    key(VK_RIGHT, true);
    key(VK_DOWN, true);
    EXPECT_TRUE(model().hasSelection());
    EXPECT_EQ(model().selFirst(), 0);
    EXPECT_EQ(model().selLast(), 0x11);
    key(VK_LEFT);
    EXPECT_FALSE(model().hasSelection());
}

TEST_F(HexEditorTest, MouseClickAndDragInEitherField)
{
    send(WM_LBUTTONDOWN, MK_LBUTTON, pointOf(0x35, true));
    EXPECT_EQ(model().GetCursorPos(), 0x35);
    EXPECT_TRUE(model().cursorInCharField());
    send(WM_MOUSEMOVE, MK_LBUTTON, pointOf(0x52, true));
    send(WM_LBUTTONUP, 0, pointOf(0x52, true));
    EXPECT_EQ(model().selFirst(), 0x35);
    EXPECT_EQ(model().selLast(), 0x52);
    send(WM_MOUSEMOVE, 0, pointOf(0x60, true)); // the button is up: no drag
    EXPECT_EQ(model().GetCursorPos(), 0x52);

    send(WM_LBUTTONDOWN, MK_LBUTTON, pointOf(0x07, false));
    send(WM_LBUTTONUP, 0, pointOf(0x07, false));
    EXPECT_FALSE(model().cursorInCharField());
    EXPECT_EQ(model().GetCursorPos(), 0x07);
    EXPECT_FALSE(model().hasSelection());
    send(WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, pointOf(0x0A, false));
    send(WM_LBUTTONUP, 0, pointOf(0x0A, false));
    EXPECT_EQ(model().selFirst(), 0x07);
    EXPECT_EQ(model().selLast(), 0x0A);

    // A click on the ruler or the offset column moves nothing; the click gave the focus.
    send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 40));
    send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(200, 2));
    EXPECT_EQ(model().GetCursorPos(), 0x0A);
    EXPECT_EQ(GetFocus(), view->hwnd());
}

TEST_F(HexEditorTest, ScrollBarsAndWheelMoveTheView)
{
    const int page = model().visibleRows();
    send(WM_VSCROLL, SB_PAGEDOWN);
    EXPECT_EQ(model().topRow(), page);
    send(WM_VSCROLL, SB_LINEDOWN);
    EXPECT_EQ(model().topRow(), page + 1);
    send(WM_VSCROLL, SB_BOTTOM);
    EXPECT_EQ(model().topRow(), kRows - page);
    EXPECT_EQ(scrollPos(SB_VERT), kRows - page);
    send(WM_VSCROLL, SB_LINEDOWN); // already at the end
    EXPECT_EQ(model().topRow(), kRows - page);
    send(WM_VSCROLL, SB_TOP);
    send(WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-2 * WHEEL_DELTA)));
    EXPECT_EQ(model().topRow(), 6);
    send(WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(5 * WHEEL_DELTA)));
    EXPECT_EQ(model().topRow(), 0);
    EXPECT_EQ(model().GetCursorPos(), 0); // scrolling moves no cursor
    // A touchpad's small deltas add up: 8 x -15 is one notch, three rows.
    for (int i = 0; i < 8; ++i)
        send(WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-15)));
    EXPECT_EQ(model().topRow(), 3);
    for (int i = 0; i < 3; ++i)
        send(WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(40)));
    EXPECT_EQ(model().topRow(), 0);

    // The slot jump of the program: the slot's first row on top, the bar with it.
    model().setSelStart(0x5FFF0);
    model().setSelStart(0x30000);
    EXPECT_EQ(model().topRow(), 0x3000);
    EXPECT_EQ(scrollPos(SB_VERT), 0x3000);

    // A narrow editor scrolls sideways to the cursor's cell, in the field that holds it.
    SetWindowPos(view->hwnd(), nullptr, 0, 0, 200, 300, SWP_NOZORDER);
    model().setSelStart(0x3000F);
    key(VK_TAB, false, true);
    EXPECT_TRUE(GetWindowLongW(view->hwnd(), GWL_STYLE) & WS_HSCROLL);
    EXPECT_GT(scrollPos(SB_HORZ), 0);
    const RECT cell = view->byteRect(0x3000F, true);
    RECT rc{};
    GetClientRect(view->hwnd(), &rc);
    EXPECT_GE(cell.left, view->layout().offsetWidth() - 1);
    EXPECT_LE(cell.right, rc.right + 1);
    key(VK_HOME);
    key(VK_TAB, false, true);
    send(WM_HSCROLL, SB_LEFT);
    EXPECT_EQ(scrollPos(SB_HORZ), 0);
}

TEST_F(HexEditorTest, WindowTextIsTheRowsOnScreen)
{
    const std::vector<uint8_t> bytes = {0x41, 0x00, 0xC6, 0xFF};
    model().WriteBuffer(bytes.data(), 0x10, int(bytes.size()));
    const std::wstring text = windowText();
    const std::wstring row1 = L"00010  41 00 C6 FF 00 00 00 00 00 00 00 00 00 00 00 00  A.Жя............";
    EXPECT_EQ(text.substr(0, 6), L"00000 ");
    const size_t line2 = text.find(L"\r\n") + 2;
    EXPECT_EQ(text.substr(line2, row1.size()), row1);
    // One line per row on screen, and after the slot jump the rows from 0x48000.
    RECT rc{};
    GetClientRect(view->hwnd(), &rc);
    const int lines = view->layout().rowsOnScreen(rc.bottom);
    size_t count = 0;
    for (size_t at = text.find(L"\r\n"); at != std::wstring::npos; at = text.find(L"\r\n", at + 2))
        ++count;
    EXPECT_EQ(int(count), lines);
    model().setSelStart(0x5FFF0);
    model().setSelStart(0x48000);
    EXPECT_EQ(windowText().substr(0, 6), L"48000 ");
    // A short buffer gets what fits, ended.
    wchar_t small[8];
    EXPECT_EQ(GetWindowTextW(view->hwnd(), small, 8), 7);
    EXPECT_EQ(std::wstring(small), L"48000  ");
}

TEST_F(HexEditorTest, ScreenReadersGetATextFieldWithTheRowsAsItsValue)
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    model().setSelStart(0x5FFF0);
    model().setSelStart(0x18000);
    IAccessible* acc = nullptr;
    ASSERT_EQ(AccessibleObjectFromWindow(view->hwnd(), DWORD(OBJID_CLIENT), __uuidof(IAccessible),
                                         reinterpret_cast<void**>(&acc)), S_OK);
    ASSERT_TRUE(acc);
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR value = nullptr;
    ASSERT_EQ(acc->get_accValue(self, &value), S_OK);
    EXPECT_EQ(std::wstring(value, SysStringLen(value)), windowText());
    EXPECT_EQ(std::wstring(value, 6), L"18000 ");
    SysFreeString(value);
    VARIANT role;
    VariantInit(&role);
    ASSERT_EQ(acc->get_accRole(self, &role), S_OK);
    EXPECT_EQ(role.vt, VT_I4);
    EXPECT_EQ(role.lVal, ROLE_SYSTEM_TEXT);
    // Where it is and that it has the focus.
    LONG x = 0, y = 0, w = 0, h = 0;
    EXPECT_EQ(acc->accLocation(&x, &y, &w, &h, self), S_OK);
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
    VARIANT state;
    VariantInit(&state);
    ASSERT_EQ(acc->get_accState(self, &state), S_OK);
    EXPECT_TRUE(state.lVal & STATE_SYSTEM_FOCUSABLE);
    EXPECT_TRUE(state.lVal & STATE_SYSTEM_FOCUSED);
    RECT screen{};
    GetClientRect(view->hwnd(), &screen);
    MapWindowPoints(view->hwnd(), nullptr, reinterpret_cast<POINT*>(&screen), 2);
    EXPECT_EQ(x, screen.left);
    EXPECT_EQ(w, screen.right - screen.left);
    acc->Release();
    CoUninitialize();
}

// A screen reader may keep the object after the control has gone (its window destroyed, the view
// deleted with it): the object says it is no longer there and reads nothing of the deleted view.
TEST_F(HexEditorTest, AnAccessibleObjectKeptAfterTheControlIsGoneSaysSo)
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IAccessible* acc = nullptr;
    ASSERT_EQ(AccessibleObjectFromWindow(view->hwnd(), DWORD(OBJID_CLIENT), __uuidof(IAccessible),
                                         reinterpret_cast<void**>(&acc)), S_OK);
    ASSERT_TRUE(acc);
    DestroyWindow(view->hwnd());
    view = nullptr;
    pump();
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR value = nullptr;
    EXPECT_EQ(acc->get_accValue(self, &value), CO_E_OBJNOTCONNECTED);
    EXPECT_EQ(value, nullptr);
    VARIANT state;
    VariantInit(&state);
    EXPECT_EQ(acc->get_accState(self, &state), CO_E_OBJNOTCONNECTED);
    LONG x = 0, y = 0, w = 0, h = 0;
    EXPECT_EQ(acc->accLocation(&x, &y, &w, &h, self), CO_E_OBJNOTCONNECTED);
    acc->Release();
    CoUninitialize();
}

TEST_F(HexEditorTest, OneNoticeForARunOfChanges)
{
    key(VK_RIGHT);
    key(VK_RIGHT);
    type(L"5");
    type(L"5");
    std::vector<uint8_t> page(256, 0x11);
    model().WriteBuffer(page.data(), 0, 256);
    EXPECT_EQ(notices, 0); // delivered when the message loop turns
    pump();
    EXPECT_EQ(notices, 1);
    pump();
    EXPECT_EQ(notices, 1);
    key(VK_LEFT);
    pump();
    EXPECT_EQ(notices, 2);
}

TEST_F(HexEditorTest, PaintsChangedBytesTheCursorAndTheRuler)
{
    send(WM_VSCROLL, SB_TOP);
    type(L"AB"); // byte 0 typed by the operator; the cursor on byte 1
    int w = 0;
    std::vector<COLORREF> px = pixels(&w);
    auto at = [&](int x, int y) { return px[size_t(y) * size_t(w) + size_t(x)]; };
    const RECT changed = view->byteRect(0, false);
    const int lineH = view->layout().lineHeight();
    // The changed byte's cell: light yellow behind maroon digits.
    int yellow = 0, maroon = 0;
    for (int y = changed.top; y < changed.bottom; ++y)
        for (int x = changed.left; x < changed.right; ++x) {
            yellow += at(x, y) == RGB(255, 255, 168);
            maroon += at(x, y) == RGB(0x80, 0, 0);
        }
    EXPECT_GT(yellow, 0);
    EXPECT_GT(maroon, 0);
    // The cursor's frame (focused: medium grey) around byte 1 in the hex field.
    const RECT cur = view->byteRect(1, false);
    EXPECT_EQ(at(cur.left + 1, cur.top + 1), RGB(0xA0, 0xA0, 0xA4));
    // The ruler and the offset column in the button face; a plain byte's digits in navy or blue.
    EXPECT_EQ(at(1, 1), GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(at(1, lineH + 3 * lineH + 1), GetSysColor(COLOR_BTNFACE));
    const RECT plain = view->byteRect(0x42, false);
    int navy = 0;
    for (int y = plain.top; y < plain.bottom; ++y)
        for (int x = plain.left; x < plain.right; ++x)
            navy += at(x, y) == RGB(0, 0, 0x80);
    EXPECT_GT(navy, 0);

    // Unfocused: the cursor frame turns aqua and the selection is not shown.
    SetFocus(frame);
    px = pixels(&w);
    EXPECT_EQ(at(cur.left + 1, cur.top + 1), RGB(0, 0xFF, 0xFF));
}

TEST_F(HexEditorTest, RepaintKeepsTheLastRequest)
{
    // A burst of refreshes, as a chip read makes one a page: the last data reaches the screen by
    // the frame timer, and nothing is owed afterwards.
    std::vector<uint8_t> data(kImageSize);
    for (int i = 0; i < 50; ++i) {
        std::fill(data.begin(), data.end(), uint8_t(i));
        model().WriteBuffer(data.data(), 0, kImageSize);
        view->Repaint();
    }
    for (int i = 0; i < 20; ++i) {
        Sleep(10);
        pump();
    }
    RECT pending{};
    EXPECT_FALSE(GetUpdateRect(view->hwnd(), &pending, FALSE));
    EXPECT_NE(windowText().find(L"00000  31 31 31"), std::wstring::npos);
}

} // namespace

// What a screen reader gets from the window's own text controls, the operator log and the hex
// editor, asked for as the system asks for it (WM_GETOBJECT): one kind of accessible object for
// both, a named text whose value is what the control shows now, with its place and focus.
#include "WinWindowRig.h"

#include <oleacc.h>

#include <array>

namespace kestro::test {
namespace {

using namespace kestro::win;

struct TextControl {
    const char* what;
    HWND (*hwnd)(TForm1&);
    const char* name;
    // What the operator types there (after a key that places the caret), and a piece of the text
    // it makes.
    int place;
    const wchar_t* typed;
    const char* afterTyping;
};

const TextControl kTextControls[] = {
    {"the log", [](TForm1& f) { return f.Edit->hwnd(); }, "Журнал", VK_END, L" ок", "Программатор подключен. ок\r\n"},
    {"the hex editor", [](TForm1& f) { return f.MPHexEditor1->hwnd(); }, "Образ памяти", VK_HOME, L"ab",
     "00000  AB 00 00"},
};

VARIANT self()
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = CHILDID_SELF;
    return v;
}

std::string take(BSTR s)
{
    const std::string out = s ? narrow(std::wstring(s, SysStringLen(s))) : std::string();
    SysFreeString(s);
    return out;
}

std::string value(IAccessible* acc)
{
    BSTR v = nullptr;
    EXPECT_EQ(acc->get_accValue(self(), &v), S_OK);
    return take(v);
}

LONG state(IAccessible* acc)
{
    VARIANT s;
    VariantInit(&s);
    EXPECT_EQ(acc->get_accState(self(), &s), S_OK);
    EXPECT_EQ(s.vt, VT_I4);
    return s.lVal;
}

TEST_F(WinWindow, TextControlsAnswerScreenReadersThroughOneObject)
{
    open();
    for (const TextControl& c : kTextControls) {
        SCOPED_TRACE(c.what);
        const HWND h = c.hwnd(*w);
        IAccessible* acc = nullptr;
        ASSERT_EQ(AccessibleObjectFromWindow(h, DWORD(OBJID_CLIENT), __uuidof(IAccessible), reinterpret_cast<void**>(&acc)),
                  S_OK);
        ASSERT_NE(acc, nullptr);

        BSTR name = nullptr;
        ASSERT_EQ(acc->get_accName(self(), &name), S_OK);
        EXPECT_EQ(take(name), c.name);
        VARIANT role;
        VariantInit(&role);
        ASSERT_EQ(acc->get_accRole(self(), &role), S_OK);
        EXPECT_EQ(role.vt, VT_I4);
        EXPECT_EQ(role.lVal, ROLE_SYSTEM_TEXT);

        // The value is the control's text when asked: the same object tells what was typed since.
        const std::string before = value(acc);
        EXPECT_EQ(before, windowText(h));
        SetFocus(h);
        SendMessageW(h, WM_KEYDOWN, WPARAM(c.place), 1);
        SendMessageW(h, WM_KEYUP, WPARAM(c.place), 1u << 31 | 1u << 30 | 1);
        for (const wchar_t* t = c.typed; *t; ++t)
            SendMessageW(h, WM_CHAR, WPARAM(*t), 1);
        const std::string after = value(acc);
        EXPECT_NE(after, before);
        EXPECT_EQ(after, windowText(h));
        EXPECT_NE(after.find(c.afterTyping), std::string::npos) << after.substr(0, 200);

        // Focused while it has the keyboard focus, and only then.
        EXPECT_EQ(state(acc) & (STATE_SYSTEM_FOCUSABLE | STATE_SYSTEM_FOCUSED), STATE_SYSTEM_FOCUSABLE | STATE_SYSTEM_FOCUSED);
        VARIANT focus;
        VariantInit(&focus);
        EXPECT_EQ(acc->get_accFocus(&focus), S_OK);
        EXPECT_EQ(focus.vt, VT_I4);
        EXPECT_EQ(focus.lVal, CHILDID_SELF);
        SetFocus(w->ComboBoxN);
        EXPECT_EQ(state(acc) & (STATE_SYSTEM_FOCUSABLE | STATE_SYSTEM_FOCUSED), STATE_SYSTEM_FOCUSABLE);
        EXPECT_EQ(acc->get_accFocus(&focus), S_FALSE);
        EXPECT_EQ(focus.vt, VT_EMPTY);

        // Its place on the screen is its client area; a point there is the control itself.
        RECT client{};
        GetClientRect(h, &client);
        MapWindowPoints(h, nullptr, reinterpret_cast<POINT*>(&client), 2);
        LONG x = 0, y = 0, cx = 0, cy = 0;
        ASSERT_EQ(acc->accLocation(&x, &y, &cx, &cy, self()), S_OK);
        using Place = std::array<LONG, 4>;
        EXPECT_EQ((Place{x, y, cx, cy}), (Place{client.left, client.top, client.right - client.left, client.bottom - client.top}));
        EXPECT_GT(cx, 0);
        EXPECT_GT(cy, 0);
        VARIANT hit;
        VariantInit(&hit);
        EXPECT_EQ(acc->accHitTest(x + cx / 2, y + cy / 2, &hit), S_OK);
        EXPECT_EQ(hit.lVal, CHILDID_SELF);

        // Its parent is its window's own object (the frame), which the system answers for.
        IDispatch* parent = nullptr;
        ASSERT_EQ(acc->get_accParent(&parent), S_OK);
        ASSERT_NE(parent, nullptr);
        IAccessible* frame = nullptr;
        ASSERT_EQ(parent->QueryInterface(__uuidof(IAccessible), reinterpret_cast<void**>(&frame)), S_OK);
        HWND of = nullptr;
        EXPECT_EQ(WindowFromAccessibleObject(frame, &of), S_OK);
        EXPECT_EQ(of, h);
        frame->Release();
        parent->Release();
        acc->Release();
    }
}

} // namespace
} // namespace kestro::test

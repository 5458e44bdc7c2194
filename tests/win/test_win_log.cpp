// The Win32 operator log inside the real window: the program's lines and their colours, the bit
// rendering, typing and editing by keys, Clear Screen from the popup menu, scrolling to the
// newest line, and the text it gives through its window text.
#include "WinWindowRig.h"

#include <oleacc.h>

namespace kestro::test {
namespace {

using namespace kestro::win;

void type(HWND h, const wchar_t* text)
{
    for (; *text; ++text)
        SendMessageW(h, WM_CHAR, WPARAM(*text), 0);
}

void key(HWND h, int vk)
{
    SendMessageW(h, WM_KEYDOWN, WPARAM(vk), 0);
    SendMessageW(h, WM_KEYUP, WPARAM(vk), 0);
}

TEST_F(WinWindow, BitRenderingColoursEachDigit)
{
    open();
    model->orChip(0, 0x3C);
    w->MPHexEditor1->model().WriteBuffer(reinterpret_cast<const uint8_t*>("\x0F"), 0, 1);
    click(IdToolButtonVer);
    const LogDocument& d = w->log().document();
    const int line = 3; // banner, found, "Верификация.", the mismatch
    ASSERT_EQ(utf8(d.lineText(line)), "Oшибка сравнения по адресу: 00000: 00001111");
    const int first = d.lineLength(line) - 8;
    // Digits 3 and 4 (the chip's 1s against the image's 0s): red background; 7 and 8 (the image's
    // 1s the chip lacks): red text; all eight bold; the text before them in the line's look.
    for (int i = 0; i < 8; ++i) {
        const LogFormat f = d.formatAt(line, first + i);
        EXPECT_TRUE(f.bold) << i;
        EXPECT_EQ(f.hasBackground, i == 2 || i == 3) << i;
        if (f.hasBackground) {
            EXPECT_EQ(f.background, kLogRed);
        }
        EXPECT_EQ(!f.autoColor && f.color == kLogRed, i >= 6) << i;
    }
    EXPECT_FALSE(d.formatAt(line, 0).bold);
    EXPECT_TRUE(d.formatAt(line, 0).autoColor);
}

TEST_F(WinWindow, LogTextTypingClearScreenAndScrolling)
{
    open();
    HWND edit = w->Edit->hwnd();
    EXPECT_EQ(windowText(edit),
              "Kestro V 4.0 - программатор Kelva-2, Tesarko, 2013\r\nПрограмматор подключен.\r\n");
    // The operator types a note at the end of the log: at the caret, which rests at the start of
    // the last coloured line.
    SetFocus(edit);
    key(edit, VK_END);
    type(edit, L" ок\rзаметка");
    EXPECT_EQ(utf8(w->log().document().lineText(1)), "Программатор подключен. ок");
    EXPECT_EQ(utf8(w->log().document().lineText(2)), "заметка");
    key(edit, VK_LEFT);
    SendMessageW(edit, WM_CHAR, L'\b', 0);
    EXPECT_EQ(utf8(w->log().document().lineText(2)), "замета");
    // A verify writes after it, each line in its own look, and the view follows the newest line.
    for (int i = 0; i < 40; ++i)
        model->orChip(i, 0x01);
    click(IdToolButtonVer);
    EXPECT_EQ(log().back(), a("Операция выполнена."));
    EXPECT_EQ(log()[log().size() - 2], r("Несовпадений: 40"));
    EXPECT_TRUE(w->log().lastLineVisible());
    EXPECT_EQ(w->log().caret(), (LogPos{w->log().document().lineCount() - 1, 0}));
    // Clear Screen, the popup menu's one item: the next line is the first.
    SendMessageW(edit, WM_COMMAND, LogView::IdClearScreen, 0);
    EXPECT_EQ(windowText(edit), "");
    click(IdToolButtonStop); // nothing runs
    model->clearCommands();
    click(IdToolButtonVer);
    EXPECT_EQ(log().front(), a("Верификация."));
    // Selecting all and deleting leaves one empty line.
    w->log().selectAll();
    key(edit, VK_DELETE);
    EXPECT_EQ(windowText(edit), "\r\n");
}

// What a screen reader asks the log's accessible object: a named text whose value is the log.
TEST_F(WinWindow, LogTellsItsTextToAssistiveTechnology)
{
    open();
    // The object as the log hands it out (test_win_accessible.cpp asks for it through
    // WM_GETOBJECT, as the system does, with the hex editor's).
    IAccessible* acc = w->log().accessibleObject();
    ASSERT_NE(acc, nullptr);
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR value = nullptr, name = nullptr;
    ASSERT_EQ(acc->get_accValue(self, &value), S_OK);
    EXPECT_EQ(narrow(value), "Kestro V 4.0 - программатор Kelva-2, Tesarko, 2013\r\nПрограмматор подключен.\r\n");
    ASSERT_EQ(acc->get_accName(self, &name), S_OK);
    EXPECT_EQ(narrow(name), "Журнал");
    VARIANT role{};
    ASSERT_EQ(acc->get_accRole(self, &role), S_OK);
    EXPECT_EQ(role.lVal, ROLE_SYSTEM_TEXT);
    SysFreeString(value);
    SysFreeString(name);
    acc->Release();
}

TEST_F(WinWindow, LogPaintsOnlyFramesNotLines)
{
    open();
    const int before = w->log().framesPainted();
    for (int i = 0; i < 2000; ++i) {
        w->log().addPlainLine(u"Oшибка сравнения по адресу: 00000:");
        w->log().colorByte(uint8_t(i), uint8_t(~i));
        TForm1::dispatchPending();
    }
    EXPECT_LT(w->log().framesPainted() - before, 1000) << "a frame for a display refresh, not one a line";
    EXPECT_EQ(w->log().document().lineCount(), 2 + 2000);
}

} // namespace
} // namespace kestro::test

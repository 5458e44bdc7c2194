// The Win32 window under Wine on the in-process emulated programmer: start-up, the controls in
// their places, the operations through the tool bar's buttons, Stop, closing during a pass, a
// click queued during an operation, loads and saves through the dialogs' code paths, a device
// notice during an operation, the refused platform.
#include "WinWindowRig.h"

#include "image/ChipGeometry.h"
#include "link/Protocol.h"
#include "support/Files.h"
#include "win/Dialogs.h"

#include <dbt.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

namespace kestro::test {
namespace {

using namespace kestro::win;

// Builds a chip-sized byte pattern from a seed, and mt19937 makes the same seed always give the
// same bytes. The mask 0x7E keeps every byte even and at most 0x7E, so no byte can equal the 0xFF
// fill. The read tests rely on this to tell bytes that were read from bytes that were filled.
std::array<uint8_t, sim::ChipSize> pattern(uint8_t seed)
{
    std::array<uint8_t, sim::ChipSize> c;
    std::mt19937 rng(seed);
    for (auto& b : c)
        b = uint8_t(rng() & 0x7E);
    return c;
}

// GetWindowRect gives screen coordinates, and MapWindowPoints with a null source converts both
// corners (the RECT read as two POINTs) into the parent's client coordinates. For example, a child
// whose screen left is 100, in a parent whose client origin is at screen x 90, comes back with
// left 10.
RECT rectIn(HWND child, HWND parent)
{
    RECT r;
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

std::string comboItem(HWND combo, int i)
{
    // The buffer starts zeroed, so if CB_GETLBTEXT fails and writes nothing, the result is an
    // empty string rather than garbage.
    wchar_t buf[64]{};
    SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), LPARAM(buf));
    return narrow(buf);
}

// ---- Start-up ----

struct StartCase {
    // The name serves PrintTo and the instantiation's test name. The other fields give whether the
    // programmer is attached when the window opens, the log expected right after start-up, and
    // whether the guard is enabled then.
    const char* name;
    bool programmer;
    SeenLines lines;
    bool guard;
};
// gtest calls this overload to print a failing case by its name instead of dumping its bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

struct StartUp : WinWindow, ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUp, LinesControlsAndStop)
{
    // Both cases check that Stop, Open, Save and Exit stay enabled and that the selectors stay
    // usable, whether or not a programmer was found.
    const StartCase& c = GetParam();
    open(c.programmer);
    EXPECT_EQ(log(), c.lines);
    EXPECT_EQ(guardEnabled(), c.guard);
    for (int id : {IdToolButtonOpn, IdToolButtonSav, IdToolButtonStop, IdToolButtonEx})
        EXPECT_TRUE(buttonEnabled(id)) << id;
    for (HWND h : {w->ComboV, w->ComboBoxF})
        EXPECT_TRUE(IsWindowEnabled(h));
    // The stop flag is set while no operation runs; the Paths test checks that it is set again
    // after every operation.
    EXPECT_TRUE(w->session().StopFlag);
    click(IdToolButtonStop); // nothing runs: nothing to stop
    EXPECT_EQ(log(), c.lines);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(w->progressState(), pbsPaused);
    // With wParam FALSE, PBM_GETRANGE returns the range's upper limit, so this checks the high
    // limit only.
    EXPECT_EQ(SendMessageW(w->JvProgressBar1, PBM_GETRANGE, FALSE, 0), 383);
}

// The two cases differ only in the second start-up line and in whether the guard ends up enabled.
const StartCase startCases[] = {
    {"ProgrammerFound", true,
     {a("Kestro V 4.0 - программатор Kelva-2, Tesarko, 2013"), a("Программатор подключен.")}, true},
    {"NoProgrammer", false,
     {a("Kestro V 4.0 - программатор Kelva-2, Tesarko, 2013"), r("Программатор отключен.")}, false},
};
// The generator turns each case's name into the test's name, so names must stay unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Window, StartUp, ::testing::ValuesIn(startCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WinWindow, RefusesAHostOutsideTheNtFamily)
{
    open(true, 1); // VER_PLATFORM_WIN32_WINDOWS
    const SeenLines refused{r("Программа работает только под Windows 2000 или XP!")};
    EXPECT_EQ(log(), refused);
    EXPECT_EQ(boxes, (std::vector<Box>{{"Внимание!", "Программа работает только под Windows 2000 или XP!"}}));
    EXPECT_FALSE(guardEnabled());
    // The catalog records every device opened for reading and for writing, so a sum of zero shows
    // that no device was touched.
    EXPECT_EQ(catalog.opened.size() + catalog.openedForWriting.size(), 0u) << "discovery never ran";
    click(IdToolButtonStop); // nothing runs: no line
    for (WPARAM event : {WPARAM(DBT_DEVICEARRIVAL), WPARAM(DBT_DEVICEREMOVECOMPLETE)})
        SendMessageW(w->hwnd(), WM_DEVICECHANGE, event, 0); // notices are ignored here
    EXPECT_EQ(log(), refused);
    EXPECT_EQ(catalog.opened.size() + catalog.openedForWriting.size(), 0u);
    // The refused window stays open after Stop and after both device notices; it only logs its
    // refusal and shows its box.
    EXPECT_TRUE(w->alive());
}

TEST_F(WinWindow, ControlsInTheirPlaces)
{
    open();
    // Sizes here are exact pixels for a 956 x 616 client area; a layout change must update every
    // rectangle below.
    EXPECT_EQ(windowText(w->hwnd()), "Kestro_Kelva");
    RECT client;
    GetClientRect(w->hwnd(), &client);
    EXPECT_EQ(client.right, 956);
    EXPECT_EQ(client.bottom, 616);
    // Each entry gives the control, the window its rectangle is measured in, and the expected
    // rectangle; a bottom of 0 means the bottom is not checked.
    struct Place {
        HWND h, parent;
        RECT r;
    };
    const Place places[] = {
        {w->StatusBar1, w->hwnd(), {0, 597, 956, 616}},   {w->JvProgressBar1, w->hwnd(), {0, 580, 956, 597}},
        {w->ToolBar1, w->hwnd(), {865, 0, 956, 580}},     {w->Panel1, w->hwnd(), {0, 0, 537, 580}},
        {w->Splitter1, w->hwnd(), {537, 0, 540, 580}},    {w->Panel2, w->hwnd(), {540, 0, 865, 580}},
        {w->Edit->hwnd(), w->Panel2, {1, 1, 324, 369}},   {w->Splitter2, w->Panel2, {1, 369, 324, 372}},
        {w->Panel3, w->Panel2, {1, 372, 324, 579}},       {w->MPHexEditor1->hwnd(), w->Panel1, {1, 1, 536, 579}},
        {w->ComboBoxN, w->Panel3, {16, 16, 90, 0}},       {w->ComboV, w->Panel3, {16, 40, 90, 0}},
        {w->ComboBoxF, w->Panel3, {16, 64, 90, 0}},       {w->Label5, w->Panel3, {96, 20, 215, 33}},
        {w->Label2, w->Panel3, {96, 44, 215, 57}},        {w->Label4, w->Panel3, {96, 68, 225, 81}},
        {w->CheckBox, w->Panel3, {16, 92, 149, 109}},
    };
    for (const Place& p : places) {
        const RECT r = rectIn(p.h, p.parent);
        // The control id is streamed into each failure message so a failing row can be found among
        // the seventeen entries.
        EXPECT_EQ(r.left, p.r.left) << GetDlgCtrlID(p.h);
        EXPECT_EQ(r.top, p.r.top) << GetDlgCtrlID(p.h);
        EXPECT_EQ(r.right, p.r.right) << GetDlgCtrlID(p.h);
        if (p.r.bottom) { // a drop-down list's height is that of its edit field
            EXPECT_EQ(r.bottom, p.r.bottom) << GetDlgCtrlID(p.h);
        }
    }
    // The tool bar: nine buttons in their order, seven shown, one a row, 87 x 52.
    struct Button {
        // Fields: the button's command id, its caption, its index in the image list, and whether
        // it is hidden.
        int id;
        const char* caption;
        int picture;
        bool hidden;
    };
    const Button buttons[] = {{IdToolButtonRd, "Чтение", 7, false},     {IdToolButtonVer, "Верификация", 8, false},
                              {IdToolButtonPrg, "Запись", 0, false},    {IdToolButtonPrg1, "Запись 1", 1, true},
                              {IdToolButtonOpn, "Загрузить", 4, false}, {IdToolButtonSav, "Сохранить", 5, false},
                              {IdToolButtonTst, "Тест", 3, true},       {IdToolButtonStop, "Стоп", 6, false},
                              {IdToolButtonEx, "Выход", 2, false}};
    // ASSERT rather than EXPECT, because the loop below reads indices 0 to 8 and would read past
    // the buttons if there were fewer.
    ASSERT_EQ(SendMessageW(w->ToolBar1, TB_BUTTONCOUNT, 0, 0), 9);
    int lastTop = -1;
    for (int i = 0; i < 9; ++i) {
        const Button& b = buttons[i];
        TBBUTTON tb{};
        // TB_GETBUTTON takes a position, while the messages that follow take the command id; this
        // is why the table's order must match the tool bar's.
        SendMessageW(w->ToolBar1, TB_GETBUTTON, WPARAM(i), LPARAM(&tb));
        EXPECT_EQ(tb.idCommand, b.id);
        EXPECT_EQ(tb.iBitmap, b.picture);
        wchar_t text[64]{};
        SendMessageW(w->ToolBar1, TB_GETBUTTONTEXTW, WPARAM(b.id), LPARAM(text));
        EXPECT_EQ(narrow(text), b.caption);
        // TB_ISBUTTONHIDDEN returns nonzero for a hidden button, so the result is reduced to a
        // bool before comparing.
        EXPECT_EQ(SendMessageW(w->ToolBar1, TB_ISBUTTONHIDDEN, WPARAM(b.id), 0) != 0, b.hidden) << b.caption;
        // Hidden buttons have no rectangle worth checking and take no row, so they are left out of
        // the row order.
        if (b.hidden)
            continue;
        RECT r{};
        SendMessageW(w->ToolBar1, TB_GETRECT, WPARAM(b.id), LPARAM(&r));
        EXPECT_EQ(r.right - r.left, 87) << b.caption;
        EXPECT_EQ(r.bottom - r.top, 52) << b.caption;
        // lastTop starts at -1, so a first button at top 0 passes. Each later shown button must
        // start strictly lower, which puts one button on each row.
        EXPECT_GT(int(r.top), lastTop) << b.caption << " has a row of its own";
        lastTop = r.top;
    }
    // The table's picture indices are 0 to 8, each used once, so the list must hold exactly nine
    // images.
    EXPECT_EQ(ImageList_GetImageCount(w->ImageList1), 9);
    int cx = 0, cy = 0;
    ImageList_GetIconSize(w->ImageList1, &cx, &cy);
    EXPECT_EQ(cx, 32);
    EXPECT_EQ(cy, 32);
    // The settings: items, choices, labels, the hidden check box.
    const std::vector<std::pair<HWND, std::vector<std::string>>> combos = {
        {w->ComboBoxN, {"1", "2", "3", "4"}}, {w->ComboV, {"2.7 B", "3.6 B"}}, {w->ComboBoxF, {"0xFF", "0x00"}}};
    for (const auto& [h, items] : combos) {
        // ASSERT on the count first, so that reading items by index stays within the combo's
        // items.
        ASSERT_EQ(SendMessageW(h, CB_GETCOUNT, 0, 0), LRESULT(items.size()));
        for (size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(comboItem(h, int(i)), items[i]);
    }
    // Initial selections: the first item of the number and voltage selectors, and the second item
    // of the fill selector.
    EXPECT_EQ(SendMessageW(w->ComboBoxN, CB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(SendMessageW(w->ComboV, CB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(SendMessageW(w->ComboBoxF, CB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(windowText(w->Label5), "Номер микросхемы");
    EXPECT_EQ(windowText(w->Label2), "Напряжение чтения");
    EXPECT_EQ(windowText(w->Label4), "Заполнение данными");
    EXPECT_EQ(windowText(w->CheckBox), "Внутреннее HUcc");
    EXPECT_FALSE(IsWindowVisible(w->CheckBox));
    // Each selector follows its label, so that a screen reader names it by the label; the focus
    // goes ComboV, ComboBoxF, CheckBox, ComboBoxN.
    for (auto [label, combo] : {std::pair{w->Label2, w->ComboV}, std::pair{w->Label4, w->ComboBoxF},
                                std::pair{w->Label5, w->ComboBoxN}})
        EXPECT_EQ(GetWindow(label, GW_HWNDNEXT), combo);
    // With FALSE, GetNextDlgTabItem returns the next tab stop after the given control inside
    // Panel3.
    EXPECT_EQ(GetNextDlgTabItem(w->Panel3, w->ComboV, FALSE), w->ComboBoxF);
    EXPECT_EQ(GetNextDlgTabItem(w->Panel3, w->ComboBoxF, FALSE), w->ComboBoxN); // the check box is hidden
    // The window's font is checked to be bold, while the font of the log is checked to be of
    // normal weight.
    LOGFONTW lf{};
    GetObjectW(w->windowFont(), sizeof lf, &lf);
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    GetObjectW(w->logFont(), sizeof lf, &lf);
    EXPECT_EQ(lf.lfWeight, FW_NORMAL);
}

// The settings' pane keeps more: its labels whole.
TEST_F(WinWindow, SplittersKeepBothNeighboursAt200Pixels)
{
    open();
    // Each pair is a target x for the splitter and the Panel1 width expected. A drag to 50 clamps
    // up to the 200 minimum, and 400 is kept as asked. For 900 the width is 956 minus the 91-pixel
    // tool bar, minus the 3-pixel splitter, minus the 231 kept for the settings pane, which gives
    // 631.
    for (auto [to, expected] : {std::pair{50, 200}, std::pair{400, 400}, std::pair{900, 956 - 91 - 3 - 231}}) {
        SendMessageW(w->Splitter1, WM_LBUTTONDOWN, MK_LBUTTON, 0);
        const RECT s = rectIn(w->Splitter1, w->hwnd());
        // Mouse coordinates are relative to the splitter, so subtracting its current left edge
        // moves it to the window x given by `to`.
        SendMessageW(w->Splitter1, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(to - s.left, 0));
        SendMessageW(w->Splitter1, WM_LBUTTONUP, 0, 0);
        EXPECT_EQ(w->panel1Width(), expected) << to;
    }
}

TEST_F(WinWindow, FileDialogFilters)
{
    using namespace std::string_literals;
    // Each filter is a description and a pattern, each ended by a NUL, with a double NUL closing
    // the list. The `s` suffix makes a std::wstring whose length counts the embedded NULs; a plain
    // literal would stop comparing at the first NUL.
    EXPECT_EQ(openFilter(), L"RBF (*.RBF)\0*.rbf\0HEXOUT (*.HEXOUT)\0*.hexout\0HEX (*.HEX)\0*.hex\0"
                            L"BIN (*.BIN)\0*.bin\0All files\0*.*\0\0"s);
    EXPECT_EQ(saveFilter(), L"BIN (*.BIN)\0*.bin\0\0"s);
}

// ---- The operations, path by path ----

struct PathCase {
    const char* name;
    int button;
    // Runs after the window opens and before the command record is cleared, so it can shape the
    // chip, the image, the editor and the model's hooks.
    std::function<void(WinWindow&)> setup;
    SeenLines expected; // after the two start-up lines
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// Puts the same bytes on the chip and in the image's first block, then refreshes the editor so it
// shows them too, which lets a verify find no difference.
void chipEqualsSlot(WinWindow& f)
{
    f.model->setChip(pattern(1));
    std::memcpy(f.w->session().image->Buffer.data(), pattern(1).data(), BlkSize);
    f.w->logic().editorRefresh();
}

// Each case picks a button and a setup, and gives the log lines expected after the two start-up
// lines.
const PathCase pathCases[] = {
    {"ReadCompletes", IdToolButtonRd, [](WinWindow& f) { f.model->setChip(pattern(2)); },
     {a("Чтение."), a("Операция выполнена.")}},
    {"ReadSupplyOverload", IdToolButtonRd, [](WinWindow& f) { f.model->faults.statusFor[2] = 0; },
     {r("Перегрузка питания!")}},
    {"ReadWrongPage", IdToolButtonRd, [](WinWindow& f) { f.model->faults.wrongPageAt = 200; },
     {a("Чтение."), r("Oшибка чтения!"), a("Операция прервана.")}},
    {"ReadStopped", IdToolButtonRd,
     [](WinWindow& f) { f.model->onStreamRead = [&f](int page) { if (page == 10) f.postClick(IdToolButtonStop); }; },
     {a("Чтение."), a("Операция прервана.")}},
    {"ReadStoppedTwice", IdToolButtonRd,
     [](WinWindow& f) {
         // Two Stop clicks queued at the same page must leave the same log as one; the second is
         // handled by the dispatch after the operation.
         f.model->onStreamRead = [&f](int page) {
             if (page == 10) {
                 f.postClick(IdToolButtonStop);
                 f.postClick(IdToolButtonStop);
             }
         };
     },
     {a("Чтение."), a("Операция прервана.")}},
    {"VerifyEqual", IdToolButtonVer, chipEqualsSlot, {a("Верификация."), a("Операция выполнена.")}},
    {"VerifyDifferences", IdToolButtonVer,
     [](WinWindow& f) {
         // Bits are ORed into the chip at the first address and at 0x17FFF, and the editor gets
         // 0x0F at address 0. The expected lines show the editor's byte in binary: 00001111 at
         // address 0, and 00000000 at 0x17FFF, where the editor was left blank.
         f.model->orChip(0, 0x3C);
         f.model->orChip(0x17FFF, 0x01);
         f.w->MPHexEditor1->model().WriteBuffer(reinterpret_cast<const uint8_t*>("\x0F"), 0, 1);
     },
     {a("Верификация."), a("Oшибка сравнения по адресу: 00000: 00001111"),
      a("Oшибка сравнения по адресу: 17FFF: 00000000"), r("Несовпадений: 2"), a("Операция выполнена.")}},
    {"VerifyStoppedAfterTheFirstDifference", IdToolButtonVer,
     [](WinWindow& f) {
         // Ten differing bytes, all in page 0. Because the Stop is handled at the first of them,
         // the count line shows 1 and comes after the abort line.
         for (int i = 0; i < 10; ++i)
             f.model->orChip(i, 0x01);
         f.model->onStreamRead = [&f](int page) { if (page == 0) f.postClick(IdToolButtonStop); };
         // A clock a millisecond on at every look: events go through after every differing
         // byte, so the Stop click is handled at the first one.
         f.w->session().pace.now = [t = kestro::Session::EventPace::Clock::time_point()]() mutable {
             // The captured time point starts at the clock's epoch and is mutable, so each call
             // returns one millisecond later than the call before.
             return t += std::chrono::milliseconds(1);
         };
     },
     {a("Верификация."), a("Oшибка сравнения по адресу: 00000: 00000000"), a("Операция прервана."),
      r("Несовпадений: 1")}},
    {"ProgramBlankChip", IdToolButtonPrg,
     [](WinWindow& f) {
         // Only the image's first block gets the pattern; the editor is refreshed so it shows the
         // bytes the write will take.
         std::memcpy(f.w->session().image->Buffer.data(), pattern(3).data(), BlkSize);
         f.w->logic().editorRefresh();
     },
     {a("Программирование микросхемы."), a("Верификация при 3.6B"), a("Операция выполнена.")}},
    {"ProgramBlockedBytes", IdToolButtonPrg,
     [](WinWindow& f) {
         // The chip byte at 0x105 gets bits 0x81 ORed in, while the editor wants 0x7F there. The
         // expected log names that address with the editor's byte in binary, and no completion
         // line follows.
         f.model->orChip(0x105, 0x81);
         f.w->MPHexEditor1->model().WriteBuffer(reinterpret_cast<const uint8_t*>("\x7F"), 0x105, 1);
     },
     {a("Программирование микросхемы."), a("Запись невозможна по адресу: 00105: 01111111")}},
    {"ProgramStoppedWhileProgramming", IdToolButtonPrg,
     [](WinWindow& f) {
         std::memcpy(f.w->session().image->Buffer.data(), pattern(4).data(), BlkSize);
         f.w->logic().editorRefresh();
         f.model->onCommand = [&f](const sim::DeviceModel::Command& c) {
             // The Stop is posted when the model sees the page-programming command for page 3, so
             // the programming is cut off partway through.
             if (c.code == CmdPrgPage && c.page == 3)
                 f.postClick(IdToolButtonStop);
         };
     },
     {a("Программирование микросхемы."), a("Операция прервана.")}},
};

struct Paths : WinWindow, ::testing::WithParamInterface<PathCase> {};

TEST_P(Paths, LogButtonsAndSupply)
{
    const PathCase& c = GetParam();
    open();
    c.setup(*this);
    // Start-up commands are dropped, so the record holds only this operation's commands and back()
    // is its last one.
    model->clearCommands();
    click(c.button);
    // Handles clicks still queued when the operation returned, such as a second Stop, so the
    // checks below see their effects.
    win::TForm1::dispatchPending();
    EXPECT_EQ(logAfterStart(), c.expected);
    EXPECT_TRUE(guardEnabled());
    EXPECT_TRUE(w->session().StopFlag);
    // Whatever the path, the supply ends at 0 with a final power-off, the bar is back at 0 and
    // paused, the guard is enabled, and no box was shown.
    EXPECT_EQ(model->supplyLevel(), 0);
    ASSERT_FALSE(model->commands().empty());
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
    EXPECT_EQ(SendMessageW(w->JvProgressBar1, PBM_GETPOS, 0, 0), 0);
    EXPECT_EQ(w->progressState(), pbsPaused);
    EXPECT_TRUE(boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, Paths, ::testing::ValuesIn(pathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WinWindow, ReadFillsTheSlotAndTheEditor)
{
    open();
    model->setChip(pattern(6));
    // Choosing index 2 moves the editor's cursor to where that slot starts, the same offset 2 *
    // BlkSize where the read bytes are checked below.
    select(w->ComboBoxN, 2);
    win::TForm1::dispatchPending(); // the editor's notice of its moved cursor comes as a message
    EXPECT_EQ(statusText(), "Address: 30000") << "the slot jump";
    click(IdToolButtonRd);
    std::vector<uint8_t> shown(MSize);
    w->MPHexEditor1->model().ReadBuffer(shown.data(), 0, int(MSize));
    const auto chip = pattern(6);
    EXPECT_TRUE(std::equal(chip.begin(), chip.end(), shown.begin() + 2 * BlkSize));
    // Byte 0 lies outside the chosen slot, so it keeps the initial fill from the selector's second
    // item.
    EXPECT_EQ(shown[0], 0x00);
    select(w->ComboBoxF, 0); // the fill: the whole image, and the editor with it
    w->MPHexEditor1->model().ReadBuffer(shown.data(), 0, int(MSize));
    EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](uint8_t b) { return b == 0xFF; }));
}

// A read into the editor page by page: a Stop leaves the pages read so far, and digits typed into
// the editor meanwhile, away from the pages read, are replaced as a whole refresh replaces them.
TEST_F(WinWindow, ReadStoppedLeavesThePagesReadSoFarAndReplacesTyping)
{
    open();
    const auto chip = pattern(8); // bytes 0x00..0x7E: never the fill 0xFF
    model->setChip(chip);
    // The fill is 0xFF, which no pattern byte can equal, so any byte still 0xFF was never read.
    select(w->ComboBoxF, 0);
    select(w->ComboBoxN, 1);
    HexEditorModel& m = w->MPHexEditor1->model();
    // The cursor is put well past slot 1's first pages, so the typed digits land where no page
    // read before the Stop reaches.
    m.setSelStart(0x40010); // slot 4
    const HWND editor = w->MPHexEditor1->hwnd();
    bool typedSeen = false;
    model->onStreamRead = [&](int page) {
        // The two digits are posted at page 5 and looked for at page 6. Typing 1 then 2 should
        // make the byte 0x12 and mark it changed while the read is still running.
        if (page == 5) {
            PostMessageW(editor, WM_CHAR, L'1', 0);
            PostMessageW(editor, WM_CHAR, L'2', 0);
        }
        if (page == 6) // the next page, before it reaches the editor
            typedSeen = m.isChanged(0x40010) && m.byteAt(0x40010) == 0x12;
        if (page == 10)
            postClick(IdToolButtonStop);
    };
    click(IdToolButtonRd);
    ASSERT_EQ(logAfterStart().back(), a("Операция прервана."));
    ASSERT_TRUE(typedSeen) << "the typing reached the editor while the read ran";
    std::vector<uint8_t> shown(MSize);
    m.ReadBuffer(shown.data(), 0, int(MSize));
    const auto& image = w->session().image->Buffer;
    // After the Stop the editor matches the image exactly and holds no changed bytes, so the
    // typing was overwritten.
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), image.begin())) << "the editor holds the image";
    EXPECT_EQ(m.changedCount(), 0);
    const auto slot = shown.begin() + BlkSize;
    // The Stop is queued at page 10, and pages 0 to 10 were read, that is 11 * PageSize bytes.
    // Everything after them, including the typed byte, is fill again.
    EXPECT_TRUE(std::equal(chip.begin(), chip.begin() + 11 * PageSize, slot)) << "pages 0..10 as read";
    EXPECT_TRUE(std::all_of(slot + 11 * PageSize, shown.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(shown.begin(), slot, [](uint8_t b) { return b == 0xFF; }));
}

// The bar moves while a read runs, never ahead of the pages read, and is back at 0 after it.
TEST_F(WinWindow, TheBarMovesWithThePagesRead)
{
    open();
    model->setChip(pattern(9));
    std::vector<std::pair<int, int>> seen; // page coming, the bar's position then
    model->onStreamRead = [&](int page) {
        // The bar's position is recorded just before each page arrives, so it can never show a
        // page that has not yet been read.
        seen.emplace_back(page, int(SendMessageW(w->JvProgressBar1, PBM_GETPOS, 0, 0)));
        // Sleeping twice the frame time every 64th page lets throttled bar updates fall due while
        // the read runs.
        if (page % 64 == 0)
            Sleep(2 * kestro::FrameThrottle::kFrameMs); // frames come due while the read runs
    };
    click(IdToolButtonRd);
    ASSERT_EQ(logAfterStart().back(), a("Операция выполнена."));
    ASSERT_EQ(seen.size(), size_t(PageCount));
    int last = 0;
    for (const auto& [page, pos] : seen) {
        // The position never exceeds the page about to come and never moves back.
        EXPECT_LE(pos, page) << "page " << page;
        EXPECT_GE(pos, last) << "page " << page;
        last = pos;
    }
    // A last position above 256 shows the bar went far along during the read, rather than jumping
    // only at its end.
    EXPECT_GT(last, 256);
    EXPECT_EQ(SendMessageW(w->JvProgressBar1, PBM_GETPOS, 0, 0), 0);
}

// A click queued while the programmer works (here: while it takes the supply command) reaches
// a disabled button and starts nothing.
TEST_F(WinWindow, AClickQueuedDuringAnOperationStartsNothing)
{
    open();
    model->clearCommands();
    bool done = false;
    model->onCommand = [&](const sim::DeviceModel::Command& c) {
        // `done` makes the clicks get posted only at the first supply command, even if the same
        // command is sent again later.
        if (c.code == CmdPowerV1 && !done) {
            done = true;
            // Four clicks are queued, Verify twice among them; all of them reach disabled buttons,
            // so none adds a line or a command.
            for (int id : {IdToolButtonVer, IdToolButtonRd, IdToolButtonPrg, IdToolButtonVer})
                postClick(id);
        }
    };
    click(IdToolButtonRd);
    win::TForm1::dispatchPending();
    EXPECT_EQ(logAfterStart(), (SeenLines{a("Чтение."), a("Операция выполнена.")}));
    // Exactly one supply-on and one chip read show that only the first read ran.
    EXPECT_EQ(count(CmdPowerV1), 1);
    EXPECT_EQ(count(CmdRdChip), 1);
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
    EXPECT_TRUE(guardEnabled());
}

// Exit during a pass: the supply goes off at once, the pass ends at its next page, and the window
// goes once the operation has ended.
TEST_F(WinWindow, ExitDuringAPassSwitchesTheSupplyOffAndClosesAfterIt)
{
    open();
    // The Exit click is queued at page 5 of the verify and handled while the pass is still
    // running.
    model->onStreamRead = [this](int page) {
        if (page == 5)
            postClick(IdToolButtonEx);
    };
    click(IdToolButtonVer);
    // The window is already gone when click returns, which shows the close waited for the pass to
    // end rather than being dropped.
    EXPECT_FALSE(w->alive());
    EXPECT_EQ(model->supplyLevel(), 0);
    // Discovery 2, supply on 1, pages 0..5, then the power-off of the close and of the closing steps.
    EXPECT_EQ(model->readsServed(), 2 + 1 + 6 + 2);
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
}

TEST_F(WinWindow, ClosingSwitchesTheSupplyOff)
{
    open();
    model->clearCommands();
    click(IdToolButtonEx);
    // With no operation running, closing sends exactly one command after start-up, the power-off.
    ASSERT_EQ(model->commands().size(), 1u);
    EXPECT_EQ(model->commands()[0].code, CmdPowerOff);
    EXPECT_FALSE(w->alive());
}

// The system sends WM_DEVICECHANGE (it cannot be posted): here at the next dispatch of pending
// messages, as when the device goes while an operation runs. A message posted to a window of the
// test's own is dispatched there, and that window sends the notice on.
HWND noticeTarget = nullptr;
// The relay's window procedure is a lambda without captures, so it cannot hold state; the target,
// message and event reach it through these globals, which are set before each post.
UINT noticeMessage = 0;
WPARAM noticeEvent = 0;
void sendAtNextDispatch(HWND target, UINT msg, WPARAM wp)
{
    // The static initializer registers the class and creates the relay once, on the first call.
    // HWND_MESSAGE makes it a message-only window, which is never shown.
    static HWND relay = [] {
        WNDCLASSW c{};
        c.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_APP) {
                // The notice is sent, not posted, from inside the dispatch of WM_APP. It takes the
                // global values as they are at that moment, so a second call before a dispatch
                // makes both posts send the later notice.
                SendMessageW(noticeTarget, noticeMessage, noticeEvent, 0);
                return 0;
            }
            return DefWindowProcW(h, m, w, l);
        };
        c.hInstance = GetModuleHandleW(nullptr);
        c.lpszClassName = L"KestroTestNoticeRelay";
        RegisterClassW(&c);
        return CreateWindowExW(0, c.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, c.hInstance, nullptr);
    }();
    noticeTarget = target;
    noticeMessage = msg;
    noticeEvent = wp;
    PostMessageW(relay, WM_APP, 0, 0);
}

// A removal notice during a pass waits until the operation has ended; discovery then reports it.
TEST_F(WinWindow, DeviceNoticeDuringAnOperationWaits)
{
    open();
    // The model unplugs at page 100, one page after the removal notice is scheduled, so the read
    // fails and the notice arrives while the read is still unwinding.
    model->faults.unplugAtPage = 100;
    model->onStreamRead = [this](int page) {
        if (page == 99)
            sendAtNextDispatch(w->hwnd(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE);
    };
    click(IdToolButtonRd);
    // The removal line comes last: the notice was held until the failed read had ended, and only
    // then did discovery find no programmer.
    EXPECT_EQ(logAfterStart(), (SeenLines{a("Чтение."), r("Oшибка чтения!"), a("Операция прервана."),
                                          r("Программатор отключен.")}));
    EXPECT_FALSE(guardEnabled());
    // Plugged in again: the arrival runs discovery.
    model->faults.unplugAtPage = -1;
    model->plug();
    SendMessageW(w->hwnd(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    EXPECT_EQ(log().back(), a("Программатор подключен."));
    EXPECT_TRUE(guardEnabled());
}

// ---- Loads and saves through the dialogs' code paths ----

TEST_F(WinWindow, LoadAndSaveThroughTheButtons)
{
    ScratchDir dir;
    open();
    const std::string hex = (dir / "image.hex").string();
    // An Intel HEX data record putting 01 02 03 04 at address 0, followed by the end-of-file
    // record. The checksum is the two's complement of 04+00+00+00+01+02+03+04 = 0x0E, which is
    // 0xF2.
    writeFile(hex, ":0400000001020304F2\n:00000001FF\n");
    // An empty name stands for a cancelled dialog, so neither a line nor a load follows.
    openName = "";
    click(IdToolButtonOpn); // cancelled: nothing
    EXPECT_EQ(logAfterStart(), SeenLines{});
    openName = hex;
    click(IdToolButtonOpn);
    EXPECT_EQ(logAfterStart(), (SeenLines{a(("Загрузка файла " + hex).c_str())}));
    uint8_t first[4]{};
    w->MPHexEditor1->model().ReadBuffer(first, 0, 4);
    EXPECT_EQ(std::vector<uint8_t>(first, first + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(w->logic().FileName, hex);
    // An edit in the editor is saved: the save captures it.
    w->MPHexEditor1->model().WriteBuffer(reinterpret_cast<const uint8_t*>("\x55"), 0x10, 1);
    // The name is given as out.hex, yet the log and the file read below use out.bin, so the save
    // writes under the .bin extension.
    saveName = (dir / "out.hex").string();
    click(IdToolButtonSav);
    const std::string bin = (dir / "out.bin").string();
    EXPECT_EQ(log().back(), a(("Сохранение файла " + bin).c_str()));
    const std::string saved = readFile(bin);
    // The whole image of MSize bytes is saved, not just the four loaded bytes.
    ASSERT_EQ(saved.size(), size_t(MSize));
    EXPECT_EQ(saved.substr(0, 4), "\x01\x02\x03\x04");
    EXPECT_EQ(saved[0x10], '\x55');
    EXPECT_TRUE(boxes.empty());
}

struct BoxCase {
    const char* name;
    std::function<std::string(ScratchDir&)> file; // the file chosen to load
    // The box expected: its title, then its text.
    Box box;
};
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

const BoxCase boxCases[] = {
    {"MissingRawFile", [](ScratchDir& d) { return (d / "none.bin").string(); }, {"Ошибка", "Ошибка чтения файла"}},
    {"RawFileTooLong",
     [](ScratchDir& d) {
         // One byte more than MSize, so the file cannot fit in the image.
         writeFile((d / "big.bin").string(), std::string(MSize + 1, '\x11'));
         return (d / "big.bin").string();
     },
     {"Ошибка", "Выход за пределы адресного пространства!"}},
    {"HexChecksum",
     [](ScratchDir& d) {
         // The same record as in the load test, with checksum F3 instead of the correct F2.
         writeFile((d / "bad.hex").string(), ":0400000001020304F3\n");
         return (d / "bad.hex").string();
     },
     {"Kestro", "Ошибка контрольной суммы в строке 1!"}},
};

struct LoadBoxes : WinWindow, ::testing::WithParamInterface<BoxCase> {};

TEST_P(LoadBoxes, ShowTheirBox)
{
    ScratchDir dir;
    open();
    openName = GetParam().file(dir);
    click(IdToolButtonOpn);
    EXPECT_EQ(boxes, std::vector<Box>{GetParam().box});
    // The load line is logged even when the load then fails with a box.
    EXPECT_EQ(logAfterStart(), (SeenLines{a(("Загрузка файла " + openName).c_str())}));
}

INSTANTIATE_TEST_SUITE_P(Window, LoadBoxes, ::testing::ValuesIn(boxCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WinWindow, SaveThatCannotBeCreatedShowsItsBoxOnly)
{
    ScratchDir dir;
    open();
    // The folder does not exist, so the file cannot be created.
    saveName = (dir / "no-such-folder/x.bin").string();
    click(IdToolButtonSav);
    // Only the box is checked here; the log is not compared.
    EXPECT_EQ(boxes, (std::vector<Box>{{"Ошибка", "Ошибка записи файла"}}));
}

TEST_F(WinWindow, TheDefaultErrorBoxAddsAFullStop)
{
    open();
    // As these two calls show, a text ending in '!' is shown as it is, while a text without
    // closing punctuation gets a full stop added; both boxes are titled Kestro.
    w->logic().showDefaultError("Строка 3 слишком короткая!");
    w->logic().showDefaultError("Не удалось открыть файл x");
    EXPECT_EQ(boxes, (std::vector<Box>{{"Kestro", "Строка 3 слишком короткая!"}, {"Kestro", "Не удалось открыть файл x."}}));
}

} // namespace
} // namespace kestro::test

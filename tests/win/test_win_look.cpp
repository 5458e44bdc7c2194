// How the Win32 window looks: the fonts of its controls (read back as the system holds them), the
// selectors' size, the bit digits in bold, Cyrillic measured as it is drawn; resizing (the
// smallest size keeps every control reachable; after a shrink, splitter drags and growing every
// control shows what it draws); the wheel in small steps, as touchpads send it.
#include "WinWindowRig.h"


namespace kestro::test {
namespace {

using namespace kestro::win;

struct FontSeen {
    std::string face;
    LONG weight = 0, height = 0;
    bool operator==(const FontSeen&) const = default;
};
void PrintTo(const FontSeen& f, std::ostream* os) { *os << f.face << " " << f.weight << " " << f.height; }

FontSeen fontOf(HFONT f)
{
    LOGFONTW lf{};
    if (!f || !GetObjectW(f, sizeof lf, &lf))
        return {};
    return {narrow(lf.lfFaceName), lf.lfWeight, lf.lfHeight};
}
FontSeen fontOf(HWND h) { return fontOf(reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0))); }

// The face the system really draws with for a font (not merely the one asked for).
std::string drawnFace(HFONT f)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, f);
    wchar_t face[LF_FACESIZE]{};
    GetTextFaceW(dc, LF_FACESIZE, face);
    SelectObject(dc, old);
    DeleteDC(dc);
    return narrow(face);
}

// Arial, or its twin with the same metrics that Wine draws it with.
bool arial(const std::string& face) { return face == "Arial" || face == "Liberation Sans"; }

// How a font is realised: its weight and the width of a text in it.
struct Realised {
    LONG weight = 0;
    int width = 0;
};
Realised realised(HFONT f, const wchar_t* text)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, f);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SIZE size{};
    GetTextExtentPoint32W(dc, text, int(wcslen(text)), &size);
    SelectObject(dc, old);
    DeleteDC(dc);
    return {tm.tmWeight, int(size.cx)};
}

TEST_F(WinWindow, EveryControlHasItsFont)
{
    open();
    const FontSeen bold{"Arial", FW_BOLD, -11}, regular{"Arial", FW_NORMAL, -11};
    // The window's bold font on the labels, the selectors, the check box, the tool bar's captions
    // and the status text; the log's regular one.
    const std::pair<HWND, const char*> boldOnes[] = {
        {w->Label2, "Label2"}, {w->Label4, "Label4"}, {w->Label5, "Label5"}, {w->ComboV, "ComboV"},
        {w->ComboBoxF, "ComboBoxF"}, {w->ComboBoxN, "ComboBoxN"}, {w->CheckBox, "CheckBox"},
        {w->ToolBar1, "ToolBar1"}, {w->StatusBar1, "StatusBar1"}, {w->Panel3, "Panel3"}};
    for (auto [h, name] : boldOnes)
        EXPECT_EQ(fontOf(h), bold) << name;
    EXPECT_EQ(fontOf(w->Edit->hwnd()), regular);
    EXPECT_NE(reinterpret_cast<HFONT>(SendMessageW(w->MPHexEditor1->hwnd(), WM_GETFONT, 0, 0)), nullptr);
    // The face is there to draw with: Arial, or under Wine its twin with the same metrics.
    EXPECT_PRED1(arial, drawnFace(w->windowFont()));
    EXPECT_PRED1(arial, drawnFace(w->logFont()));
    // The selectors, 74 x 21.
    for (HWND c : {w->ComboV, w->ComboBoxF, w->ComboBoxN}) {
        RECT r{};
        GetWindowRect(c, &r);
        EXPECT_EQ(r.right - r.left, 74);
        EXPECT_EQ(r.bottom - r.top, 21) << SendMessageW(c, CB_GETITEMHEIGHT, WPARAM(-1), 0);
    }
}

TEST_F(WinWindow, LogDrawsCyrillicAtTheWidthsItMeasuresAndTheBitsInBold)
{
    open();
    HFONT logFont = w->logFont();
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(w->Edit->hwnd(), WM_GETFONT, 0, 0)), logFont);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, logFont);
    // The widths the log lays a line out with, one character at a time, add up to the width of
    // the whole run as the font draws it: no gap after a letter drawn from another font.
    for (const wchar_t* text : {L"Программатор подключен.", L"Верификация.", L"Oшибка сравнения по адресу: 0ABCD:"}) {
        const int n = int(wcslen(text));
        int sum = 0;
        for (int i = 0; i < n; ++i) {
            INT cw = 0;
            GetCharWidth32W(dc, UINT(text[i]), UINT(text[i]), &cw);
            sum += cw;
        }
        SIZE run{};
        GetTextExtentPoint32W(dc, text, n, &run);
        EXPECT_EQ(sum, run.cx) << narrow(text);
        // Every letter is the font's own: none is drawn from another font at other widths.
        std::vector<WORD> glyphs(size_t(n), 0);
        GetGlyphIndicesW(dc, text, n, glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS);
        for (int i = 0; i < n; ++i)
            EXPECT_NE(glyphs[size_t(i)], 0xFFFF) << narrow(text) << " at " << i;
    }
    // The face itself has the Cyrillic letters (А..я).
    std::vector<BYTE> ranges(GetFontUnicodeRanges(dc, nullptr));
    auto* set = reinterpret_cast<GLYPHSET*>(ranges.data());
    bool cyrillic = false;
    if (!ranges.empty() && GetFontUnicodeRanges(dc, set))
        for (DWORD i = 0; i < set->cRanges; ++i)
            cyrillic = cyrillic || (set->ranges[i].wcLow <= 0x410 && set->ranges[i].wcLow + set->ranges[i].cGlyphs > 0x44F);
    EXPECT_TRUE(cyrillic) << drawnFace(logFont);
    SelectObject(dc, old);
    DeleteDC(dc);
    // A mismatch's bits are drawn in a real bold face.
    LOGFONTW lf{};
    GetObjectW(logFont, sizeof lf, &lf);
    lf.lfWeight = FW_BOLD;
    HFONT bold = CreateFontIndirectW(&lf);
    EXPECT_PRED1(arial, drawnFace(bold));
    EXPECT_GE(realised(bold, L"00001111").weight, FW_BOLD);
    EXPECT_LT(realised(logFont, L"00001111").weight, FW_BOLD);
    DeleteObject(bold);
    // (That the digits carry the bold format: BitRenderingColoursEachDigit.)
}

// ---- Resizing ----

RECT rectIn(HWND child, HWND parent)
{
    RECT r;
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// A control's client pixels: as on the screen, and as it draws itself now (WM_PRINTCLIENT).
std::vector<uint32_t> pixels(HWND h, bool screen)
{
    RECT r{};
    GetClientRect(h, &r);
    MapWindowPoints(h, nullptr, reinterpret_cast<POINT*>(&r), 2);
    const int cx = r.right - r.left, cy = r.bottom - r.top;
    if (cx <= 0 || cy <= 0)
        return {};
    HDC src = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(src);
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), cx, -cy, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bm = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(dc, bm);
    if (screen)
        BitBlt(dc, 0, 0, cx, cy, src, r.left, r.top, SRCCOPY);
    else {
        RECT all{0, 0, cx, cy};
        FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
        SendMessageW(h, WM_ERASEBKGND, WPARAM(dc), 0);
        SendMessageW(h, WM_PRINTCLIENT, WPARAM(dc), PRF_CLIENT | PRF_ERASEBKGND);
    }
    GdiFlush();
    std::vector<uint32_t> out(static_cast<const uint32_t*>(bits), static_cast<const uint32_t*>(bits) + size_t(cx) * cy);
    for (auto& p : out)
        p &= 0xFFFFFF;
    SelectObject(dc, old);
    DeleteObject(bm);
    DeleteDC(dc);
    ReleaseDC(nullptr, src);
    return out;
}

// A control's pixels on the screen that are not what it draws (all of them when unreadable).
size_t offPixels(HWND h)
{
    const std::vector<uint32_t> seen = pixels(h, true), drawn = pixels(h, false);
    if (seen.empty() || seen.size() != drawn.size())
        return size_t(-1);
    size_t off = 0;
    for (size_t i = 0; i < seen.size(); ++i)
        off += seen[i] != drawn[i];
    return off;
}

// Their share.
double unpainted(HWND h)
{
    const size_t off = offPixels(h);
    return off == size_t(-1) ? 1.0 : double(off) / double(pixels(h, true).size());
}

struct Resizing : WinWindow {
    void settle()
    {
        for (int i = 0; i < 2; ++i) {
            RedrawWindow(w->hwnd(), nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
            TForm1::dispatchPending();
            Sleep(20);
        }
    }
    void drag(HWND splitter, int dx, int dy)
    {
        SendMessageW(splitter, WM_LBUTTONDOWN, MK_LBUTTON, 0);
        SendMessageW(splitter, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(dx, dy));
        SendMessageW(splitter, WM_LBUTTONUP, 0, 0);
    }
    void resize(int cx, int cy) { SetWindowPos(w->hwnd(), nullptr, 0, 0, cx, cy, SWP_NOZORDER | SWP_NOMOVE); }
    void expectAllPainted(const char* when)
    {
        settle();
        const std::pair<HWND, const char*> controls[] = {
            {w->ComboV, "ComboV"},         {w->ComboBoxF, "ComboBoxF"}, {w->ComboBoxN, "ComboBoxN"},
            {w->Label2, "Label2"},         {w->Label4, "Label4"},       {w->Label5, "Label5"},
            {w->StatusBar1, "StatusBar1"}, {w->ToolBar1, "ToolBar1"}};
        for (auto [h, name] : controls)
            EXPECT_LT(unpainted(h), 0.02) << name << " " << when;
    }
};

TEST_F(Resizing, TheSmallestWindowKeepsEveryControlReachable)
{
    open();
    resize(100, 100);
    RECT outer{}, client{};
    GetWindowRect(w->hwnd(), &outer);
    GetClientRect(w->hwnd(), &client);
    EXPECT_GT(outer.right - outer.left, 100);
    // Exit within the tool bar, the tool bar within the window; both panes at least 200 pixels.
    RECT exit{}, bar{};
    SendMessageW(w->ToolBar1, TB_GETRECT, WPARAM(IdToolButtonEx), LPARAM(&exit));
    GetClientRect(w->ToolBar1, &bar);
    EXPECT_LE(exit.bottom, bar.bottom);
    const RECT tb = rectIn(w->ToolBar1, w->hwnd());
    EXPECT_GE(tb.left, 0);
    EXPECT_LE(tb.bottom, client.bottom);
    EXPECT_GE(w->panel1Width(), 200);
    EXPECT_GE(rectIn(w->Panel2, w->hwnd()).right - rectIn(w->Panel2, w->hwnd()).left, 200);
    EXPECT_GE(w->logHeight(), 200);
    const RECT p3 = rectIn(w->Panel3, w->Panel2);
    EXPECT_GE(p3.bottom - p3.top, 200);
    RECT p2{};
    GetClientRect(w->Panel2, &p2);
    EXPECT_LE(p3.bottom, p2.bottom);
    // The selectors inside the settings panel.
    RECT p3c{};
    GetClientRect(w->Panel3, &p3c);
    for (HWND c : {w->ComboV, w->ComboBoxF, w->ComboBoxN})
        EXPECT_LE(rectIn(c, w->Panel3).bottom, p3c.bottom);
}

TEST_F(Resizing, AfterShrinkingDraggingAndGrowingEveryControlIsPainted)
{
    open();
    expectAllPainted("at start");
    resize(700, 520);
    expectAllPainted("after a shrink");
    drag(w->Splitter1, -40, 0);
    drag(w->Splitter2, 0, 30);
    expectAllPainted("after the splitters were dragged");
    drag(w->Splitter1, 60, 0);
    drag(w->Splitter2, 0, -50);
    expectAllPainted("after dragging back");
    for (int cx = 720; cx <= 1100; cx += 95) { // growing by hand, shown at each step
        resize(cx, 700);
        settle();
    }
    // One size grip, where it belongs: none left behind where the corner was (a grip is about
    // 40 pixels of lines).
    EXPECT_LT(offPixels(w->StatusBar1), 20u) << "after growing";
    expectAllPainted("after growing");
}

TEST_F(WinWindow, TheWheelInSmallStepsScrollsTheLog)
{
    open();
    for (int i = 0; i < 200; ++i)
        w->log().addColoredLine(u"строка", true, 0);
    TForm1::dispatchPending();
    const int bottom = w->log().bottomLine();
    HWND edit = w->Edit->hwnd();
    for (int i = 0; i < 4; ++i) // a touchpad's quarter notches: one notch, three lines
        SendMessageW(edit, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(30)), 0);
    EXPECT_EQ(w->log().bottomLine(), bottom - 3);
    for (int i = 0; i < 10; ++i) // smooth scrolling back down: 10 x 12 is again one notch
        SendMessageW(edit, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-12)), 0);
    EXPECT_EQ(w->log().bottomLine(), bottom);
    SendMessageW(edit, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(2 * 120)), 0); // whole notches as before
    EXPECT_EQ(w->log().bottomLine(), bottom - 6);
}

} // namespace
} // namespace kestro::test

// The Win32 hex editor's painting, as the Qt widget paints: the ruler, the offset column (the
// cursor's row in its own colours), the rows on screen with odd and even columns, the bytes the
// operator changed and the selection in their colours, and the cursor's two frames. Drawn into a
// memory bitmap, then copied to the window in one piece.
#include "win/hex/HexEditor.h"

#include "model/HexRowRuns.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestro::win {

namespace {

constexpr int kRowBytes = kestro::HexLayout::kBytesPerRow;

// Colours of the view.
constexpr COLORREF kEvenColumn = RGB(0x00, 0x00, 0x80);    // navy
constexpr COLORREF kOddColumn = RGB(0x00, 0x00, 0xFF);     // blue
constexpr COLORREF kChangedText = RGB(0x80, 0x00, 0x00);   // maroon
constexpr COLORREF kChangedBack = RGB(255, 255, 168);      // light yellow
constexpr COLORREF kCursorFocused = RGB(0xA0, 0xA0, 0xA4); // medium grey
constexpr COLORREF kCursorUnfocused = RGB(0x00, 0xFF, 0xFF); // aqua
constexpr COLORREF kBlack = RGB(0, 0, 0);

RECT rectOf(double x, double y, double w, double h)
{
    return RECT{LONG(std::lround(x)), LONG(std::lround(y)), LONG(std::lround(x + w)), LONG(std::lround(y + h))};
}

RECT rectOf(const kestro::CellRect& c, double dx) { return rectOf(c.x + dx, c.y, c.width, c.height); }

void fill(HDC dc, const RECT& r, COLORREF colour)
{
    SetBkColor(dc, colour);
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
}

void frame(HDC dc, RECT r, COLORREF colour, int width)
{
    for (int i = 0; i < width; ++i) {
        const RECT sides[4] = {{r.left, r.top, r.right, r.top + 1},
                               {r.left, r.bottom - 1, r.right, r.bottom},
                               {r.left, r.top, r.left + 1, r.bottom},
                               {r.right - 1, r.top, r.right, r.bottom}};
        for (const RECT& s : sides)
            fill(dc, s, colour);
        InflateRect(&r, -1, -1);
    }
}

} // namespace

void HexEditor::paint(HDC target, const RECT& client)
{
    const int w = std::max<LONG>(1, client.right);
    const int h = std::max<LONG>(1, client.bottom);
    HDC dc = CreateCompatibleDC(target);
    HBITMAP bitmap = CreateCompatibleBitmap(target, w, h);
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    HGDIOBJ oldFont = SelectObject(dc, font_);
    SetBkMode(dc, TRANSPARENT);
    SetTextAlign(dc, TA_BASELINE | TA_LEFT | TA_NOUPDATECP);

    const COLORREF window = GetSysColor(COLOR_WINDOW);
    const COLORREF btnFace = GetSysColor(COLOR_BTNFACE);
    const COLORREF btnHighlight = GetSysColor(COLOR_BTNHIGHLIGHT);
    const COLORREF btnShadow = GetSysColor(COLOR_BTNSHADOW);
    const COLORREF selBack = GetSysColor(COLOR_HIGHLIGHT);
    const COLORREF selText = GetSysColor(COLOR_HIGHLIGHTTEXT);

    const kestro::HexLayout& l = layout_;
    const kestro::HexEditorModel& m = model_;
    const double charW = l.charWidth();
    const int lineH = l.lineHeight();
    const int ascent = l.ascent();
    const double offW = l.offsetWidth();
    const double hexX = l.hexX();
    const double charsX = l.charsX();
    // Every character on the grid of one advance, whatever the face's own advances.
    const std::vector<INT> advances(kRowBytes * 3, INT(std::lround(charW)));
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    auto text = [&](double x, double baseline, const std::u16string& s, COLORREF colour) {
        SetTextColor(dc, colour);
        ExtTextOutW(dc, int(std::lround(x)), int(std::lround(baseline)), 0, nullptr,
                    reinterpret_cast<const wchar_t*>(s.data()), UINT(s.size()), advances.data());
    };

    fill(dc, RECT{0, 0, w, h}, window);

    // The offset column and the ruler stay where they are; the fields scroll sideways beneath.
    const double dx = -scrollX_;
    const int top = m.topRow();
    const int end = std::min(m.rowCount(), top + l.rowsOnScreen(h));
    const int cursor = m.GetCursorPos();
    const int cursorRow = cursor / kRowBytes;

    // The ruler: each column number centred over its two hex digits, and over its character.
    fill(dc, RECT{0, 0, w, lineH}, btnFace);
    {
        const int saved = SaveDC(dc);
        IntersectClipRect(dc, int(std::lround(offW)), 0, w, lineH);
        text(hexX - charW / 2 + dx, ascent, kestro::hexRuler(), kBlack);
        text(charsX + dx, ascent, kestro::charRuler(), kBlack);
        RestoreDC(dc, saved);
    }

    // The offset column, the cursor's row in its own colours.
    fill(dc, rectOf(0, lineH, offW, h - lineH), btnFace);
    for (int r = top; r < end; ++r) {
        const int y = l.rowTop(r, top);
        const std::u16string off = m.GetOffsetString(r * kRowBytes);
        COLORREF colour = kBlack;
        if (r == cursorRow) {
            fill(dc, rectOf(0, y, offW, lineH), btnShadow);
            colour = btnHighlight;
        }
        text(l.pad(), y + ascent, off, colour);
    }

    if (m.dataSize() > 0) {
        const int saved = SaveDC(dc);
        IntersectClipRect(dc, int(std::lround(offW)), lineH, w, h);

        const bool focused = GetFocus() == hwnd_;
        // Each row in a few runs of text, one a colour.
        using Runs = kestro::HexRowRuns;
        const COLORREF kindColour[Runs::KindCount] = {kEvenColumn, kOddColumn, kChangedText, selText};
        Runs runs;
        for (int r = top; r < end; ++r) {
            const int y = l.rowTop(r, top);
            kestro::composeRow(m, r, focused, runs);
            for (int c = 0; c < kRowBytes; ++c) {
                if (runs.changedCells & (1u << c)) {
                    fill(dc, rectOf(l.hexCell(c, y), dx), kChangedBack);
                    fill(dc, rectOf(l.charCell(c, y), dx), kChangedBack);
                }
            }
            if (runs.selFirstCol >= 0) {
                const int c0 = runs.selFirstCol;
                const int c1 = runs.selLastCol;
                fill(dc, rectOf(hexX + c0 * 3 * charW + dx, y, ((c1 - c0) * 3 + 2) * charW, lineH), selBack);
                fill(dc, rectOf(charsX + c0 * charW + dx, y, (c1 - c0 + 1) * charW, lineH), selBack);
            }
            for (int k = 0; k < Runs::KindCount; ++k) {
                if (!runs.used[k])
                    continue;
                text(hexX + dx, y + ascent, runs.hex[k], kindColour[k]);
                text(charsX + dx, y + ascent, runs.chars[k], kindColour[k]);
            }
        }

        // The cursor: a frame in both fields, the stronger one in the field that takes typing.
        if (cursorRow >= top && cursorRow < end) {
            const int y = l.rowTop(cursorRow, top);
            const int col = cursor % kRowBytes;
            const bool inChars = m.cursorInCharField();
            const COLORREF colour = focused ? kCursorFocused : kCursorUnfocused;
            RECT hexCell = rectOf(l.hexCell(col, y), dx);
            if (m.lowNibble() && !inChars)
                hexCell = rectOf(hexX + col * 3 * charW + charW + dx, y, charW, lineH);
            const RECT charCell = rectOf(l.charCell(col, y), dx);
            frame(dc, inChars ? charCell : hexCell, colour, 2);
            frame(dc, inChars ? hexCell : charCell, colour, 1);
        }
        RestoreDC(dc, saved);
    }

    BitBlt(target, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBitmap);
    DeleteObject(bitmap);
    DeleteDC(dc);
}

} // namespace kestro::win

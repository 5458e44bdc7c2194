// The Win32 hex editor's painting, as the Qt widget paints: the ruler, the offset column (the
// cursor's row in its own colours), the rows on screen with odd and even columns, the bytes the
// operator changed and the selection in their colours, and the cursor's two frames. Drawn into a
// memory bitmap, then copied to the window in one piece.
#include "win/hex/HexEditorView_win.h"

#include "model/CodePage1251.h"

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

const wchar_t kHexDigits[] = L"0123456789ABCDEF";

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

void HexEditorView::paint(HDC target, const RECT& client)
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
    auto text = [&](double x, double baseline, const std::wstring& s, COLORREF colour) {
        SetTextColor(dc, colour);
        ExtTextOutW(dc, int(std::lround(x)), int(std::lround(baseline)), 0, nullptr, s.data(), UINT(s.size()),
                    advances.data());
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
        std::wstring hexRuler(kRowBytes * 3, L' ');
        std::wstring charRuler(kRowBytes, L' ');
        for (int c = 0; c < kRowBytes; ++c) {
            hexRuler[size_t(c * 3 + 1)] = kHexDigits[c];
            charRuler[size_t(c)] = kHexDigits[c];
        }
        text(hexX - charW / 2 + dx, ascent, hexRuler, kBlack);
        text(charsX + dx, ascent, charRuler, kBlack);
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
        text(l.pad(), y + ascent, std::wstring(off.begin(), off.end()), colour);
    }

    if (m.dataSize() > 0) {
        const int saved = SaveDC(dc);
        IntersectClipRect(dc, int(std::lround(offW)), lineH, w, h);

        const bool focused = GetFocus() == hwnd_;
        const bool showSel = focused && m.hasSelection();
        const int s0 = m.selFirst();
        const int s1 = m.selLast();
        const bool anyChanged = m.changedCount() > 0;

        // One string per colour for each field: a cell not of that colour is blank, so a row is
        // drawn with a few text runs instead of one per byte.
        enum Kind { Even, Odd, Changed, Selected, KindCount };
        const COLORREF kindColour[KindCount] = {kEvenColumn, kOddColumn, kChangedText, selText};
        std::wstring hexText[KindCount];
        std::wstring charText[KindCount];
        for (int k = 0; k < KindCount; ++k) {
            hexText[k].assign(kRowBytes * 3 - 1, L' ');
            charText[k].assign(kRowBytes, L' ');
        }

        const uint8_t* bytes = m.data();
        for (int r = top; r < end; ++r) {
            const int y = l.rowTop(r, top);
            const int baseline = y + ascent;
            const int first = r * kRowBytes;
            const int n = std::min(kRowBytes, m.dataSize() - first);

            bool used[KindCount] = {};
            for (int c = 0; c < n; ++c) {
                const int pos = first + c;
                const uint8_t b = bytes[pos];
                Kind k = (c & 1) ? Odd : Even;
                if (showSel && pos >= s0 && pos <= s1) {
                    k = Selected;
                } else if (anyChanged && m.isChanged(pos)) {
                    k = Changed;
                    fill(dc, rectOf(l.hexCell(c, y), dx), kChangedBack);
                    fill(dc, rectOf(l.charCell(c, y), dx), kChangedBack);
                }
                used[k] = true;
                hexText[k][size_t(c * 3)] = kHexDigits[b >> 4];
                hexText[k][size_t(c * 3 + 1)] = kHexDigits[b & 0x0F];
                charText[k][size_t(c)] = wchar_t(kestro::cp1251Display(b));
            }
            if (showSel && s0 <= first + n - 1 && s1 >= first) {
                const int c0 = std::max(s0, first) - first;
                const int c1 = std::min(s1, first + n - 1) - first;
                fill(dc, rectOf(hexX + c0 * 3 * charW + dx, y, ((c1 - c0) * 3 + 2) * charW, lineH), selBack);
                fill(dc, rectOf(charsX + c0 * charW + dx, y, (c1 - c0 + 1) * charW, lineH), selBack);
            }
            for (int k = 0; k < KindCount; ++k) {
                if (!used[k])
                    continue;
                text(hexX + dx, baseline, hexText[k], kindColour[k]);
                text(charsX + dx, baseline, charText[k], kindColour[k]);
                std::fill(hexText[k].begin(), hexText[k].end(), L' ');
                std::fill(charText[k].begin(), charText[k].end(), L' ');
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

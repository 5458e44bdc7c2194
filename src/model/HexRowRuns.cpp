/*
 * Builds one row's coloured runs from the editor model, plus the two ruler strings. composeRow
 * first blanks each kind's strings at full width. It then writes each byte's two hex digits and
 * its character into the strings of the kind the byte falls in. Drawing all the kinds' strings at
 * the same place therefore shows the whole row.
 */
#include "model/HexRowRuns.h"

#include "model/CodePage1251.h"

#include <algorithm>

namespace kestro {

namespace {
constexpr int kRow = HexLayout::kBytesPerRow;
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";
} // namespace

void composeRow(const HexEditorModel& m, int row, bool showSelection, HexRowRuns& out)
{
    for (int k = 0; k < HexRowRuns::KindCount; ++k) {
        out.hex[k].assign(kRow * 3 - 1, u' ');
        out.chars[k].assign(kRow, u' ');
        out.used[k] = false;
    }
    out.changedCells = 0;
    out.selFirstCol = out.selLastCol = -1;

    const int first = row * kRow;
    // Rows past the data have no bytes and leave every string blank.
    const int n = std::clamp(m.dataSize() - first, 0, kRow);
    const bool showSel = showSelection && m.hasSelection();
    const int s0 = m.selFirst();
    const int s1 = m.selLast();
    const bool anyChanged = m.changedCount() > 0;
    const uint8_t* bytes = m.data();
    for (int c = 0; c < n; ++c) {
        const int pos = first + c;
        const uint8_t b = bytes[pos];
        HexRowRuns::Kind k = (c & 1) ? HexRowRuns::Odd : HexRowRuns::Even;
        // The selection wins over a change, and a change over the column's parity; only unselected
        // changed cells set their bit in changedCells.
        if (showSel && pos >= s0 && pos <= s1) {
            k = HexRowRuns::Selected;
        } else if (anyChanged && m.isChanged(pos)) {
            k = HexRowRuns::Changed;
            out.changedCells = uint16_t(out.changedCells | (1u << c));
        }
        out.used[k] = true;
        out.hex[k][size_t(c * 3)] = kHexDigits[b >> 4];
        out.hex[k][size_t(c * 3 + 1)] = kHexDigits[b & 0x0F];
        out.chars[k][size_t(c)] = cp1251Display(b);
    }
    // The selection is clipped to this row's bytes: row 2 (bytes 32 to 47) with a selection from
    // 40 to 100 gives columns 8 to 15.
    if (showSel && n > 0 && s0 <= first + n - 1 && s1 >= first) {
        out.selFirstCol = std::max(s0, first) - first;
        out.selLastCol = std::min(s1, first + n - 1) - first;
    }
}

std::u16string hexRuler()
{
    std::u16string r(kRow * 3, u' ');
    for (int c = 0; c < kRow; ++c)
        r[size_t(c * 3 + 1)] = kHexDigits[c];
    return r;
}

std::u16string charRuler() { return std::u16string(kHexDigits, kRow); }

} // namespace kestro

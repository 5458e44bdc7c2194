/*
 * Works out the hex view's geometry from the font figures and the data size. Each setter reruns
 * compute, which fixes the offset column's width and the left edges of both fields, and every
 * other method reads those cached values. Cells, hit tests and scroll targets share one column
 * rule: three characters a byte in the hex field, one in the character field. The row-text methods
 * lay the rows out in character columns in screen order, so a text offset and a byte map back and
 * forth.
 */
#include "model/HexLayout.h"

#include "model/CodePage1251.h"

#include <algorithm>
#include <cmath>

namespace kestro {
namespace {

const char kHexDigits[] = "0123456789ABCDEF";

} // namespace

void HexLayout::setMetrics(double charWidth, int lineHeight, int ascent)
{
    charW_ = charWidth;
    lineH_ = lineHeight;
    ascent_ = ascent;
    compute();
}

void HexLayout::setDataSize(int size)
{
    // A negative size counts as no data.
    size_ = std::max(0, size);
    compute();
}

void HexLayout::compute()
{
    // The offset column is sized for the last row's start offset, with at least one digit. For
    // 4660 bytes the last row starts at 4656; the loop shifts through 291, 18 and 1, giving four
    // digits.
    offDigits_ = 1;
    const int lastRowOffset = size_ > 0 ? (size_ - 1) / kBytesPerRow * kBytesPerRow : 0;
    for (int v = lastRowOffset >> 4; v > 0; v >>= 4)
        ++offDigits_;
    // Half a character's room on either side of the offset digits and of the fields; the fields
    // are a character and a half apart.
    pad_ = std::round(charW_ / 2);
    // With charW 9, pad rounds 4.5 to 5, so four digits give offW 46 and hexX 51. charsX is then
    // 51 + 47 × 9 + 13.5 = 487.5, the hex field being 16 two-digit cells and 15 blanks wide.
    offW_ = offDigits_ * charW_ + 2 * pad_;
    hexX_ = offW_ + pad_;
    charsX_ = hexX_ + (kBytesPerRow * 3 - 1) * charW_ + 1.5 * charW_;
    contentW_ = charsX_ + kBytesPerRow * charW_ + pad_;
}

int HexLayout::visibleRows(int viewHeight) const
{
    return std::max(1, (viewHeight - lineH_) / lineH_); // the ruler takes the first line
}

int HexLayout::rowsOnScreen(int viewHeight) const
{
    // This rounds up where visibleRows rounds down: a 200-pixel view with 18-pixel lines has 10
    // whole rows and 11 rows shown.
    return std::max(0, (viewHeight - lineH_ + lineH_ - 1) / lineH_);
}

CellRect HexLayout::hexCell(int column, double y) const
{
    return {hexX_ + column * 3 * charW_, y, 2 * charW_, double(lineH_)};
}

CellRect HexLayout::charCell(int column, double y) const
{
    return {charsX_ + column * charW_, y, charW_, double(lineH_)};
}

CellRect HexLayout::cell(int pos, bool charField, int topRow, double scrollX) const
{
    const int row = pos / kBytesPerRow;
    const int col = pos % kBytesPerRow;
    CellRect r = charField ? charCell(col, rowTop(row, topRow)) : hexCell(col, rowTop(row, topRow));
    r.x -= scrollX;
    return r;
}

int HexLayout::hitTest(double x, double y, int topRow, double scrollX, bool charField, bool clamp) const
{
    const double cx = x + scrollX;
    int col;
    // Each hex column's zone starts half a character before its first digit and is three
    // characters wide, so the blank between two cells is split between them.
    if (charField)
        col = int(std::floor((cx - charsX_) / charW_));
    else
        col = int(std::floor((cx - hexX_ + charW_ / 2) / (3 * charW_)));
    // A y on the ruler gives the row above topRow, so a drag over the ruler reaches the previous
    // row. Rows are then clamped into the data's rows even without clamp.
    int row = y < lineH_ ? topRow - 1 : topRow + int((y - lineH_) / lineH_);
    // Without clamp, a point left of the offset column's edge (view x, unscrolled), on the ruler,
    // or beside the sixteen columns is no byte.
    if (!clamp && (col < 0 || col >= kBytesPerRow || y < lineH_ || x < offW_))
        return -1;
    col = std::clamp(col, 0, kBytesPerRow - 1);
    row = std::clamp(row, 0, std::max(0, rowCount() - 1));
    const int pos = row * kBytesPerRow + col;
    // A cell of a short last row past the data gives the last byte with clamp and -1 without; with
    // no data, clamp gives -1 as well.
    if (pos >= size_)
        return clamp ? size_ - 1 : -1;
    return pos;
}

int HexLayout::topRowShowing(int row, int topRow, int visibleRows)
{
    if (row < topRow)
        return row;
    // With topRow 10 and 5 visible rows, row 17 gives 13, which makes it the bottom row.
    if (row >= topRow + visibleRows)
        return row - visibleRows + 1;
    return topRow;
}

int HexLayout::scrollXShowing(int pos, bool charField, int scrollX, int viewWidth) const
{
    const int col = pos % kBytesPerRow;
    const double x0 = charField ? charsX_ + col * charW_ : hexX_ + col * 3 * charW_;
    const double x1 = x0 + (charField ? 1 : 2) * charW_;
    // The offset column covers the view's first offW_ pixels, so a cell hidden under it is
    // scrolled to just right of that column. A cell past the right edge is scrolled so its right
    // edge, rounded up, meets the view's.
    if (x0 - offW_ < scrollX)
        return int(x0 - offW_);
    if (x1 > scrollX + viewWidth)
        return int(std::ceil(x1)) - viewWidth;
    return scrollX;
}

std::u16string HexLayout::offsetString(int pos) const
{
    char16_t digits[16];
    int n = 0;
    unsigned v = unsigned(pos);
    // Digits come least significant first, at most eight of them, then zeros up to offDigits_.
    // Reversing gives, for example, "0030" for 48 with four digits.
    do {
        digits[n++] = char16_t(kHexDigits[v & 0x0F]);
        v >>= 4;
    } while (v > 0 && n < 8);
    while (n < offDigits_ && n < 16)
        digits[n++] = u'0';
    std::reverse(digits, digits + n);
    return std::u16string(digits, size_t(n));
}

std::u16string HexLayout::rowText(int row, const uint8_t* data) const
{
    if (row < 0 || row >= rowCount())
        return {};
    const int first = row * kBytesPerRow;
    // A short last row shows each missing byte as two blanks in the hex field, so its character
    // field starts in the same column as every other row's; only its n characters follow.
    const int n = std::min(kBytesPerRow, size_ - first);
    std::u16string s = offsetString(first);
    s.reserve(size_t(rowTextLength()));
    s += u"  ";
    for (int c = 0; c < kBytesPerRow; ++c) {
        if (c)
            s += u' ';
        if (c < n) {
            const uint8_t b = data[first + c];
            s += char16_t(kHexDigits[b >> 4]);
            s += char16_t(kHexDigits[b & 0x0F]);
        } else {
            s += u"  ";
        }
    }
    s += u"  ";
    for (int c = 0; c < n; ++c)
        s += cp1251Display(data[first + c]);
    return s;
}

int HexLayout::textLength() const
{
    const int rows = rowCount();
    if (rows == 0)
        return 0;
    // Every row but the last adds its text and a '\n'; the last ends after its own characters,
    // with no '\n'. With 20 bytes (two offset digits, stride 70) this gives 70 + 53 + 4 = 127.
    const int lastBytes = size_ - (rows - 1) * kBytesPerRow;
    return (rows - 1) * textStride() + rowTextColumn(0, true) + lastBytes;
}

int HexLayout::textOffsetOf(int pos, bool charField) const
{
    return pos / kBytesPerRow * textStride() + rowTextColumn(pos % kBytesPerRow, charField);
}

int HexLayout::byteAtTextOffset(int offset, bool* charField) const
{
    if (offset < 0)
        return -1;
    // The column counts from the row's start; offset digits, blanks and the '\n' match no cell and
    // give -1.
    const int row = offset / textStride();
    const int col = offset % textStride();
    for (bool chars : {false, true})
        for (int c = 0; c < kBytesPerRow; ++c) {
            const int at = rowTextColumn(c, chars);
            if (col >= at && col < at + (chars ? 1 : 2)) {
                if (charField)
                    *charField = chars;
                // A cell past the data, such as a short last row's blank cells or a row past the
                // last, gives the last byte.
                return std::min(row * kBytesPerRow + c, size_ - 1);
            }
        }
    return -1;
}

} // namespace kestro

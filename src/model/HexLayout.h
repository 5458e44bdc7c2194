// The hex editor's geometry: rows of 16 bytes under a ruler, an offset column of upper-case hex
// digits, the hex field and the character field; where each byte's cell is, which byte lies under
// a point, how far to scroll to show a byte, and the rows as text (what a screen reader reads).
// Plain C++: the view measures its font and gives the three figures; the rest is worked out here.
#pragma once
#include <cstdint>
#include <string>

namespace kestro {

struct CellRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CellRect&) const = default;
};

class HexLayout {
public:
    static constexpr int kBytesPerRow = 16;

    // charWidth: one character as the text engine places a long run of them; lineHeight: one row
    // (and the ruler); ascent: from a row's top to its baseline.
    void setMetrics(double charWidth, int lineHeight, int ascent);
    void setDataSize(int size);

    int dataSize() const { return size_; }
    int rowCount() const { return (size_ + kBytesPerRow - 1) / kBytesPerRow; }
    double charWidth() const { return charW_; }
    int lineHeight() const { return lineH_; }
    int ascent() const { return ascent_; }
    int offsetDigits() const { return offDigits_; }
    double pad() const { return pad_; }
    double offsetWidth() const { return offW_; }   // the offset column, digits and margins
    double hexX() const { return hexX_; }          // the hex field's left edge, unscrolled
    double charsX() const { return charsX_; }      // the character field's left edge, unscrolled
    double contentWidth() const { return contentW_; }

    // Whole rows below the ruler in a view of this height (at least one).
    int visibleRows(int viewHeight) const;
    // Rows with any part shown below the ruler.
    int rowsOnScreen(int viewHeight) const;
    // The top of a row in the view when topRow is the first one shown.
    int rowTop(int row, int topRow) const { return lineH_ + (row - topRow) * lineH_; }

    // A byte's cell in the content, unscrolled (x from the content's left, y from the row's top):
    // two digits in the hex field, one character in the character field.
    CellRect hexCell(int column, double y) const;
    CellRect charCell(int column, double y) const;
    // The byte's cell in the view at the given scroll position.
    CellRect cell(int pos, bool charField, int topRow, double scrollX) const;

    // Whether a click at view x (scrolled by scrollX) is in the character field.
    bool inCharField(double x, double scrollX) const { return x + scrollX >= charsX_ - charW_ / 2; }
    // The byte under a view point in the given field, or -1 outside the cells; with clamp, the
    // nearest byte instead (a drag beyond the rows or the field).
    int hitTest(double x, double y, int topRow, double scrollX, bool charField, bool clamp) const;

    // The first row to show so that row is in view, scrolling as little as possible: a row above
    // the view becomes the top row, a row below it the bottom row.
    static int topRowShowing(int row, int topRow, int visibleRows);
    // The horizontal scroll that brings the byte's cell into a view of this width.
    int scrollXShowing(int pos, bool charField, int scrollX, int viewWidth) const;

    // Upper-case hex with leading zeros, as many digits as the largest row offset needs.
    std::u16string offsetString(int pos) const;
    // A row as text, as it reads on screen: its offset, two blanks, the 16 bytes in hex separated
    // by blanks, two blanks, their 16 characters. Every row but a short last one has rowTextLength.
    std::u16string rowText(int row, const uint8_t* data) const;
    int rowTextLength() const { return offDigits_ + 2 + kBytesPerRow * 3 - 1 + 2 + kBytesPerRow; }
    // Where in rowText the byte of column col stands, in the hex or the character field.
    int rowTextColumn(int col, bool charField) const
    {
        return charField ? offDigits_ + 2 + kBytesPerRow * 3 - 1 + 2 + col : offDigits_ + 2 + col * 3;
    }

    // All rows as one text, lines joined by '\n': its length, a byte's offset in it, and the
    // byte under an offset (-1 for the offset column and blanks).
    int textStride() const { return rowTextLength() + 1; }
    int textLength() const;
    int textOffsetOf(int pos, bool charField) const;
    // The byte under a text offset and whether the offset is in the character field.
    int byteAtTextOffset(int offset, bool* charField = nullptr) const;

private:
    int size_ = 0;
    double charW_ = 9;
    int lineH_ = 18;
    int ascent_ = 14;
    int offDigits_ = 1;
    double pad_ = 4;
    double offW_ = 0;
    double hexX_ = 0;
    double charsX_ = 0;
    double contentW_ = 0;
    void compute();
};

} // namespace kestro

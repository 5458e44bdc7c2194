// The hex editor's state and editing: the data binding, the cursor and the selection, the keys,
// typing and the mouse, the view's top row, the coalesced selection-changed notice.
#include "model/HexEditorModel.h"

#include "core/Error.h"
#include "model/CodePage1251.h"

#include <cstring>
#include <string>

namespace kestro {

namespace {

// Shared by WriteBuffer and ReadBuffer, so both report a bad range the same way.
[[noreturn]] void throwRange(int start, int count)
{
    throw Error("Обмен с редактором за пределами его данных: начало " + std::to_string(start)
                + ", байтов " + std::to_string(count));
}

// Either case of a–f counts; any other character is -1, which typeChar refuses.
int hexDigitValue(char16_t u)
{
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The data

void HexEditorModel::setDataSize(int size)
{
    if (size < 0)
        size = 0;
    // Every byte starts at zero and unmarked, whatever the data held before.
    data_.assign(size_t(size), 0);
    changed_.assign(size_t(size), false);
    changedCount_ = 0;
    cursor_ = 0;
    anchor_ = -1;
    lowNibble_ = false;
    dragging_ = false;
    // Sized before topRow_ and the notice, so rowCount(), and with it maxTopRow(), already match
    // the new size.
    text_.setDataSize(size);
    topRow_ = 0;
    viewChanged();
    notify();
}

void HexEditorModel::WriteBuffer(const uint8_t* src, int start, int count)
{
    // Written as count > size - start rather than start + count > size, so a huge count cannot
    // overflow the sum.
    if (start < 0 || count < 0 || count > dataSize() - start)
        throwRange(start, count);
    if (count == 0)
        return;
    std::memcpy(data_.data() + start, src, size_t(count));
    // The count lets a write over unmarked data skip the flag vector entirely.
    if (changedCount_ > 0) {
        // A write over the whole data clears every mark in one fill.
        if (start == 0 && count == dataSize()) {
            std::fill(changed_.begin(), changed_.end(), false);
            changedCount_ = 0;
        } else {
            // Stops as soon as the last mark is cleared, so a long write past the marked bytes
            // costs nothing more.
            for (int i = start; i < start + count && changedCount_ > 0; ++i) {
                if (changed_[size_t(i)]) {
                    changed_[size_t(i)] = false;
                    --changedCount_;
                }
            }
        }
    }
    notify();
}

void HexEditorModel::ReadBuffer(uint8_t* dst, int start, int count) const
{
    if (start < 0 || count < 0 || count > dataSize() - start)
        throwRange(start, count);
    if (count > 0)
        std::memcpy(dst, data_.data() + start, size_t(count));
}

// ---------------------------------------------------------------------------------------------
// The cursor, the selection and the view's top row

void HexEditorModel::setSelStart(int pos)
{
    // Unlike moveCursor, which clamps, an outside position here is an error.
    if (pos < 0 || pos >= dataSize())
        throw Error("Позиция вне данных редактора: " + std::to_string(pos));
    anchor_ = -1;
    cursor_ = pos;
    lowNibble_ = false;
    showRow(pos / kBytesPerRow);
    viewChanged();
    notify();
}

void HexEditorModel::setVisibleRows(int rows)
{
    // At least one row, so page steps never become zero.
    visibleRows_ = std::max(1, rows);
    // maxTopRow depends on visibleRows_, so the current top row is clamped again.
    setTopRow(topRow_);
}

void HexEditorModel::setTopRow(int row)
{
    row = std::clamp(row, 0, maxTopRow());
    if (row == topRow_)
        return;
    topRow_ = row;
    viewChanged();
}

bool HexEditorModel::shown(int start, int count) const
{
    if (count <= 0 || start < 0 || start >= dataSize())
        return false;
    const int first = start / kBytesPerRow;
    // A range running past the data ends on its last byte's row.
    const int last = (count > dataSize() - start ? dataSize() - 1 : start + count - 1) / kBytesPerRow;
    // The bound includes the row just below the whole ones: with topRow 10 and 5 rows shown, rows
    // 10..15 count.
    return last >= topRow_ && first <= topRow_ + visibleRows_;
}

void HexEditorModel::showRow(int row)
{
    setTopRow(HexLayout::topRowShowing(row, topRow_, visibleRows_));
}

void HexEditorModel::moveCursor(int pos, bool extend)
{
    // With empty data the cursor stays at 0.
    pos = std::clamp(pos, 0, std::max(0, dataSize() - 1));
    if (extend) {
        // The anchor is set only once, where Shift first extended, so later extends grow the
        // selection from there.
        if (anchor_ < 0)
            anchor_ = cursor_;
    } else {
        anchor_ = -1;
    }
    const bool moved = pos != cursor_;
    cursor_ = pos;
    lowNibble_ = false;
    showRow(cursor_ / kBytesPerRow);
    viewChanged();
    // An extend notifies even without a move, since the selection may have just begun.
    if (moved || extend)
        notify();
}

// ---------------------------------------------------------------------------------------------
// Keys and typing

bool HexEditorModel::key(HexKey k, bool shift, bool ctrl)
{
    const int size = dataSize();
    // Empty data leaves every key, Ctrl+Tab too, to the window.
    if (size == 0)
        return false;
    const int row = cursor_ / kBytesPerRow;
    const int col = cursor_ % kBytesPerRow;
    const int lastRow = rowCount() - 1;

    switch (k) {
    case HexKey::Left:
        moveCursor(cursor_ - 1, shift);
        return true;
    case HexKey::Right:
        moveCursor(cursor_ + 1, shift);
        return true;
    case HexKey::Up:
        moveCursor(row > 0 ? cursor_ - kBytesPerRow : cursor_, shift);
        return true;
    case HexKey::Down:
        // On a short last row the step can pass the data: size 20, cursor 5 goes to 21, and
        // moveCursor clamps it to 19.
        moveCursor(row < lastRow ? cursor_ + kBytesPerRow : cursor_, shift);
        return true;
    case HexKey::PageUp:
    case HexKey::PageDown: {
        const int step = k == HexKey::PageDown ? visibleRows_ : -visibleRows_;
        const int newRow = std::clamp(row + step, 0, lastRow);
        // The view moves with the cursor by a page, as far as the data goes.
        setTopRow(topRow_ + step);
        moveCursor(newRow * kBytesPerRow + col, shift);
        return true;
    }
    case HexKey::Home:
        moveCursor(ctrl ? 0 : row * kBytesPerRow, shift);
        return true;
    case HexKey::End:
        // On a short last row the row's end lies past the data; moveCursor clamps it to the last
        // byte.
        moveCursor(ctrl ? size - 1 : row * kBytesPerRow + kBytesPerRow - 1, shift);
        return true;
    case HexKey::Tab:
        // Tab alone moves the focus on (the window's business); Ctrl+Tab switches the field.
        if (!ctrl)
            return false;
        inChars_ = !inChars_;
        lowNibble_ = false;
        viewChanged();
        return true;
    }
    return false;
}

bool HexEditorModel::typeChar(char16_t c)
{
    if (dataSize() == 0)
        return false;
    if (!inChars_) {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            return false;
        typeHexDigit(digit);
        return true;
    }
    const int byte = cp1251FromUnicode(c);
    if (byte < 0)
        return false;
    typeByte(uint8_t(byte));
    return true;
}

void HexEditorModel::markChanged(int pos)
{
    // A byte typed over again is counted once.
    if (!changed_[size_t(pos)]) {
        changed_[size_t(pos)] = true;
        ++changedCount_;
    }
}

void HexEditorModel::typeHexDigit(int digit)
{
    uint8_t& b = data_[size_t(cursor_)];
    // Typing overwrites only the cursor's byte and drops any selection.
    anchor_ = -1;
    markChanged(cursor_);
    if (!lowNibble_) {
        // Byte 0x3C with digit A becomes 0xAC; digit 5 next makes it 0xA5 and the cursor moves on.
        b = uint8_t((digit << 4) | (b & 0x0F));
        lowNibble_ = true;
        showRow(cursor_ / kBytesPerRow);
        // No notice here: the cursor has not moved, only the half-typed state shown by the view.
        viewChanged();
    } else {
        b = uint8_t((b & 0xF0) | digit);
        lowNibble_ = false;
        // On the last byte the cursor stays, so further typing overwrites that byte.
        if (cursor_ < dataSize() - 1)
            ++cursor_;
        showRow(cursor_ / kBytesPerRow);
        viewChanged();
        notify();
    }
}

void HexEditorModel::typeByte(uint8_t byte)
{
    data_[size_t(cursor_)] = byte;
    anchor_ = -1;
    lowNibble_ = false;
    markChanged(cursor_);
    if (cursor_ < dataSize() - 1)
        ++cursor_;
    showRow(cursor_ / kBytesPerRow);
    viewChanged();
    notify();
}

// ---------------------------------------------------------------------------------------------
// The mouse

void HexEditorModel::mousePress(int pos, bool charField, bool extend)
{
    if (pos < 0 || pos >= dataSize())
        return;
    // The field is set first, so moveCursor's view change already shows the new field.
    inChars_ = charField;
    viewChanged();
    moveCursor(pos, extend);
    dragging_ = true;
    // A Shift-press keeps the existing anchor for the drag; otherwise the drag starts from the
    // pressed byte.
    dragAnchor_ = anchor_ >= 0 ? anchor_ : pos;
}

void HexEditorModel::mouseDrag(int pos)
{
    if (!dragging_ || dataSize() == 0)
        return;
    pos = std::clamp(pos, 0, dataSize() - 1);
    if (pos == cursor_)
        return;
    // Dragging back onto the anchor makes anchor and cursor coincide, which is no selection.
    anchor_ = dragAnchor_;
    cursor_ = pos;
    lowNibble_ = false;
    showRow(cursor_ / kBytesPerRow);
    viewChanged();
    notify();
}

// ---------------------------------------------------------------------------------------------
// The selection-changed notice

void HexEditorModel::notify()
{
    // Only the first change of a run posts; the rest ride on the pending notice.
    if (noticePending_)
        return;
    noticePending_ = true;
    if (postNotice)
        postNotice();
}

void HexEditorModel::deliverNotice()
{
    if (!noticePending_)
        return;
    // Cleared before the callback, so a change made inside onSelectionChanged posts a fresh
    // notice.
    noticePending_ = false;
    if (onSelectionChanged)
        onSelectionChanged();
}

} // namespace kestro

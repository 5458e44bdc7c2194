// The hex editor's keys, typing (overwrite only, in either field) and mouse.
#include "app/HexEditor.h"

#include "model/CodePage1251.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>

namespace {

constexpr int kBytesPerRow = kestro::HexLayout::kBytesPerRow;

// Maps '0'-'9', 'a'-'f' and 'A'-'F' to 0..15 and anything else to -1, which callers take as "not a
// hex digit"; for example 'c' gives 12.
int hexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

// Clamps the position into the data (to 0 when it is empty). With extend, the anchor is set to the
// old cursor only if there is no selection yet, so Shift+arrows grow one selection from where it
// began. Without extend, anchor -1 drops the selection.
void HexEditor::moveCursor(int pos, bool extend)
{
    pos = std::clamp(pos, 0, std::max(0, dataSize() - 1));
    if (extend) {
        if (anchor_ < 0)
            anchor_ = cursor_;
    } else {
        anchor_ = -1;
    }
    const bool moved = pos != cursor_;
    cursor_ = pos;
    lowNibble_ = false;
    ensureCursorVisible();
    viewport()->update();
    // A notice is queued only when something changed, so a press that cannot move the cursor (Left
    // on byte 0) stays silent.
    if (moved || extend)
        notifySelection();
}

// Keeps changedCount_ equal to the number of set flags; WriteBuffer relies on it to skip clearing
// when nothing is marked.
void HexEditor::markChanged(int pos)
{
    if (!changed_[pos]) {
        changed_[pos] = true;
        ++changedCount_;
    }
}

// The first digit replaces the high nibble and the second replaces the low one, then the cursor
// advances (it stays on the last byte). For example, 0x3C with 'A' becomes 0xAC, then '5' makes
// 0xA5. The selection notice waits until the byte is complete.
void HexEditor::typeHexDigit(int digit)
{
    auto& b = reinterpret_cast<uint8_t&>(data_.data()[cursor_]);
    anchor_ = -1;
    markChanged(cursor_);
    if (!lowNibble_) {
        b = uint8_t((digit << 4) | (b & 0x0F));
        lowNibble_ = true;
        ensureCursorVisible();
    } else {
        b = uint8_t((b & 0xF0) | digit);
        lowNibble_ = false;
        if (cursor_ < dataSize() - 1)
            ++cursor_;
        ensureCursorVisible();
        notifySelection();
    }
    viewport()->update();
}

// Overwrites the byte under the cursor with the given code page 1251 byte and then advances,
// stopping on the last byte.
void HexEditor::typeChar(uint8_t byte)
{
    data_[cursor_] = char(byte);
    anchor_ = -1;
    lowNibble_ = false;
    markChanged(cursor_);
    if (cursor_ < dataSize() - 1)
        ++cursor_;
    ensureCursorVisible();
    viewport()->update();
    notifySelection();
}

void HexEditor::keyPressEvent(QKeyEvent* e)
{
    const int size = dataSize();
    // With no data there is no valid cursor, so the key goes on to the parent.
    if (size == 0) {
        e->ignore();
        return;
    }
    // Paging below relies on visibleRows matching the scroll bar's range.
    syncScrollBars();
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    const int row = cursor_ / kBytesPerRow;
    const int col = cursor_ % kBytesPerRow;
    const int lastRow = rowCount() - 1;

    switch (e->key()) {
    case Qt::Key_Left:
        moveCursor(cursor_ - 1, shift);
        return;
    case Qt::Key_Right:
        moveCursor(cursor_ + 1, shift);
        return;
    case Qt::Key_Up:
        moveCursor(row > 0 ? cursor_ - kBytesPerRow : cursor_, shift);
        return;
    case Qt::Key_Down:
        moveCursor(row < lastRow ? cursor_ + kBytesPerRow : cursor_, shift);
        return;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
        const int page = visibleRows();
        const int step = e->key() == Qt::Key_PageDown ? page : -page;
        // The scroll bar clamps its own value, so near either end the view stops while the cursor
        // is clamped to a real row. For example, with 10 visible rows and the cursor on row 3,
        // PageUp puts the cursor on row 0 and the view at the top.
        const int newRow = std::clamp(row + step, 0, lastRow);
        // The view moves with the cursor by a page, as far as the data goes.
        verticalScrollBar()->setValue(topRow() + step);
        moveCursor(newRow * kBytesPerRow + col, shift);
        return;
    }
    case Qt::Key_Home:
        moveCursor(ctrl ? 0 : row * kBytesPerRow, shift);
        return;
    case Qt::Key_End:
        // On a short last row the row's end lies past the data, and moveCursor clamps it. With 20
        // bytes, End on row 1 asks for 31 and lands on 19.
        moveCursor(ctrl ? size - 1 : row * kBytesPerRow + kBytesPerRow - 1, shift);
        return;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Tab and Shift+Tab move the focus on (the window handles them before they get here);
        // Ctrl+Tab and Ctrl+Shift+Tab switch between the hex and the character field.
        if (!ctrl) {
            e->ignore();
            return;
        }
        inChars_ = !inChars_;
        lowNibble_ = false;
        ensureCursorVisible();
        viewport()->update();
        announceCursor();
        return;
    default:
        break;
    }

    const QString text = e->text();
    // Only a single character without Ctrl or Alt counts as typing, so shortcuts are not written
    // into the data.
    if (text.size() == 1 && !ctrl && !(e->modifiers() & Qt::AltModifier)) {
        const QChar c = text.at(0);
        if (!inChars_) {
            const int digit = hexDigitValue(c);
            if (digit >= 0) {
                typeHexDigit(digit);
                return;
            }
        } else {
            const int byte = kestro::cp1251FromUnicode(c.unicode());
            if (byte >= 0) {
                typeChar(uint8_t(byte));
                return;
            }
        }
    }
    e->ignore();
}

void HexEditor::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || dataSize() == 0)
        return;
    const QPoint p = e->position().toPoint();
    // The hit test is not clamped here: a press outside any cell returns a negative position and
    // is ignored.
    const bool chars = layout_.inCharField(p.x(), horizontalScrollBar()->value());
    const int pos = hitTest(p, chars, false);
    if (pos < 0)
        return;
    const bool extend = e->modifiers() & Qt::ShiftModifier;
    if (chars != inChars_) {
        inChars_ = chars;
        viewport()->update();
    }
    moveCursor(pos, extend);
    dragging_ = true;
    // The drag keeps the selection's start: an anchor already set by Shift+click, otherwise the
    // pressed byte.
    dragAnchor_ = anchor_ >= 0 ? anchor_ : pos;
}

void HexEditor::mouseMoveEvent(QMouseEvent* e)
{
    if (!dragging_ || !(e->buttons() & Qt::LeftButton) || dataSize() == 0)
        return;
    // A clamped hit test in the field where the press landed lets a drag past the edges select up
    // to the nearest byte.
    const int pos = hitTest(e->position().toPoint(), inChars_, true);
    if (pos == cursor_)
        return;
    anchor_ = dragAnchor_;
    const bool moved = pos != cursor_;
    cursor_ = pos;
    lowNibble_ = false;
    ensureCursorVisible();
    viewport()->update();
    if (moved)
        notifySelection();
}

void HexEditor::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    // Only resize events reach this; syncScrollBars catches up with size changes that come without
    // one.
    updateScrollBar();
}

void HexEditor::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    viewport()->update();
}

void HexEditor::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    // A move that arrives after focus is lost, without a new press, must not extend the selection.
    dragging_ = false;
    viewport()->update();
}

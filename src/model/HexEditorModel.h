// What the hex editor keeps beyond its drawing: its own copy of the data, the bytes changed by the
// operator, the cursor and the selection, the field that takes typing, the half-typed byte, the
// view's top row, the keys and the mouse as the editor understands them, and the coalesced
// selection-changed notice. Plain C++, no toolkit: each window's hex editor is a thin view over it
// (the Qt widget and the Win32 control), and the tables of tests drive it without a widget.
//
// Typing overwrites bytes in place (nothing is inserted or deleted): hex digits in the hex field,
// a high then a low nibble; characters in the character field as Windows-1251 (model/CodePage1251).
#pragma once
#include "model/HexLayout.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestro {

// The keys the editor handles itself; the view maps its platform's keys onto them.
enum class HexKey { Left, Right, Up, Down, PageUp, PageDown, Home, End, Tab };

class HexEditorModel {
public:
    static constexpr int kBytesPerRow = HexLayout::kBytesPerRow;

    // DataSize: the data becomes size zero bytes, nothing marked, the cursor on byte 0, the view
    // at the top. Raises the selection-changed notice.
    void setDataSize(int size);
    int dataSize() const { return int(data_.size()); }
    const uint8_t* data() const { return data_.data(); }
    uint8_t byteAt(int pos) const { return data_[size_t(pos)]; }

    // Copies count bytes from src into the data at start; the copied bytes are no longer marked as
    // changed by the operator. Raises the selection-changed notice. A range outside the data is
    // an error (kestro::Error).
    void WriteBuffer(const uint8_t* src, int start, int count);
    // Copies count bytes of the data from start into dst; a range outside the data is an error.
    void ReadBuffer(uint8_t* dst, int start, int count) const;

    // Clears the selection, puts the cursor on pos (in whichever field holds it) and scrolls only
    // as far as needed: a row above the view becomes the top row, a row below it the bottom row.
    // A position outside 0..dataSize()-1 is an error (kestro::Error).
    void setSelStart(int pos);
    int selStart() const { return cursor_; }
    int GetCursorPos() const { return cursor_; }
    // Upper-case hex with leading zeros, as many digits as the largest row offset needs.
    std::u16string GetOffsetString(int pos) const { return text_.offsetString(pos); }
    // A row as a screen reader reads it (HexLayout::rowText).
    std::u16string rowText(int row) const { return text_.rowText(row, data_.data()); }
    int rowCount() const { return text_.rowCount(); }

    bool isChanged(int pos) const { return pos >= 0 && pos < int(changed_.size()) && changed_[size_t(pos)]; }
    int changedCount() const { return changedCount_; }
    bool cursorInCharField() const { return inChars_; }
    bool lowNibble() const { return lowNibble_; }
    // The selection runs from the anchor to the cursor, both included; none while they coincide.
    bool hasSelection() const { return anchor_ >= 0 && anchor_ != cursor_; }
    int selFirst() const { return hasSelection() ? std::min(anchor_, cursor_) : cursor_; }
    int selLast() const { return hasSelection() ? std::max(anchor_, cursor_) : cursor_; }

    // The view: how many whole rows it shows (the view says so whenever its height changes) and
    // which row is at its top (0..rowCount()-visibleRows(); the view's scroll bar sets it too).
    void setVisibleRows(int rows);
    int visibleRows() const { return visibleRows_; }
    void setTopRow(int row);
    int topRow() const { return topRow_; }
    int maxTopRow() const { return std::max(0, rowCount() - visibleRows_); }
    // Whether any of count bytes from start lies on a row the view shows: its whole rows and the
    // one that may be cut off below them. Bytes written elsewhere need no repaint.
    bool shown(int start, int count) const;

    // A key with Shift (extends the selection) and Ctrl (Home/End: the data's ends; Tab: switches
    // between the hex and the character field). Returns false for a key the editor leaves to the
    // window (Tab without Ctrl moves the focus on).
    bool key(HexKey k, bool shift, bool ctrl);
    // A typed character: a hex digit in the hex field, a Windows-1251 character in the character
    // field. Returns false when the field takes no such character.
    bool typeChar(char16_t c);

    // The mouse: a press on byte pos in the given field (Shift extends the selection), a drag to
    // byte pos while the button is held, the end of the drag (release or the focus lost).
    void mousePress(int pos, bool charField, bool extend);
    void mouseDrag(int pos);
    void mouseRelease() { dragging_ = false; }
    bool dragging() const { return dragging_; }

    // The selection-changed notice, once for a run of changes: the first change of a run calls
    // postNotice, with which the view arranges for deliverNotice to run when its event loop next
    // turns; deliverNotice then calls onSelectionChanged. Without postNotice, deliverNotice must
    // be called by hand (noticePending says whether one is owed).
    std::function<void()> postNotice;
    // Called whenever what the view shows beside the data moved: the cursor, the selection, the
    // field, the half-typed byte, the top row, the data size, or a typed byte. (Data written by
    // WriteBuffer is shown by the view's repaint, which the program asks for.)
    std::function<void()> onViewChanged;
    std::function<void()> onSelectionChanged;
    void deliverNotice();
    bool noticePending() const { return noticePending_; }

private:
    std::vector<uint8_t> data_;
    std::vector<bool> changed_;
    int changedCount_ = 0; // bytes marked as changed; lets WriteBuffer skip clearing marks
    int cursor_ = 0;
    int anchor_ = -1;
    bool inChars_ = false;
    bool lowNibble_ = false;
    bool dragging_ = false;
    int dragAnchor_ = 0;
    int visibleRows_ = 1;
    int topRow_ = 0;
    bool noticePending_ = false;
    HexLayout text_; // the offsets and rows as text (only the data size matters)

    void notify();
    void viewChanged()
    {
        if (onViewChanged)
            onViewChanged();
    }
    void moveCursor(int pos, bool extend);
    void showRow(int row);
    void markChanged(int pos);
    void typeHexDigit(int digit);
    void typeByte(uint8_t b);
};

} // namespace kestro

// The hex editor of the memory image: rows of 16 bytes with five-digit upper-case offsets, a
// ruler, the hex field and the character field, overwrite-only editing in both fields, bytes
// changed by the operator in their own colours. It keeps its own copy of the data; the program
// copies between that copy and the image only through WriteBuffer and ReadBuffer.
// Only the visible rows are painted.
//
// A Qt view over plain C++ models: the data, the cursor, the selection, the keys and typing
// (model/HexEditorModel), the geometry and the rows as text (model/HexLayout), the code page
// (model/CodePage1251), the frame throttle (model/FrameThrottle, through qt/FramePacer).
// HexEditor.cpp holds the binding to the model and scrolling, HexEditorInput.cpp the keys and the mouse,
// HexEditorPaint.cpp the painting; the screen reader's interface is in Accessible.cpp.
#pragma once
#include "qt/CellGlyphs.h"
#include "qt/FramePacer.h"
#include "model/HexEditorModel.h"
#include "model/HexLayout.h"

#include <QAbstractScrollArea>
#include <QRect>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <vector>

class HexEditor : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit HexEditor(QWidget* parent = nullptr);

    // DataSize: set once at start-up; the data is zero-filled, nothing is marked changed.
    void setDataSize(int size);
    int dataSize() const { return model_.dataSize(); }

    // Copies count bytes from src into the editor's data at start; the copied bytes are no
    // longer marked as changed by the operator. Raises selectionChanged (coalesced).
    void WriteBuffer(const uint8_t* src, int start, int count);
    // Copies count bytes of the editor's data from start into dst.
    void ReadBuffer(uint8_t* dst, int start, int count) const { model_.ReadBuffer(dst, start, count); }
    // Redraws the visible rows (at most once per display frame; the last request is never lost).
    void Repaint();
    // Whether any of count bytes from start is on a row the view shows now.
    bool showsBytes(int start, int count)
    {
        syncScrollBars();
        return model_.shown(start, count);
    }

    // Clears the selection, puts the cursor on pos (in whichever field holds it) and scrolls only
    // as far as needed: a row above the view becomes the top row, a row below it the bottom row.
    // Throws kestro::Error for a position outside 0..dataSize()-1.
    void setSelStart(int pos);
    int selStart() const { return model_.selStart(); }
    int GetCursorPos() const { return model_.GetCursorPos(); }
    // Five upper-case hex digits with leading zeros (as many digits as the largest row offset needs).
    QString GetOffsetString(int pos) const;

    bool isChanged(int pos) const { return model_.isChanged(pos); }
    bool cursorInCharField() const { return model_.cursorInCharField(); }
    int topRow() const;
    int visibleRows() const;
    uint8_t byteAt(int pos) const { return model_.byteAt(pos); }
    // The selection runs from the anchor to the cursor, both included; none while they coincide.
    bool hasSelection() const { return model_.hasSelection(); }
    int selFirst() const { return model_.selFirst(); }
    int selLast() const { return model_.selLast(); }
    // Where the byte at pos is drawn in the viewport (hex or character field), at the current scroll.
    QRect byteRect(int pos, bool charField) const;
    // The width a whole row takes: offset, hex field and character field.
    int contentWidth() const;
    bool lowNibble() const { return model_.lowNibble(); }
    int rowCount() const;

    // A byte as the character field shows it (Windows-1251; "." where nothing is drawn).
    static QChar displayChar(uint8_t b);
    // A row as text, as it reads on screen: its offset, two blanks, the 16 bytes in hex separated
    // by blanks, two blanks, their 16 characters. Every row but a short last one has rowTextLength.
    QString rowText(int row) const;
    int rowTextLength() const { return layout_.rowTextLength(); }
    // Where in rowText the byte of column col stands, in the hex or the character field.
    int rowTextColumn(int col, bool charField) const { return layout_.rowTextColumn(col, charField); }
    // The geometry and the rows as text (model/HexLayout.h).
    const kestro::HexLayout& layout() const { return layout_; }
    // The data, the cursor, the selection and the editing (model/HexEditorModel.h).
    const kestro::HexEditorModel& model() const { return model_; }

signals:
    // Raised after the cursor or the selection moved or the data was replaced; a run of such
    // changes raises it once, when the event loop next runs.
    void selectionChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;

private:
    // implementation-defined members follow
    kestro::HexEditorModel model_;
    void announceCursor(); // tells an assistive technology where the cursor is
    void updateScrollBar();
    // After the model moved the cursor or the view: the scroll bar to the model's top row, the
    // cursor's cell into view sideways when revealCursor, and a repaint.
    void syncView(bool revealCursor);
    FramePacer frames_{[this] { viewport()->repaint(); }};

    kestro::HexLayout layout_; // worked out from the font
    CellGlyphs glyphs_;        // the font's glyphs by character, for painting
    int rangeRows_ = -1;  // visible rows and viewport width the scroll bars were set up for
    int rangeWidth_ = -1;
    void computeLayout();
    void syncScrollBars();
    int hitTest(const QPoint& p, bool charField, bool clamp) const;
};

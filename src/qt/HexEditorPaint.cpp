// The hex editor's painting: the ruler, the offset column, the rows on screen in their colours
// (columns, bytes the operator changed, the selection) and the cursor's frames.
#include "qt/HexEditor.h"

#include "model/HexRowRuns.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

namespace {

constexpr int kBytesPerRow = kestro::HexLayout::kBytesPerRow;

// Colours of the view.
const QColor kEvenColumn(0x00, 0x00, 0x80); // navy
const QColor kOddColumn(0x00, 0x00, 0xFF);  // blue
const QColor kChangedText(0x80, 0x00, 0x00); // maroon
const QColor kChangedBack(255, 255, 168);    // light yellow
const QColor kCursorFocused(0xA0, 0xA0, 0xA4); // medium grey
const QColor kCursorUnfocused(0x00, 0xFF, 0xFF); // aqua

QRectF rectOf(const kestro::CellRect& r) { return QRectF(r.x, r.y, r.width, r.height); }

} // namespace

void HexEditor::paintEvent(QPaintEvent* e)
{
    frames_.painted();
    QPainter p(viewport());
    const QPalette& pal = palette();
    const QColor window = pal.color(QPalette::Base);
    const QColor btnFace = pal.color(QPalette::Button);
    const QColor btnHighlight = pal.color(QPalette::Light);
    const QColor btnShadow = pal.color(QPalette::Dark);
    const QColor selBack = pal.color(QPalette::Highlight);
    const QColor selText = pal.color(QPalette::HighlightedText);

    const kestro::HexLayout& l = layout_;
    const qreal charW = l.charWidth();
    const int lineH = l.lineHeight();
    const int ascent = l.ascent();
    const qreal offW = l.offsetWidth();
    const qreal hexX = l.hexX();
    const qreal charsX = l.charsX();

    const int w = viewport()->width();
    const int h = viewport()->height();
    p.fillRect(e->rect(), window);
    p.setFont(font());

    // The offset column and the ruler stay where they are; the fields scroll sideways beneath.
    const qreal dx = -horizontalScrollBar()->value();
    const int top = topRow();
    const int end = std::min(rowCount(), top + l.rowsOnScreen(h));
    const kestro::HexEditorModel& m = model_;
    const int cursor = m.GetCursorPos();
    const int cursorRow = cursor / kBytesPerRow;

    // The ruler: each column number centred over its two hex digits, and over its character.
    p.fillRect(QRectF(0, 0, w, lineH), btnFace);
    p.save();
    p.setClipRect(QRectF(offW, 0, w - offW, lineH));
    p.translate(dx, 0);
    p.setPen(Qt::black);
    glyphs_.draw(p, hexX - charW / 2, ascent, charW, kestro::hexRuler());
    glyphs_.draw(p, charsX, ascent, charW, kestro::charRuler());
    p.restore();

    // The offset column, the cursor's row in its own colours.
    p.fillRect(QRectF(0, lineH, offW, h - lineH), btnFace);
    for (int r = top; r < end; ++r) {
        const int y = l.rowTop(r, top);
        if (r == cursorRow) {
            p.fillRect(QRectF(0, y, offW, lineH), btnShadow);
            p.setPen(btnHighlight);
        } else {
            p.setPen(Qt::black);
        }
        glyphs_.draw(p, l.pad(), y + ascent, charW, l.offsetString(r * kBytesPerRow));
    }
    if (dataSize() == 0)
        return;

    p.setClipRect(QRectF(offW, lineH, w - offW, h - lineH));
    p.translate(dx, 0);

    const bool focused = hasFocus();
    // Each row in a few runs of text, one a colour.
    using Runs = kestro::HexRowRuns;
    const QColor kindColour[Runs::KindCount] = {kEvenColumn, kOddColumn, kChangedText, selText};
    Runs runs;
    for (int r = top; r < end; ++r) {
        const int y = l.rowTop(r, top);
        kestro::composeRow(m, r, focused, runs);
        for (int c = 0; c < kBytesPerRow; ++c) {
            if (runs.changedCells & (1u << c)) {
                p.fillRect(rectOf(l.hexCell(c, y)), kChangedBack);
                p.fillRect(rectOf(l.charCell(c, y)), kChangedBack);
            }
        }
        if (runs.selFirstCol >= 0) {
            const int c0 = runs.selFirstCol;
            const int c1 = runs.selLastCol;
            p.fillRect(QRectF(hexX + c0 * 3 * charW, y, ((c1 - c0) * 3 + 2) * charW, lineH), selBack);
            p.fillRect(QRectF(charsX + c0 * charW, y, (c1 - c0 + 1) * charW, lineH), selBack);
        }
        for (int k = 0; k < Runs::KindCount; ++k) {
            if (!runs.used[k])
                continue;
            p.setPen(kindColour[k]);
            glyphs_.draw(p, hexX, y + ascent, charW, runs.hex[k]);
            glyphs_.draw(p, charsX, y + ascent, charW, runs.chars[k]);
        }
    }

    // The cursor: a frame in both fields, the stronger one in the field that takes typing.
    if (cursorRow >= top && cursorRow < end) {
        const int y = l.rowTop(cursorRow, top);
        const int col = cursor % kBytesPerRow;
        const bool inChars = m.cursorInCharField();
        const QColor frame = focused ? kCursorFocused : kCursorUnfocused;
        QRectF hexCell = rectOf(l.hexCell(col, y));
        if (m.lowNibble() && !inChars)
            hexCell = QRectF(hexCell.x() + charW, y, charW, lineH);
        const QRectF charCell = rectOf(l.charCell(col, y));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(frame, 2));
        p.drawRect((inChars ? charCell : hexCell).adjusted(1, 1, -1, -1));
        p.setPen(QPen(frame, 1));
        p.drawRect((inChars ? hexCell : charCell).adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

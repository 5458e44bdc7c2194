// The hex editor's painting: the ruler, the offset column, the rows on screen in their colours
// (columns, bytes the operator changed, the selection) and the cursor's frames.
#include "app/HexEditor.h"

#include "model/CodePage1251.h"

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

const char kHexDigits[] = "0123456789ABCDEF";

QRectF rectOf(const kestro::CellRect& r) { return QRectF(r.x, r.y, r.width, r.height); }

} // namespace

void HexEditor::paintEvent(QPaintEvent* e)
{
    throttle_.painted(kestro::FrameThrottle::nowMs());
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
    {
        QString hexRuler(kBytesPerRow * 3, QLatin1Char(' '));
        QString charRuler(kBytesPerRow, QLatin1Char(' '));
        for (int c = 0; c < kBytesPerRow; ++c) {
            hexRuler[c * 3 + 1] = QLatin1Char(kHexDigits[c]);
            charRuler[c] = QLatin1Char(kHexDigits[c]);
        }
        p.drawText(QPointF(hexX - charW / 2, ascent), hexRuler);
        p.drawText(QPointF(charsX, ascent), charRuler);
    }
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
        p.drawText(QPointF(l.pad(), y + ascent), GetOffsetString(r * kBytesPerRow));
    }
    if (dataSize() == 0)
        return;

    p.setClipRect(QRectF(offW, lineH, w - offW, h - lineH));
    p.translate(dx, 0);

    const bool focused = hasFocus();
    const bool showSel = focused && hasSelection();
    const int s0 = selFirst();
    const int s1 = selLast();

    // One string per colour for each field: a cell not of that colour is blank, so a row is
    // drawn with a few text runs instead of one per byte.
    enum Kind { Even, Odd, Changed, Selected, KindCount };
    const QColor kindColour[KindCount] = {kEvenColumn, kOddColumn, kChangedText, selText};
    QString hexText[KindCount];
    QString charText[KindCount];
    for (int k = 0; k < KindCount; ++k) {
        hexText[k] = QString(kBytesPerRow * 3 - 1, QLatin1Char(' '));
        charText[k] = QString(kBytesPerRow, QLatin1Char(' '));
    }

    const uint8_t* bytes = m.data();
    const bool anyChanged = m.changedCount() > 0;
    for (int r = top; r < end; ++r) {
        const int y = l.rowTop(r, top);
        const qreal baseline = y + ascent;
        const int first = r * kBytesPerRow;
        const int n = std::min(kBytesPerRow, dataSize() - first);

        bool used[KindCount] = {};
        for (int c = 0; c < n; ++c) {
            const int pos = first + c;
            const uint8_t b = bytes[pos];
            Kind k = (c & 1) ? Odd : Even;
            if (showSel && pos >= s0 && pos <= s1) {
                k = Selected;
            } else if (anyChanged && m.isChanged(pos)) {
                k = Changed;
                p.fillRect(rectOf(l.hexCell(c, y)), kChangedBack);
                p.fillRect(rectOf(l.charCell(c, y)), kChangedBack);
            }
            used[k] = true;
            hexText[k][c * 3] = QLatin1Char(kHexDigits[b >> 4]);
            hexText[k][c * 3 + 1] = QLatin1Char(kHexDigits[b & 0x0F]);
            charText[k][c] = QChar(kestro::cp1251Display(b));
        }
        if (showSel && s0 <= first + n - 1 && s1 >= first) {
            const int c0 = std::max(s0, first) - first;
            const int c1 = std::min(s1, first + n - 1) - first;
            p.fillRect(QRectF(hexX + c0 * 3 * charW, y, ((c1 - c0) * 3 + 2) * charW, lineH), selBack);
            p.fillRect(QRectF(charsX + c0 * charW, y, (c1 - c0 + 1) * charW, lineH), selBack);
        }
        for (int k = 0; k < KindCount; ++k) {
            if (!used[k])
                continue;
            p.setPen(kindColour[k]);
            p.drawText(QPointF(hexX, baseline), hexText[k]);
            p.drawText(QPointF(charsX, baseline), charText[k]);
            hexText[k].fill(QLatin1Char(' '));
            charText[k].fill(QLatin1Char(' '));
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

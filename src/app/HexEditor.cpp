#include "app/HexEditor.h"

#include "core/Error.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

#include <QtMath>

#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr int kBytesPerRow = 16;
constexpr int kFrameMs = 16; // repaints on request are capped at about one per display frame

// Colours of the view.
const QColor kEvenColumn(0x00, 0x00, 0x80); // navy
const QColor kOddColumn(0x00, 0x00, 0xFF);  // blue
const QColor kChangedText(0x80, 0x00, 0x00); // maroon
const QColor kChangedBack(255, 255, 168);    // light yellow
const QColor kCursorFocused(0xA0, 0xA0, 0xA4); // medium grey
const QColor kCursorUnfocused(0x00, 0xFF, 0xFF); // aqua

const char kHexDigits[] = "0123456789ABCDEF";

// How a byte looks in the character field: Latin-1 as it stands, a dot for control codes and
// for the few Latin-1 codes that draw nothing of a character's width.
QChar displayChar(uint8_t b)
{
    if (b < 0x20 || (b >= 0x7F && b <= 0x9F) || b == 0xAD)
        return QLatin1Char('.');
    return QChar(char16_t(b));
}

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

[[noreturn]] void throwRange(int start, int count)
{
    throw kestro::Error("Обмен с редактором за пределами его данных: начало " + std::to_string(start)
                        + ", байтов " + std::to_string(count));
}

} // namespace

HexEditor::HexEditor(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPixelSize(15);
    setFont(f);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);

    repaintTimer_.setSingleShot(true);
    connect(&repaintTimer_, &QTimer::timeout, this, [this] { paintNow(); });

    verticalScrollBar()->setSingleStep(1);
    computeLayout();
    updateScrollBar();
}

void HexEditor::computeLayout()
{
    const QFontMetricsF fm(font());
    // The width of one character as the text layout places a long run of them.
    charW_ = fm.horizontalAdvance(QString(64, QLatin1Char('0'))) / 64.0;
    lineH_ = qCeil(fm.height()) + 1;
    ascent_ = qCeil(fm.ascent());

    offDigits_ = 1;
    const int lastRowOffset = dataSize() > 0 ? (dataSize() - 1) / kBytesPerRow * kBytesPerRow : 0;
    for (int v = lastRowOffset >> 4; v > 0; v >>= 4)
        ++offDigits_;

    offW_ = (offDigits_ + 2) * charW_; // a character's room on either side of the digits
    hexX_ = offW_ + charW_;
    charsX_ = hexX_ + kBytesPerRow * 3 * charW_ + charW_;
    contentW_ = charsX_ + kBytesPerRow * charW_ + charW_;
}

int HexEditor::rowCount() const
{
    return (dataSize() + kBytesPerRow - 1) / kBytesPerRow;
}

int HexEditor::topRow() const
{
    return verticalScrollBar()->value();
}

int HexEditor::visibleRows() const
{
    const int h = viewport()->height() - lineH_; // the ruler takes the first line
    return std::max(1, h / lineH_);
}

void HexEditor::updateScrollBar()
{
    QScrollBar* v = verticalScrollBar();
    const int vis = visibleRows();
    v->setRange(0, std::max(0, rowCount() - vis));
    v->setPageStep(vis);

    QScrollBar* hb = horizontalScrollBar();
    const int w = viewport()->width();
    hb->setRange(0, std::max(0, qCeil(contentW_) - w));
    hb->setPageStep(std::max(1, w));
    hb->setSingleStep(std::max(1, qRound(charW_)));
    rangeRows_ = vis;
    rangeWidth_ = w;
}

void HexEditor::syncScrollBars()
{
    // The viewport of a hidden editor changes its size without a resize event reaching us (and
    // setting the ranges may itself show or hide a scroll bar): catch up before relying on them.
    for (int i = 0; i < 3 && (visibleRows() != rangeRows_ || viewport()->width() != rangeWidth_); ++i)
        updateScrollBar();
}

void HexEditor::setDataSize(int size)
{
    if (size < 0)
        size = 0;
    data_ = QByteArray(size, '\0');
    changed_.assign(size_t(size), false);
    changedCount_ = 0;
    cursor_ = 0;
    anchor_ = -1;
    lowNibble_ = false;
    computeLayout();
    updateScrollBar();
    verticalScrollBar()->setValue(0);
    viewport()->update();
    notifySelection();
}

void HexEditor::WriteBuffer(const uint8_t* src, int start, int count)
{
    if (start < 0 || count < 0 || count > dataSize() - start)
        throwRange(start, count);
    if (count == 0)
        return;
    std::memcpy(data_.data() + start, src, size_t(count));
    if (changedCount_ > 0) {
        if (start == 0 && count == dataSize()) {
            std::fill(changed_.begin(), changed_.end(), false);
            changedCount_ = 0;
        } else {
            for (int i = start; i < start + count && changedCount_ > 0; ++i) {
                if (changed_[i]) {
                    changed_[i] = false;
                    --changedCount_;
                }
            }
        }
    }
    notifySelection();
}

void HexEditor::ReadBuffer(uint8_t* dst, int start, int count) const
{
    if (start < 0 || count < 0 || count > dataSize() - start)
        throwRange(start, count);
    if (count > 0)
        std::memcpy(dst, data_.constData() + start, size_t(count));
}

void HexEditor::Repaint()
{
    if (!lastPaint_.isValid() || lastPaint_.elapsed() >= kFrameMs) {
        repaintTimer_.stop();
        paintNow();
    } else if (!repaintTimer_.isActive()) {
        // Too soon after the last frame: the timer brings the newest data on screen.
        repaintTimer_.start(int(std::max<qint64>(1, kFrameMs - lastPaint_.elapsed())));
    }
}

void HexEditor::paintNow()
{
    viewport()->repaint();
    lastPaint_.restart(); // the frame counts from the end of the paint
}

void HexEditor::setSelStart(int pos)
{
    if (pos < 0 || pos >= dataSize())
        throw kestro::Error("Позиция вне данных редактора: " + std::to_string(pos));
    anchor_ = -1;
    cursor_ = pos;
    lowNibble_ = false;
    ensureVisible(pos / kBytesPerRow);
    viewport()->update();
    notifySelection();
}

QString HexEditor::GetOffsetString(int pos) const
{
    return QString::number(pos, 16).toUpper().rightJustified(offDigits_, QLatin1Char('0'));
}

void HexEditor::notifySelection()
{
    if (selectionEventPending_)
        return;
    selectionEventPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            selectionEventPending_ = false;
            emit selectionChanged();
        },
        Qt::QueuedConnection);
}

void HexEditor::ensureVisible(int row)
{
    syncScrollBars();
    QScrollBar* v = verticalScrollBar();
    const int top = v->value();
    const int vis = visibleRows();
    if (row < top)
        v->setValue(row);
    else if (row >= top + vis)
        v->setValue(row - vis + 1);
}

void HexEditor::ensureCursorVisible()
{
    ensureVisible(cursor_ / kBytesPerRow);
    // Horizontally: bring the cursor's cell into view when the field is scrolled aside.
    QScrollBar* hb = horizontalScrollBar();
    const int col = cursor_ % kBytesPerRow;
    const qreal x0 = inChars_ ? charsX_ + col * charW_ : hexX_ + col * 3 * charW_;
    const qreal x1 = x0 + (inChars_ ? 1 : 2) * charW_;
    const int w = viewport()->width();
    if (x0 - offW_ < hb->value())
        hb->setValue(int(x0 - offW_));
    else if (x1 > hb->value() + w)
        hb->setValue(qCeil(x1) - w);
}

QRect HexEditor::byteRect(int pos, bool charField) const
{
    const int row = pos / kBytesPerRow;
    const int col = pos % kBytesPerRow;
    const qreal dx = -horizontalScrollBar()->value();
    const int y = lineH_ + (row - topRow()) * lineH_;
    if (charField)
        return QRectF(dx + charsX_ + col * charW_, y, charW_, lineH_).toAlignedRect();
    return QRectF(dx + hexX_ + col * 3 * charW_, y, 2 * charW_, lineH_).toAlignedRect();
}

int HexEditor::hitTest(const QPoint& p, bool charField, bool clamp) const
{
    const qreal x = p.x() + horizontalScrollBar()->value();
    int col;
    if (charField)
        col = int(std::floor((x - charsX_) / charW_));
    else
        col = int(std::floor((x - hexX_ + charW_ / 2) / (3 * charW_)));
    int row = p.y() < lineH_ ? topRow() - 1 : topRow() + (p.y() - lineH_) / lineH_;
    if (!clamp && (col < 0 || col >= kBytesPerRow || p.y() < lineH_ || p.x() < offW_))
        return -1;
    col = std::clamp(col, 0, kBytesPerRow - 1);
    row = std::clamp(row, 0, std::max(0, rowCount() - 1));
    const int pos = row * kBytesPerRow + col;
    if (pos >= dataSize())
        return clamp ? dataSize() - 1 : -1;
    return pos;
}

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
    if (moved || extend)
        notifySelection();
}

void HexEditor::markChanged(int pos)
{
    if (!changed_[pos]) {
        changed_[pos] = true;
        ++changedCount_;
    }
}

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
    if (size == 0) {
        e->ignore();
        return;
    }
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
        moveCursor(ctrl ? size - 1 : row * kBytesPerRow + kBytesPerRow - 1, shift);
        return;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        inChars_ = !inChars_;
        lowNibble_ = false;
        ensureCursorVisible();
        viewport()->update();
        return;
    default:
        break;
    }

    const QString text = e->text();
    if (text.size() == 1 && !ctrl && !(e->modifiers() & Qt::AltModifier)) {
        const QChar c = text.at(0);
        if (!inChars_) {
            const int digit = hexDigitValue(c);
            if (digit >= 0) {
                typeHexDigit(digit);
                return;
            }
        } else {
            const char16_t u = c.unicode();
            if ((u >= 0x20 && u < 0x7F) || (u >= 0xA0 && u <= 0xFF)) {
                typeChar(uint8_t(u));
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
    const qreal x = p.x() + horizontalScrollBar()->value();
    const bool chars = x >= charsX_ - charW_ / 2;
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
    dragAnchor_ = anchor_ >= 0 ? anchor_ : pos;
}

void HexEditor::mouseMoveEvent(QMouseEvent* e)
{
    if (!dragging_ || !(e->buttons() & Qt::LeftButton) || dataSize() == 0)
        return;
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
    dragging_ = false;
    viewport()->update();
}

void HexEditor::paintEvent(QPaintEvent* e)
{
    lastPaint_.restart();
    QPainter p(viewport());
    const QPalette& pal = palette();
    const QColor window = pal.color(QPalette::Base);
    const QColor btnFace = pal.color(QPalette::Button);
    const QColor btnHighlight = pal.color(QPalette::Light);
    const QColor btnShadow = pal.color(QPalette::Dark);
    const QColor selBack = pal.color(QPalette::Highlight);
    const QColor selText = pal.color(QPalette::HighlightedText);

    const int w = viewport()->width();
    const int h = viewport()->height();
    p.fillRect(e->rect(), window);
    p.setFont(font());

    // The offset column and the ruler stay where they are; the fields scroll sideways beneath.
    const qreal dx = -horizontalScrollBar()->value();
    const int top = topRow();
    const int rowsOnScreen = std::max(0, (h - lineH_ + lineH_ - 1) / lineH_);
    const int end = std::min(rowCount(), top + rowsOnScreen);
    const int cursorRow = cursor_ / kBytesPerRow;

    // The ruler: each column number centred over its two hex digits, and over its character.
    p.fillRect(QRectF(0, 0, w, lineH_), btnFace);
    p.save();
    p.setClipRect(QRectF(offW_, 0, w - offW_, lineH_));
    p.translate(dx, 0);
    p.setPen(Qt::black);
    {
        QString hexRuler(kBytesPerRow * 3, QLatin1Char(' '));
        QString charRuler(kBytesPerRow, QLatin1Char(' '));
        for (int c = 0; c < kBytesPerRow; ++c) {
            hexRuler[c * 3 + 1] = QLatin1Char(kHexDigits[c]);
            charRuler[c] = QLatin1Char(kHexDigits[c]);
        }
        p.drawText(QPointF(hexX_ - charW_ / 2, ascent_), hexRuler);
        p.drawText(QPointF(charsX_, ascent_), charRuler);
    }
    p.restore();

    // The offset column, the cursor's row in its own colours.
    p.fillRect(QRectF(0, lineH_, offW_, h - lineH_), btnFace);
    for (int r = top; r < end; ++r) {
        const int y = lineH_ + (r - top) * lineH_;
        if (r == cursorRow) {
            p.fillRect(QRectF(0, y, offW_, lineH_), btnShadow);
            p.setPen(btnHighlight);
        } else {
            p.setPen(Qt::black);
        }
        p.drawText(QPointF(charW_, y + ascent_), GetOffsetString(r * kBytesPerRow));
    }
    if (dataSize() == 0)
        return;

    p.setClipRect(QRectF(offW_, lineH_, w - offW_, h - lineH_));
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

    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data_.constData());
    for (int r = top; r < end; ++r) {
        const int y = lineH_ + (r - top) * lineH_;
        const qreal baseline = y + ascent_;
        const int first = r * kBytesPerRow;
        const int n = std::min(kBytesPerRow, dataSize() - first);

        bool used[KindCount] = {};
        for (int c = 0; c < n; ++c) {
            const int pos = first + c;
            const uint8_t b = bytes[pos];
            Kind k = (c & 1) ? Odd : Even;
            if (showSel && pos >= s0 && pos <= s1) {
                k = Selected;
            } else if (changedCount_ > 0 && changed_[pos]) {
                k = Changed;
                p.fillRect(QRectF(hexX_ + c * 3 * charW_, y, 2 * charW_, lineH_), kChangedBack);
                p.fillRect(QRectF(charsX_ + c * charW_, y, charW_, lineH_), kChangedBack);
            }
            used[k] = true;
            hexText[k][c * 3] = QLatin1Char(kHexDigits[b >> 4]);
            hexText[k][c * 3 + 1] = QLatin1Char(kHexDigits[b & 0x0F]);
            charText[k][c] = displayChar(b);
        }
        if (showSel && s0 <= first + n - 1 && s1 >= first) {
            const int c0 = std::max(s0, first) - first;
            const int c1 = std::min(s1, first + n - 1) - first;
            p.fillRect(QRectF(hexX_ + c0 * 3 * charW_, y, ((c1 - c0) * 3 + 2) * charW_, lineH_),
                       selBack);
            p.fillRect(QRectF(charsX_ + c0 * charW_, y, (c1 - c0 + 1) * charW_, lineH_), selBack);
        }
        for (int k = 0; k < KindCount; ++k) {
            if (!used[k])
                continue;
            p.setPen(kindColour[k]);
            p.drawText(QPointF(hexX_, baseline), hexText[k]);
            p.drawText(QPointF(charsX_, baseline), charText[k]);
            hexText[k].fill(QLatin1Char(' '));
            charText[k].fill(QLatin1Char(' '));
        }
    }

    // The cursor: a frame in both fields, the stronger one in the field that takes typing.
    if (cursorRow >= top && cursorRow < end) {
        const int y = lineH_ + (cursorRow - top) * lineH_;
        const int col = cursor_ % kBytesPerRow;
        const QColor frame = focused ? kCursorFocused : kCursorUnfocused;
        QRectF hexCell(hexX_ + col * 3 * charW_, y, 2 * charW_, lineH_);
        if (lowNibble_ && !inChars_)
            hexCell = QRectF(hexCell.x() + charW_, y, charW_, lineH_);
        const QRectF charCell(charsX_ + col * charW_, y, charW_, lineH_);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(frame, 2));
        p.drawRect((inChars_ ? charCell : hexCell).adjusted(1, 1, -1, -1));
        p.setPen(QPen(frame, 1));
        p.drawRect((inChars_ ? hexCell : charCell).adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

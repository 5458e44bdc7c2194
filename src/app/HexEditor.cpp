#include "app/HexEditor.h"

#include "app/Accessible.h"
#include "core/Error.h"

#include <QAccessible>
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

// Windows-1251, the code page the operators' Windows showed: the characters of 0x80-0xFF.
// 0x98 has none.
const char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

// The byte a typed character stands for in the character field, or -1.
int cp1251Byte(char16_t u)
{
    if (u >= 0x20 && u < 0x7F)
        return u;
    if (u < 0x80)
        return -1;
    for (int i = 0; i < 128; ++i)
        if (kCp1251High[i] == u && u != 0x00AD)
            return 0x80 + i;
    return -1;
}

} // namespace

// How a byte looks in the character field: Windows-1251; a dot for control codes, for 0x98
// (no character) and for the soft hyphen, which draws nothing of a character's width.
QChar HexEditor::displayChar(uint8_t b)
{
    if (b < 0x20 || b == 0x7F || b == 0x98 || b == 0xAD)
        return QLatin1Char('.');
    if (b < 0x80)
        return QLatin1Char(char(b));
    return QChar(kCp1251High[b - 0x80]);
}

namespace {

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
    installAccessibleInterfaces();
    // A monospace face with Courier New's metrics, 12 pixels: a whole row, offset, 16 bytes and
    // their 16 characters, fits the editor at the window's default size.
    QFont f;
    f.setFamilies({QStringLiteral("Liberation Mono"), QStringLiteral("Courier New"),
                   QStringLiteral("DejaVu Sans Mono")});
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPixelSize(12);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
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

    // Half a character's room on either side of the offset digits and of the fields; the fields
    // are a character and a half apart.
    pad_ = std::round(charW_ / 2);
    offW_ = offDigits_ * charW_ + 2 * pad_;
    hexX_ = offW_ + pad_;
    charsX_ = hexX_ + (kBytesPerRow * 3 - 1) * charW_ + 1.5 * charW_;
    contentW_ = charsX_ + kBytesPerRow * charW_ + pad_;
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
            announceCursor();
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

int HexEditor::contentWidth() const { return qCeil(contentW_); }

QString HexEditor::rowText(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    const int first = row * kBytesPerRow;
    const int n = std::min(kBytesPerRow, dataSize() - first);
    QString s = GetOffsetString(first);
    s += QLatin1String("  ");
    for (int c = 0; c < kBytesPerRow; ++c) {
        if (c)
            s += QLatin1Char(' ');
        if (c < n) {
            const uint8_t b = byteAt(first + c);
            s += QLatin1Char(kHexDigits[b >> 4]);
            s += QLatin1Char(kHexDigits[b & 0x0F]);
        } else {
            s += QLatin1String("  ");
        }
    }
    s += QLatin1String("  ");
    for (int c = 0; c < n; ++c)
        s += displayChar(byteAt(first + c));
    return s;
}

void HexEditor::announceCursor()
{
    if (!QAccessible::isActive())
        return;
    const int row = cursor_ / kBytesPerRow;
    const int offset = row * (rowTextLength() + 1)
                       + rowTextColumn(cursor_ % kBytesPerRow, inChars_) + (lowNibble_ && !inChars_);
    QAccessibleTextCursorEvent ev(this, offset);
    QAccessible::updateAccessibility(&ev);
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
    if (text.size() == 1 && !ctrl && !(e->modifiers() & Qt::AltModifier)) {
        const QChar c = text.at(0);
        if (!inChars_) {
            const int digit = hexDigitValue(c);
            if (digit >= 0) {
                typeHexDigit(digit);
                return;
            }
        } else {
            const int byte = cp1251Byte(c.unicode());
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
        p.drawText(QPointF(pad_, y + ascent_), GetOffsetString(r * kBytesPerRow));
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

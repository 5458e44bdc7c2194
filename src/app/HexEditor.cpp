// The hex editor: construction, the data binding (WriteBuffer, ReadBuffer), frames, the cursor's
// place and scrolling, the rows as text.
#include "app/HexEditor.h"

#include "app/Accessible.h"
#include "app/ModelText.h"
#include "core/Error.h"
#include "model/CodePage1251.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QtMath>

#include <cstring>
#include <string>

using kestro::FrameThrottle;
using kestro::HexLayout;

namespace {

constexpr int kBytesPerRow = HexLayout::kBytesPerRow;

[[noreturn]] void throwRange(int start, int count)
{
    throw kestro::Error("Обмен с редактором за пределами его данных: начало " + std::to_string(start)
                        + ", байтов " + std::to_string(count));
}

} // namespace

QChar HexEditor::displayChar(uint8_t b)
{
    return QChar(kestro::cp1251Display(b));
}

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
    layout_.setMetrics(fm.horizontalAdvance(QString(64, QLatin1Char('0'))) / 64.0, qCeil(fm.height()) + 1,
                       qCeil(fm.ascent()));
    layout_.setDataSize(dataSize());
}

int HexEditor::rowCount() const { return layout_.rowCount(); }

int HexEditor::topRow() const { return verticalScrollBar()->value(); }

int HexEditor::visibleRows() const { return layout_.visibleRows(viewport()->height()); }

int HexEditor::contentWidth() const { return qCeil(layout_.contentWidth()); }

void HexEditor::updateScrollBar()
{
    QScrollBar* v = verticalScrollBar();
    const int vis = visibleRows();
    v->setRange(0, std::max(0, rowCount() - vis));
    v->setPageStep(vis);

    QScrollBar* hb = horizontalScrollBar();
    const int w = viewport()->width();
    hb->setRange(0, std::max(0, contentWidth() - w));
    hb->setPageStep(std::max(1, w));
    hb->setSingleStep(std::max(1, qRound(layout_.charWidth())));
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

// ---------------------------------------------------------------------------------------------
// The data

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

// ---------------------------------------------------------------------------------------------
// Frames: a repaint on request at once when a frame's time has passed since the last one, else
// at the end of that frame

void HexEditor::Repaint()
{
    if (throttle_.due())
        return; // the timer brings the newest data on screen
    const int delay = throttle_.request(FrameThrottle::nowMs());
    if (delay == 0) {
        repaintTimer_.stop();
        paintNow();
    } else if (delay > 0) {
        // Too soon after the last frame: the timer brings the newest data on screen.
        repaintTimer_.start(delay);
    }
}

void HexEditor::paintNow()
{
    throttle_.done();
    viewport()->repaint();
    throttle_.painted(FrameThrottle::nowMs()); // the frame counts from the end of the paint
}

// ---------------------------------------------------------------------------------------------
// The cursor's place and scrolling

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
    v->setValue(HexLayout::topRowShowing(row, v->value(), visibleRows()));
}

void HexEditor::ensureCursorVisible()
{
    ensureVisible(cursor_ / kBytesPerRow);
    // Horizontally: bring the cursor's cell into view when the field is scrolled aside.
    QScrollBar* hb = horizontalScrollBar();
    hb->setValue(layout_.scrollXShowing(cursor_, inChars_, hb->value(), viewport()->width()));
}

QRect HexEditor::byteRect(int pos, bool charField) const
{
    const kestro::CellRect r = layout_.cell(pos, charField, topRow(), horizontalScrollBar()->value());
    return QRectF(r.x, r.y, r.width, r.height).toAlignedRect();
}

int HexEditor::hitTest(const QPoint& p, bool charField, bool clamp) const
{
    return layout_.hitTest(p.x(), p.y(), topRow(), horizontalScrollBar()->value(), charField, clamp);
}

// ---------------------------------------------------------------------------------------------
// The rows as text

QString HexEditor::GetOffsetString(int pos) const
{
    return toQString(layout_.offsetString(pos));
}

QString HexEditor::rowText(int row) const
{
    return toQString(layout_.rowText(row, reinterpret_cast<const uint8_t*>(data_.constData())));
}

void HexEditor::announceCursor()
{
    if (!QAccessible::isActive())
        return;
    const int offset = layout_.textOffsetOf(cursor_, inChars_) + (lowNibble_ && !inChars_);
    QAccessibleTextCursorEvent ev(this, offset);
    QAccessible::updateAccessibility(&ev);
}

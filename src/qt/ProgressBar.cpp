/*
 * Steps are counted in pending_ by StepIt and folded into the value by showSteps, which the
 * FramePacer calls once per requested frame. restart cancels that frame and drops uncounted steps.
 * The bar paints itself as a frame plus a filled part proportional to the value: amber when
 * paused, green otherwise.
 */
#include "qt/ProgressBar.h"

#include <QPainter>

#include <algorithm>

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setTextVisible(false);
    // 0..383 stays the range until restart sets another maximum.
    setRange(0, 383);
    setValue(0);
    setState(pbsPaused);
}

void ProgressBar::setState(State s)
{
    state_ = s;
    update();
}

void ProgressBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, palette().color(QPalette::Window));
    p.setPen(QColor(0xa0, 0xa0, 0xa0));
    p.drawRect(r.adjusted(0, 0, -1, -1));
    const qint64 span = qint64(maximum()) - minimum();
    const QRect inner = r.adjusted(1, 1, -1, -1);
    if (span <= 0 || value() <= minimum() || inner.isEmpty())
        return;
    // Example: an inner width of 200, value 96 and range 0..383 give 200*96/383 = 50 px. The
    // qint64 product keeps width times value from overflowing int.
    const int filled = int(inner.width() * (qint64(value()) - minimum()) / span);
    // Paused: amber; normal: green.
    p.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()),
               state_ == pbsPaused ? QColor(0xe0, 0xb0, 0x00) : QColor(0x2a, 0x9d, 0x3a));
}

void ProgressBar::restart(int max)
{
    // Cancelling first keeps a queued showSteps from adding old steps to the new range.
    frames_.cancel();
    pending_ = 0;
    setValue(0);
    setMaximum(max);
}

QString ProgressBar::text() const
{
    return isTextVisible() ? QProgressBar::text() : QString();
}

void ProgressBar::StepIt()
{
    ++pending_;
    frames_.request();
}

void ProgressBar::showSteps()
{
    // pending_ is zeroed before setValue, so steps made during its repaint count toward the next
    // frame.
    const int steps = pending_;
    pending_ = 0;
    // A step beyond the range leaves the bar full (QProgressBar ignores such a value whole).
    // setValue repaints at once where the bar's picture changes.
    setValue(std::min(value() + steps, maximum()));
}

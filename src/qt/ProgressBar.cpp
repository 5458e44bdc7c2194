#include "qt/ProgressBar.h"

using kestro::FrameThrottle;

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent)
{
    setTextVisible(false);
    setRange(0, 383);
    setValue(0);
    setState(pbsPaused);
    repaintTimer_.setSingleShot(true);
    connect(&repaintTimer_, &QTimer::timeout, this, [this] { paintNow(); });
}

void ProgressBar::setState(State s)
{
    state_ = s;
    // Paused: the bar in amber; normal: the system's highlight colour.
    setStyleSheet(s == pbsPaused
        ? QStringLiteral("QProgressBar { border: 1px solid #a0a0a0; background: palette(window); }"
                         "QProgressBar::chunk { background: #e0b000; }")
        : QStringLiteral("QProgressBar { border: 1px solid #a0a0a0; background: palette(window); }"
                         "QProgressBar::chunk { background: #2a9d3a; }"));
}

QString ProgressBar::text() const
{
    return isTextVisible() ? QProgressBar::text() : QString();
}

void ProgressBar::StepIt()
{
    if (!updatesEnabled()) {
        setValue(value() + 1);
        return;
    }
    // QProgressBar repaints at once on every visible change; the frame below does it instead.
    setAttribute(Qt::WA_UpdatesDisabled, true);
    setValue(value() + 1);
    setAttribute(Qt::WA_UpdatesDisabled, false);
    if (throttle_.due())
        return; // the timer brings the newest value on screen
    const int delay = throttle_.request(FrameThrottle::nowMs());
    if (delay == 0) {
        repaintTimer_.stop();
        paintNow();
    } else if (delay > 0) {
        repaintTimer_.start(delay);
    }
}

void ProgressBar::paintNow()
{
    throttle_.done();
    repaint();
    throttle_.painted(FrameThrottle::nowMs()); // the frame counts from the end of the paint
}

#include "qt/ProgressBar.h"

#include <algorithm>

using kestro::FrameThrottle;

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent)
{
    setTextVisible(false);
    setRange(0, 383);
    setValue(0);
    setState(pbsPaused);
    frameTimer_.setSingleShot(true);
    connect(&frameTimer_, &QTimer::timeout, this, [this] { showSteps(); });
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

void ProgressBar::restart(int max)
{
    frameTimer_.stop();
    throttle_.done();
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
    if (throttle_.due())
        return; // the frame's timer moves the value
    const int delay = throttle_.request(FrameThrottle::nowMs());
    if (delay == 0) {
        frameTimer_.stop();
        showSteps();
    } else if (delay > 0) {
        frameTimer_.start(delay);
    }
}

void ProgressBar::showSteps()
{
    throttle_.done();
    const int steps = pending_;
    pending_ = 0;
    // A step beyond the range leaves the bar full (QProgressBar ignores such a value whole).
    // setValue repaints at once where the bar's picture changes.
    setValue(std::min(value() + steps, maximum()));
    throttle_.painted(FrameThrottle::nowMs()); // the frame counts from the end of the paint
}

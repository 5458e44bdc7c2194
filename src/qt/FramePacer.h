// A view's frames at the display's pace: a change asks for a frame, which is drawn at once when a
// frame's time has passed since the last one, else by a timer at the end of that frame, with every
// change made by then; asking again while a frame is due costs nothing. The arithmetic is
// FrameThrottle's (model/), shared with the Win32 window; this is its Qt timer.
#pragma once
#include "model/FrameThrottle.h"

#include <QTimer>
#include <functional>

class FramePacer {
public:
    explicit FramePacer(std::function<void()> draw) : draw_(std::move(draw))
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] { drawFrame(); });
    }
    FramePacer(const FramePacer&) = delete;
    FramePacer& operator=(const FramePacer&) = delete;

    // A change wants the screen.
    void request()
    {
        throttle_.want([this] { drawFrame(); }, [this](int ms) { timer_.start(ms); });
    }
    // The due frame is no longer wanted.
    void cancel()
    {
        timer_.stop();
        throttle_.done();
    }
    // A frame was drawn some other way (a paint event): the next one counts from now.
    void painted() { throttle_.painted(kestro::FrameThrottle::nowMs()); }

private:
    void drawFrame()
    {
        timer_.stop();
        throttle_.done();
        draw_();
        painted(); // the frame counts from the end of the drawing
    }

    std::function<void()> draw_;
    kestro::FrameThrottle throttle_;
    QTimer timer_;
};

// At most one frame per display refresh, and the last change is never lost: the arithmetic both
// text views (the operator log and the hex editor) use to cap their repaints. The view owns a
// timer; the throttle says when to fire it. Plain C++, times in milliseconds of a steady clock.
#pragma once
#include <cstdint>

namespace kestro {

class FrameThrottle {
public:
    static constexpr int kFrameMs = 16; // one display frame

    explicit FrameThrottle(int frameMs = kFrameMs) : frameMs_(frameMs) {}

    // A change wants the screen at nowMs. Returns -1 when a frame is already due (the change
    // rides on it); otherwise a frame is now due, in the returned number of milliseconds
    // (0: at once, when no frame was made for a whole frame's time).
    int request(int64_t nowMs);
    // The same as a view uses it: drawNow() when the frame is due at once, schedule(ms) when it
    // is due later (the view's timer); nothing, not even a look at the clock, when a frame is due
    // already.
    template <class DrawNow, class Schedule>
    void want(DrawNow&& drawNow, Schedule&& schedule)
    {
        if (due_)
            return;
        const int delay = request(nowMs());
        if (delay == 0)
            drawNow();
        else if (delay > 0)
            schedule(delay);
    }
    // A frame was drawn at nowMs: the next one comes a frame later. It does not settle a due
    // frame (a change after this paint still needs one).
    void painted(int64_t nowMs);
    // The due frame is made (the view's timer fired, or it painted at once): nothing is due.
    void done() { due_ = false; }
    bool due() const { return due_; }
    // Forgets the last frame, as at the start.
    void reset();
    // The time between frames from now on: a view whose frames cost much (a slow screen) asks
    // for fewer of them, so that drawing never takes most of the time.
    void setFrameMs(int frameMs) { frameMs_ = frameMs; }
    int frameMs() const { return frameMs_; }

    // Milliseconds of the steady clock, for callers that have no clock of their own.
    static int64_t nowMs();

private:
    int frameMs_;
    bool painted_ = false;
    bool due_ = false;
    int64_t lastMs_ = 0;
};

} // namespace kestro

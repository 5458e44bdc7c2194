/*
 * request() marks a frame due and times it from the last painted(); done() clears the due flag,
 * and reset() forgets both.
 */
#include "model/FrameThrottle.h"

#include <algorithm>
#include <chrono>

namespace kestro {

int FrameThrottle::request(int64_t nowMs)
{
    if (due_)
        return -1;
    due_ = true;
    if (!painted_)
        return 0;
    const int64_t since = nowMs - lastMs_;
    // With a 16 ms frame, painted at 100 and asked at 105, the wait is 11; a clock that went
    // backwards draws at once.
    return since >= frameMs_ || since < 0 ? 0 : int(frameMs_ - since);
}

void FrameThrottle::painted(int64_t nowMs)
{
    painted_ = true;
    lastMs_ = nowMs;
}

void FrameThrottle::reset()
{
    painted_ = due_ = false;
    lastMs_ = 0;
}

int64_t FrameThrottle::nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace kestro

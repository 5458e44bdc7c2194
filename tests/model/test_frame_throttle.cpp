// The frame throttle both text views share: at most one frame per display frame, and a change is
// never left without a frame.
#include "model/FrameThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro {
namespace {

// Each step is one call on the throttle.
struct Step {
    enum Kind { Request, Painted, Done } kind;
    // Milliseconds passed to request or painted; done takes no time.
    int64_t at;
    int expect = 0; // Request: the delay returned (-1: rides on the due frame)
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(FrameThrottle, AFrameAtMostEverySixteenMilliseconds)
{
    using S = Step;
    // The frame time defaults to 16 ms, so a paint at 1000 and a request at 1005 wait 1000 + 16 -
    // 1005 = 11. A paint at 1002 while a frame is still due keeps the request at 1003 riding on
    // it; after done, the request at 1004 waits 1002 + 16 - 1004 = 14. With a paint at 1000, a
    // request at 900 is drawn at once instead of waiting 116.
    const std::vector<Case> cases = {
        {"the first change is drawn at once", {{S::Request, 1000, 0}}},
        {"changes before the frame ride on it",
         {{S::Request, 1000, 0}, {S::Request, 1001, -1}, {S::Request, 1010, -1}}},
        {"a change soon after a frame waits for the rest of it",
         {{S::Request, 1000, 0}, {S::Done, 1000}, {S::Painted, 1000}, {S::Request, 1005, 11}}},
        {"a change a frame or more later is drawn at once",
         {{S::Request, 1000, 0}, {S::Done, 1000}, {S::Painted, 1000}, {S::Request, 1016, 0},
          {S::Done, 1016}, {S::Painted, 1016}, {S::Request, 1100, 0}}},
        {"a paint of its own does not settle the due frame",
         {{S::Request, 1000, 0}, {S::Painted, 1002}, {S::Request, 1003, -1}, {S::Done, 1004},
          {S::Request, 1004, 14}}},
        {"a clock that went back does not hold the screen",
         {{S::Painted, 1000}, {S::Request, 900, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameThrottle t;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            if (s.kind == Step::Request)
                EXPECT_EQ(t.request(s.at), s.expect) << "step " << i;
            else if (s.kind == Step::Painted)
                t.painted(s.at);
            else
                t.done();
        }
        // Each case ends on a Request step, so the throttle still owes a frame.
        EXPECT_TRUE(t.due()) << "every case ends on a change that still wants a frame";
    }
}

TEST(FrameThrottle, ResetForgetsTheLastFrame)
{
    // With a 40 ms frame time, a paint at 100 and a request at 110 wait 100 + 40 - 110 = 30.
    FrameThrottle t(40);
    t.painted(100);
    EXPECT_EQ(t.request(110), 30);
    // Reset drops both the owed frame and the last paint time, so the next request is drawn at
    // once.
    t.reset();
    EXPECT_FALSE(t.due());
    EXPECT_EQ(t.request(111), 0);
}

TEST(FrameThrottle, ALongerFrameTimeSpacesTheFramesOut)
{
    FrameThrottle t;
    EXPECT_EQ(t.request(1000), 0);
    t.painted(1000);
    t.done();
    t.setFrameMs(100);
    // The new frame time counts from the last paint: 1000 + 100 - 1016 = 84.
    EXPECT_EQ(t.request(1016), 84) << "the next frame a whole frame time after the last";
    t.painted(1100);
    t.done();
    EXPECT_EQ(t.request(1250), 0) << "at once when a whole frame time has gone by";
}

} // namespace
} // namespace kestro

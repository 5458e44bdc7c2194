// Wheel turns into whole lines or rows. A notch is WHEEL_DELTA (120); touchpads and smooth
// wheels send smaller deltas, which add up here until they make a line: none is dropped.
#pragma once

namespace kestro::win {

class WheelSteps {
public:
    // Lines to scroll for one WM_MOUSEWHEEL delta, `perNotch` lines a notch; positive: up.
    int take(int delta, int perNotch)
    {
        if ((delta > 0 && rest_ < 0) || (delta < 0 && rest_ > 0))
            rest_ = 0; // a turn the other way starts afresh
        rest_ += delta * perNotch;
        const int lines = rest_ / kNotch;
        rest_ -= lines * kNotch;
        return lines;
    }

private:
    static constexpr int kNotch = 120;
    int rest_ = 0;
};

} // namespace kestro::win

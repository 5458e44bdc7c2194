// Log lines as they read once complete: a plain line waits for the bit rendering that may follow
// it. The window's echo on standard error, the command line and the test hosts all print through
// one of these.
#pragma once
#include <cstdint>
#include <string>

namespace kestro {

// The bit rendering's text: a blank and the eight bits of a, most significant first.
inline std::string bitString(uint8_t a)
{
    std::string s = " ";
    for (int bit = 7; bit >= 0; --bit)
        s += (a >> bit) & 1 ? '1' : '0';
    return s;
}

// Completed log lines, as they read once their bit rendering is in place: a plain line is
// complete when its bits follow or when the next line starts.
class LineAssembler {
public:
    template <class F> void plain(const std::string& txt, F&& out) { flush(out); pending_ = txt; has_ = true; }
    template <class F> void colored(const std::string& txt, F&& out) { flush(out); out(txt); }
    template <class F> void bits(uint8_t a, F&& out)
    {
        pending_ += bitString(a);
        has_ = true;
        flush(out);
    }
    template <class F> void flush(F&& out)
    {
        if (has_)
            out(pending_);
        has_ = false;
        pending_.clear();
    }
    void clear() { has_ = false; pending_.clear(); }

private:
    std::string pending_;
    bool has_ = false;
};

} // namespace kestro

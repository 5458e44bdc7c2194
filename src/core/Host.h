// The narrow interface through which the engine (link, image, operations) talks to its front end:
// the window, the command-line tool or a test double.
#pragma once
#include <cstdint>
#include <string>

namespace kestro {

enum class LogColor { WindowText, Red };

class Host {
public:
    virtual ~Host() = default;

    // Operator log. All texts are UTF-8.
    // A line coloured whole, scrolled into view; then pending events are let through.
    virtual void printTxt(const std::string& txt, LogColor col) = 0;
    // A plain line: no colour, no scrolling, no event dispatch.
    virtual void plainLine(const std::string& txt) = 0;
    // Appends " " + the eight bits of a to the last line, bold, marking the bits where b differs.
    virtual void colorByte(uint8_t a, uint8_t b) = 0;

    // Lets pending events (Stop clicks, repaints, device notices) through.
    virtual void processEvents() = 0;

    // Progress bar: range 0..max, stepped once per page; finish() = normal, position 0, paused.
    virtual void progressStart(int max) = 0;
    virtual void progressStep() = 0;
    virtual void progressFinish() = 0;

    // The six guarded controls (operation buttons and the chip-number selector).
    virtual void setGuardedEnabled(bool enabled) = 0;

    // The only two copies between the image and its editor (whole image, from address 0).
    virtual void editorRefresh() = 0; // image -> editor, then repaint
    virtual void editorCapture() = 0; // editor -> image

    virtual void focusLog() {}

    // Settings the operator chose: chip slot 0..3, read voltage index 0..1, internal programming command.
    virtual int slotIndex() = 0;
    virtual int voltageIndex() = 0;
    virtual bool internalCommand() = 0;
};

} // namespace kestro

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

// The narrow interface through which the engine (link, image, operations) talks to its front end:
// the window, the command-line tool or a test double. The engine calls it from one thread, the one
// that runs the operation.
//
// Events. Only two calls let the front end's pending events through (its Stop clicks, repaints,
// device notices, a closing window): printTxt and processEvents. An event handled there may call
// back into the engine (Session::stopClick, deviceNotice, closeDown, another operation's click);
// the engine is written for that: a second operation asked for meanwhile starts nothing, notices
// wait until the operation ends. No other call may dispatch events, and a front end without events
// (the command line) looks at its own stop requests in processEvents. A pass calls processEvents
// after every page, but after a differing byte only when a millisecond has passed since the last
// call (Session::pace): a look at the event queue costs more than a byte's work. A front end whose
// look costs nothing of the kind (eventsCostly false: the command line) is asked after every byte.
//
// Progress. A pass calls progressStart(max) once, then progressStep() once a page (at most max + 1
// times; fewer when the pass ends early), then progressFinish() exactly once, also when the pass
// was stopped or failed. After progressFinish the bar is back at 0 in its paused look: nothing in
// it tells a finished pass from a failed one; the log lines say which it was.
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
    // No event dispatch.
    virtual void colorByte(uint8_t a, uint8_t b) = 0;

    // Lets pending events (Stop clicks, repaints, device notices) through.
    virtual void processEvents() = 0;
    // Whether processEvents looks at an event queue, which costs more than a byte's work.
    virtual bool eventsCostly() const { return true; }

    // Progress bar: range 0..max, stepped once per page; finish() = normal, position 0, paused.
    // None of them dispatches events.
    virtual void progressStart(int max) = 0;
    virtual void progressStep() = 0;
    virtual void progressFinish() = 0;

    // The six guarded controls (operation buttons and the chip-number selector). Called with
    // false before anything of an operation lets events through.
    virtual void setGuardedEnabled(bool enabled) = 0;

    // The only copies between the image and its editor. editorRefresh: the whole image from
    // address 0 into the editor, then a repaint (without dispatching events). editorRefreshRange:
    // the same where only count bytes from start changed in the image since the last refresh
    // (a chip read's page); a front end may copy just those, as long as its editor ends up
    // showing what a whole refresh would show. editorCapture: editor -> image.
    virtual void editorRefresh() = 0;
    virtual void editorRefreshRange(uint32_t start, uint32_t count)
    {
        (void)start;
        (void)count;
        editorRefresh();
    }
    virtual void editorCapture() = 0;

    virtual void focusLog() {}

    // Settings the operator chose: chip slot 0..3, read voltage index 0..1, internal programming command.
    virtual int slotIndex() = 0;
    virtual int voltageIndex() = 0;
    virtual bool internalCommand() = 0;
};

} // namespace kestro

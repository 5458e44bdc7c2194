// kestro-cli's host: the operator log as lines on standard output, the progress line on a
// terminal, and stop requests from outside turned into Stop clicks.
#pragma once
#include "cli/CommandLine.h"
#include "cli/StopSignals.h"
#include "core/Host.h"
#include "core/LineAssembler.h"
#include "ops/Session.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

namespace kestro {

constexpr const char* AnsiRed = "\x1b[31m";
constexpr const char* AnsiReset = "\x1b[0m";

// The log on standard output: one completed line a line, coloured when asked. There is no
// editor, so its refresh and capture are no-ops; Ctrl-C reaches the session as a Stop click at
// the next event dispatch.
class CliHost final : public Host {
public:
    CliHost(std::ostream& out, const CliOptions& opt, int slot, int voltage)
        : out_(out), opt_(opt), slot_(slot), voltage_(voltage)
    {
    }
    Session* session = nullptr;

    void printTxt(const std::string& txt, LogColor col) override
    {
        if (col == LogColor::WindowText && progressMax_ == 0 && opStart_ == Clock::time_point{})
            label_ = txt.substr(0, txt.find_last_not_of('.') + 1);
        const bool red = col == LogColor::Red && opt_.color;
        lines_.colored(red ? AnsiRed + txt + AnsiReset : txt, emitter());
        processEvents();
    }
    void plainLine(const std::string& txt) override { lines_.plain(txt, emitter()); }
    void colorByte(uint8_t a, uint8_t b) override
    {
        lines_.bits(a, [&](const std::string& line) {
            if (opt_.color)
                emit(line.substr(0, line.size() - bitString(a).size()) + ansiBits(a, b));
            else
                emit(line + " (микросхема" + bitString(b) + ")"); // without colour the chip's bits are said
        });
    }
    void processEvents() override
    {
        if (opt_.onEvents)
            opt_.onEvents();
        if (stopAsked() && !stopped_ && session && session->operationRunning()) {
            stopped_ = true;
            session->stopClick();
        }
    }
    // A stop was asked for: from outside, by the caller, or by a reader that went away.
    bool stopAsked() const { return StopSignals::requested() || (opt_.stop && *opt_.stop) || outputLost_; }
    // A look at stop requests costs no more than an atomic read: made after every differing byte.
    bool eventsCostly() const override { return false; }
    // The exit status of an operation that was stopped from outside.
    int stopStatus() const
    {
        if (const int asked = StopSignals::requested())
            return asked;
        return opt_.stop && *opt_.stop && !outputLost_ ? int(ExitNoProgrammer) : StopSignals::lostReaderStatus();
    }
    // The progress line on a terminal: the operation, the pass's percent and the time since the
    // operation began, redrawn in place at most ten times a second, gone when the pass ends.
    void progressStart(int max) override
    {
        progressMax_ = max + 1;
        progressDone_ = 0;
        progressShown_ = -1;
        if (opStart_ == Clock::time_point{})
            opStart_ = Clock::now();
        drawProgress();
    }
    void progressStep() override
    {
        ++progressDone_;
        drawProgress();
    }
    void progressFinish() override
    {
        progressMax_ = 0;
        clearProgress();
    }
    void setGuardedEnabled(bool) override {}
    void editorRefresh() override {}
    void editorCapture() override {}
    int slotIndex() override { return slot_; }
    int voltageIndex() override { return voltage_; }
    bool internalCommand() override { return false; }

    // Writes out a plain line still waiting for its bits; call before anything else is written.
    void finish()
    {
        lines_.flush(emitter());
        out_.flush();
    }

private:
    void drawProgress()
    {
        if (!opt_.progress || progressMax_ <= 0)
            return;
        const int percent = int(int64_t(progressDone_) * 100 / progressMax_);
        const auto now = Clock::now();
        if (percent == progressShown_ || (percent < 100 && now - drawnAt_ < std::chrono::milliseconds(100)))
            return;
        progressShown_ = percent;
        drawnAt_ = now;
        const double seconds = std::chrono::duration<double>(now - opStart_).count();
        char tail[64];
        std::snprintf(tail, sizeof tail, ": %3d%%  %.1f с", percent, seconds);
        *opt_.progress << "\r\x1b[K" << label_ << tail << std::flush;
        progressVisible_ = true;
    }
    void clearProgress()
    {
        if (progressVisible_)
            *opt_.progress << "\r\x1b[K" << std::flush;
        progressVisible_ = false;
    }
    void emit(const std::string& line)
    {
        clearProgress(); // the log line takes the progress line's place; the next step redraws it
        progressShown_ = -1;
        out_ << line << '\n' << std::flush;
        if (!out_)
            outputLost_ = true; // EPIPE: nobody reads the log any more; stop
    }
    std::function<void(const std::string&)> emitter()
    {
        return [this](const std::string& line) { emit(line); };
    }

    std::ostream& out_;
    const CliOptions& opt_;
    int slot_, voltage_;
    LineAssembler lines_;
    bool stopped_ = false;
    bool outputLost_ = false;
    using Clock = std::chrono::steady_clock;
    std::string label_;                 // the operation's first line, without its full stop
    Clock::time_point opStart_{}, drawnAt_{};
    int progressMax_ = 0, progressDone_ = 0, progressShown_ = -1;
    bool progressVisible_ = false;
};

} // namespace kestro

// How the world outside asks kestro-cli to stop. While a StopSignals lives, every way the process
// could be ended from outside acts as the Stop button: the request is only noted, again and again
// (a repeated Ctrl-C must not kill the process with the chip's supply on), and the operation ends
// at its next page, its closing steps switching the supply off before the process exits. A reader
// of standard output that went away shows as a failed write, never as the process's death. On
// Linux that is every signal whose default action ends the process (a signal ignored at the
// start stays ignored); Ctrl-Z is held back until the StopSignals ends, the supply off by then.
#pragma once

namespace kestro {

class StopSignals {
public:
    StopSignals();  // starts listening; no request yet
    ~StopSignals(); // the earlier handling back
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The exit status a stop asked for from outside reports (128 + the signal, as a shell shows a
    // process ended by it), or 0 while nobody asked.
    static int requested();
    // The exit status of a run stopped because its reader went away (128 + SIGPIPE).
    static int lostReaderStatus();
    // Process-wide, for the tool's whole life: a closed reader gives a failed write (EPIPE), never
    // a death by SIGPIPE.
    static void ignoreLostReader();

#ifdef _WIN32
    // What the console's handler does with an event (CTRL_C_EVENT, CTRL_BREAK_EVENT,
    // CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT): notes the request and returns
    // true, false for anything else. A close, logoff or shutdown returns only once the run is
    // over (Windows ends the process when the handler returns).
    static bool onConsoleEvent(unsigned long type);
    // How long a close, logoff or shutdown waits at most for the run to end: Windows gives the
    // handler 5 seconds before it ends the process itself (a close; logoff and shutdown give a
    // console program no more), and the stop comes at the next page, the supply-off a few
    // exchanges later.
    static constexpr unsigned long CloseWaitMs = 3000;
#endif
};

} // namespace kestro

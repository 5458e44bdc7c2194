// Stop requests on Windows: the console's Ctrl-C, Ctrl-Break and close (and the session's
// logoff or shutdown) through SetConsoleCtrlHandler. Windows delivers each on a thread of its
// own and ends the process when the handler returns from a close: that return waits until the
// run is over, its supply-off sent, though never longer than Windows waits for it.
#include "cli/StopSignals.h"
#include "cli/Console.h"

#include <atomic>
#include <csignal>
#include <windows.h>

namespace kestro {

namespace {

// The exit status the request asks for (0: none): 128 + the matching signal's number, as on
// Linux (Ctrl-C 130, Ctrl-Break 149, the console closed 129 as a hang-up, logoff or shutdown 143).
std::atomic<int> requestedBy{0};
// Set while no run is going on; the close handler waits for it.
HANDLE runOver = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);

constexpr int StatusHangUp = 128 + 1;
constexpr int StatusTerminate = 128 + SIGTERM;
constexpr int StatusLostReader = 128 + 13; // SIGPIPE's number on Linux


BOOL WINAPI consoleHandler(DWORD type)
{
    return StopSignals::onConsoleEvent(type) ? TRUE : FALSE;
}

} // namespace

bool StopSignals::onConsoleEvent(unsigned long type)
{
    switch (type) {
    case CTRL_C_EVENT:
        requestedBy = 128 + SIGINT;
        return true;
    case CTRL_BREAK_EVENT:
        requestedBy = 128 + SIGBREAK;
        return true;
    case CTRL_CLOSE_EVENT:
        requestedBy = StatusHangUp;
        break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        requestedBy = StatusTerminate;
        break;
    default:
        return false;
    }
    // The process ends when this returns: not before the operation has stopped at its next page
    // and switched the supply off (a few exchanges with the programmer), but before Windows ends
    // it anyway, so that the console is given back as it was.
    ::WaitForSingleObject(runOver, CloseWaitMs);
    console::restore();
    return true;
}

StopSignals::StopSignals()
{
    requestedBy = 0;
    ::ResetEvent(runOver);
    ::SetConsoleCtrlHandler(consoleHandler, TRUE);
}

StopSignals::~StopSignals()
{
    ::SetConsoleCtrlHandler(consoleHandler, FALSE);
    ::SetEvent(runOver);
}

int StopSignals::requested()
{
    return requestedBy;
}

int StopSignals::lostReaderStatus()
{
    return StatusLostReader;
}

void StopSignals::ignoreLostReader()
{
    // Windows has no SIGPIPE: a write to a pipe whose reader went away fails, and that is all.
}

} // namespace kestro

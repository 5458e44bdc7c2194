#include "cli/StopSignals.h"

#include <csignal>
#include <iterator>

namespace kestro {

namespace {

// The signal that asked the run to end (0: none).
volatile std::sig_atomic_t requestedBy = 0;

extern "C" void onStopSignal(int sig)
{
    requestedBy = sig;
}

constexpr int Stops[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[std::size(Stops)];
struct sigaction previousPipe;

} // namespace

StopSignals::StopSignals()
{
    requestedBy = 0;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(Stops); ++i)
        sigaction(Stops[i], &sa, &previous[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previousPipe);
}

StopSignals::~StopSignals()
{
    for (size_t i = 0; i < std::size(Stops); ++i)
        sigaction(Stops[i], &previous[i], nullptr);
    sigaction(SIGPIPE, &previousPipe, nullptr);
}

int StopSignals::requested()
{
    return requestedBy ? 128 + int(requestedBy) : 0;
}

int StopSignals::lostReaderStatus()
{
    return 128 + SIGPIPE;
}

void StopSignals::ignoreLostReader()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace kestro

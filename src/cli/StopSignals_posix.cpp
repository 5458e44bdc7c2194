// Stop requests on Linux: every catchable signal whose default action ends the process. The
// handler only notes which one came; the operation stops at its next page, its closing steps
// switch the supply off, and the exit status then names the signal (128 + its number).
#include "cli/StopSignals.h"
#include "process/FileSizeSignal.h"

#include <atomic>
#include <csignal>
#include <unistd.h>
#include <vector>

namespace kestro {

namespace {

// Atomics that need no lock: safe in a signal handler, and read by every worker of a gang whatever
// thread the signal interrupted.
static_assert(std::atomic<int>::is_always_lock_free);
// The signal that asked the run to end (0: none).
std::atomic<int> requestedBy{0};
// A Ctrl-Z (SIGTSTP) that came while the supply may be on: the process stops once it is off.
std::atomic<int> suspendAsked{0};

// Sent by another process (kill, sigqueue, raise) rather than made by the kernel for an
// instruction of this process (a breakpoint, a system call refused by seccomp).
bool sentByAProcess(const siginfo_t* info)
{
    return info && info->si_code <= 0;
}

extern "C" void onStopSignal(int sig, siginfo_t* info, void*)
{
    if ((sig == SIGTRAP || sig == SIGSYS) && !sentByAProcess(info)) {
        // This process's own trap: what it always did. Delivered once the handler returns.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        sigaction(sig, &byDefault, nullptr);
        std::raise(sig);
        return;
    }
    if (sig == SIGXFSZ && info && ownFileSizeSignal(*info))
        return; // the write that crossed the limit fails with EFBIG, and says so itself
    requestedBy = sig;
}

extern "C" void onSuspend(int)
{
    suspendAsked = 1;
}

// Every signal that would end the process, apart from the faults of its own instructions
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL: the process cannot go on after those) and those that cannot
// be caught (SIGKILL). SIGPIPE is ignored for the tool's whole life (a lost reader shows as EPIPE).
// SIGTRAP and SIGSYS stop the run when another process sends them; the kernel's own keep their
// default action. SIGABRT from abort() still ends the process: abort() raises it again.
std::vector<int> stopSignals()
{
    std::vector<int> s{SIGHUP,    SIGINT,  SIGQUIT, SIGTRAP,   SIGABRT, SIGUSR1,
                       SIGUSR2,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                       SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
    for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt)
        s.push_back(rt);
    return s;
}

struct Saved {
    int sig;
    struct sigaction action;
};
std::vector<Saved> previous;
struct sigaction previousPipe;
sigset_t previousMask;

} // namespace

StopSignals::StopSignals()
{
    requestedBy = 0;
    suspendAsked = 0;
    previous.clear();
    struct sigaction sa {};
    sa.sa_sigaction = onStopSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    struct sigaction suspend {};
    suspend.sa_handler = onSuspend;
    suspend.sa_flags = SA_RESTART;
    sigemptyset(&suspend.sa_mask);
    for (int sig : stopSignals()) {
        Saved saved{sig, {}};
        if (sigaction(sig, nullptr, &saved.action) != 0)
            continue;
        // A signal the caller had us ignore (nohup's SIGHUP, a background job's SIGINT and
        // SIGQUIT) stays ignored: it would not have ended the process.
        if (saved.action.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &sa, nullptr) == 0)
            previous.push_back(saved);
    }
    if (Saved saved{SIGTSTP, {}}; sigaction(SIGTSTP, nullptr, &saved.action) == 0 &&
                                  saved.action.sa_handler != SIG_IGN &&
                                  sigaction(SIGTSTP, &suspend, nullptr) == 0)
        previous.push_back(saved);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previousPipe);
    // A job in the background with `stty tostop` would be stopped by its first log line, the
    // supply on: while SIGTTOU is blocked the terminal takes the line.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previousMask);
}

StopSignals::~StopSignals()
{
    for (const Saved& s : previous)
        sigaction(s.sig, &s.action, nullptr);
    previous.clear();
    sigaction(SIGPIPE, &previousPipe, nullptr);
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    // The supply is off by now: the Ctrl-Z held back takes effect (and the run goes on after `fg`).
    if (suspendAsked) {
        suspendAsked = 0;
        std::raise(SIGTSTP);
    }
}

int StopSignals::requested()
{
    const int sig = requestedBy;
    return sig ? 128 + sig : 0;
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

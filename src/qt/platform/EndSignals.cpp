#include "qt/platform/EndSignals.h"
#include "process/FileSizeSignal.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The write end of the one live pipe. A signal handler can reach nothing else; one EndSignals
// object is alive at a time (the window's).
volatile sig_atomic_t writeEnd = -1;

// A shutdown or `kill` (SIGTERM), the terminal or the login gone (SIGHUP), Ctrl-C in the terminal
// the window was started from (SIGINT), and SIGXFSZ (below).
constexpr int Handled[] = {SIGTERM, SIGHUP, SIGINT, SIGXFSZ};

extern "C" void onEndSignal(int sig, siginfo_t* info, void*)
{
    // A save past the file size limit fails with EFBIG and says so; the signal's default action
    // would end the window with the image unsaved. One sent by another process closes the window
    // as the others do.
    if (sig == SIGXFSZ && info && kestro::ownFileSizeSignal(*info))
        return;
    const int saved = errno;
    const int fd = writeEnd;
    if (fd >= 0) {
        const unsigned char b = static_cast<unsigned char>(sig);
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1); // a full pipe already holds a request
    }
    errno = saved;
}

} // namespace

EndSignals::EndSignals(QObject* parent) : QObject(parent)
{
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // no pipe: the signals keep their default action and end the process at once
    writeEnd = pipe_[1];
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &EndSignals::readPipe);
    struct sigaction sa {};
    sa.sa_sigaction = onEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    static_assert(sizeof taken_ / sizeof taken_[0] == std::size(Handled));
    for (size_t i = 0; i < std::size(Handled); ++i) {
        if (sigaction(Handled[i], nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN)
            continue;
        taken_[i] = sigaction(Handled[i], &sa, nullptr) == 0;
    }
}

EndSignals::~EndSignals()
{
    if (pipe_[0] < 0)
        return;
    for (size_t i = 0; i < std::size(Handled); ++i)
        if (taken_[i])
            sigaction(Handled[i], &previous_[i], nullptr);
    writeEnd = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void EndSignals::readPipe()
{
    unsigned char b[64];
    int last = 0;
    for (ssize_t n; (n = ::read(pipe_[0], b, sizeof b)) > 0;)
        last = b[n - 1];
    if (last)
        emit endRequested(last);
}

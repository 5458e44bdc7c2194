#include "app/platform/EndSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The write end of the one live pipe. A signal handler can reach nothing else; one EndSignals
// object is alive at a time (the window's).
volatile sig_atomic_t writeEnd = -1;

constexpr int Handled[] = {SIGTERM, SIGHUP};

extern "C" void onEndSignal(int sig)
{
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
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : Handled)
        sigaction(sig, &sa, nullptr);
}

EndSignals::~EndSignals()
{
    if (pipe_[0] < 0)
        return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : Handled)
        sigaction(sig, &sa, nullptr);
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

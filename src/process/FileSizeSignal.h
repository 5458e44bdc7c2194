// SIGXFSZ as the kernel sends it for a write of this process past its file size limit: it comes
// as from the process itself (SI_USER, its own pid). That write fails with EFBIG and says so; the
// signal is no request to end. One sent by another process is.
#pragma once

#ifndef _WIN32
#include <csignal>
#include <unistd.h>

namespace kestro {

inline bool ownFileSizeSignal(const siginfo_t& info)
{
    return info.si_code == SI_USER && info.si_pid == ::getpid();
}

} // namespace kestro
#endif

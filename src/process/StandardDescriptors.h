// Process start-up shared by kestro, kestro-cli and kestro-sim: descriptors 0, 1 and 2 open
// before anything else is opened.
//
// A program started with one of them closed (`kestro-cli read -o img.bin >&-`) would otherwise
// get that number back from its first open: the image file, or the programmer's disk, would
// become "standard output", and the log's lines would be written into it. Each closed one is
// opened on /dev/null, so that what is written to it goes nowhere.
#pragma once

#ifndef _WIN32
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestro {

// Call first in main(). A process that cannot open /dev/null for a closed one ends at once with
// status 127: nothing it opened could be told from its standard streams.
inline void openStandardDescriptors()
{
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: this one, as the lower ones are open by now.
        const int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n < 0)
            std::_Exit(127);
        if (n != fd) {
            if (::dup2(n, fd) != fd)
                std::_Exit(127);
            ::close(n);
        }
    }
#else
    // Windows' C runtime keeps descriptors 0, 1 and 2 for the standard handles, present or
    // not: a file never gets one of them.
#endif
}

} // namespace kestro

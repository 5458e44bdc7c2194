/*
 * POSIX terminals need no setup or restore, any tty counts as taking ANSI, and the arguments are
 * argv after the program name.
 */
#include "cli/Console.h"

#include <unistd.h>

namespace kestro::console {

void prepare()
{
}

void restore()
{
}

bool takesAnsi(int fd)
{
    return ::isatty(fd);
}

std::vector<std::string> arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

} // namespace kestro::console

// Child processes for tests on Linux: a shell command's output and status, a step run in a forked
// child, and waiting for a child through interruptions.
#pragma once
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestro::test {

// A wait status as a shell gives it: the exit status, or 128 + the signal; -1 when unknown.
inline int exitCode(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Waits for the child pid (through EINTR); its wait status, or -1 when there is no such child.
inline int waitChild(pid_t pid, int options = 0)
{
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    return got == pid ? status : -1;
}

struct CommandResult {
    int status = -1;  // exitCode() of the shell; -1 when it could not be started
    std::string out;  // standard output and standard error together
    // The first line of the output, without its line end.
    std::string firstLine() const { return out.substr(0, out.find('\n')); }
};

// Runs a shell command line, its standard error with its standard output.
inline CommandResult runCommand(const std::string& cmd)
{
    CommandResult r;
    FILE* p = ::popen(("(" + cmd + ") 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    r.status = exitCode(::pclose(p));
    return r;
}

// Runs step in a forked child, which exits with what it returns (or execs and never returns);
// its exitCode(), or -1 when no child could be made.
inline int inChild(const std::function<int()>& step)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        ::_exit(step());
    return exitCode(waitChild(pid));
}

} // namespace kestro::test

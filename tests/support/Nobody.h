// The other user on the machine: steps run as the unprivileged user nobody (uid and gid 65534)
// in a child process, for tests of what root does with files and folders others can touch.
#pragma once
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestro::test {

constexpr uid_t NobodyUid = 65534;
constexpr gid_t NobodyGid = 65534;

// Runs step as nobody (all groups dropped); true when it returned true.
inline bool asNobody(const std::function<bool()>& step)
{
    return inChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NobodyGid) != 0 || ::setuid(NobodyUid) != 0)
            return 98;
        return step() ? 0 : 1;
    }) == 0;
}

// A symbolic link at `link` to `target`, made by nobody.
inline bool nobodyLinks(const std::string& target, const std::string& link)
{
    return asNobody([&] { return ::symlink(target.c_str(), link.c_str()) == 0; });
}

// Skips a test of root against another user when not run as root (nobody's uid needs no account).
#define KESTRO_NEEDS_ROOT()                                                       \
    do {                                                                         \
        if (::geteuid() != 0)                                                    \
            GTEST_SKIP() << "needs root: the case is root against another user"; \
    } while (0)

// Makes path a folder like /tmp: everyone may write, the sticky bit set. Its parents must let
// others through (the caller opens them to 0755).
inline bool makeSharedFolder(const std::string& path)
{
    return ::mkdir(path.c_str(), 0777) == 0 && ::chmod(path.c_str(), 01777) == 0;
}

} // namespace kestro::test

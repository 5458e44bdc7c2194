// The journal's place, its appends and the image's SHA-256 on POSIX systems.
#include "ops/Journal.h"

#include <nettle/sha2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

std::string Journal::defaultPath()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/')
        return std::string(state) + "/kestro/journal.jsonl";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/kestro/journal.jsonl";
}

bool Journal::append(const JournalEntry& e, std::string& error) const
{
    // The folders on the way, private to the user where they are made here.
    for (size_t slash = path_.find('/', 1); slash != std::string::npos; slash = path_.find('/', slash + 1)) {
        const std::string dir = path_.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = dir + ": " + std::strerror(errno);
            return false;
        }
    }
    // Not through a link: the journal is written wherever a program of this user runs, as root too.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path_ + ": не обычный файл";
        return false;
    }
    const std::string line = e.toJson() + "\n";
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int err = errno;
    ::close(fd);
    if (n != ssize_t(line.size())) {
        error = path_ + ": " + (n < 0 ? std::strerror(err) : "запись не полная");
        return false;
    }
    return true;
}

bool sha256Digest(const uint8_t* data, size_t size, uint8_t (&digest)[32])
{
    static_assert(SHA256_DIGEST_SIZE == 32);
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, size, data);
    sha256_digest(&ctx, sizeof digest, digest);
    return true;
}

} // namespace kestro

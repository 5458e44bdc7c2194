// The journal's place, its appends and the image's SHA-256 on POSIX systems.
#include "ops/Journal.h"

#include <nettle/sha2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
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

Journal::ReadStatus Journal::readAll(std::string& content, std::string& error) const
{
    content.clear();
    // Never through a link, and never waiting for a writer (a FIFO put in its place).
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadStatus::Missing;
        error = path_ + ": " + (errno == ELOOP ? "символическая ссылка, журнал читается только из обычного файла"
                                                : std::strerror(errno));
        return ReadStatus::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        const char* what = S_ISFIFO(st.st_mode) ? "именованный канал (FIFO)"
                           : S_ISDIR(st.st_mode) ? "папка"
                           : S_ISSOCK(st.st_mode) ? "сокет"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "устройство"
                                                                       : "не обычный файл";
        error = path_ + ": " + (st.st_mode ? std::string(what) + ", журнал читается только из обычного файла"
                                           : std::string(std::strerror(err)));
        return ReadStatus::Failed;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = path_ + ": " + std::strerror(errno);
            ::close(fd);
            return ReadStatus::Failed;
        }
        content.append(buf, size_t(n));
    }
    ::close(fd);
    return ReadStatus::Ok;
}

std::string operatorName()
{
    // The real user: the one who ran the program, also when it is set-user-ID.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    for (const char* var : {"LOGNAME", "USER"})
        if (const char* v = std::getenv(var); v && *v)
            return v;
    return std::to_string(::getuid());
}

std::string stationName()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return {};
    return host;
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

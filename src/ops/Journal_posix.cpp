// The journal's place, its appends and the image's SHA-256 on POSIX systems.
#include "ops/Journal.h"

#include <nettle/sha2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

std::string Journal::chosenPath(const std::string& given)
{
    if (!given.empty())
        return given;
    if (const char* station = std::getenv("KESTRO_JOURNAL"); station && *station)
        return station;
    return defaultPath();
}

namespace {

// How long an append waits for another program's lock at most.
constexpr int LockWaitMs = 10000;
// The room a line needs at least, with some to spare (a line is under 1 KiB).
constexpr uint64_t LineRoom = 64 * 1024;

// The journal's file opened for appending and locked; closed (and so unlocked) when it goes.
struct OpenJournal {
    int fd = -1;
    off_t size = 0;
    ~OpenJournal()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool openLocked(const std::string& path, OpenJournal& j, std::string& error)
{
    // The folders on the way, private to the user where they are made here.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = dir + ": " + std::strerror(errno);
            return false;
        }
    }
    // Not through a link: the journal is written wherever a program of this user runs, as root
    // too. Read as well as written: the last line is hashed into the next.
    constexpr int Flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    j.fd = ::open(path.c_str(), Flags);
    if (j.fd < 0 && errno == ENOENT) {
        // A new journal: shared with the group when its folder is (a station's journal), the
        // mode set whatever the umask; a setgid folder gives it the folder's group.
        struct stat folder {};
        const bool shared = ::stat(folderOf(path).c_str(), &folder) == 0 && (folder.st_mode & S_IWGRP);
        j.fd = ::open(path.c_str(), Flags | O_CREAT | O_EXCL, 0600);
        if (j.fd >= 0 && shared)
            ::fchmod(j.fd, 0660);
        if (j.fd < 0 && errno == EEXIST)
            j.fd = ::open(path.c_str(), Flags); // made meanwhile by another program
    }
    if (j.fd < 0) {
        error = path + ": " + (errno == ELOOP ? "символическая ссылка, журнал пишется только в обычный файл"
                                              : std::string(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    if (::fstat(j.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": не обычный файл";
        return false;
    }
    for (int waited = 0; ::flock(j.fd, LOCK_EX | LOCK_NB) != 0; waited += 10) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        if (waited >= LockWaitMs) {
            error = path + ": журнал занят другой программой дольше " + std::to_string(LockWaitMs / 1000) + " с";
            return false;
        }
        ::usleep(10000);
    }
    if (::fstat(j.fd, &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    j.size = st.st_size;
    return true;
}

// The file's last line without its break, and whether the file ends with one.
bool lastLine(const std::string& path, const OpenJournal& j, std::string& line, bool& terminated, std::string& error)
{
    line.clear();
    terminated = true;
    if (j.size == 0)
        return true;
    char last = 0;
    if (::pread(j.fd, &last, 1, j.size - 1) != 1) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    terminated = last == '\n';
    off_t end = terminated ? j.size - 1 : j.size;
    char buf[4096];
    while (end > 0) {
        const off_t from = end > off_t(sizeof buf) ? end - off_t(sizeof buf) : 0;
        const ssize_t n = ::pread(j.fd, buf, size_t(end - from), from);
        if (n != ssize_t(end - from)) {
            error = path + ": " + (n < 0 ? std::strerror(errno) : "файл укоротился при чтении");
            return false;
        }
        const std::string_view piece(buf, size_t(n));
        const size_t nl = piece.rfind('\n');
        line.insert(0, piece.substr(nl == std::string_view::npos ? 0 : nl + 1));
        if (nl != std::string_view::npos)
            break;
        if (line.size() > (64u << 20)) {
            error = path + ": последняя строка длиннее 64 МиБ, это не журнал";
            return false;
        }
        end = from;
    }
    return true;
}

bool roomFor(const std::string& path, const OpenJournal& j, uint64_t bytes, std::string& error)
{
    struct statvfs fs {};
    if (::fstatvfs(j.fd, &fs) == 0 && uint64_t(fs.f_bavail) * fs.f_frsize < bytes) {
        error = path + ": " + std::strerror(ENOSPC);
        return false;
    }
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        && uint64_t(j.size) + bytes > uint64_t(limit.rlim_cur)) {
        error = path + ": " + std::strerror(EFBIG);
        return false;
    }
    return true;
}

} // namespace

bool Journal::append(const JournalEntry& e, std::string& error) const
{
    OpenJournal j;
    std::string previous;
    bool terminated = true;
    if (!openLocked(path_, j, error) || !lastLine(path_, j, previous, terminated, error))
        return false;
    // A piece that a program without the lock left unterminated stays a line of its own.
    const std::string line = (terminated ? "" : "\n") + chainedLine(e, previous, j.size == 0) + "\n";
    ssize_t n = ::write(j.fd, line.data(), line.size());
    if (n >= 0 && n < ssize_t(line.size())) {
        // A short write: the rest once more, for the reason (no room, a size limit).
        const ssize_t more = ::write(j.fd, line.data() + n, line.size() - size_t(n));
        n = more < 0 ? -1 : n + more;
    }
    if (n == ssize_t(line.size()) && ::fdatasync(j.fd) == 0)
        return true;
    const int why = n == ssize_t(line.size()) || n < 0 ? errno : EIO;
    error = path_ + ": " + std::strerror(why);
    // Nothing half-recorded: the file back as it was.
    if (::ftruncate(j.fd, j.size) != 0)
        error += "; в конце файла осталась неполная строка";
    return false;
}

bool Journal::checkWritable(std::string& error) const
{
    OpenJournal j;
    return openLocked(path_, j, error) && roomFor(path_, j, LineRoom, error);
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

// The journal's place, its appends and the image's SHA-256 on POSIX systems.
#include "ops/Journal.h"
#include "core/Hex.h"
#include "process/FileSizeSignal.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <string_view>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace kestro {

namespace {

// The home folder of the user running the program, from the password database.
std::string homeFromPasswordDatabase()
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found && found->pw_dir && found->pw_dir[0] == '/' ? std::string(found->pw_dir) : std::string();
}

} // namespace

std::string Journal::defaultPath()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/')
        return std::string(state) + "/kestro/journal.jsonl";
    // HOME as the user's session set it; without it (a service, `env -i`), the user's entry in the
    // password database, never a shared folder such as /tmp that another user could prepare.
    const char* home = std::getenv("HOME");
    const std::string folder = home && *home == '/' ? std::string(home) : homeFromPasswordDatabase();
    if (folder.empty())
        return {};
    return (folder == "/" ? std::string() : folder) + "/.local/state/kestro/journal.jsonl";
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

// How the file ends (its last line's digest), read under the lock.
bool tailOf(const std::string& path, const OpenJournal& j, JournalTail& tail, std::string& error)
{
    int failure = 0;
    const bool ok = journalTail(uint64_t(j.size), [&](uint64_t offset, char* to, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::pread(j.fd, to + done, size - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failure = n < 0 ? errno : 0;
                return false;
            }
            done += size_t(n);
        }
        return true;
    }, tail);
    if (!ok)
        error = path + ": " + (failure ? std::string(std::strerror(failure)) : std::string("файл укоротился при чтении"));
    return ok;
}

// A write past the process's file size limit makes the kernel send this thread SIGXFSZ, whose
// default action ends the process and which a handler would take for a stop request. Blocked
// around the journal's write, and taken back when the write failed with EFBIG: the failure is
// reported as a failed write, like a full disk.
class OwnFileSizeSignal {
public:
    OwnFileSizeSignal()
    {
        sigemptyset(&xfsz_);
        sigaddset(&xfsz_, SIGXFSZ);
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &xfsz_, &saved_) == 0;
    }
    ~OwnFileSizeSignal()
    {
        if (blocked_)
            ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    // After a write that failed with EFBIG: the signal the kernel sent this thread for it.
    void takeBack()
    {
        if (!blocked_ || sigismember(&saved_, SIGXFSZ))
            return; // blocked by the caller too: left to the caller
        siginfo_t info {};
        const struct timespec none {};
        if (::sigtimedwait(&xfsz_, &info, &none) == SIGXFSZ && !ownFileSizeSignal(info)) {
            // Not this process's own (sent by another process meanwhile): delivered as it came.
            union sigval value {};
            ::sigqueue(::getpid(), SIGXFSZ, value);
        }
    }

private:
    sigset_t xfsz_, saved_;
    bool blocked_ = false;
};

// The user's own group: their primary group, with no other member named in the group database
// (a user private group, as Debian makes them: its write bit is the user's).
bool usersPrivateGroup(gid_t gid)
{
    struct passwd pw {};
    struct passwd* user = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &user) != 0 || !user || user->pw_gid != gid)
        return false;
    const std::string name = user->pw_name ? user->pw_name : "";
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> gbuf(65536);
    if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found) != 0 || !found)
        return false;
    for (char** member = found->gr_mem; member && *member; ++member)
        if (name != *member)
            return false;
    return true;
}

bool ownedByUser(uid_t uid)
{
    return uid == ::getuid() || uid == ::geteuid();
}

// A file of the user's own journal belongs to the user (another user could have put it there).
bool ownedFile(const std::string& path, bool usersOwn, int fd, std::string& error)
{
    struct stat st {};
    if (!usersOwn || (::fstat(fd, &st) == 0 && ownedByUser(st.st_uid)))
        return true;
    error = path + ": файл принадлежит другому пользователю (uid " + std::to_string(st.st_uid)
        + "), журнал пользователя ведётся только в своём файле";
    return false;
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

bool Journal::ownedSafely(std::string& error) const
{
    if (path_.empty()) {
        error = "журнал пользователя: домашняя папка не найдена (HOME не задан, в базе пользователей нет записи uid "
            + std::to_string(::getuid()) + ")";
        return false;
    }
    if (!usersOwn_)
        return true; // a station's journal (--journal, KESTRO_JOURNAL): its folder is the station's
    // The nearest folder on the way that exists (the rest is made here, private to the user), as
    // the system resolves it, and every folder above it up to the root. The journal's own folder
    // belongs to the user; no folder on the way is writable by others, unless sticky (as /tmp:
    // there no one else can rename or remove what the user made) above the journal's own. Whose
    // the folders above are does not matter: who cannot write them cannot change them.
    const std::string folder = folderOf(path_);
    std::string existing = folder;
    struct stat st {};
    while (::lstat(existing.c_str(), &st) != 0 && errno == ENOENT && existing != "/" && existing != ".")
        existing = folderOf(existing);
    char* resolved = ::realpath(existing.c_str(), nullptr);
    if (!resolved) {
        error = existing + ": " + std::strerror(errno);
        return false;
    }
    const std::string real = resolved;
    ::free(resolved);
    const bool journalsOwn = existing == folder; // the journal's own folder, not one above it
    for (std::string dir = real;; dir = folderOf(dir)) {
        if (::lstat(dir.c_str(), &st) != 0) {
            error = dir + ": " + std::strerror(errno);
            return false;
        }
        const bool own = journalsOwn && dir == real;
        const bool sticky = !own && (st.st_mode & S_ISVTX);
        std::string why;
        if (!S_ISDIR(st.st_mode))
            why = "не папка";
        else if (own && !ownedByUser(st.st_uid))
            why = "папка принадлежит другому пользователю (uid " + std::to_string(st.st_uid) + ")";
        else if (!sticky && ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !usersPrivateGroup(st.st_gid))))
            why = "в папку могут писать другие пользователи";
        if (!why.empty()) {
            error = dir + ": " + why + ", журнал пользователя " + path_ + " в ней не ведётся";
            return false;
        }
        if (dir == "/")
            return true;
    }
}

bool Journal::append(const JournalEntry& e, std::string& error) const
{
    OpenJournal j;
    JournalTail tail;
    if (!ownedSafely(error) || !openLocked(path_, j, error) || !ownedFile(path_, usersOwn_, j.fd, error)
        || !tailOf(path_, j, tail, error))
        return false;
    // A piece that a program without the lock left unterminated stays a line of its own.
    JournalEntry chained = e;
    chained.prevSha256 = tail.empty ? std::string(ChainStart) : tail.lastSha256;
    const std::string line = (tail.terminated ? "" : "\n") + chained.toJson() + "\n";
    OwnFileSizeSignal xfsz;
    ssize_t n = ::write(j.fd, line.data(), line.size());
    if (n >= 0 && n < ssize_t(line.size())) {
        // A short write: the rest once more, for the reason (no room, a size limit).
        const ssize_t more = ::write(j.fd, line.data() + n, line.size() - size_t(n));
        n = more < 0 ? -1 : n + more;
    }
    if (n == ssize_t(line.size()) && ::fdatasync(j.fd) == 0)
        return true;
    const int why = n == ssize_t(line.size()) || n < 0 ? errno : EIO;
    if (why == EFBIG)
        xfsz.takeBack();
    error = path_ + ": " + std::strerror(why);
    // Nothing half-recorded: the file back as it was.
    if (::ftruncate(j.fd, j.size) != 0)
        error += "; в конце файла осталась неполная строка";
    return false;
}

bool Journal::checkWritable(std::string& error) const
{
    OpenJournal j;
    return ownedSafely(error) && openLocked(path_, j, error) && ownedFile(path_, usersOwn_, j.fd, error)
        && roomFor(path_, j, LineRoom, error);
}

Journal::ReadStatus Journal::readAll(std::string& content, std::string& error) const
{
    content.clear();
    return readPieces([&](std::string_view piece) { content.append(piece); return true; }, error);
}

Journal::ReadStatus Journal::readPieces(const std::function<bool(std::string_view)>& piece, std::string& error,
                                        uint64_t limit, uint64_t* read) const
{
    if (!ownedSafely(error))
        return ReadStatus::Failed;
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
    if (!ownedFile(path_, usersOwn_, fd, error)) {
        ::close(fd);
        return ReadStatus::Failed;
    }
    std::vector<char> buf(65536);
    for (uint64_t done = 0; done < limit;) {
        const ssize_t n = ::read(fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), limit - done)));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = path_ + ": " + std::strerror(errno);
            ::close(fd);
            return ReadStatus::Failed;
        }
        done += uint64_t(n);
        if (read)
            *read += uint64_t(n);
        if (!piece(std::string_view(buf.data(), size_t(n))))
            break;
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

struct Sha256Stream::State {
    sha256_ctx ctx;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>())
{
    sha256_init(&state_->ctx);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, size_t size)
{
    sha256_update(&state_->ctx, size, static_cast<const uint8_t*>(data));
}

std::string Sha256Stream::hex()
{
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&state_->ctx, sizeof digest, digest);
    return lowerHex(digest, sizeof digest);
}

} // namespace kestro

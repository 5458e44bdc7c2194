/*
 * Keeps a station's files: an outbox of JSON operation records (one per line), a sequence counter,
 * a lease of serial numbers, and the folder holding them. Each read-modify-write runs on a
 * descriptor from openLocked, which holds an exclusive flock until the Fd closes. append adds one
 * line and syncs it; flush reads and checks every line, hands them all to `send`, and empties the
 * file only after `send` succeeds, so a record leaves the outbox only once it has been sent.
 */
#include "floor/Station.h"

#include "cli/SmallFiles.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::floor {

using json = nlohmann::json;

namespace {

// A descriptor closed when it goes.
struct Fd {
    // -1 means no descriptor; closing it also releases any flock held on it.
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string why(int err) { return std::strerror(err); }

// Opens `path` as a regular file only (never through a link, never a FIFO), locked; a file made
// here is 0660 in a shared folder.
bool openLocked(const std::string& path, int flags, Fd& f, std::string& error, bool shared = false)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO; it is cleared once the file is known to be
    // regular. With O_NOFOLLOW a symbolic link fails with ELOOP, reported as such.
    f.fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (f.fd < 0) {
        error = path + ": " + (errno == ELOOP ? "символическая ссылка" : why(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": не обычный файл";
        return false;
    }
    // Only a file still at the 0600 this open creates, and owned by this user, is widened to 0660,
    // so a mode someone set by hand is kept.
    if (shared && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0600)
        ::fchmod(f.fd, 0660);
    ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
    // A blocking exclusive lock: writers and the flusher wait their turn, and an interrupting
    // signal only restarts the wait.
    while (::flock(f.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = path + ": блокировка: " + why(errno);
            return false;
        }
    }
    return true;
}

bool readAllFd(int fd, std::string& content)
{
    content.clear();
    char buf[65536];
    for (off_t at = 0;;) {
        // pread from offset 0 reads the whole file whatever the descriptor's position is, in 64
        // KiB pieces, until a read returns 0.
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        content.append(buf, size_t(n));
        at += n;
    }
}

bool writeAllAt(int fd, const std::string& s, off_t at)
{
    for (size_t done = 0; done < s.size();) {
        const ssize_t n = ::pwrite(fd, s.data() + done, s.size() - done, at + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

// A record is accepted when it is a JSON object whose seven text keys are strings, whose five
// optional keys are strings or null when present, and whose five counters are integers. Its id
// must look like newUuid's output.
bool validRecord(const std::string& line)
{
    json j;
    try {
        j = json::parse(line);
    } catch (const json::exception&) {
        return false;
    }
    if (!j.is_object())
        return false;
    for (const char* key : {"id", "station", "operator", "program", "operation", "result", "station_time"})
        if (!j.contains(key) || !j[key].is_string())
            return false;
    for (const char* key : {"job", "lot", "image_sha256", "serial", "device"})
        if (j.contains(key) && !j[key].is_string() && !j[key].is_null())
            return false;
    for (const char* key : {"station_seq", "differences", "blocked", "not_written", "duration_ms"})
        if (!j.contains(key) || !j[key].is_number_integer())
            return false;
    const std::string id = j["id"];
    if (id.size() != 36)
        return false;
    // Positions 8, 13, 18 and 23 must be '-' and the other 32 must be hex digits, e.g.
    // "3f2a9c1e-5b7d-4e80-9a1b-c2d3e4f50617".
    for (size_t i = 0; i < id.size(); ++i)
        if ((i == 8 || i == 13 || i == 18 || i == 23) ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i])))
            return false;
    // An absent or null serial counts as "", which passes; a present one may hold only digits, at
    // most 20 of them.
    const std::string serial = j.value("serial", json()).is_string() ? j["serial"].get<std::string>() : "";
    return serial.find_first_not_of("0123456789") == std::string::npos && serial.size() <= 20;
}

bool Outbox::append(const std::string& line, std::string& error) const
{
    Fd f;
    if (!openLocked(path_, O_WRONLY | O_CREAT, f, error, shared_))
        return false;
    // The end is found after the lock is taken, so two writers never write at the same offset.
    const off_t end = ::lseek(f.fd, 0, SEEK_END);
    const std::string whole = line + "\n";
    if (end < 0 || !writeAllAt(f.fd, whole, end) || ::fdatasync(f.fd) != 0) {
        // errno is saved before ftruncate and fdatasync can change it, so the reported reason is
        // the write's.
        const int e = errno;
        if (end >= 0 && ::ftruncate(f.fd, end) == 0)
            ::fdatasync(f.fd); // no piece of the line stays
        error = path_ + ": " + why(e);
        return false;
    }
    return true;
}

Outbox::Flush Outbox::flush(const std::function<bool(const std::vector<std::string>&, std::string&)>& send,
                            size_t& count, std::string& error) const
{
    count = 0;
    Fd f;
    // A missing outbox means nothing is waiting; Ok with count 0, and no file is created.
    if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT)
        return Flush::Ok;
    if (!openLocked(path_, O_RDWR, f, error))
        return Flush::Failed;
    std::string content;
    if (!readAllFd(f.fd, content)) {
        error = path_ + ": " + why(errno);
        return Flush::Failed;
    }
    std::vector<std::string> lines;
    size_t lineNo = 0;
    // Every line is checked before any is sent: a last line without '\n' or any invalid line makes
    // the whole file Corrupt and nothing leaves it. Line numbers count from 1.
    for (size_t at = 0; at < content.size();) {
        const size_t end = content.find('\n', at);
        ++lineNo;
        if (end == std::string::npos) {
            error = path_ + ": строка " + std::to_string(lineNo) + " не закончена";
            return Flush::Corrupt;
        }
        std::string line = content.substr(at, end - at);
        if (!validRecord(line)) {
            error = path_ + ": строка " + std::to_string(lineNo) + " - не запись операции";
            return Flush::Corrupt;
        }
        lines.push_back(std::move(line));
        at = end + 1;
    }
    // `count` is set before sending, so a Failed send still reports how many records were tried.
    count = lines.size();
    if (lines.empty())
        return Flush::Ok;
    // The lock is still held during `send`, so no line appended meanwhile can be cut away by the
    // truncation that follows.
    if (!send(lines, error))
        return Flush::Failed;
    if (::ftruncate(f.fd, 0) != 0 || ::fdatasync(f.fd) != 0) {
        // Sent but still here: sent again next time, which the database takes once.
        error = path_ + ": " + why(errno);
        return Flush::Failed;
    }
    return Flush::Ok;
}

// The file holds the last number given out in decimal; an empty or new file gives 1, and "41\n"
// gives 42 and becomes "42\n".
bool nextSequence(const std::string& path, bool shared, uint64_t& number, std::string& error)
{
    Fd f;
    if (!openLocked(path, O_RDWR | O_CREAT, f, error, shared))
        return false;
    std::string content;
    if (!readAllFd(f.fd, content)) {
        error = path + ": " + why(errno);
        return false;
    }
    uint64_t last = 0;
    if (!content.empty() && std::sscanf(content.c_str(), "%lu", &last) != 1) {
        error = path + ": не номер";
        return false;
    }
    number = last + 1;
    const std::string text = std::to_string(number) + "\n";
    // Not flushed to the disk: the record's id is its UUID; after a power cut the last numbers
    // may come again, and the journal's own order stands.
    if (::ftruncate(f.fd, 0) != 0 || !writeAllAt(f.fd, text, 0)) {
        error = path + ": " + why(errno);
        return false;
    }
    return true;
}

bool sharedFolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // The folder is the part before the last '/': "outbox" gives ".", "/outbox" gives "/",
    // "/srv/st/outbox" gives "/srv/st". A group-writable folder marks its files as shared.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWGRP);
}

bool stationFolder(const std::string& path, bool shared, std::string& error)
{
    // A folder made here starts at 0700; a shared one becomes 02770 so it is group-writable and
    // its files take the folder's group. An existing folder is kept and checked below.
    if (::mkdir(path.c_str(), 0700) == 0) {
        if (shared)
            ::chmod(path.c_str(), 02770);
    } else if (errno != EEXIST) {
        error = path + ": " + why(errno);
        return false;
    }
    struct stat st {};
    // lstat rather than stat, so a symbolic link in the folder's place is refused, not followed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + ": не папка (символическая ссылка или файл)";
        return false;
    }
    // A folder any user can write to is refused, whoever made it.
    if (st.st_mode & S_IWOTH) {
        error = path + ": папку может изменить любой пользователь";
        return false;
    }
    return true;
}

std::string newUuid()
{
    uint8_t b[16];
    for (size_t got = 0; got < sizeof b;) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0)
            got += size_t(n);
        else if (errno != EINTR)
            break;
    }
    // Sets the version-4 nibble in byte 6 and the 10 variant bits in byte 8, making a random UUID
    // in the 8-4-4-4-12 form validRecord checks.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    char s[37];
    std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return s;
}

bool readLease(const std::string& path, Lease& lease, std::string& error)
{
    lease = {};
    std::string text, reason;
    // A missing lease file gives an empty lease and success; a file over 1 MiB or unreadable
    // fails.
    switch (readSmallFile(path, 1 << 20, text, reason)) {
    case SmallRead::Missing: return true;
    case SmallRead::Failed: error = path + ": " + reason; return false;
    case SmallRead::Ok: break;
    }
    // Any missing key, wrong type or non-numeric number string is caught as one error.
    try {
        const json j = json::parse(text);
        lease.until = j.at("until").get<int64_t>();
        for (const json& n : j.at("numbers"))
            lease.numbers.push_back(std::stoull(n.get<std::string>()));
    } catch (const std::exception&) {
        error = path + ": не запас серийных номеров";
        return false;
    }
    // The numbers are kept in ascending order whatever order the file lists them in.
    std::sort(lease.numbers.begin(), lease.numbers.end());
    return true;
}

bool writeLease(const std::string& path, const Lease& lease, std::string& error)
{
    json j;
    j["until"] = lease.until;
    j["numbers"] = json::array();
    // Each number is written as a decimal string, the form readLease parses back with stoull.
    for (uint64_t n : lease.numbers)
        j["numbers"].push_back(std::to_string(n));
    std::string reason;
    if (!replaceSmallFile(path, j.dump() + "\n", reason)) {
        error = path + ": " + reason;
        return false;
    }
    return true;
}

} // namespace kestro::floor

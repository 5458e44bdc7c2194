/*
 * Small files read and replaced whole, and exclusive locks on them, done with POSIX calls.
 * readSmallFile opens without following links or waiting, checks that the descriptor is a regular
 * file, then reads no more than the limit. FileLock::acquire polls a non-blocking flock so that a
 * time limit and a stop request can end the wait; the lock lives as long as the kept descriptor.
 * replaceSmallFile writes and syncs a temporary file, renames it over the target, then syncs the
 * folder.
 */
#include "cli/SmallFiles.h"

#include "image/FileAccess.h"

#include <chrono>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

SmallRead readSmallFile(const std::string& path, size_t limit, std::string& content, std::string& error)
{
    content.clear();
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, O_NONBLOCK keeps a FIFO without a writer
    // from blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return SmallRead::Missing;
        error = errno == ELOOP ? "символическая ссылка, читается только обычный файл" : files::causeText(errno);
        return SmallRead::Failed;
    }
    struct stat st {};
    // st starts zeroed, so a failed fstat leaves st_mode 0 and the message below falls back to the
    // errno text; otherwise the file type picks the message.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        error = st.st_mode == 0               ? files::causeText(err)
                : S_ISFIFO(st.st_mode)        ? "именованный канал (FIFO), читается только обычный файл"
                : S_ISDIR(st.st_mode)         ? "папка, читается только обычный файл"
                : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "устройство, читается только обычный файл"
                                                             : "не обычный файл";
        return SmallRead::Failed;
    }
    // The size is checked before reading and again while reading, because the file may grow after
    // fstat.
    if (uint64_t(st.st_size) > limit) {
        ::close(fd);
        error = "больше " + std::to_string(limit) + " байт";
        return SmallRead::Failed;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        // A read cut short by a signal is simply retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || content.size() + size_t(n) > limit) {
            error = n < 0 ? files::causeText(errno) : "больше " + std::to_string(limit) + " байт";
            ::close(fd);
            return SmallRead::Failed;
        }
        content.append(buf, size_t(n));
    }
    ::close(fd);
    return SmallRead::Ok;
}

FileLock::Wait FileLock::acquire(const std::string& path, std::string& error, int waitMs,
                                const std::function<bool()>& stopAsked)
{
    // O_CREAT makes the lock file when missing; 0666 is narrowed by the umask.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    // flock works on a read-only descriptor, so a lock file that cannot be opened for writing
    // still serves.
    if (fd < 0 && errno == EACCES) // made by another operator: a lock needs only reading
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = files::causeText(errno);
        return Wait::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "не обычный файл";
        return Wait::Failed;
    }
    const auto since = std::chrono::steady_clock::now();
    // A non-blocking try every 10 ms lets a stop request or the time limit end the wait.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = files::causeText(errno);
            ::close(fd);
            return Wait::Failed;
        }
        // Taken here only means keep waiting. A negative waitMs never times out; waitMs 0 gives up
        // after the first refused try. 10000 reads as 10 s in the message, 2500 as 2500 ms.
        const Wait gaveUp = stopAsked && stopAsked() ? Wait::Stopped
                            : waitMs >= 0 && std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(waitMs)
                                ? Wait::TimedOut
                                                              : Wait::Taken;
        if (gaveUp != Wait::Taken) {
            error = gaveUp == Wait::Stopped ? "ожидание блокировки прервано остановкой"
                                            : "занят другой программой дольше " +
                                                  (waitMs % 1000 ? std::to_string(waitMs) + " мс"
                                                                 : std::to_string(waitMs / 1000) + " с");
            ::close(fd);
            return gaveUp;
        }
        ::usleep(10000);
    }
    // The descriptor is kept open, because closing it would release the lock.
    h_ = fd;
    return Wait::Taken;
}

FileLock::~FileLock()
{
    if (h_ >= 0)
        ::close(int(h_)); // the lock goes with the descriptor
}

bool replaceSmallFile(const std::string& path, const std::string& content, std::string& error)
{
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the target in one step; O_EXCL refuses a name that already exists.
    const std::string temp = path + ".tmp-" + files::randomSuffix();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        error = files::causeText(errno);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // err takes fsync's errno once every byte is written; otherwise it takes the write's errno, or
    // EIO when the write returned 0 without setting one.
    const int err = done == content.size() ? (::fsync(fd) == 0 ? 0 : errno) : (errno ? errno : EIO);
    // close always runs first, and rename runs only when close succeeded and err is 0; on any
    // failure the temporary file is removed.
    if (::close(fd) != 0 || err != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = files::causeText(err ? err : errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself made lasting.
    const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    // The folder's sync does not change the result, because the content has already been replaced.
    if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return true;
}

} // namespace kestro

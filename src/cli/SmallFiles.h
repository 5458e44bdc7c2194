// Small files of the command line's own (jobs, serial number counters): read only as regular
// files, and replaced whole under a lock that other stations' programs honour.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestro {

// The whole of a small file, read only when it is a regular file: never through a symbolic link
// (or, on Windows, a reparse point), never a FIFO, a device or a folder, and without waiting to
// open one. Missing: there is no such file; Failed: `error` gives the reason (without the name).
enum class SmallRead { Ok, Missing, Failed };
SmallRead readSmallFile(const std::string& path, size_t limit, std::string& content, std::string& error);

// An exclusive lock held on the file `path` (made when missing) until destroyed: flock on POSIX
// systems, LockFileEx on Windows. Other programs, on this machine or another sharing the folder,
// and other threads of this one, wait for it.
class FileLock {
public:
    // How a wait for the lock ended.
    enum class Wait { Taken, Failed, TimedOut, Stopped };
    // Waits at most `waitMs` milliseconds (a negative wait: for as long as it takes), looking every
    // 10 ms whether `stopAsked` says to give up. Anything but Taken: `error` gives the reason
    // (without the name).
    Wait acquire(const std::string& path, std::string& error, int waitMs, const std::function<bool()>& stopAsked);
    // Waits for as long as it takes; false: `error` gives the reason (without the name).
    bool acquire(const std::string& path, std::string& error)
    {
        return acquire(path, error, -1, {}) == Wait::Taken;
    }
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    intptr_t h_ = -1; // a descriptor, or a Windows handle
};

// Replaces `path` by a file holding `content`: written to a temporary file in the same folder,
// flushed to disk, then renamed over it, so that a reader sees the old content or the new, never
// a part. false: `error` gives the reason.
bool replaceSmallFile(const std::string& path, const std::string& content, std::string& error);

} // namespace kestro

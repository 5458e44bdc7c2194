/*
 * Small files read and replaced whole, and exclusive locks on them, done with Win32 calls.
 * readSmallFile refuses device-namespace names, then checks the attributes: missing names are
 * reported as Missing, and folders and reparse points are refused. It opens the reparse point
 * itself, not its target, requires a disk file, and reads up to the limit. FileLock::acquire polls
 * LockFileEx on the file's first byte, and the destructor unlocks that byte and closes the handle.
 * replaceSmallFile writes and flushes a temporary file, then moves it over the target with
 * write-through.
 */
#include "cli/SmallFiles.h"

#include "core/WinText.h"
#include "image/FileAccess.h"

#include <chrono>

#include <windows.h>

namespace kestro {

namespace {

// Names under \\.\, //./ or \\?\GLOBALROOT reach devices and pipes rather than files on disk, so
// they are refused before any open.
bool deviceName(const std::string& path)
{
    return path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0 || path.rfind("\\\\?\\GLOBALROOT", 0) == 0;
}

// The common Windows codes map to the POSIX errno texts, so both builds give the same messages;
// any other code gets the system's own text.
std::string cause(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return files::causeText(ENOENT);
    case ERROR_ACCESS_DENIED: return files::causeText(EACCES);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return files::causeText(ENOSPC);
    default: return windowsErrorText(code);
    }
}

} // namespace

SmallRead readSmallFile(const std::string& path, size_t limit, std::string& content, std::string& error)
{
    content.clear();
    if (deviceName(path)) {
        error = "устройство или канал, читается только обычный файл";
        return SmallRead::Failed;
    }
    const std::wstring name = widen(path);
    // The attributes are read before opening, so a missing name returns Missing and a folder or
    // link is refused without opening it.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            return SmallRead::Missing;
        error = cause(e);
        return SmallRead::Failed;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        error = attributes & FILE_ATTRIBUTE_DIRECTORY ? "папка, читается только обычный файл"
                                                      : "символическая ссылка, читается только обычный файл";
        return SmallRead::Failed;
    }
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, even one made after
    // the attribute check. The share flags let another station write, rename or delete the file
    // while it is read.
    const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = cause(::GetLastError());
        return SmallRead::Failed;
    }
    LARGE_INTEGER size{};
    // Pipes, consoles and other handles that are not disk files are refused here.
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &size)) {
        ::CloseHandle(h);
        error = "не обычный файл";
        return SmallRead::Failed;
    }
    if (uint64_t(size.QuadPart) > limit) {
        ::CloseHandle(h);
        error = "больше " + std::to_string(limit) + " байт";
        return SmallRead::Failed;
    }
    // A single ReadFile fills the buffer, and the buffer is then cut to the bytes actually read.
    // An empty file skips the call.
    content.resize(size_t(size.QuadPart));
    DWORD got = 0;
    const bool ok = content.empty() || ::ReadFile(h, content.data(), DWORD(content.size()), &got, nullptr);
    // The error code is taken before CloseHandle, which could change it.
    const DWORD e = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) {
        error = cause(e);
        return SmallRead::Failed;
    }
    content.resize(got);
    return SmallRead::Ok;
}

FileLock::Wait FileLock::acquire(const std::string& path, std::string& error, int waitMs,
                                const std::function<bool()>& stopAsked)
{
    // OPEN_ALWAYS makes the lock file when it is missing. The share flags let other programs open
    // it too, because it is the byte lock, not the open, that excludes them.
    const HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = cause(::GetLastError());
        return Wait::Failed;
    }
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        error = "не обычный файл";
        ::CloseHandle(h);
        return Wait::Failed;
    }
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        OVERLAPPED at{};
        // An exclusive lock on one byte at offset 0; the destructor unlocks the same range.
        if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            break;
        const DWORD e = ::GetLastError();
        // Both codes are taken to mean that another holder has the byte, so the loop keeps
        // waiting.
        if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
            error = cause(e);
            ::CloseHandle(h);
            return Wait::Failed;
        }
        const Wait gaveUp = stopAsked && stopAsked() ? Wait::Stopped
                            : waitMs >= 0 && std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(waitMs)
                                ? Wait::TimedOut
                                                              : Wait::Taken;
        if (gaveUp != Wait::Taken) {
            error = gaveUp == Wait::Stopped ? "ожидание блокировки прервано остановкой"
                                            : "занят другой программой дольше " +
                                                  (waitMs % 1000 ? std::to_string(waitMs) + " мс"
                                                                 : std::to_string(waitMs / 1000) + " с");
            ::CloseHandle(h);
            return gaveUp;
        }
        ::Sleep(10);
    }
    // The handle is kept as an integer. The destructor treats -1 as none, the same value as
    // INVALID_HANDLE_VALUE.
    h_ = reinterpret_cast<intptr_t>(h);
    return Wait::Taken;
}

FileLock::~FileLock()
{
    if (h_ != -1) {
        const HANDLE h = reinterpret_cast<HANDLE>(h_);
        OVERLAPPED at{};
        ::UnlockFileEx(h, 0, 1, 0, &at);
        ::CloseHandle(h);
    }
}

bool replaceSmallFile(const std::string& path, const std::string& content, std::string& error)
{
    const std::wstring temp = widen(path + ".tmp-" + files::randomSuffix());
    // CREATE_NEW refuses an existing name, and share mode 0 keeps others out while the file is
    // written.
    const HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = cause(::GetLastError());
        return false;
    }
    DWORD written = 0;
    // Fewer bytes written than asked counts as a failure. FlushFileBuffers puts the content on
    // disk before the move makes it visible.
    const bool ok = ::WriteFile(h, content.data(), DWORD(content.size()), &written, nullptr) &&
                    written == content.size() && ::FlushFileBuffers(h);
    const DWORD e = ::GetLastError();
    ::CloseHandle(h);
    // MOVEFILE_WRITE_THROUGH returns only once the move itself is on disk.
    if (!ok || !::MoveFileExW(temp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // When ok holds, it was the move that failed, so its code is read now; otherwise the code
        // saved before CloseHandle is used.
        error = cause(ok ? ::GetLastError() : e);
        ::DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

} // namespace kestro

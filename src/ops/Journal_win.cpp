// The journal's place, its appends and the image's SHA-256 on Windows.
#include "ops/Journal.h"
#include "core/Hex.h"
#include "core/WinText.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>
#include <windows.h>
#include <bcrypt.h>

namespace kestro {

namespace {

// An unset variable and one set to an empty value both come back as an empty string, so every
// caller treats the two alike.
std::string environment(const wchar_t* name)
{
    const wchar_t* v = ::_wgetenv(name);
    return v ? narrow(v) : std::string();
}

} // namespace

std::string Journal::defaultPath()
{
    // XDG_STATE_HOME where it is set (as for the Linux programs under a POSIX layer), otherwise
    // the user's local application data.
    const std::string state = environment(L"XDG_STATE_HOME");
    // An empty XDG_STATE_HOME counts as unset and falls through to the Windows folders.
    if (!state.empty())
        return state + "\\kestro\\journal.jsonl";
    std::string local = environment(L"LOCALAPPDATA");
    // With LOCALAPPDATA unset and USERPROFILE set to C:\Users\a, the path becomes
    // C:\Users\a\AppData\Local\kestro\journal.jsonl. With both unset it is .\kestro\journal.jsonl,
    // relative to the working folder.
    if (local.empty()) {
        const std::string profile = environment(L"USERPROFILE");
        local = profile.empty() ? "." : profile + "\\AppData\\Local";
    }
    return local + "\\kestro\\journal.jsonl";
}

namespace {

// The folders on the way to the journal, made where missing. Errors are Windows' own codes, with
// Windows' own text (the C library's errno numbers mean something else to FormatMessage).
bool makeFolders(const std::filesystem::path& folder, std::string& error)
{
    // Builds the path one component at a time from its root, so each missing level is made before
    // the level under it.
    std::filesystem::path at = folder.root_path();
    for (const auto& part : folder.relative_path()) {
        at /= part;
        const DWORD attributes = ::GetFileAttributesW(at.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        if (!::CreateDirectoryW(at.c_str(), nullptr)) {
            const DWORD err = ::GetLastError();
            const DWORD now = ::GetFileAttributesW(at.c_str());
            // A component that exists as a plain file also fails with ERROR_ALREADY_EXISTS, but it
            // is not a directory, so it is reported rather than skipped.
            if (err == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY))
                continue; // made meanwhile by another program
            error = narrow(at.wstring()) + ": " + windowsErrorText(err);
            return false;
        }
    }
    return true;
}

} // namespace

std::string Journal::chosenPath(const std::string& given)
{
    // Precedence: the given path, then KESTRO_JOURNAL, then the per-user default.
    if (!given.empty())
        return given;
    const std::string station = environment(L"KESTRO_JOURNAL");
    return station.empty() ? defaultPath() : station;
}

namespace {

// The wait is counted in 10 ms sleeps, not in measured time, so the real wait can be longer; the
// busy message shows LockWaitMs / 1000, that is 10 s.
constexpr DWORD LockWaitMs = 10000;
// The least free space checkWritable accepts before reporting the disk as full.
constexpr uint64_t LineRoom = 64 * 1024;

// The lock is a byte far beyond any journal's end: Windows' locks are mandatory, and one over the
// file's own bytes would stop programs that only read it.
OVERLAPPED lockPlace()
{
    OVERLAPPED ov{};
    ov.Offset = 0xFFFFFFFEu;
    ov.OffsetHigh = 0x7FFFFFFFu;
    return ov;
}

// Splits a 64-bit offset across the two DWORD fields: 0x100000010 gives Offset 0x10 and OffsetHigh
// 1.
OVERLAPPED at(uint64_t offset)
{
    OVERLAPPED ov{};
    ov.Offset = DWORD(offset);
    ov.OffsetHigh = DWORD(offset >> 32);
    return ov;
}

// The journal's file opened for reading and writing and locked; unlocked and closed when it goes.
struct OpenJournal {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool locked = false;
    uint64_t size = 0;
    ~OpenJournal()
    {
        // Unlocks only a lock actually taken, so a failure partway through openLocked leaves all
        // cleanup to this destructor.
        if (locked) {
            OVERLAPPED ov = lockPlace();
            ::UnlockFileEx(h, 0, 1, 0, &ov);
        }
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};

bool openLocked(const std::string& name, OpenJournal& j, std::string& error)
{
    const std::filesystem::path path(widen(name));
    // OPEN_ALWAYS creates a missing journal with size 0. The share flags let other programs read
    // and write it while it is open here, and only the lock byte keeps writers apart.
    if (path.has_parent_path() && !makeFolders(path.parent_path(), error))
        return false;
    // Not through a link (a reparse point is opened as itself and refused).
    j.h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (j.h == INVALID_HANDLE_VALUE) {
        error = name + ": " + windowsErrorText(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION fi{};
    // Pipes, devices, directories and reparse points are all refused before the lock is tried.
    if (::GetFileType(j.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(j.h, &fi)
        || (fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        error = name + ": не обычный файл";
        return false;
    }
    // The lock is tried without blocking, then retried every 10 ms. A lock violation or a pending
    // answer means another holder; any other error ends the attempt at once.
    for (DWORD waited = 0;; waited += 10) {
        OVERLAPPED ov = lockPlace();
        if (::LockFileEx(j.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
            break;
        const DWORD err = ::GetLastError();
        if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
            error = name + ": " + windowsErrorText(err);
            return false;
        }
        if (waited >= LockWaitMs) {
            error = name + ": журнал занят другой программой дольше " + std::to_string(LockWaitMs / 1000) + " с";
            return false;
        }
        ::Sleep(10);
    }
    // Marked right away so the destructor releases the lock on the failure path below too.
    j.locked = true;
    // The size is read only after the lock is held, so it includes every append by earlier lock
    // holders and is where this append goes.
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(j.h, &size)) {
        error = name + ": " + windowsErrorText(::GetLastError());
        return false;
    }
    j.size = uint64_t(size.QuadPart);
    return true;
}

bool readAt(const OpenJournal& j, uint64_t offset, char* buf, DWORD size)
{
    OVERLAPPED ov = at(offset);
    DWORD n = 0;
    // A short read counts as failure even when ReadFile succeeds; GetLastError may then be zero.
    return ::ReadFile(j.h, buf, size, &n, &ov) && n == size;
}

// How the file ends (its last line's digest), read under the lock.
bool tailOf(const std::string& name, const OpenJournal& j, JournalTail& tail, std::string& error)
{
    DWORD failure = 0;
    // journalTail drives the reads through this callback; the first Windows error is kept for the
    // message.
    const bool ok = journalTail(j.size, [&](uint64_t offset, char* to, size_t size) {
        if (readAt(j, offset, to, DWORD(size)))
            return true;
        failure = ::GetLastError();
        return false;
    }, tail);
    // A zero failure code means a read came back short, which is reported as the file having
    // shrunk.
    if (!ok)
        error = name + ": " + (failure ? windowsErrorText(failure) : std::string("файл укоротился при чтении"));
    return ok;
}

} // namespace

bool Journal::append(const JournalEntry& e, std::string& error) const
{
    OpenJournal j;
    JournalTail tail;
    // Each step runs only if the one before it succeeded. The lock is held from openLocked until j
    // goes out of scope at return, covering both the tail read and the write.
    if (!ownedSafely(error) || !openLocked(path_, j, error) || !tailOf(path_, j, tail, error))
        return false;
    // A piece that a program without the lock left unterminated stays a line of its own.
    JournalEntry chained = e;
    // An empty journal starts the chain with ChainStart; otherwise the new entry links to the last
    // line's digest.
    chained.prevSha256 = tail.empty ? std::string(ChainStart) : tail.lastSha256;
    // For example, a tail "...}" with no newline gets "\n{entry}\n", so the stray piece and the
    // new entry stay on separate lines.
    const std::string line = (tail.terminated ? "" : "\n") + chained.toJson() + "\n";
    // At the end as the lock found it: every writer of the chain takes the lock.
    OVERLAPPED ov = at(j.size);
    DWORD n = 0;
    // Success needs the whole line written and flushed to disk, not just accepted by the cache.
    const bool ok = ::WriteFile(j.h, line.data(), DWORD(line.size()), &n, &ov) && n == line.size()
        && ::FlushFileBuffers(j.h);
    if (ok)
        return true;
    // A short write can leave the error code at zero, which gets the incomplete-write text
    // instead.
    const DWORD err = ::GetLastError();
    error = path_ + ": " + (err ? windowsErrorText(err) : std::string("запись не полная"));
    // Nothing half-recorded: the file back as it was.
    LARGE_INTEGER size{};
    size.QuadPart = LONGLONG(j.size);
    // Truncates back to the size found under the lock. If even that fails, the error tells that a
    // partial line remains at the end.
    if (!::SetFilePointerEx(j.h, size, nullptr, FILE_BEGIN) || !::SetEndOfFile(j.h))
        error += "; в конце файла осталась неполная строка";
    return false;
}

bool Journal::checkWritable(std::string& error) const
{
    OpenJournal j;
    // Opening under the lock proves the journal can be created, opened for writing and locked, and
    // the lock is released again on return.
    if (!ownedSafely(error) || !openLocked(path_, j, error))
        return false;
    std::filesystem::path folder = std::filesystem::path(widen(path_)).parent_path();
    if (folder.empty())
        folder = L".";
    ULARGE_INTEGER available{};
    // Only a successful query that shows less than LineRoom fails. If the free space cannot be
    // queried, the journal still counts as writable.
    if (::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr) && available.QuadPart < LineRoom) {
        error = path_ + ": " + windowsErrorText(ERROR_DISK_FULL);
        return false;
    }
    return true;
}

Journal::ReadStatus Journal::readAll(std::string& content, std::string& error) const
{
    content.clear();
    // The callback never stops early, so content collects every piece up to the limit.
    return readPieces([&](std::string_view piece) { content.append(piece); return true; }, error);
}

Journal::ReadStatus Journal::readPieces(const std::function<bool(std::string_view)>& piece, std::string& error,
                                        uint64_t limit, uint64_t* read) const
{
    // Reads take no lock and allow delete sharing, so a reader never blocks a writer but may see a
    // line still being written.
    if (!ownedSafely(error))
        return ReadStatus::Failed;
    // Wide names throughout (a profile such as C:\Users\Иван); a reparse point is opened as
    // itself and refused, a pipe or a device is refused before anything is read.
    const HANDLE h = ::CreateFileW(widen(path_).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // A missing file or folder gives Missing without setting error; any other open failure
        // gives Failed.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return ReadStatus::Missing;
        error = path_ + ": " + windowsErrorText(err);
        return ReadStatus::Failed;
    }
    BY_HANDLE_FILE_INFORMATION fi{};
    // fi starts zeroed, so if GetFileInformationByHandle fails the message below says "not a
    // regular file", not "link".
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &fi)
        || (fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(h);
        error = path_ + ": " + ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "ссылка" : "не обычный файл")
            + ", журнал читается только из обычного файла";
        return ReadStatus::Failed;
    }
    std::vector<char> buf(65536);
    // Each read asks for at most 64 KiB and never more than what remains of limit; a zero-byte
    // read means end of file.
    for (uint64_t done = 0; done < limit;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf.data(), DWORD(std::min<uint64_t>(buf.size(), limit - done)), &n, nullptr)) {
            error = path_ + ": " + windowsErrorText(::GetLastError());
            ::CloseHandle(h);
            return ReadStatus::Failed;
        }
        if (n == 0)
            break;
        done += n;
        // Adds to the caller's counter rather than setting it, so the caller must set it first.
        if (read)
            *read += n;
        // A callback returning false stops the reading early, and the result is still Ok.
        if (!piece(std::string_view(buf.data(), n)))
            break;
    }
    ::CloseHandle(h);
    return ReadStatus::Ok;
}

std::string operatorName()
{
    wchar_t name[257] = {};
    DWORD size = 257;
    // If the user name cannot be queried, the USERNAME variable is used, which may be empty.
    if (::GetUserNameW(name, &size))
        return narrow(name);
    return environment(L"USERNAME");
}

std::string stationName()
{
    wchar_t name[256] = {};
    DWORD size = 256;
    // Asks for the DNS host name; if that fails, for instance because it does not fit,
    // COMPUTERNAME is used instead.
    if (::GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return narrow(name);
    return environment(L"COMPUTERNAME");
}

bool sha256Digest(const uint8_t* data, size_t size, uint8_t (&digest)[32])
{
    // Windows' own hash provider (CNG).
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
        && BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    for (size_t done = 0; ok && done < size;) {
        // BCryptHashData takes a ULONG length, so input is fed in pieces of at most 1 GiB: 3 GiB
        // takes three calls. Zero bytes skips the loop and gives the digest of empty input.
        const ULONG part = ULONG(std::min<size_t>(size - done, 1u << 30));
        // The cast only matches the API's non-const parameter.
        ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(data + done), part, 0));
        done += part;
    }
    ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
    // Each handle is released only if it was opened, hash before provider, whether or not hashing
    // succeeded.
    if (hash)
        ::BCryptDestroyHash(hash);
    if (alg)
        ::BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

// On Windows the only check is that a path exists; an empty path means no user folder was found.
bool Journal::ownedSafely(std::string& error) const
{
    if (path_.empty()) {
        error = "журнал пользователя: папка пользователя не найдена";
        return false;
    }
    return true;
}

// ok is true only while both handles are open and every update so far has succeeded.
struct Sha256Stream::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;
    ~State()
    {
        if (hash)
            ::BCryptDestroyHash(hash);
        if (alg)
            ::BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>())
{
    state_->ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
        && BCRYPT_SUCCESS(::BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // After any failure, further updates are skipped and hex returns an empty string.
    for (size_t done = 0; state_->ok && done < size;) {
        const ULONG part = ULONG(std::min<size_t>(size - done, 1u << 30));
        state_->ok = BCRYPT_SUCCESS(::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes + done), part, 0));
        done += part;
    }
}

std::string Sha256Stream::hex()
{
    uint8_t digest[32] = {};
    // An empty string means failure, or that the digest was already taken.
    if (!state_->ok || !BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest, sizeof digest, 0)))
        return {};
    // Finishing consumes the hash object, so a second hex call returns empty instead of reusing
    // it.
    state_->ok = false; // finished
    return lowerHex(digest, sizeof digest);
}

} // namespace kestro

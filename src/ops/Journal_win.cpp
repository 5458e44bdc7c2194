// The journal's place, its appends and the image's SHA-256 on Windows.
#include "ops/Journal.h"
#include "core/WinText.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <windows.h>
#include <bcrypt.h>

namespace kestro {

namespace {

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
    if (!state.empty())
        return state + "\\kestro\\journal.jsonl";
    std::string local = environment(L"LOCALAPPDATA");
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
    std::filesystem::path at = folder.root_path();
    for (const auto& part : folder.relative_path()) {
        at /= part;
        const DWORD attributes = ::GetFileAttributesW(at.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        if (!::CreateDirectoryW(at.c_str(), nullptr)) {
            const DWORD err = ::GetLastError();
            const DWORD now = ::GetFileAttributesW(at.c_str());
            if (err == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY))
                continue; // made meanwhile by another program
            error = narrow(at.wstring()) + ": " + windowsErrorText(err);
            return false;
        }
    }
    return true;
}

} // namespace

bool Journal::append(const JournalEntry& e, std::string& error) const
{
    const std::filesystem::path path(widen(path_));
    if (path.has_parent_path() && !makeFolders(path.parent_path(), error))
        return false;
    // Append-only access: every write goes to the end of the file in one piece, whoever else
    // appends at the same time. Not through a link (a reparse point is opened as itself and
    // refused).
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = path_ + ": " + windowsErrorText(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION fi{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &fi)
        || (fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(h);
        error = path_ + ": не обычный файл";
        return false;
    }
    const std::string line = e.toJson() + "\n";
    DWORD n = 0;
    const bool ok = ::WriteFile(h, line.data(), DWORD(line.size()), &n, nullptr);
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!ok || n != line.size()) {
        error = path_ + ": " + (!ok ? windowsErrorText(err) : "запись не полная");
        return false;
    }
    return true;
}

Journal::ReadStatus Journal::readAll(std::string& content, std::string& error) const
{
    content.clear();
    // Wide names throughout (a profile such as C:\Users\Иван); a reparse point is opened as
    // itself and refused, a pipe or a device is refused before anything is read.
    const HANDLE h = ::CreateFileW(widen(path_).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return ReadStatus::Missing;
        error = path_ + ": " + windowsErrorText(err);
        return ReadStatus::Failed;
    }
    BY_HANDLE_FILE_INFORMATION fi{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &fi)
        || (fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(h);
        error = path_ + ": " + ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "ссылка" : "не обычный файл")
            + ", журнал читается только из обычного файла";
        return ReadStatus::Failed;
    }
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            error = path_ + ": " + windowsErrorText(::GetLastError());
            ::CloseHandle(h);
            return ReadStatus::Failed;
        }
        if (n == 0)
            break;
        content.append(buf, n);
    }
    ::CloseHandle(h);
    return ReadStatus::Ok;
}

std::string operatorName()
{
    wchar_t name[257] = {};
    DWORD size = 257;
    if (::GetUserNameW(name, &size))
        return narrow(name);
    return environment(L"USERNAME");
}

std::string stationName()
{
    wchar_t name[256] = {};
    DWORD size = 256;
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
        const ULONG part = ULONG(std::min<size_t>(size - done, 1u << 30));
        ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(data + done), part, 0));
        done += part;
    }
    ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash)
        ::BCryptDestroyHash(hash);
    if (alg)
        ::BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

} // namespace kestro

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

bool Journal::append(const JournalEntry& e, std::string& error) const
{
    const std::filesystem::path path(widen(path_));
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            error = narrow(path.parent_path().wstring()) + ": " + windowsErrorText(DWORD(ec.value()));
            return false;
        }
    }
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

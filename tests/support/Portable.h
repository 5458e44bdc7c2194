// What the engine's tests take from POSIX, on Windows as well (where they are cross-built and run
// under Wine): temporary folders, the environment, the user id, the drive list's separator.
#pragma once
#include "link/DriveCatalog.h"
#include <initializer_list>
#include <string>

#ifdef _WIN32
#include "core/WinText.h"
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

// A new folder named by the template, its trailing XXXXXX replaced; null when none could be made.
inline char* mkdtemp(char* tmpl)
{
    static std::mt19937_64 rng(std::random_device{}());
    std::string t(tmpl);
    if (t.size() < 6 || t.compare(t.size() - 6, 6, "XXXXXX") != 0)
        return nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = t.size() - 6; i < t.size(); ++i)
            t[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
        std::error_code ec;
        if (std::filesystem::create_directory(t, ec)) {
            t.copy(tmpl, t.size());
            return tmpl;
        }
    }
    return nullptr;
}
// Values in UTF-8, as the program reads them (through the wide environment).
inline int setenv(const char* name, const char* value, int)
{
    return ::_wputenv_s(kestro::widen(name).c_str(), kestro::widen(value).c_str());
}
inline int unsetenv(const char* name) { return ::_wputenv_s(kestro::widen(name).c_str(), L""); }
// Windows has no user ids: a test is never root there.
inline int geteuid() { return 1000; }
#else
#include <unistd.h>
#endif

namespace kestro::test {

// A drive list as KESTRO_DRIVES writes it on this system.
inline std::string driveList(std::initializer_list<std::string> entries)
{
    std::string s;
    bool first = true;
    for (const auto& e : entries) {
        if (!first)
            s += DriveListSeparator;
        s += e;
        first = false;
    }
    return s;
}

} // namespace kestro::test

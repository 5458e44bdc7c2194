#include "cli/Console.h"
#include "core/WinText.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

namespace kestro::console {

namespace {

// What the console was like before the tool changed it: it is shared with the shell and the
// programs after this one, and is given back as it was at every way out.
struct Saved {
    UINT outputCodePage = 0; // 0: not changed
    HANDLE handle[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE}; // standard output, error
    DWORD mode[2] = {0, 0};
    bool modeChanged[2] = {false, false};
};
Saved saved;
std::mutex savedLock;

} // namespace

void prepare()
{
    {
        const std::lock_guard<std::mutex> lock(savedLock);
        const UINT was = ::GetConsoleOutputCP(); // 0 without a console
        if (was != 0 && was != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
            saved.outputCodePage = was;
    }
    static const bool registered = std::atexit(restore) == 0;
    (void)registered;
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

void restore()
{
    std::fflush(nullptr); // what is written yet goes out under the modes it was written for
    const std::lock_guard<std::mutex> lock(savedLock);
    for (int i = 1; i >= 0; --i) {
        if (saved.modeChanged[i])
            ::SetConsoleMode(saved.handle[i], saved.mode[i]);
        saved.modeChanged[i] = false;
    }
    if (saved.outputCodePage)
        ::SetConsoleOutputCP(saved.outputCodePage);
    saved.outputCodePage = 0;
}

bool takesAnsi(int fd)
{
    if (!::_isatty(fd))
        return false;
    const HANDLE h = ::GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode))
        return false; // not a console (a terminal emulator's pipe, say): no sequences
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        return true;
    const std::lock_guard<std::mutex> lock(savedLock);
    if (!::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false;
    const int i = fd == 2 ? 1 : 0;
    if (!saved.modeChanged[i]) {
        saved.handle[i] = h;
        saved.mode[i] = mode;
        saved.modeChanged[i] = true;
    }
    return true;
}

std::vector<std::string> arguments(int argc, char** argv)
{
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide)
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i)
        args.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

} // namespace kestro::console

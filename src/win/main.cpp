// kestro.exe: the window on Windows. --version and --help answer on the console that started it,
// without opening a window.
#include "win/Form.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>

namespace {

// A program for the window subsystem has no console of its own: what it prints goes to the
// handles it was given (a pipe, a file, Wine's terminal) or to the console it was started from.
void attachConsole()
{
    const bool haveOut = GetStdHandle(STD_OUTPUT_HANDLE) != nullptr;
    const bool haveErr = GetStdHandle(STD_ERROR_HANDLE) != nullptr;
    if (haveOut && haveErr)
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!haveOut)
        std::freopen("CONOUT$", "w", stdout);
    if (!haveErr)
        std::freopen("CONOUT$", "w", stderr);
}

} // namespace

int main()
{
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; ++i) {
        if (!std::wcscmp(argv[i], L"--version") || !std::wcscmp(argv[i], L"-V")) {
            attachConsole();
            std::printf("kestro %s\n", KESTRO_VERSION);
            std::fflush(stdout);
            return 0;
        }
        if (!std::wcscmp(argv[i], L"--help") || !std::wcscmp(argv[i], L"-h")) {
            attachConsole();
            std::printf("Usage: kestro [--help] [--version]\n\n"
                        "Opens the Kestro window: reads, verifies and programs one-time-programmable\n"
                        "memory chips through the Kelva-2 USB programmer. KESTRO_DRIVES chooses the\n"
                        "disks to search, separated by ';' (sim=PATH: the emulated programmer with its\n"
                        "chip in PATH); KESTRO_LOG_ECHO=1 copies every log line to standard error.\n");
            std::fflush(stdout);
            return 0;
        }
    }
    LocalFree(argv);
    const char* echo = std::getenv("KESTRO_LOG_ECHO");
    if (echo && !std::strcmp(echo, "1"))
        attachConsole();

    // COM for the file dialogs and the accessible objects, on the window's one thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::unique_ptr<kestro::win::TForm1> window;
    try {
        window = std::make_unique<kestro::win::TForm1>();
    } catch (const std::exception& e) {
        attachConsole();
        std::fprintf(stderr, "kestro: %s\n", e.what());
        std::fflush(stderr);
        return 1;
    }
    kestro::win::TForm1& form = *window;
    form.show();
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (form.alive() && IsDialogMessageW(form.hwnd(), &m))
            continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return int(m.wParam);
}

// What the Windows window's benches share: the real window (kestro.exe's) on the in-process
// emulated programmer, its dispatches of pending messages timed apart, its journal in a scratch
// folder, never in the operator's own record.
#pragma once
#include "bench/OneProgrammer.h"
#include "win/Form.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestro::bench {

// The window's settings for a bench: no device notices, no boxes, closing ends nothing.
inline win::TForm1::Config windowOn(OneProgrammer& catalog)
{
    win::TForm1::Config c;
    c.platformId = 2;
    c.catalog = &catalog;
    c.watchDevices = false;
    c.quitOnClose = false;
    c.showBox = [](const std::string&, const std::string&) {};
    return c;
}

// The window with the time that its dispatches of pending messages take counted apart.
class TimedForm : public win::TForm1 {
public:
    using win::TForm1::TForm1;
    long dispatches = 0;
    double dispatchMs = 0;

private:
    void dispatchEvents() override
    {
        const auto t0 = std::chrono::steady_clock::now();
        dispatchPending();
        dispatchMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ++dispatches;
    }
};

// While it lives, the journal of the windows made goes to the temporary folder's `name`, removed
// with it.
class ScratchJournal {
public:
    explicit ScratchJournal(const char* name) : state_(std::filesystem::temp_directory_path() / name)
    {
        std::filesystem::create_directories(state_);
        SetEnvironmentVariableW(L"XDG_STATE_HOME", state_.wstring().c_str());
        _wputenv_s(L"XDG_STATE_HOME", state_.wstring().c_str());
    }
    ~ScratchJournal()
    {
        std::error_code ec;
        std::filesystem::remove_all(state_, ec);
    }
    ScratchJournal(const ScratchJournal&) = delete;
    ScratchJournal& operator=(const ScratchJournal&) = delete;

private:
    std::filesystem::path state_;
};

} // namespace kestro::bench

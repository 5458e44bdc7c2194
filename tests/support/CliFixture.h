// kestro-cli run in-process against the emulated programmer behind KESTRO_DRIVES=sim=PATH (whose
// chip persists in PATH from one call to the next), with a scratch folder and a journal of its own.
#pragma once
#ifndef _WIN32
#include "support/Nobody.h"
#include <sys/resource.h>
#endif
#include "support/Portable.h"
#include "support/CliRun.h"
#ifdef _WIN32
#include <windows.h>
#endif
#include "support/ExternalTool.h"
#include "support/Files.h"
#include "support/TestData.h"
#include "cli/CommandLine.h"
#include "cli/Console.h"
#include "cli/StopSignals.h"
#include "ops/Session.h"
#include "support/TestRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kestro::test {

using Bytes = std::vector<uint8_t>;

inline const std::string Banner = Session::bannerLine();
inline const std::string Found = "Программатор подключен.";
inline const std::string NotFound = "Программатор отключен.";

// Asks the running tool to stop from outside: the signal on Linux, the console's event that stands
// for it on Windows (Ctrl-C for SIGINT, Ctrl-Break for SIGTERM).
inline void requestStop(int sig)
{
#ifdef _WIN32
    StopSignals::onConsoleEvent(sig == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT);
#else
    std::raise(sig);
#endif
}

// The programmer's chip file and the journal's folder in a scratch folder, KESTRO_DRIVES and
// XDG_STATE_HOME pointing at them for the test, and given back after it.
struct CliFixture : ::testing::Test {
    test::ScratchDir scratch{"kestro-cli"};
    std::filesystem::path dir = scratch.path();
    std::string chip; // the emulated programmer's chip file
    std::optional<std::string> savedDrives, savedState;

    void SetUp() override
    {
        if (const char* d = std::getenv("KESTRO_DRIVES"))
            savedDrives = d;
        ASSERT_TRUE(scratch);
        chip = path("chip.bin");
        drives("sim=" + chip);
        if (const char* st = std::getenv("XDG_STATE_HOME"))
            savedState = st;
        ::setenv("XDG_STATE_HOME", path("state").c_str(), 1);
    }
    void TearDown() override
    {
        if (savedDrives)
            drives(*savedDrives);
        else
            ::unsetenv("KESTRO_DRIVES");
        if (savedState)
            ::setenv("XDG_STATE_HOME", savedState->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    static void drives(const std::string& list) { ::setenv("KESTRO_DRIVES", list.c_str(), 1); }

    static CliRun run(const std::vector<std::string>& args, const CliOptions& opt = {})
    {
        std::ostringstream out, err;
        const int status = runCli(args, out, err, opt);
        return {status, out.str(), err.str()};
    }

    static void writeFile(const std::string& p, const Bytes& b) { test::writeBytes(p, b); }
    static void writeText(const std::string& p, const std::string& s) { test::writeFile(p, s); }
    static Bytes readFile(const std::string& p) { return test::readBytes(p); }
    // A raw image file with `data` at the start of chip slot `slot` (0-based), zeros before it.
    std::string imageFile(const std::string& name, const Bytes& data, int slot = 0)
    {
        Bytes b(size_t(slot) * BlkSize, 0x00);
        b.insert(b.end(), data.begin(), data.end());
        writeFile(path(name), b);
        return path(name);
    }
};

// The runs of these tests stand for a tool started from an ordinary shell: a signal a background
// job of a script would have ignored (SIGINT, SIGQUIT) has its own action again.
struct CliTest : CliFixture {
    void SetUp() override
    {
        CliFixture::SetUp();
#ifndef _WIN32
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
            std::signal(sig, SIG_DFL);
#endif
    }
};

} // namespace kestro::test

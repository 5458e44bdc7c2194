// The Windows window's log during a verify in which every byte of the chip differs from the
// slot: the real window (kestro.exe's) on the in-process emulated programmer, its Verify button
// clicked; per differing byte the pass writes a plain mismatch line and its bit rendering and
// lets pending messages through, as described. Prints the time for 8,192 and for 98,304
// differing bytes (one chip), how much of it went to those dispatches (under Wine each one is a
// request to the Wine server, even with nothing pending) and how much to everything else (the
// log, the engine, the emulated programmer), the frames the log painted and the peak memory.
// Goal: one chip under 3 s under Wine, growing linearly. scripts/windows-bench.sh runs it;
// KESTRO_BENCH_PARTS=1 prints only what one byte's parts cost.
#include "bench/win/BenchWindow.h"
#include "win/LogView.h"

#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace kestro;
using namespace kestro::win;

using bench::TimedForm;

long peakMb()
{
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        return -1;
    return long(pmc.PeakWorkingSetSize / (1024 * 1024));
}

double verify(int differing)
{
    bench::OneProgrammer catalog;
    std::array<uint8_t, sim::ChipSize> chip{};
    for (int i = 0; i < differing; ++i)
        chip[size_t(i)] = 0x01;
    catalog.model->setChip(chip);
    TimedForm w(bench::windowOn(catalog));
    w.show();
    TForm1::dispatchPending();
    // As an operator leaves it: a note typed into the log, which has the focus and its caret.
    HWND log = w.Edit->hwnd();
    SetFocus(log);
    for (const wchar_t* s = L"Партия 7, микросхема 12\r"; *s; ++s)
        SendMessageW(log, WM_CHAR, WPARAM(*s), 0);
    const int framesBefore = w.log().framesPainted();
    const auto t0 = std::chrono::steady_clock::now();
    SendMessageW(w.hwnd(), WM_COMMAND, MAKEWPARAM(IdToolButtonVer, BN_CLICKED), LPARAM(w.ToolBar1));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int lines = w.log().document().lineCount();
    std::printf("%6d differing bytes: %.3f s, %.2f us per byte, %d log lines, %d frames painted in %.2f s, peak %ld MB\n",
                differing, s, s * 1e6 / differing, lines, w.log().framesPainted() - framesBefore,
                w.log().paintSeconds(), peakMb());
    std::printf("  %ld dispatches of pending messages: %.3f s (%.1f us each); everything else: %.3f s\n",
                w.dispatches, w.dispatchMs / 1e3, w.dispatchMs * 1e3 / double(std::max(1L, w.dispatches)),
                s - w.dispatchMs / 1e3);
    if (lines < differing)
        std::printf("  (!) only %d log lines\n", lines);
    return s;
}

// What one differing byte costs, part by part: the dispatch of pending messages alone (nothing
// pending), the log's writing alone, and both.
void parts(bool shown)
{
    bench::OneProgrammer catalog;
    TForm1 w(bench::windowOn(catalog));
    if (shown)
        w.show();
    TForm1::dispatchPending();
    std::printf("window %s:\n", shown ? "shown" : "hidden");
    const int n = 4096;
    auto time = [&](const char* what, auto&& step) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
            step(i);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("  %-34s %8.2f us each (log frames so far %d, painting %.2f s)\n", what, s * 1e6 / n,
                    w.log().framesPainted(), w.log().paintSeconds());
    };
    time("dispatch, nothing pending", [](int) { TForm1::dispatchPending(); });
    time("log line and bits, no dispatch", [&](int i) {
        w.log().addPlainLine(u"Oшибка сравнения по адресу: 00000:");
        w.log().colorByte(uint8_t(i), uint8_t(~i));
    });
    time("log line and bits, then dispatch", [&](int i) {
        w.log().addPlainLine(u"Oшибка сравнения по адресу: 00000:");
        w.log().colorByte(uint8_t(i), uint8_t(~i));
        TForm1::dispatchPending();
    });
}

} // namespace

int main()
{
    const bench::ScratchJournal journal("kestro-bench-state");
    parts(false);
    parts(true);
    if (std::getenv("KESTRO_BENCH_PARTS"))
        return 0;
    const double small = verify(8192);
    const double chip = verify(98304);
    std::printf("per-byte ratio 98,304 / 8,192: %.2f (1.00 = linear); goal for 98,304: < 3 s %s\n",
                (chip / 98304) / (small / 8192), chip < 3 ? "OK" : "OVER");
    return 0;
}

// A chip read through the Windows window under Wine: the real window (kestro.exe's) on the
// in-process emulated programmer, its Read button clicked ten times. Prints the best and the
// median read, how much of it went to the dispatches of pending messages after each page (under
// Wine each is a request to the Wine server), and the bare read of the same chip from the
// emulated programmer without the window; then what the parts of one page cost in the window
// alone: a step of the progress bar, a page written into the hex editor with its repaint, the
// editor's notice and a dispatch. scripts/windows-bench.sh runs it.
#include "bench/win/BenchWindow.h"
#include "link/Protocol.h"
#include "win/hex/HexEditor.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

using namespace kestro;
using namespace kestro::win;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

using bench::TimedForm;

// The read command and 385 sectors (its answer and 384 pages) from the emulated programmer.
double bareRead(sim::DeviceModel& model)
{
    std::array<uint8_t, SectorSize> s{};
    const auto t0 = Clock::now();
    std::memcpy(s.data() + field::Signature, Signature, SignatureSize);
    s[field::Code] = CmdRdChip;
    model.writeSector(s.data());
    for (int i = 0; i < 385; ++i)
        model.readSector(s.data());
    return since(t0);
}

} // namespace

int main()
{
    const bench::ScratchJournal journal("kestro-bench-read-state");

    bench::OneProgrammer catalog;
    std::array<uint8_t, sim::ChipSize> chip{};
    for (size_t i = 0; i < chip.size(); ++i)
        chip[i] = uint8_t(i * 7 + 3);
    catalog.model->setChip(chip);
    TimedForm w(bench::windowOn(catalog));
    w.show();
    TForm1::dispatchPending();

    std::vector<double> reads, dispatchMs;
    long dispatches = 0;
    for (int r = 0; r < 10; ++r) {
        w.dispatches = 0;
        w.dispatchMs = 0;
        const auto t0 = Clock::now();
        SendMessageW(w.hwnd(), WM_COMMAND, MAKEWPARAM(IdToolButtonRd, BN_CLICKED), LPARAM(w.ToolBar1));
        reads.push_back(since(t0));
        dispatchMs.push_back(w.dispatchMs);
        dispatches = w.dispatches;
        TForm1::dispatchPending();
    }
    std::vector<double> bare;
    for (int r = 0; r < 10; ++r)
        bare.push_back(bareRead(*catalog.model));
    std::printf("chip read through the window: best %.1f ms, median %.1f ms; %ld dispatches of pending messages, "
                "median %.1f ms of it\n",
                *std::min_element(reads.begin(), reads.end()), median(reads), dispatches, median(dispatchMs));
    std::printf("the same chip read from the emulated programmer alone: median %.2f ms\n", median(bare));

    // The parts of one page, 384 times each, in the window alone.
    const int n = 384;
    auto time = [&](const char* what, auto&& step) {
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i)
            step(i);
        std::printf("  %-44s %8.1f us a page\n", what, since(t0) * 1e3 / n);
    };
    HexEditorModel& m = w.editor().model();
    std::vector<uint8_t> page(256, 0x5A);
    SendMessageW(w.JvProgressBar1, PBM_SETPOS, 0, 0);
    time("progress bar step (PBM_STEPIT)", [&](int) { SendMessageW(w.JvProgressBar1, PBM_STEPIT, 0, 0); });
    time("dispatch, nothing pending", [](int) { TForm1::dispatchPending(); });
    time("page into the editor, off screen, no repaint", [&](int i) { m.WriteBuffer(page.data(), 0x20000 + i * 256, 256); });
    TForm1::dispatchPending();
    time("page into the editor and its notice dispatched", [&](int i) {
        m.WriteBuffer(page.data(), 0x20000 + i * 256, 256);
        TForm1::dispatchPending();
    });
    time("whole image into the editor and repaint", [&](int) {
        std::vector<uint8_t> all(size_t(m.dataSize()), uint8_t(n));
        m.WriteBuffer(all.data(), 0, m.dataSize());
        w.editor().Repaint();
    });
    TForm1::dispatchPending();
    return 0;
}

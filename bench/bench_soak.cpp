// Soak: program/verify cycles against the in-process emulated programmer through the window
// (offscreen), with the resident memory at the start and at the end.
// Usage: bench_soak [cycles, default 1000]
#include "OneProgrammer.h"
#include "qt/LogView.h"
#include "qt/TForm1.h"
#include "sim/DeviceModel.h"
#include "sim/SimDisk.h"

#include <QTemporaryDir>
#include <QApplication>
#include <QToolButton>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <unistd.h>

using namespace kestro;
using kestro::bench::OneProgrammer;

namespace {

// Reads /proc/self/statm, whose second field is the resident page count, and converts it to MiB:
// 25,600 pages of 4,096 bytes give 100.0 MB. If the file cannot be read, both counts stay 0 and
// the result is 0.
double residentMB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The windows' journal goes to a scratch folder, never into the operator's own record.
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    QApplication app(argc, argv);
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;

    OneProgrammer catalog;
    catalog.model->recordCommands = false;
    TForm1::Config c;
    c.catalog = &catalog;
    c.platform = "linux";
    c.watchDevices = false;
    // Message boxes are printed to standard error instead of shown, so their text appears in the
    // soak's output.
    c.showBox = [](const BoxRequest& b) { std::fprintf(stderr, "box: %s\n", qPrintable(b.text)); };
    TForm1 w(c);
    w.show();
    QCoreApplication::processEvents();

    std::mt19937 rng(1);
    const std::array<uint8_t, sim::ChipSize> blank{};
    int failures = 0;
    double startMB = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        // Each cycle starts from a blank chip. The first BlkSize bytes of the session image then
        // get fresh bytes from the fixed-seed generator, so every run programs the same sequence
        // of images.
        catalog.model->setChip(blank);
        auto& buf = w.session().image->Buffer;
        for (uint32_t j = 0; j < BlkSize; ++j)
            buf[j] = uint8_t(rng());
        w.editorRefresh();
        w.ToolButtonPrg->click();
        // Success is read from the log: a step passes only if its last line is the completion
        // message. A cycle counts as one failure if either step misses it.
        const bool programmed = w.Edit->lineText(w.Edit->lineCount() - 1) == "Операция выполнена.";
        w.ToolButtonVer->click();
        const bool verified = w.Edit->lineText(w.Edit->lineCount() - 1) == "Операция выполнена.";
        failures += !(programmed && verified);
        if (i == 0)
            startMB = residentMB(); // after the first cycle: every buffer has been touched once
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double endMB = residentMB();
    std::printf("soak: %d program/verify cycles in %.1f s (%.1f ms each), %d failed\n", cycles, secs,
                secs * 1e3 / cycles, failures);
    // The growth is measured from after the first cycle to the end. Under 5 MB prints OK,
    // otherwise GROWING.
    std::printf("resident memory: %.1f MB after the first cycle, %.1f MB at the end (growth %.1f MB; the log "
                "holds %d lines) %s\n",
                startMB, endMB, endMB - startMB, w.Edit->lineCount(), endMB - startMB < 5.0 ? "OK" : "GROWING");
    // Any failed cycle makes the exit status 1.
    return failures == 0 ? 0 : 1;
}

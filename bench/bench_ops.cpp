// Chip operations through the real window (offscreen) against the in-process emulated programmer,
// printed side by side with the bare link time of the same exchanges.
//   read pass:        host time per page beyond the bare exchange (goal: at most 0.3 ms)
//   verify, all bytes differ, after a note typed into the log: time and peak memory (goal: at most
//   0.3 s in the real window under X, 300 MB), and linearity
//   programming cycle of a blank chip: host overhead per exchange (goal: at most 0.1 ms)
// Offscreen unless QT_QPA_PLATFORM or a display says otherwise (xvfb-run -a bench_ops: under X).
#include "OneProgrammer.h"
#include "qt/LogView.h"
#include "qt/TForm1.h"
#include "link/Mailbox.h"
#include "sim/DeviceModel.h"
#include "sim/SimDisk.h"

#include <QTemporaryDir>
#include <QApplication>
#include <QToolButton>
#include <chrono>
#include <cstdio>
#include <random>
#include <sys/resource.h>

using namespace kestro;
using kestro::bench::OneProgrammer;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
// CPU seconds (user + system) of this process so far: on a loaded machine a steadier figure than
// the wall time.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakMB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

struct Rig {
    OneProgrammer catalog;
    std::unique_ptr<TForm1> w;
    Rig()
    {
        catalog.model->recordCommands = false;
        TForm1::Config c;
        c.catalog = &catalog;
        c.platform = "linux";
        c.watchDevices = false;
        c.showBox = [](const BoxRequest&) {};
        w = std::make_unique<TForm1>(c);
        w->show();
        QCoreApplication::processEvents();
    }
    double click(QToolButton* b)
    {
        auto t0 = Clock::now();
        b->click();
        return seconds(t0, Clock::now());
    }
};

// The same exchanges with nothing but the mailbox: the floor every operation stands on.
double bareRead(int passes)
{
    OneProgrammer cat;
    cat.model->recordCommands = false;
    Mailbox link(cat);
    link.search();
    auto t0 = Clock::now();
    for (int p = 0; p < passes; ++p) {
        link.startChipRead();
        for (int i = 0; i < 384; ++i)
            link.nextPage();
    }
    return seconds(t0, Clock::now()) / passes;
}

double bareExchange(int n)
{
    OneProgrammer cat;
    cat.model->recordCommands = false;
    Mailbox link(cat);
    link.search();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        link.Power(1);
    }
    return seconds(t0, Clock::now()) / n;
}

double verifyAllDiffering(int differing, long& mb, double& cpu)
{
    Rig rig;
    std::array<uint8_t, sim::ChipSize> chip{};
    for (int i = 0; i < differing; ++i)
        chip[i] = 0x01;
    rig.catalog.model->setChip(chip);
    // As an operator leaves it: a note typed into the log, which has the focus and its caret.
    rig.w->activateWindow();
    rig.w->Edit->setFocus();
    rig.w->Edit->insertText(QStringLiteral("Партия 7, микросхема 12\n"));
    const double cpu0 = cpuSeconds();
    double t = rig.click(rig.w->ToolButtonVer);
    cpu = cpuSeconds() - cpu0;
    mb = peakMB();
    if (rig.w->Edit->lineCount() < differing)
        std::printf("  (!) only %d log lines\n", rig.w->Edit->lineCount());
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The windows' journal goes to a scratch folder, never into the operator's own record.
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    QApplication app(argc, argv);

    // Read pass.
    {
        Rig rig;
        std::array<uint8_t, sim::ChipSize> chip;
        std::mt19937 rng(1);
        for (auto& b : chip)
            b = uint8_t(rng());
        rig.catalog.model->setChip(chip);
        rig.click(rig.w->ToolButtonRd); // warm-up
        const int runs = 5;
        double best = 1e9;
        for (int i = 0; i < runs; ++i)
            best = std::min(best, rig.click(rig.w->ToolButtonRd));
        const double bare = bareRead(20);
        const double perPage = (best - bare) / 384 * 1e3;
        std::printf("read pass: window %.2f ms, bare link %.2f ms, host time per page %.3f ms (goal <= 0.3) %s\n",
                    best * 1e3, bare * 1e3, perPage, perPage <= 0.3 ? "OK" : "OVER");
    }

    // Verify with every byte differing, and the linearity check.
    {
        long mbSmall = 0, mbBig = 0;
        double cpuSmall = 0, cpuBig = 0;
        const double small = verifyAllDiffering(8192, mbSmall, cpuSmall);
        const double big = verifyAllDiffering(98304, mbBig, cpuBig);
        const double ratio = (big / 98304) / (small / 8192);
        std::printf("verify, 98304 differing bytes (%s): %.2f s (CPU %.2f s), peak %ld MB (goal <= 0.3 s, 300 MB) %s\n",
                    QGuiApplication::platformName().toUtf8().constData(), big, cpuBig, mbBig,
                    big <= 0.3 && mbBig <= 300 ? "OK" : "OVER");
        std::printf("verify, 8192 differing bytes: %.3f s; per-byte cost ratio 98304/8192: %.2f (linear ~1) %s\n",
                    small, ratio, ratio < 1.5 ? "OK" : "SUPERLINEAR");
    }

    // Programming cycle: blank chip to a random image.
    {
        Rig rig;
        std::vector<uint8_t> img(MSize);
        std::mt19937 rng(2);
        for (auto& b : img)
            b = uint8_t(rng());
        auto& buf = rig.w->session().image->Buffer;
        std::copy(img.begin(), img.end(), buf.begin());
        rig.w->editorRefresh();
        const int before = rig.catalog.model->readsServed();
        const double t = rig.click(rig.w->ToolButtonPrg);
        // Exchanges: supply commands, 384 page programs, 3 passes of 384 page reads.
        const int reads = rig.catalog.model->readsServed() - before;
        const double bare = bareExchange(2000);
        const double perExchange = (t / reads - bare) * 1e3;
        std::printf("programming cycle: %.1f ms for %d exchanges, bare exchange %.4f ms, host overhead per exchange "
                    "%.4f ms (goal <= 0.1) %s\n",
                    t * 1e3, reads, bare * 1e3, perExchange, perExchange <= 0.1 ? "OK" : "OVER");
    }
    return 0;
}

// The operator log during a verify in which every byte differs: per byte a plain mismatch line,
// its bit rendering and a dispatch of pending events, as the read pass writes them. Prints the
// time and the peak memory for 8,192 and for 98,304 lines (one chip), and the time per line.
// Goal: one chip under 3 s, growing linearly.
#include "qt/LogView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <sys/resource.h>

#include <cstdio>

namespace {

// Counts the frames the log actually paints.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

long peakRssMb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

double run(int lines)
{
    LogView log;
    log.resize(323, 368);
    log.show();
    QCoreApplication::processEvents();
    PaintCounter counter;
    log.viewport()->installEventFilter(&counter);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < lines; ++i) {
        log.addPlainLine(QStringLiteral("Oшибка сравнения по адресу: %1:")
                             .arg(QString::number(i, 16).toUpper().rightJustified(5, QLatin1Char('0'))));
        log.colorByte(uint8_t(i), uint8_t(~i));
        QCoreApplication::processEvents();
    }
    const double s = t.nsecsElapsed() / 1e9;
    std::printf("%6d lines: %.3f s, %.2f us per line, %d frames painted, peak RSS %ld MB\n",
                lines, s, s * 1e6 / lines, counter.paints, peakRssMb());
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const double small = run(8192);
    const double chip = run(98304);
    std::printf("per-line ratio 98,304 / 8,192: %.2f (1.00 = linear); goal for 98,304: < 3 s\n",
                (chip / 98304) / (small / 8192));
    return 0;
}

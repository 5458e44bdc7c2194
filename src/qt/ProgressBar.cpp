#include "qt/ProgressBar.h"

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent)
{
    setTextVisible(false);
    setRange(0, 383);
    setValue(0);
    setState(pbsPaused);
}

void ProgressBar::setState(State s)
{
    state_ = s;
    // Paused: the bar in amber; normal: the system's highlight colour.
    setStyleSheet(s == pbsPaused
        ? QStringLiteral("QProgressBar { border: 1px solid #a0a0a0; background: palette(window); }"
                         "QProgressBar::chunk { background: #e0b000; }")
        : QStringLiteral("QProgressBar { border: 1px solid #a0a0a0; background: palette(window); }"
                         "QProgressBar::chunk { background: #2a9d3a; }"));
}

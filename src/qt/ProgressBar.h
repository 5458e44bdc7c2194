// The operation progress bar: a smooth bar with a normal and a paused look, drawn by itself (a
// frame, the window's colour, the filled part green or, paused, amber): a look changes with no
// style sheet to parse and apply, and a frame paints the bar alone.
#pragma once
#include "qt/FramePacer.h"

#include <QProgressBar>

class ProgressBar : public QProgressBar {
    Q_OBJECT
public:
    enum State { pbsNormal, pbsPaused };
    explicit ProgressBar(QWidget* parent = nullptr);
    void setState(State s);
    State state() const { return state_; }
    // Back at 0, with the range 0..max; steps not shown yet are dropped.
    void restart(int max);
    void rewind() { restart(maximum()); }
    // One step. A chip read steps every few tens of microseconds: the value (and with it the
    // picture and valueChanged) moves at most once a display frame, by the steps made since; the
    // first step after a pause at once, the last one at the end of its frame.
    void StepIt();
    // The value with the steps not shown yet.
    int position() const { return value() + pending_; }
    // The bar shows no text: none is formatted (QProgressBar would, at every value).
    QString text() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void showSteps();
    State state_ = pbsNormal;
    int pending_ = 0; // steps made since the value last moved
    FramePacer frames_{[this] { showSteps(); }};
};

// The operation progress bar: a smooth bar with a normal and a paused look.
#pragma once
#include "model/FrameThrottle.h"

#include <QProgressBar>
#include <QTimer>

class ProgressBar : public QProgressBar {
    Q_OBJECT
public:
    enum State { pbsNormal, pbsPaused };
    explicit ProgressBar(QWidget* parent = nullptr);
    void setState(State s);
    State state() const { return state_; }
    // One step: the value at once, the picture at most once a display frame (a chip read steps
    // every few tens of microseconds); the last step always reaches the screen.
    void StepIt();
    // The bar shows no text: none is formatted (QProgressBar would, at every step).
    QString text() const override;

private:
    void paintNow();
    State state_ = pbsNormal;
    kestro::FrameThrottle throttle_;
    QTimer repaintTimer_;
};

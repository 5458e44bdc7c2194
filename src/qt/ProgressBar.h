// The operation progress bar: a smooth bar with a normal and a paused look.
#pragma once
#include <QProgressBar>

class ProgressBar : public QProgressBar {
    Q_OBJECT
public:
    enum State { pbsNormal, pbsPaused };
    explicit ProgressBar(QWidget* parent = nullptr);
    void setState(State s);
    State state() const { return state_; }
    void StepIt() { setValue(value() + 1); }

private:
    State state_ = pbsNormal;
};

// The end of the session on Linux: SIGTERM (a shutdown, `kill`), SIGHUP (the terminal or the
// login going away) and SIGINT (Ctrl-C in the terminal) close the window as its close box does,
// so that an operation running then ends at its next byte or page with its closing lines, its
// supply-off and its journal line before the process ends. The handler only writes a byte into a
// pipe; the window's event loop, also the one a running operation turns, reads it and closes
// every window. A signal the program was started with ignored (nohup, a background job) stays
// ignored. A write past the file size limit fails as a write (SIGXFSZ is taken for that).
#pragma once
#include <QObject>

#include <csignal>

class QSocketNotifier;

class EndSignals : public QObject {
    Q_OBJECT
public:
    explicit EndSignals(QObject* parent = nullptr);
    ~EndSignals() override;

signals:
    void endRequested(int signal);

private:
    void readPipe();
    int pipe_[2] = {-1, -1};
    struct sigaction previous_[4] = {};
    bool taken_[4] = {};
    QSocketNotifier* notifier_ = nullptr;
};

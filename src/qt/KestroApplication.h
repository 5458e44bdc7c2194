// The application object: an error that escapes any handler ends in the default error box and
// the event loop goes on.
#pragma once
#include <QApplication>
#include <functional>

class KestroApplication : public QApplication {
public:
    KestroApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
    // Shows the box for an escaped error; the main window installs its own presenter.
    std::function<void(const QString&)> onError;
};

/*
 * Names the application, sets its version and icon, and wraps every event delivery so that an
 * exception thrown by a handler is reported through onError when it is set, or otherwise in a
 * critical message box, and never leaves the event loop.
 */
#include "qt/KestroApplication.h"
#include "core/Error.h"

#include <QMessageBox>

KestroApplication::KestroApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Kestro"));
    setApplicationVersion(QStringLiteral("4.0"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/kestro.svg")));
}

bool KestroApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        if (onError)
            onError(QString::fromUtf8(e.what()));
        else
            QMessageBox(QMessageBox::Critical, applicationName(),
                        QString::fromStdString(kestro::withFullStop(e.what())), QMessageBox::Ok).exec();
    } catch (...) {
        if (onError)
            onError(QStringLiteral("Неизвестная ошибка."));
    }
    // Reached only after an exception was caught, so the event counts as not handled.
    return false;
}

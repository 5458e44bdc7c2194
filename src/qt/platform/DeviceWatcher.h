// Block-device arrival and removal notices, the window's platform interface on Linux (the engine
// knows nothing of them). Where udevd runs, its processed events (the device node then exists
// with its access rights); elsewhere the kernel's uevents. A burst of events is coalesced into
// one notice.
#pragma once
#include <QObject>
#include <QTimer>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace kestro {

class DeviceWatcher : public QObject {
    Q_OBJECT
public:
    explicit DeviceWatcher(QObject* parent = nullptr, int coalesceMs = 40);
    ~DeviceWatcher() override;
    bool active() const { return fd_ >= 0; }
    bool fromUdevd() const { return monitor_ != nullptr; } // else from the kernel's uevents

    // Feeds one raw uevent message ("ACTION@DEVPATH\0KEY=VALUE\0..."); used by the netlink path.
    void feedKernelMessage(const char* msg, int len);
    void feed(bool add, bool remove); // a block event already decoded

signals:
    // One notice per burst; a burst may hold both removals and arrivals.
    void notice(bool arrival, bool removal);

private:
    void readable();
    void flush();

    int fd_ = -1;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    QTimer coalesce_;
    bool arrival_ = false, removal_ = false;
};

} // namespace kestro

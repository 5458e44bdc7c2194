/*
 * Turns block-device add and remove events into one notice signal per burst. The constructor uses
 * a udev monitor filtered to the block subsystem when udevd's control socket exists, and otherwise
 * a netlink socket bound to the kernel's uevent group. A socket notifier on that descriptor calls
 * readable, which drains every queued event. Raw kernel messages go through feedKernelMessage; all
 * events end in feed, which collects flags and starts the single-shot timer whose flush emits
 * them.
 */
#include "qt/platform/DeviceWatcher.h"

#include <QSocketNotifier>
#include <cstring>
#include <libudev.h>
#include <linux/netlink.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace kestro {

DeviceWatcher::DeviceWatcher(QObject* parent, int coalesceMs) : QObject(parent)
{
    coalesce_.setSingleShot(true);
    coalesce_.setInterval(coalesceMs);
    connect(&coalesce_, &QTimer::timeout, this, &DeviceWatcher::flush);

    // udevd's control socket is taken as the sign that udevd runs; only then are its processed
    // events awaited.
    if (::access("/run/udev/control", F_OK) == 0) {
        udev_ = udev_new();
        if (udev_)
            monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (monitor_ && udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) >= 0
            && udev_monitor_enable_receiving(monitor_) >= 0) {
            fd_ = udev_monitor_get_fd(monitor_);
        }
    }
    // If any udev step failed, fd_ is still -1, so both udev objects are released and nulled
    // before the kernel socket is tried; this keeps fromUdevd() false and makes the destructor
    // close the socket itself.
    if (fd_ < 0) {
        if (monitor_)
            udev_monitor_unref(monitor_);
        if (udev_)
            udev_unref(udev_);
        monitor_ = nullptr;
        udev_ = nullptr;
        int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (s >= 0) {
            sockaddr_nl addr{};
            addr.nl_family = AF_NETLINK;
            addr.nl_groups = 1; // kernel uevents
            if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                fd_ = s;
            else
                ::close(s);
        }
    }
    if (fd_ >= 0) {
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &DeviceWatcher::readable);
    }
}

DeviceWatcher::~DeviceWatcher()
{
    delete notifier_;
    // With a monitor, fd_ is the monitor's own socket, so it is released through the unref rather
    // than closed here.
    if (monitor_) {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
}

void DeviceWatcher::readable()
{
    if (monitor_) {
        // Reads until no device is queued, so one activation handles a whole burst.
        while (udev_device* d = udev_monitor_receive_device(monitor_)) {
            const char* action = udev_device_get_action(d);
            if (action)
                feed(std::strcmp(action, "add") == 0, std::strcmp(action, "remove") == 0);
            udev_device_unref(d);
        }
        return;
    }
    char buf[8192];
    while (true) {
        // One byte is kept back for the NUL written below; n <= 0 ends the drain, whether from an
        // empty socket or an error.
        ssize_t n = ::recv(fd_, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (n <= 0)
            break;
        buf[n] = 0;
        feedKernelMessage(buf, int(n));
    }
}

void DeviceWatcher::feedKernelMessage(const char* msg, int len)
{
    // "ACTION@DEVPATH", then NUL-separated KEY=VALUE pairs.
    bool block = false;
    std::string_view action;
    for (int i = 0; i < len;) {
        // strnlen stops a final field that has no NUL at len. For example,
        // "add@/x\0ACTION=add\0SUBSYSTEM=block" gives action "add" and block true, because the
        // header field matches neither test.
        std::string_view field(msg + i, ::strnlen(msg + i, size_t(len - i)));
        if (field.rfind("ACTION=", 0) == 0)
            action = field.substr(7);
        else if (field == "SUBSYSTEM=block")
            block = true;
        // The +1 steps over the field's NUL.
        i += int(field.size()) + 1;
    }
    if (block)
        feed(action == "add", action == "remove");
}

void DeviceWatcher::feed(bool add, bool remove)
{
    if (!add && !remove)
        return;
    // Flags build up until flush. The timer is started only when idle, so a burst gives one notice
    // coalesceMs after its first event, not its last.
    arrival_ |= add;
    removal_ |= remove;
    if (!coalesce_.isActive())
        coalesce_.start();
}

void DeviceWatcher::flush()
{
    // The flags are cleared before the emit, so an event fed during a slot starts a new burst.
    bool a = arrival_, r = removal_;
    arrival_ = removal_ = false;
    emit notice(a, r);
}

} // namespace kestro

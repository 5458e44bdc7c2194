// Device-change notices for the main window: WM_DEVICECHANGE registered for disk interfaces
// (GUID_DEVINTERFACE_DISK), so that a disk's arrival and removal reach the window.
#pragma once
#include <windows.h>

namespace kestro::win {

class DeviceNotices {
public:
    explicit DeviceNotices(HWND window);
    ~DeviceNotices();
    DeviceNotices(const DeviceNotices&) = delete;
    DeviceNotices& operator=(const DeviceNotices&) = delete;
    bool registered() const { return handle_ != nullptr; }

    // What a WM_DEVICECHANGE's event code tells: DBT_DEVICEARRIVAL an arrival,
    // DBT_DEVICEREMOVECOMPLETE a removal, any other event neither.
    struct Notice {
        bool arrival = false, removal = false;
    };
    static Notice decode(WPARAM event);

private:
    HDEVNOTIFY handle_ = nullptr;
};

} // namespace kestro::win

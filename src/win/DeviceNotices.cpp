/*
 * Registers the window for disk-interface device notices for as long as the object lives, and maps
 * a WM_DEVICECHANGE event code to an arrival or a removal.
 */
#include "win/DeviceNotices.h"

#include <dbt.h>
#include <initguid.h>
#include <winioctl.h>

namespace kestro::win {

DeviceNotices::DeviceNotices(HWND window)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
    // Left null if registration fails; the destructor then does nothing.
    handle_ = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

DeviceNotices::~DeviceNotices()
{
    if (handle_)
        UnregisterDeviceNotification(handle_);
}

DeviceNotices::Notice DeviceNotices::decode(WPARAM event)
{
    Notice n;
    n.arrival = event == DBT_DEVICEARRIVAL;
    n.removal = event == DBT_DEVICEREMOVECOMPLETE;
    return n;
}

} // namespace kestro::win

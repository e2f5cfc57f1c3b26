// SPDX-License-Identifier: MIT
// The process's device monitors, one a category, and the news they tell of a followed device.
#pragma once

#include <gst/gst.h>

#include "platform/dshow/devices/DeviceIdentity.h"

namespace platform::dshow {

// What the process's video monitor tells of one device, from the moment this is made (which
// starts that monitor, without waiting for it): that one it could be came (its identity
// matches) or a monitor (re)started that may list it, or that the one followed went (the
// system's object followed, or by identity when there is none).
class DeviceNews {
public:
    DeviceNews(DeviceIdentity identity, const void* handle);
    DeviceNews(const DeviceNews&) = delete;
    DeviceNews& operator=(const DeviceNews&) = delete;
    ~DeviceNews();

    // What was told since the last call; pipewireGone: PipeWire itself ended.
    void Take(bool& added, bool& removed, bool& pipewireGone);
    // The system's object of the device now in use (Device::Handle).
    void Follow(const void* handle);
    // A monitor (re)started: the device may be among its devices. With the news lock held.
    void Rescan();
    // From the monitor's thread, with the news lock held.
    void Tell(const DeviceIdentity& identity, const void* handle, bool added);

private:
    const DeviceIdentity m_identity;
    const void* m_handle; // guarded by the monitors' news lock

    bool m_added = false; // guarded by the monitors' news lock
    bool m_removed = false;
    bool m_pipewireGone = false;

    friend void TellPipeWireGone();
};

// PipeWire ended: every follower is told (DeviceNews::Take), and every monitor lists nothing
// until PipeWire answers again.
void TellPipeWireGone();

// The category's monitor, started on first use off the caller's thread and waited for a
// moment; null while it still starts, when its PipeWire connection is gone, or when none of its
// providers starts (tried again on the next call).
GstDeviceMonitor* StartedDeviceMonitor(bool audio);

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// The device list: the system's devices, then the synthetic ones, in enumeration order.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/Device.h"

namespace platform::dshow {

// The devices of a category in enumeration order: the system's, then the test camera, then
// the registered synthetic ones.
std::vector<std::shared_ptr<Device>> EnumerateDevices(bool audio);

// Whether the walks include the system's devices (tests turn them off).
bool RealDevicesShown();

// The system's devices, in the monitor's order, from the process's one device monitor for the
// category: started on first use and never stopped while the process lives.
std::vector<std::shared_ptr<Device>> RealDevices(bool audio);

// What the process's video monitor tells of one device, from the moment this is made: that one
// it could be came (its identity matches), or that the one followed went (the system's object
// followed, or by identity when there is none).
class DeviceNews {
public:
    DeviceNews(DeviceIdentity identity, const void* handle);
    DeviceNews(const DeviceNews&) = delete;
    DeviceNews& operator=(const DeviceNews&) = delete;
    ~DeviceNews();

    // What was told since the last call.
    void Take(bool& added, bool& removed);
    // The system's object of the device now in use (Device::Handle).
    void Follow(const void* handle);
    // A monitor (re)started: the device may be among its devices. With the news lock held.
    void Rescan();
    // From the monitor's thread.
    void Tell(const DeviceIdentity& identity, const void* handle, bool added);

private:
    const DeviceIdentity m_identity;
    const void* m_handle; // guarded by the monitor's news lock

    bool m_added = false; // guarded by the monitor's news lock
    bool m_removed = false;
};
// The synthetic devices (test camera first when enabled).
std::vector<std::shared_ptr<Device>> SyntheticDevices(bool audio);

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// The device list: the system's devices, then the synthetic ones, in enumeration order.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <vector>

#include "platform/dshow/Device.h"

namespace platform::dshow {

// The devices of a category in enumeration order: the system's, then the test camera, then
// the registered synthetic ones. The system's come from a monitor started for the walk, or from
// started, one that already runs for that category.
std::vector<std::shared_ptr<Device>> EnumerateDevices(bool audio,
                                                      GstDeviceMonitor* started = nullptr);

// Whether the walks include the system's devices (tests turn them off).
bool RealDevicesShown();

// The system's devices through GstDeviceMonitor, in the monitor's order.
std::vector<std::shared_ptr<Device>> RealDevices(bool audio, GstDeviceMonitor* started = nullptr);
// The synthetic devices (test camera first when enabled).
std::vector<std::shared_ptr<Device>> SyntheticDevices(bool audio);

} // namespace platform::dshow

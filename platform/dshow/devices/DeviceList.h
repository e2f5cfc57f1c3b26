// SPDX-License-Identifier: MIT
// The device list: the system's devices, then the synthetic ones, in enumeration order.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/devices/Device.h"

namespace platform::dshow {

// The devices of a category in enumeration order: the system's, then the test camera, then
// the registered synthetic ones.
std::vector<std::shared_ptr<Device>> EnumerateDevices(bool audio);

// The system's devices, in the monitor's order, from the process's device monitor for the
// category (DeviceMonitor.h). A walk waits a moment for a monitor that is still starting; one
// not started by then gives nothing yet (its devices are told later through the device change
// notification), and so does one whose PipeWire connection is gone, until its replacement has
// started.
std::vector<std::shared_ptr<Device>> RealDevices(bool audio);

// The synthetic devices (test camera first when enabled).
std::vector<std::shared_ptr<Device>> SyntheticDevices(bool audio);

} // namespace platform::dshow

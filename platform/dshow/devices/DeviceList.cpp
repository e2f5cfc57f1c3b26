// SPDX-License-Identifier: MIT
// The device list in enumeration order.
#include "platform/dshow/devices/DeviceList.h"

#include "platform/dshow/plumbing/LayerState.h"

namespace platform::dshow {

std::vector<std::shared_ptr<Device>> EnumerateDevices(bool audio) {
    std::vector<std::shared_ptr<Device>> devices;
    if (RealDevicesShown()) {
        devices = RealDevices(audio);
    }
    for (auto& device : SyntheticDevices(audio)) {
        devices.push_back(std::move(device));
    }
    return devices;
}

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// What tells one capture device from another across an unplug and replug: its name and, where
// its provider gives one, a key that stays with the device.
#pragma once

#include <gst/gst.h>

#include <string>

namespace platform::dshow {

struct DeviceIdentity {
    std::u16string name;
    // Empty when the provider gives nothing stable; otherwise the source, a colon and the value:
    // "bus:usb-0000:00:14.0-1", "node:v4l2_input.pci-0000_00_14.0-usb-0_1_1.0", "path:/dev/video0".
    std::string key;

    // Whether candidate is this device: the same name and, when this one has a key, the same
    // key (two webcams of one model share a name). A device without a key is known by its name.
    bool Matches(const DeviceIdentity& candidate) const;
    // For the log: the name and the key.
    std::string Describe() const;
};

// The identity a device's provider gives it in gst_device_get_properties: the V4L2 bus info
// (the USB port; the V4L2 provider's and PipeWire's name for it), else PipeWire's node name
// (made from the bus path by the session manager), else the node's path. properties may be null.
DeviceIdentity IdentityOfProperties(std::u16string name, const GstStructure* properties);

// The identity of a device the system lists, from its display name and its properties.
DeviceIdentity IdentityOfDevice(GstDevice* device);

} // namespace platform::dshow

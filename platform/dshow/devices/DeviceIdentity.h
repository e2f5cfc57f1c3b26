// SPDX-License-Identifier: MIT
// What tells one capture device from another across an unplug and replug: its name and, where
// its provider gives one, a key that stays with the device.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform::dshow {

struct DeviceIdentity {
    std::u16string name;
    // Empty when the provider gives nothing stable; otherwise the source, a colon and the value:
    // "bus:usb-0000:00:14.0-1", "node:v4l2_input.pci-0000_00_14.0-usb-0_1_1.0", "path:/dev/video0".
    std::string key;
    // What the device carries wherever it is plugged in: its serial number, after its vendor and
    // product ids where they are known ("046d:0825:A1B2C3D4"); empty when it has none. The key
    // names the port, which changes when the camera is plugged in elsewhere.
    std::string serial;

    // Whether candidate is this device: the same name and, when this one has a key, the same
    // key (two webcams of one model share a name). A device without a key is known by its name.
    bool Matches(const DeviceIdentity& candidate) const;
    // For the log: the name, the key and the serial.
    std::string Describe() const;
    // The serial and the key as one text to keep ("serial|key"); empty when both are. The
    // "Identity" of the device's property bag.
    std::string Text() const;
};

// How a device listed after a loss is known to be the one lost.
enum class Likeness {
    None,
    Same,   // Matches: the same name and key
    Serial, // the same name and serial, plugged in elsewhere
    Alone,  // the only device of the name, new since the loss, and neither has a serial
};

// Which of the listed devices may be the one lost, and how it is known (how): those that Match;
// else those of its name and serial; else the one device of its name when it is the only one
// listed, was not listed beside it at the loss (others: their keys) and neither has a serial.
// None when nothing qualifies.
std::vector<size_t> ReturningCandidates(const DeviceIdentity& lost,
                                        const std::vector<DeviceIdentity>& listed,
                                        const std::vector<std::string>& others, Likeness& how);

// The identity a device's provider gives it in gst_device_get_properties: the V4L2 bus info
// (the USB port; the V4L2 provider's and PipeWire's name for it), else PipeWire's node name
// (made from the bus path by the session manager), else the node's path; the serial from the
// provider's device.serial, else from the USB device above the V4L2 node in sysfs (what udev
// gives as ID_SERIAL_SHORT). properties may be null.
DeviceIdentity IdentityOfProperties(std::u16string name, const GstStructure* properties);

// The identity of a device the system lists, from its display name and its properties.
DeviceIdentity IdentityOfDevice(GstDevice* device);

} // namespace platform::dshow

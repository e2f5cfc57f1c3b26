// SPDX-License-Identifier: MIT
// Device identities from provider properties, and their matching.
#include "platform/dshow/devices/DeviceIdentity.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/dshow/plumbing/GstPtr.h"
#include "platform/dshow/plumbing/Utf16.h"

namespace platform::dshow {

namespace {

// Property keys by what they name, most stable first. A device's node path is last: the system
// may give a replugged camera another number.
struct KeySource {
    const char* prefix;
    const char* property;
};
constexpr KeySource KeySources[] = {
    {"bus", "v4l2.device.bus_info"},  // the V4L2 provider: VIDIOC_QUERYCAP's bus info
    {"bus", "api.v4l2.cap.bus_info"}, // PipeWire's node of a V4L2 device: the same
    {"node", "node.name"},            // PipeWire's node name
    {"path", "device.path"},          // the V4L2 provider's node
    {"path", "api.v4l2.path"},        // PipeWire's node of a V4L2 device
    {"path", "object.path"},          // PipeWire's object path
};

// A property as text, whether the provider gave a string or a number; empty when absent.
std::string Text(const GstStructure* properties, const char* property) {
    const GValue* value = gst_structure_get_value(properties, property);
    if (value == nullptr) {
        return {};
    }
    if (G_VALUE_HOLDS_STRING(value)) {
        const char* text = g_value_get_string(value);
        return text != nullptr ? text : "";
    }
    GValue converted = G_VALUE_INIT;
    g_value_init(&converted, G_TYPE_STRING);
    std::string text;
    if (g_value_transform(value, &converted) && g_value_get_string(&converted) != nullptr) {
        text = g_value_get_string(&converted);
    }
    g_value_unset(&converted);
    return text;
}

// The first line of a small sysfs attribute; empty when it cannot be read.
std::string Attribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The USB device above a V4L2 node (/dev/videoN) in sysfs: its vendor, product and serial, as
// udev reads them; empty when the node is not on USB or the device has no serial.
std::string UsbSerialOfNode(const std::string& node) {
    const std::string prefix = "/dev/";
    if (node.rfind(prefix, 0) != 0 || node.find('/', prefix.size()) != std::string::npos) {
        return {};
    }
    std::error_code failed;
    std::filesystem::path dir = std::filesystem::canonical(
        "/sys/class/video4linux/" + node.substr(prefix.size()) + "/device", failed);
    // The node's device is a USB interface; the USB device with the serial is just above it.
    for (int depth = 0; depth < 3 && !failed && dir.has_relative_path(); ++depth) {
        const std::string serial = Attribute(dir / "serial");
        if (!serial.empty()) {
            const std::string vendor = Attribute(dir / "idVendor");
            const std::string product = Attribute(dir / "idProduct");
            return vendor.empty() || product.empty() ? serial
                                                     : vendor + ":" + product + ":" + serial;
        }
        dir = dir.parent_path();
    }
    return {};
}

// The serial a provider names, after the vendor and product ids where it names them too.
std::string SerialOfProperties(const GstStructure* properties) {
    const std::string serial = Text(properties, "device.serial");
    if (serial.empty()) {
        for (const char* property : {"device.path", "api.v4l2.path"}) {
            if (std::string fromNode = UsbSerialOfNode(Text(properties, property));
                !fromNode.empty()) {
                return fromNode;
            }
        }
        return {};
    }
    const std::string vendor = Text(properties, "device.vendor.id");
    const std::string product = Text(properties, "device.product.id");
    return vendor.empty() || product.empty() ? serial : vendor + ":" + product + ":" + serial;
}

} // namespace

bool DeviceIdentity::Matches(const DeviceIdentity& candidate) const {
    return name == candidate.name && (key.empty() || key == candidate.key);
}

std::string DeviceIdentity::Describe() const {
    // Appended piece by piece: GCC 12 at -O3 takes the chain of + for an overlapping copy.
    std::string text = "\"";
    text += Utf8FromUtf16(name);
    text += "\" (";
    text += key.empty() ? std::string("no identity") : key;
    if (!serial.empty()) {
        text += ", serial ";
        text += serial;
    }
    text += ")";
    return text;
}

std::string DeviceIdentity::Text() const {
    return serial.empty() && key.empty() ? std::string() : serial + "|" + key;
}

std::vector<size_t> ReturningCandidates(const DeviceIdentity& lost,
                                        const std::vector<DeviceIdentity>& listed,
                                        const std::vector<std::string>& others, Likeness& how) {
    std::vector<size_t> same;
    std::vector<size_t> serial;
    std::vector<size_t> ofName;
    for (size_t i = 0; i < listed.size(); ++i) {
        const DeviceIdentity& device = listed[i];
        if (lost.Matches(device)) {
            same.push_back(i);
        } else if (device.name == lost.name && !lost.serial.empty() &&
                   device.serial == lost.serial) {
            serial.push_back(i);
        }
        if (device.name == lost.name) {
            ofName.push_back(i);
        }
    }
    if (!same.empty()) {
        how = Likeness::Same;
        return same;
    }
    if (!serial.empty()) {
        how = Likeness::Serial;
        return serial;
    }
    // A guess, made only where nothing could tell otherwise: a twin that stayed, or a device of
    // another serial, is another camera.
    if (ofName.size() == 1) {
        const DeviceIdentity& alone = listed[ofName.front()];
        if (lost.serial.empty() && alone.serial.empty() &&
            std::find(others.begin(), others.end(), alone.key) == others.end()) {
            how = Likeness::Alone;
            return ofName;
        }
    }
    how = Likeness::None;
    return {};
}

DeviceIdentity IdentityOfProperties(std::u16string name, const GstStructure* properties) {
    DeviceIdentity identity{std::move(name), {}, {}};
    if (properties == nullptr) {
        return identity;
    }
    for (const KeySource& source : KeySources) {
        const char* value = gst_structure_get_string(properties, source.property);
        if (value != nullptr && *value != '\0') {
            identity.key = std::string(source.prefix) + ":" + value;
            break;
        }
    }
    identity.serial = SerialOfProperties(properties);
    return identity;
}

DeviceIdentity IdentityOfDevice(GstDevice* device) {
    const TextPtr display(gst_device_get_display_name(device));
    const StructurePtr properties(gst_device_get_properties(device));
    return IdentityOfProperties(Utf16FromUtf8(display.get()), properties.get());
}

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// Device identities from provider properties, and their matching.
#include "platform/dshow/DeviceIdentity.h"

#include "platform/dshow/Utf16.h"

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
    text += ")";
    return text;
}

DeviceIdentity IdentityOfProperties(std::u16string name, const GstStructure* properties) {
    DeviceIdentity identity{std::move(name), {}};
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
    return identity;
}

} // namespace platform::dshow

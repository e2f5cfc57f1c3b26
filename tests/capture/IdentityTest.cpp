// SPDX-License-Identifier: MIT
// Device identities: what each provider's properties give, and which devices count as the same.
#include "tests/capture/Support.h"

#include "platform/dshow/DeviceIdentity.h"

namespace {

using platform::dshow::DeviceIdentity;
using platform::dshow::IdentityOfProperties;

// The fixture brings GStreamer up.
class DeviceIdentityTest : public CaptureFixture {};

TEST_F(DeviceIdentityTest, TheMostStableOfTheProvidersPropertiesIsTheKey) {
    const struct {
        const char* properties; // null: the device has none
        const char* key;
    } cases[] = {
        {nullptr, ""},
        {"v4l2deviceprovider, device.path=(string)/dev/video2, "
         "v4l2.device.bus_info=(string)usb-0000:00:14.0-1",
         "bus:usb-0000:00:14.0-1"},
        {"v4l2deviceprovider, device.path=(string)/dev/video2", "path:/dev/video2"},
        {"pipewire-proplist, object.path=(string)\"v4l2:/dev/video0\", "
         "node.name=(string)v4l2_input.usb-1, api.v4l2.cap.bus_info=(string)usb-0000:00:14.0-3",
         "bus:usb-0000:00:14.0-3"},
        {"pipewire-proplist, object.path=(string)\"libcamera:/base/i2c\", "
         "node.name=(string)libcamera_input.i2c",
         "node:libcamera_input.i2c"},
        {"pipewire-proplist, object.path=(string)\"v4l2:/dev/video0\"", "path:v4l2:/dev/video0"},
        {"other, device.path=(string)\"\"", ""},
    };
    for (const auto& c : cases) {
        GstStructure* properties =
            c.properties != nullptr ? gst_structure_from_string(c.properties, nullptr) : nullptr;
        ASSERT_TRUE(c.properties == nullptr || properties != nullptr) << c.properties;
        EXPECT_EQ(IdentityOfProperties(u"Cam", properties).key, c.key)
            << (c.properties != nullptr ? c.properties : "none");
        if (properties != nullptr) {
            gst_structure_free(properties);
        }
    }
}

TEST_F(DeviceIdentityTest, SameNameAndKeyOrNameAloneWhereThereIsNoKey) {
    const DeviceIdentity first{u"Cam", "bus:usb-1"};
    const DeviceIdentity keyless{u"Cam", ""};
    const struct {
        DeviceIdentity remembered;
        DeviceIdentity candidate;
        bool same;
    } cases[] = {
        {first, {u"Cam", "bus:usb-1"}, true},
        {first, {u"Cam", "bus:usb-2"}, false}, // its twin
        {first, {u"Other", "bus:usb-1"}, false},
        {first, keyless, false},
        {keyless, keyless, true},
        {keyless, first, true},
        {keyless, {u"Other", ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.remembered.Matches(c.candidate), c.same)
            << c.remembered.Describe() << " / " << c.candidate.Describe();
    }
}

} // namespace

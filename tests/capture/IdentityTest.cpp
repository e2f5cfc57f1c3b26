// SPDX-License-Identifier: MIT
// Device identities: what each provider's properties give, and which devices count as the same;
// and the words a device's failure is told in.
#include "tests/capture/Support.h"

#include "platform/dshow/devices/DeviceIdentity.h"
#include "platform/dshow/graph/PipelineRun.h"
#include "platform/dshow/plumbing/GstPtr.h"

#include <string>
#include <vector>

namespace {

using platform::dshow::DeviceIdentity;
using platform::dshow::IdentityOfProperties;

// The fixture brings GStreamer up.
class DeviceIdentityTest : public CaptureFixture {};

TEST_F(DeviceIdentityTest, TheMostStableOfTheProvidersPropertiesIsTheKey) {
    const struct {
        const char* properties; // null: the device has none
        const char* key;
        const char* serial = "";
    } cases[] = {
        {nullptr, ""},
        {"pipewire-proplist, node.name=(string)v4l2_input.usb-2, device.serial=(string)A1B2, "
         "device.vendor.id=(string)0x046d, device.product.id=(string)0x0825",
         "node:v4l2_input.usb-2", "0x046d:0x0825:A1B2"},
        {"v4l2deviceprovider, v4l2.device.bus_info=(string)usb-3, device.serial=(string)A1B2",
         "bus:usb-3", "A1B2"},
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
        const platform::dshow::StructurePtr properties(
            c.properties != nullptr ? gst_structure_from_string(c.properties, nullptr) : nullptr);
        ASSERT_TRUE(c.properties == nullptr || properties != nullptr) << c.properties;
        const DeviceIdentity identity = IdentityOfProperties(u"Cam", properties.get());
        EXPECT_EQ(identity.key, c.key) << (c.properties != nullptr ? c.properties : "none");
        EXPECT_EQ(identity.serial, c.serial) << (c.properties != nullptr ? c.properties : "none");
    }
}

TEST_F(DeviceIdentityTest, SameNameAndKeyOrNameAloneWhereThereIsNoKey) {
    const DeviceIdentity first{u"Cam", "bus:usb-1", ""};
    const DeviceIdentity keyless{u"Cam", "", ""};
    const struct {
        DeviceIdentity remembered;
        DeviceIdentity candidate;
        bool same;
    } cases[] = {
        {first, {u"Cam", "bus:usb-1", ""}, true},
        {first, {u"Cam", "bus:usb-2", ""}, false}, // its twin
        {first, {u"Other", "bus:usb-1", ""}, false},
        {first, keyless, false},
        {keyless, keyless, true},
        {keyless, first, true},
        {keyless, {u"Other", "", ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.remembered.Matches(c.candidate), c.same)
            << c.remembered.Describe() << " / " << c.candidate.Describe();
    }
}

// A camera plugged back in at another port: its serial tells it from its twin; without serials
// only a lone device of its name that was not there beside it at the loss is taken for it.
TEST_F(DeviceIdentityTest, ACameraPluggedInElsewhereIsKnownByItsSerialOrAsTheOnlyOne) {
    using platform::dshow::Likeness;
    using platform::dshow::ReturningCandidates;
    const DeviceIdentity withSerial{u"Cam", "bus:usb-1", "S1"};
    const DeviceIdentity plain{u"Cam", "bus:usb-1", ""};
    const struct {
        const char* what;
        DeviceIdentity lost;
        std::vector<DeviceIdentity> listed;
        std::vector<std::string> others; // listed beside it at the loss
        std::vector<size_t> taken;
        Likeness how;
    } cases[] = {
        {"back where it was", withSerial, {{u"Cam", "bus:usb-1", "S1"}}, {}, {0}, Likeness::Same},
        {"elsewhere, its twin idle",
         withSerial,
         {{u"Cam", "bus:usb-2", "S2"}, {u"Cam", "bus:usb-5", "S1"}},
         {"bus:usb-2"},
         {1},
         Likeness::Serial},
        {"only its twin", withSerial, {{u"Cam", "bus:usb-2", "S2"}}, {}, {}, Likeness::None},
        {"elsewhere, the only one", plain, {{u"Cam", "bus:usb-5", ""}}, {}, {0}, Likeness::Alone},
        {"elsewhere beside its twin: ambiguous",
         plain,
         {{u"Cam", "bus:usb-2", ""}, {u"Cam", "bus:usb-5", ""}},
         {"bus:usb-2"},
         {},
         Likeness::None},
        {"its twin, there at the loss",
         plain,
         {{u"Cam", "bus:usb-2", ""}},
         {"bus:usb-2"},
         {},
         Likeness::None},
        {"a lone one of a serial", plain, {{u"Cam", "bus:usb-5", "S9"}}, {}, {}, Likeness::None},
        {"another name", plain, {{u"Other", "bus:usb-5", ""}}, {}, {}, Likeness::None},
    };
    for (const auto& c : cases) {
        Likeness how = Likeness::Same;
        EXPECT_EQ(ReturningCandidates(c.lost, c.listed, c.others, how), c.taken) << c.what;
        EXPECT_EQ(how, c.how) << c.what;
    }
}

// What people read of a pipeline's error: a few plain words, never the element's text.
TEST_F(DeviceIdentityTest, PipelineErrorsAreToldInPlainWords) {
    const struct {
        GQuark domain;
        int code;
        const char* message;
        const char* debug;
        const char* told;
    } cases[] = {
        {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "Could not read from resource.",
         "gstv4l2bufferpool.c(1198): gst_v4l2_buffer_pool_poll (): poll error 1: No such device "
         "(19)",
         "the device went away"},
        {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Cannot identify device '/dev/video4'.",
         nullptr, "the device went away"},
        {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY, "Device '/dev/video0' is busy", nullptr,
         "the device is busy (another program may be using it)"},
        {GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, "Internal data stream error.", nullptr,
         "the device refused the format"},
        {GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.",
         "streaming stopped, reason not-negotiated (-4)", "the device refused the format"},
        {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "Failed to allocate required memory.",
         "Buffer pool activation failed", "the driver reported an error"},
    };
    for (const auto& c : cases) {
        const platform::dshow::ErrorPtr error(g_error_new_literal(c.domain, c.code, c.message));
        EXPECT_EQ(platform::dshow::PlainReason(error.get(), c.debug), c.told) << c.message;
    }
    EXPECT_EQ(platform::dshow::PlainReason(nullptr, nullptr), "the driver reported an error");
}

} // namespace

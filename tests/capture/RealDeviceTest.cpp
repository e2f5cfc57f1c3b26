// SPDX-License-Identifier: MIT
// The real-device path without hardware: a device provider of the test's own feeds the device
// monitor, so the catalogue, the caps, the device's own element and its loss run as with a camera.
#include "tests/capture/Support.h"

#include <gst/gst.h>

#include <QApplication>
#include <QComboBox>

#include <chrono>
#include <thread>

#include "capture/Devices.h"
#include "platform/win/QtHandle.h"

namespace {

enum class Kind { Yuy2, Mjpeg, Lost, Refusing };

struct FakeCamera {
    GstDevice parent;
    Kind kind;
};
struct FakeCameraClass {
    GstDeviceClass parent;
};

G_DEFINE_TYPE(FakeCamera, fake_camera, GST_TYPE_DEVICE)

// The camera's element: a live test source at 30 frames per second, as JPEG for the MJPEG
// camera; the lost camera fails after a few frames, as an unplugged one does; the refusing one
// fails before its first frame, as a camera that another program holds does.
GstElement* CreateCameraElement(GstDevice* device, const gchar* name) {
    const Kind kind = reinterpret_cast<FakeCamera*>(device)->kind;
    const char* description =
        kind == Kind::Mjpeg      ? "videotestsrc is-live=true pattern=red ! jpegenc"
        : kind == Kind::Lost     ? "videotestsrc is-live=true pattern=red ! identity error-after=5"
        : kind == Kind::Refusing ? "videotestsrc is-live=true ! identity error-after=1"
                                 : "videotestsrc is-live=true pattern=red";
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description, TRUE, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    if (bin != nullptr && name != nullptr) {
        gst_object_set_name(GST_OBJECT(bin), name);
    }
    return bin;
}

void fake_camera_class_init(FakeCameraClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = &CreateCameraElement;
}
void fake_camera_init(FakeCamera*) {}

struct FakeProvider {
    GstDeviceProvider parent;
};
struct FakeProviderClass {
    GstDeviceProviderClass parent;
};

G_DEFINE_TYPE(FakeProvider, fake_provider, GST_TYPE_DEVICE_PROVIDER)

GstDevice* MakeCamera(const char* name, const char* caps, Kind kind) {
    GstCaps* offered = gst_caps_from_string(caps);
    auto* camera =
        static_cast<FakeCamera*>(g_object_new(fake_camera_get_type(), "display-name", name, "caps",
                                              offered, "device-class", "Video/Source", nullptr));
    gst_caps_unref(offered);
    camera->kind = kind;
    return GST_DEVICE(camera);
}

GList* ProbeCameras(GstDeviceProvider*) {
    GList* cameras = nullptr;
    cameras = g_list_append(
        cameras, MakeCamera("Fake Webcam",
                            "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1; "
                            "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1",
                            Kind::Yuy2));
    cameras = g_list_append(cameras, MakeCamera("Fake MJPEG \u00e9cam",
                                                "image/jpeg, width=640, height=480, framerate=30/1",
                                                Kind::Mjpeg));
    cameras = g_list_append(
        cameras,
        MakeCamera("Fake Lost", "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1",
                   Kind::Lost));
    cameras = g_list_append(
        cameras,
        MakeCamera("Fake Busy", "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1",
                   Kind::Refusing));
    return cameras;
}

void fake_provider_class_init(FakeProviderClass* klass) {
    GstDeviceProviderClass* provider = GST_DEVICE_PROVIDER_CLASS(klass);
    provider->probe = &ProbeCameras;
    gst_device_provider_class_set_static_metadata(provider, "Fake cameras", "Video/Source",
                                                  "Cameras for the capture tests", "Orvelle");
}
void fake_provider_init(FakeProvider*) {}

class RealDeviceTest : public CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        Application();
        static const bool registered = gst_device_provider_register(
            nullptr, "orvellefakecameras", GST_RANK_PRIMARY, fake_provider_get_type());
        ASSERT_TRUE(registered);
        orvelle::dshow::SetRealDevicesShown(true);
    }
};

TEST_F(RealDeviceTest, MonitorDevicesAreListedInOrderBeforeSyntheticOnes) {
    Register(u"Synthetic");
    QComboBox combo;
    ListDevices(HwndFromWidget(&combo), false);
    QStringList names;
    for (int i = 0; i < combo.count(); ++i) {
        names << combo.itemText(i);
    }
    const qsizetype first = names.indexOf(QStringLiteral("Fake Webcam"));
    ASSERT_GE(first, 0) << names.join(", ").toStdString();
    EXPECT_EQ(names.mid(first, 3),
              (QStringList{"Fake Webcam", QString::fromUtf8("Fake MJPEG \u00e9cam"), "Fake Lost"}));
    EXPECT_EQ(names.back(), QStringLiteral("Synthetic"));
}

TEST_F(RealDeviceTest, FramesFromTheDevicesOwnElement) {
    const struct {
        const char16_t* name;
        LONG width;
        LONG height;
        LONG rate;
    } cases[] = {
        {u"Fake Webcam", 640, 480, 30},
        {u"Fake MJPEG \u00e9cam", 640, 480, 30},
    };
    for (const auto& c : cases) {
        RecordingCapture capture(c.width);
        ASSERT_TRUE(capture.Build(&capture, c.name, c.width, c.height, c.rate));
        ASSERT_TRUE(capture.Run());
        const bool arrived = capture.WaitFrames(2);
        EXPECT_TRUE(capture.Stop());
        ASSERT_TRUE(arrived);
        const auto frame = capture.Frames()[0];
        EXPECT_EQ(frame.length, c.width * c.height * 3);
        EXPECT_TRUE(Near(PixelAt(frame.topRow, c.width / 2), {0, 0, 255}));
        EXPECT_TRUE(Near(PixelAt(frame.bottomRow, c.width / 2), {0, 0, 255}));
    }
}

TEST_F(RealDeviceTest, OfferedSizesOnlyAndSlowerRatesThinned) {
    RecordingCapture refused;
    EXPECT_FALSE(refused.Build(&refused, u"Fake Webcam", 800, 600, 30));
    EXPECT_NE(refused.m_source, nullptr);
    EXPECT_EQ(orvelle::dshow::CallCount(orvelle::dshow::Call::CreateSampleGrabber), 0);

    RecordingCapture thinned(320);
    ASSERT_TRUE(thinned.Build(&thinned, u"Fake Webcam", 320, 240, 10));
    ASSERT_TRUE(thinned.Run());
    const bool arrived = thinned.WaitFrames(4);
    thinned.Stop();
    ASSERT_TRUE(arrived);
    const auto frames = thinned.Frames();
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(frames[i].time - frames[i - 1].time, 0.09) << i;
    }
}

TEST_F(RealDeviceTest, LostDeviceStopsTheFramesAndStopStillWorks) {
    RecordingCapture capture(320);
    ASSERT_TRUE(capture.Build(&capture, u"Fake Lost", 320, 240, 30));
    ASSERT_TRUE(capture.Run());
    ASSERT_TRUE(capture.WaitFrames(3));
    // After the failure no more frames come; wait well past the device's last one.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const size_t count = capture.Frames().size();
    EXPECT_LE(count, 5u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(capture.Frames().size(), count);
    EXPECT_TRUE(capture.Stop());
}

TEST_F(RealDeviceTest, CameraThatFailsBeforeItsFirstFrameDoesNotRun) {
    RecordingCapture capture(320);
    ASSERT_TRUE(capture.Build(&capture, u"Fake Busy", 320, 240, 30));
    EXPECT_FALSE(capture.Run());
    EXPECT_TRUE(capture.Frames().empty());
    EXPECT_TRUE(capture.Stop());
}

} // namespace

// SPDX-License-Identifier: MIT
// The real-device path without hardware: a device provider of the test's own feeds the device
// monitor, so the catalogue, the caps, the device's own element and its loss run as with a camera.
#include "tests/capture/Support.h"

#include <gst/gst.h>

#include <QApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/Devices.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace {

enum class Kind { Yuy2, Mjpeg, Lost, Refusing, Untimed, Stuck, Slow };

// A device that holds something up until the test lets it go: the stuck camera its state change
// to paused, as a PipeWire stream that is never linked does, the slow one its first frame, as a
// USB camera that takes seconds to its first frame does. Held for as long as the test wants,
// which is longer than any bound it checks; never past MostHeld, so that nothing hangs for good.
constexpr auto MostHeld = std::chrono::seconds(60);

class Hold {
public:
    // Holds what the device does next, until Release.
    void Engage() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_held = false;
        }
        m_released.notify_all();
    }
    // Called by the device; returns at once while nothing is held.
    void Wait() {
        std::unique_lock<std::mutex> guard(m_lock);
        m_released.wait_for(guard, MostHeld, [&] { return !m_held; });
    }

private:
    std::mutex m_lock; // guards m_held: the test sets it, the device's thread waits on it
    std::condition_variable m_released;
    bool m_held = false;
};

Hold stuckHold;
Hold slowHold;

// Holds the device for one test, and lets it go when the test ends, however it ends.
class Held {
public:
    explicit Held(Hold& hold) : m_hold(hold) { m_hold.Engage(); }
    ~Held() { m_hold.Release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void Release() { m_hold.Release(); }

private:
    Hold& m_hold;
};

// Holds up the first buffer.
GstPadProbeReturn HoldFirstBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* seen = static_cast<std::atomic<int>*>(data);
    if ((*seen)++ == 0) {
        slowHold.Wait();
    }
    return GST_PAD_PROBE_OK;
}

struct StuckBin {
    GstBin parent;
};
struct StuckBinClass {
    GstBinClass parent;
};

G_DEFINE_TYPE(StuckBin, stuck_bin, GST_TYPE_BIN)

GstStateChangeReturn StuckChangeState(GstElement* element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        stuckHold.Wait();
    }
    return GST_ELEMENT_CLASS(stuck_bin_parent_class)->change_state(element, transition);
}

void stuck_bin_class_init(StuckBinClass* klass) {
    GST_ELEMENT_CLASS(klass)->change_state = &StuckChangeState;
}
void stuck_bin_init(StuckBin*) {}

// Only the first buffer keeps its time stamp, as with PipeWire's source.
GstPadProbeReturn DropTimestamps(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* seen = static_cast<std::atomic<int>*>(data);
    if ((*seen)++ > 0) {
        GstBuffer* buffer = gst_buffer_make_writable(gst_pad_probe_info_get_buffer(info));
        GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_OK;
}

void DeleteCounter(gpointer data) {
    delete static_cast<std::atomic<int>*>(data);
}

enum class Colour { Red, Blue };

struct FakeCamera {
    GstDevice parent;
    Kind kind;
    Colour colour;
    const char* label; // its entry in Cameras
};
struct FakeCameraClass {
    GstDeviceClass parent;
};

G_DEFINE_TYPE(FakeCamera, fake_camera, GST_TYPE_DEVICE)

// The camera's element: a live test source at 30 frames per second, as JPEG for the MJPEG
// camera (blue for some of the cameras that share a name); the lost camera fails after a few
// frames, as an unplugged one does; the refusing one fails before its first frame, as a camera that
// another program holds does.
GstElement* CreateCameraElement(GstDevice* device, const gchar* name) {
    const Kind kind = reinterpret_cast<FakeCamera*>(device)->kind;
    const bool blue = reinterpret_cast<FakeCamera*>(device)->colour == Colour::Blue;
    if (kind == Kind::Stuck || kind == Kind::Untimed || kind == Kind::Slow) {
        auto* bin = static_cast<GstElement*>(g_object_new(
            kind == Kind::Stuck ? stuck_bin_get_type() : GST_TYPE_BIN, "name", name, nullptr));
        GstElement* source = gst_element_factory_make("videotestsrc", nullptr);
        g_object_set(source, "is-live", TRUE, "pattern", 4 /* red */, nullptr);
        gst_bin_add(GST_BIN(bin), source);
        platform::dshow::PadPtr pad(gst_element_get_static_pad(source, "src"));
        if (kind == Kind::Untimed) {
            gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &DropTimestamps,
                              new std::atomic<int>(0), &DeleteCounter);
        } else if (kind == Kind::Slow) {
            gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &HoldFirstBuffer,
                              new std::atomic<int>(0), &DeleteCounter);
        }
        gst_element_add_pad(bin, gst_ghost_pad_new("src", pad.get()));
        return bin;
    }
    const char* description =
        kind == Kind::Mjpeg      ? "videotestsrc is-live=true pattern=red ! jpegenc"
        : kind == Kind::Lost     ? "videotestsrc is-live=true pattern=red ! identity error-after=5"
        : kind == Kind::Refusing ? "videotestsrc is-live=true ! identity error-after=1"
        : blue                   ? "videotestsrc is-live=true pattern=blue"
                                 : "videotestsrc is-live=true pattern=red";
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description, TRUE, &error);
    const platform::dshow::ErrorPtr failure(error);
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

const char* const Qvga = "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1";

struct CameraEntry {
    const char* label; // tells the cameras apart in the tests; unique
    const char* name;
    const char* caps;
    Kind kind;
    Colour colour;
    const char* properties; // as a V4L2 or PipeWire provider gives them; null for none
};

// What the provider publishes, in this order. Two webcams of one model share a name and differ
// in their bus info; the pair without properties has only the name to go by.
const CameraEntry Cameras[] = {
    {"webcam", "Fake Webcam",
     "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1; "
     "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1",
     Kind::Yuy2, Colour::Red, nullptr},
    {"mjpeg", "Fake MJPEG \u00e9cam", "image/jpeg, width=640, height=480, framerate=30/1",
     Kind::Mjpeg, Colour::Red, nullptr},
    {"lost", "Fake Lost", Qvga, Kind::Lost, Colour::Red, nullptr},
    {"busy", "Fake Busy", Qvga, Kind::Refusing, Colour::Red,
     "v4l2deviceprovider, v4l2.device.bus_info=(string)usb-0000:00:14.0-9"},
    {"untimed", "Fake Untimed", Qvga, Kind::Untimed, Colour::Red, nullptr},
    {"stuck", "Fake Stuck", Qvga, Kind::Stuck, Colour::Red, nullptr},
    // A PipeWire camera backed by a V4L2 device names the node in its properties only.
    {"pipewire", "Fake PipeWire", Qvga, Kind::Yuy2, Colour::Red,
     "pipewire-proplist, object.path=(string)\"v4l2:/dev/video7\""},
    {"twin-1", "Fake Twin", Qvga, Kind::Yuy2, Colour::Red,
     "v4l2deviceprovider, device.path=(string)/dev/video20, "
     "v4l2.device.bus_info=(string)usb-0000:00:14.0-1"},
    {"twin-2", "Fake Twin", Qvga, Kind::Yuy2, Colour::Blue,
     "v4l2deviceprovider, device.path=(string)/dev/video22, "
     "v4l2.device.bus_info=(string)usb-0000:00:14.0-2"},
    {"pair-1", "Fake Pair", Qvga, Kind::Yuy2, Colour::Red, nullptr},
    {"pair-busy", "Fake Pair", Qvga, Kind::Refusing, Colour::Red, nullptr},
    {"pair-2", "Fake Pair", Qvga, Kind::Yuy2, Colour::Blue, nullptr},
    {"slow", "Fake Slow", Qvga, Kind::Slow, Colour::Red, nullptr},
};

GstDevice* MakeCamera(const CameraEntry& entry) {
    const platform::dshow::CapsPtr offered(gst_caps_from_string(entry.caps));
    const platform::dshow::StructurePtr props(
        entry.properties != nullptr ? gst_structure_from_string(entry.properties, nullptr)
                                    : nullptr);
    auto* camera = static_cast<FakeCamera*>(
        g_object_new(fake_camera_get_type(), "display-name", entry.name, "caps", offered.get(),
                     "device-class", "Video/Source", "properties", props.get(), nullptr));
    camera->kind = entry.kind;
    camera->colour = entry.colour;
    camera->label = entry.label;
    return GST_DEVICE(camera);
}

GList* ProbeCameras(GstDeviceProvider*) {
    GList* cameras = nullptr;
    for (const CameraEntry& entry : Cameras) {
        cameras = g_list_append(cameras, MakeCamera(entry));
    }
    return cameras;
}

// The cameras unplugged, by label; the provider watches for them like a real one.
std::mutex unpluggedLock; // guards unplugged: the test plugs, the monitor's walk reads
std::set<std::string> unplugged;

bool Unplugged(const char* label) {
    std::lock_guard<std::mutex> guard(unpluggedLock);
    return unplugged.count(label) > 0;
}

platform::dshow::DevicePtr FindListed(GstDeviceProvider* provider, const char* label) {
    const platform::dshow::ObjectListPtr devices(gst_device_provider_get_devices(provider));
    for (GList* item = devices.get(); item != nullptr; item = item->next) {
        if (g_strcmp0(reinterpret_cast<FakeCamera*>(item->data)->label, label) == 0) {
            return platform::dshow::DevicePtr(GST_DEVICE(gst_object_ref(item->data)));
        }
    }
    return nullptr;
}

gboolean StartCameras(GstDeviceProvider* provider) {
    for (const CameraEntry& entry : Cameras) {
        if (!Unplugged(entry.label)) {
            gst_device_provider_device_add(provider, MakeCamera(entry));
        }
    }
    return TRUE;
}

void StopCameras(GstDeviceProvider*) {}

// Unplugs or plugs back a camera, as the system would tell the device monitor; a camera plugged
// back is listed last.
void Plug(const char* label, bool present) {
    {
        std::lock_guard<std::mutex> guard(unpluggedLock);
        if (present) {
            unplugged.erase(label);
        } else {
            unplugged.insert(label);
        }
    }
    const std::unique_ptr<GstDeviceProvider, platform::dshow::GstObjectUnref> provider(
        gst_device_provider_factory_get_by_name("orvellefakecameras"));
    ASSERT_NE(provider, nullptr);
    const platform::dshow::DevicePtr listed = FindListed(provider.get(), label);
    if (present && listed == nullptr) {
        for (const CameraEntry& entry : Cameras) {
            if (g_strcmp0(entry.label, label) == 0) {
                gst_device_provider_device_add(provider.get(), MakeCamera(entry));
            }
        }
    } else if (!present && listed != nullptr) {
        gst_device_provider_device_remove(provider.get(), listed.get());
    }
}

// Lists every camera again in the provider's first order, when it ends: a camera plugged back
// is listed last, and the next test expects the first of a name to be the first in Cameras.
struct Replug {
    ~Replug() {
        for (const CameraEntry& entry : Cameras) {
            Plug(entry.label, false);
        }
        for (const CameraEntry& entry : Cameras) {
            Plug(entry.label, true);
        }
    }
};

void fake_provider_class_init(FakeProviderClass* klass) {
    GstDeviceProviderClass* provider = GST_DEVICE_PROVIDER_CLASS(klass);
    provider->probe = &ProbeCameras;
    provider->start = &StartCameras;
    provider->stop = &StopCameras;
    gst_device_provider_class_set_static_metadata(provider, "Fake cameras", "Video/Source",
                                                  "Cameras for the capture tests", "Orvelle");
}
void fake_provider_init(FakeProvider*) {}

// Whether a start failed: at once, or as the graph's event when it was still starting.
bool StartFails(RecordingCapture& capture) {
    if (!capture.Run()) {
        return true;
    }
    LONG code = 0;
    LONG_PTR param2 = -1;
    return capture.NextEvent(code, param2, 10000) && code == EC_ERRORABORT;
}

class RealDeviceTest : public CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        Application();
        // The process's device monitor, should an earlier test have started it, knows nothing
        // of a provider registered after it.
        static const bool registered =
            gst_device_provider_register(nullptr, "orvellefakecameras", GST_RANK_PRIMARY,
                                         fake_provider_get_type()) &&
            platform::dshow::ForgetDeviceMonitors();
        ASSERT_TRUE(registered);
        platform::dshow::SetRealDevicesShown(true);
    }
};

TEST_F(RealDeviceTest, MonitorDevicesAreListedInOrderBeforeSyntheticOnes) {
    Register(u"Synthetic");
    const QStringList names = ListedNames();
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
    EXPECT_EQ(platform::dshow::CallCount(platform::dshow::Call::CreateSampleGrabber), 0);

    ExpectThinnedToTenFramesASecond(u"Fake Webcam");
}

TEST_F(RealDeviceTest, LostDeviceStopsTheFramesAndStopStillWorks) {
    RecordingCapture capture(320);
    ASSERT_TRUE(capture.Build(&capture, u"Fake Lost", 320, 240, 30));
    ASSERT_TRUE(capture.Run());
    ASSERT_TRUE(capture.WaitFrames(3));
    // After the failure, told as the device's loss, no more frames come.
    LONG code = 0;
    LONG_PTR param2 = -1;
    ASSERT_TRUE(capture.NextEvent(code, param2));
    EXPECT_EQ(code, EC_DEVICE_LOST);
    EXPECT_EQ(param2, 0);
    const size_t count = capture.Frames().size();
    EXPECT_LE(count, 5u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(capture.Frames().size(), count);
    EXPECT_TRUE(capture.Stop());
}

TEST_F(RealDeviceTest, UntimedFramesAreThinnedByTheirArrival) {
    RecordingCapture capture(320);
    ASSERT_TRUE(capture.Build(&capture, u"Fake Untimed", 320, 240, 10));
    ASSERT_TRUE(capture.Run());
    const bool arrived = capture.WaitFrames(7);
    capture.Stop();
    ASSERT_TRUE(arrived);
    const auto frames = capture.Frames();
    // Six intervals of 100 ms; unthinned, the camera's 30 frames a second take 200 ms.
    const std::chrono::duration<double> span = frames[6].arrival - frames[0].arrival;
    EXPECT_GT(span.count(), 0.4);
}

// A start that blocks in the device (a PipeWire stream that is never linked) holds up neither Run
// nor Stop; it counts as lost once it has delivered nothing for as long as a start may take, and
// its pipeline goes when the device lets go.
TEST_F(RealDeviceTest, StartThatBlocksInTheDeviceHoldsUpNeitherRunNorStop) {
    Held held(stuckHold);
    RecordingCapture capture(320, ShortCaptureClocks());
    ASSERT_TRUE(capture.Build(&capture, u"Fake Stuck", 320, 240, 30));
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture.Run());
    EXPECT_EQ(capture.m_lastResult, S_FALSE);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 0, 10000));
    before = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_TRUE(capture.Frames().empty());
    // The device still blocks: neither call waited for it.
    EXPECT_GT(platform::dshow::LivePipelines(), 0);
    // The blocked state change returns in the end, and its pipeline goes with it.
    held.Release();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platform::dshow::LivePipelines() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(platform::dshow::LivePipelines(), 0);
    EXPECT_TRUE(capture.Frames().empty());
}

TEST_F(RealDeviceTest, UnpluggedCameraIsLostAndTakenUpAgainWhenPluggedBack) {
    Replug replug;
    RecordingCapture capture(320);
    ASSERT_TRUE(capture.Build(&capture, u"Fake Webcam", 320, 240, 30));
    ASSERT_TRUE(capture.Run());
    ASSERT_TRUE(capture.WaitFrames(2));
    // The graph's watch follows the system's news of the device from the moment Run returns.
    Plug("webcam", false);
    ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 0));
    const size_t whileLost = capture.Frames().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(capture.Frames().size(), whileLost);

    Plug("webcam", true);
    ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 1));
    EXPECT_TRUE(capture.WaitFrames(whileLost + 2));
    EXPECT_TRUE(capture.Stop());
    const auto frame = capture.Frames().back();
    EXPECT_EQ(frame.length, 320 * 240 * 3);
}

// Whether the last frame that arrived is all of one colour; false before any.
bool LastFrameIs(RecordingCapture& capture, Bgr colour) {
    const auto frames = capture.Frames();
    return !frames.empty() && Near(PixelAt(frames.back().topRow, 160), colour) &&
           Near(PixelAt(frames.back().bottomRow, 160), colour);
}
constexpr Bgr Red{0, 0, 255};
constexpr Bgr Blue{255, 0, 0};

// Runs "Fake Twin" or "Fake Pair" on the first of its name, which is red.
void RunFirstOfName(RecordingCapture& capture, const char16_t* name) {
    ASSERT_TRUE(capture.Build(&capture, name, 320, 240, 30));
    ASSERT_TRUE(capture.Run());
    ASSERT_TRUE(capture.WaitFrames(2));
    ASSERT_TRUE(LastFrameIs(capture, Red));
}

TEST_F(RealDeviceTest, OfTwoCamerasOfOneNameTheOneUnpluggedIsTheOneTakenUpAgain) {
    Replug replug;
    RecordingCapture capture(320);
    RunFirstOfName(capture, u"Fake Twin");
    Plug("twin-1", false);
    ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 0));
    // Plugged back, it is listed after its twin.
    Plug("twin-1", true);
    LONG code = 0;
    LONG_PTR param2 = -1;
    ASSERT_TRUE(capture.NextEvent(code, param2));
    EXPECT_EQ(param2, 1);
    ASSERT_TRUE(capture.WaitFrames(capture.Frames().size() + 3));
    EXPECT_TRUE(LastFrameIs(capture, Red));
    EXPECT_TRUE(capture.Stop());
}

// With identities or without: the system names the very device it removed.
TEST_F(RealDeviceTest, UnpluggingTheOtherCameraOfItsNameLeavesTheStreamAlone) {
    const struct {
        const char16_t* name;
        const char* other;
    } cases[] = {{u"Fake Twin", "twin-2"}, {u"Fake Pair", "pair-2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other);
        Replug replug;
        RecordingCapture capture(320);
        RunFirstOfName(capture, c.name);
        Plug(c.other, false);
        // Half a second of frames after the other one went, and no word of a loss.
        EXPECT_TRUE(capture.WaitFrames(capture.Frames().size() + 15, 5));
        LONG code = 0;
        LONG_PTR param2 = -1;
        EXPECT_FALSE(capture.NextEvent(code, param2, 300)) << code << " " << param2;
        EXPECT_TRUE(LastFrameIs(capture, Red));
        EXPECT_TRUE(capture.Stop());
    }
}

// Cameras without identity are known by name: each of the name is tried in turn, one that
// fails to start included.
TEST_F(RealDeviceTest, CameraWithoutIdentityIsTakenUpAsAnyOfItsNameThatStarts) {
    Replug replug;
    RecordingCapture capture(320, ShortCaptureClocks());
    RunFirstOfName(capture, u"Fake Pair");
    Plug("pair-1", false);
    LONG code = 0;
    LONG_PTR param2 = -1;
    ASSERT_TRUE(capture.NextEvent(code, param2));
    EXPECT_EQ(param2, 0);
    // The one that fails is told of as the reason the camera is still lost.
    do {
        ASSERT_TRUE(capture.NextEvent(code, param2, 15000));
    } while (param2 == 0);
    EXPECT_EQ(param2, 1);
    ASSERT_TRUE(capture.WaitFrames(capture.Frames().size() + 3));
    EXPECT_TRUE(LastFrameIs(capture, Blue));
    EXPECT_TRUE(capture.Stop());
}

TEST_F(RealDeviceTest, TrailTellsWhyAStartFailedAndWhyACameraWasLost) {
    Trail trail;
    // identity's own error text, as the device's message.
    const char* const deviceError = "Failed after iterations as requested";
    {
        RecordingCapture capture(320);
        ASSERT_TRUE(capture.Build(&capture, u"Fake Busy", 320, 240, 30));
        EXPECT_TRUE(StartFails(capture));
        EXPECT_TRUE(capture.Stop());
    }
    // The device's own text is in the trail; what people see is in plain words.
    EXPECT_TRUE(trail.Told({"\"Fake Busy\" (bus:usb-0000:00:14.0-9)", "did not start",
                            "the driver reported an error"}))
        << trail.All();
    EXPECT_TRUE(trail.Told({"the pipeline's error", deviceError})) << trail.All();
    {
        RecordingCapture capture(320);
        ASSERT_TRUE(capture.Build(&capture, u"Fake Lost", 320, 240, 30));
        ASSERT_TRUE(capture.Run());
        LONG code = 0;
        LONG_PTR param2 = -1;
        ASSERT_TRUE(capture.NextEvent(code, param2));
        EXPECT_TRUE(capture.Stop());
    }
    EXPECT_TRUE(trail.Told({"\"Fake Lost\" (no identity)", "is lost", "reported an error"}))
        << trail.All();
}

TEST_F(RealDeviceTest, PipeWireNodeOfAV4l2DeviceNamesItsNode) {
    IMoniker* moniker = FindDevice(u"Fake PipeWire");
    ASSERT_NE(moniker, nullptr);
    IPropertyBag* bag = nullptr;
    ASSERT_EQ(
        moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)),
        S_OK);
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(bag->Read(u"DevicePath", &value, nullptr), S_OK);
    EXPECT_EQ(std::u16string(value.bstrVal != nullptr ? value.bstrVal : u""), u"/dev/video7");
    VariantClear(&value);
    bag->Release();
    moniker->Release();
}

// The device's own error fails the start, and is the reason given for it, in plain words.
TEST_F(RealDeviceTest, CameraThatFailsBeforeItsFirstFrameDoesNotRun) {
    RecordingCapture capture(320);
    ASSERT_TRUE(capture.Build(&capture, u"Fake Busy", 320, 240, 30));
    EXPECT_TRUE(StartFails(capture));
    EXPECT_TRUE(capture.Frames().empty());
    EXPECT_EQ(ReasonOf(capture), "the driver reported an error");
    EXPECT_TRUE(capture.Stop());
}

// A camera slow to its first frame (USB cameras take seconds, some longer after a mode change)
// starts: Run returns at once and the first frame is told when it comes.
TEST_F(RealDeviceTest, CameraSlowToItsFirstFrameStarts) {
    // A start has the product's time to its first frame, and every other clock of the layer is
    // far shorter than the hold below: a start watched by any clock but its own fails in it.
    platform::dshow::CaptureClocks clocks;
    clocks.retryPause = std::chrono::milliseconds(200);
    clocks.stallFloor = std::chrono::milliseconds(200);
    clocks.stallKept = std::chrono::milliseconds(200);
    Held held(slowHold);
    RecordingCapture capture(320, clocks);
    ASSERT_TRUE(capture.Build(&capture, u"Fake Slow", 320, 240, 30));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture.Run());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    // Still no frame a while after Run returned, and no word of a failure.
    LONG code = 0;
    LONG_PTR param2 = -1;
    EXPECT_FALSE(capture.NextEvent(code, param2, 1000, true)) << code;
    held.Release();
    ASSERT_TRUE(capture.NextEvent(code, param2, 20000, true));
    EXPECT_EQ(code, EC_STATE_CHANGE);
    EXPECT_TRUE(capture.WaitFrames(3));
    EXPECT_TRUE(capture.Stop());
}

} // namespace

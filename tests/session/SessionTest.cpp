// SPDX-License-Identifier: MIT
// The camera session end to end: real server, encoder and pipeline on the test camera, viewers on
// 127.0.0.1.
#include "capture/VideoIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/com/Com.h"
#include "platform/dshow/testing/TestDevices.h"
#include "support/Clocks.h"
#include "support/CountingVideoIn.h"
#include "support/DeviceName.h"
#include "support/Jpeg.h"
#include "support/Loopback.h"
#include "support/TestFiles.h"

namespace {

using loopback::Asking;
using loopback::FreePort;
using loopback::kHead;
using loopback::Refused;
using loopback::Viewer;
using testfiles::WaitFor;
using testsession::SetDeviceName;

// The server's clocks while a session test runs: a silent viewer gets its head after a quarter of
// the product's wait, a stuck one is dropped at half its bound.
ServerClocks ShortClocks() {
    const ServerClocks product;
    ServerClocks clocks = product;
    clocks.headWait = product.headWait / 4;
    clocks.sendBound = product.sendBound / 2;
    return clocks;
}

// Generous: a loaded machine may take a while to start the pipeline.
constexpr int HeadTimeout = 10000;
constexpr int PartTimeout = 10000;

// Exposes what a test needs to see of the session.
class ProbedVideoIn : public testsession::CountingVideoIn {
public:
    using CountingVideoIn::CountingVideoIn;
    bool HasGraph() const { return m_graph != nullptr; }
};

class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("ORVELLE_TEST_CAMERA", "1", 1);
        CoInitialize(nullptr);
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    void SetUp() override {
        std::memset(&CurrentSettings, 0, sizeof CurrentSettings);
        CurrentSettings.port = FreePort();
        CurrentSettings.formatIndex = 2; // 320 x 240
        CurrentSettings.rate = 30;
        CurrentSettings.quality = 75;
        SetDeviceName(CurrentSettings, "Test Pattern Camera");
    }

    void TearDown() override {
        if (m_session) {
            m_session->Stop();
            m_session.reset();
        }
    }

    // A session whose camera runs on capture.
    StartResult StartSession(const platform::dshow::CaptureClocks& capture = {}) {
        m_session = std::make_unique<ProbedVideoIn>(
            &CurrentSettings, ServerOptions{{}, nullptr, nullptr, ShortClocks()}, capture);
        return m_session->Start();
    }

    // Stops the session and checks that nothing of it is left: the port refuses, viewers were
    // closed.
    void StopAndCheck(std::vector<Viewer*> viewers) {
        m_session->Stop();
        m_session.reset();
        EXPECT_TRUE(Refused(CurrentSettings.port));
        for (Viewer* viewer : viewers) {
            EXPECT_TRUE(viewer->ReadToEnd(5000));
        }
    }

    std::unique_ptr<ProbedVideoIn> m_session;
};

// The test camera's picture: red, green and blue thirds across the top eighth, white across the
// bottom eighth. Seen the right way up and in true colours only if nothing is flipped or swapped.
void ExpectTestPattern(const Decoded& frame) {
    ASSERT_EQ(frame.components, 3);
    auto pixel = [&](int x, int y) { return &frame.pixels[(size_t(y) * frame.width + x) * 3]; };
    const int top = frame.height / 16;
    const int bottom = frame.height - 1 - frame.height / 16;
    const struct {
        const char* where;
        const uint8_t* rgb;
        bool r, g, b;
    } expected[] = {
        {"top left", pixel(frame.width / 6, top), true, false, false},
        {"top middle", pixel(frame.width / 2, top), false, true, false},
        {"top right", pixel(frame.width * 5 / 6, top), false, false, true},
        {"bottom", pixel(frame.width / 2, bottom), true, true, true},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(e.rgb[0] > 128, e.r) << e.where << " red " << int(e.rgb[0]);
        EXPECT_EQ(e.rgb[1] > 128, e.g) << e.where << " green " << int(e.rgb[1]);
        EXPECT_EQ(e.rgb[2] > 128, e.b) << e.where << " blue " << int(e.rgb[2]);
    }
}

std::string NextJpeg(Viewer& viewer) {
    const std::optional<std::string> jpeg = viewer.ReadPart(PartTimeout);
    EXPECT_TRUE(jpeg.has_value());
    return jpeg.value_or(std::string());
}

TEST_F(SessionTest, ViewerReceivesHeadThenFramesOfTheChosenSize) {
    ASSERT_EQ(StartSession(), StartRunning);
    Viewer viewer = Asking(CurrentSettings.port);
    ASSERT_TRUE(viewer.Connected());
    EXPECT_EQ(viewer.Read(kHead.size(), HeadTimeout), kHead);
    for (int i = 0; i < 3; ++i) {
        Decoded frame = Decode(NextJpeg(viewer));
        ASSERT_TRUE(frame.ok);
        EXPECT_EQ(frame.width, 320);
        EXPECT_EQ(frame.height, 240);
        ExpectTestPattern(frame);
    }
    StopAndCheck({&viewer});
}

TEST_F(SessionTest, LiveOptionsApplyFromTheNextFrames) {
    ASSERT_EQ(StartSession(), StartRunning);
    Viewer viewer = Asking(CurrentSettings.port);
    ASSERT_EQ(viewer.Read(kHead.size(), HeadTimeout), kHead);

    // The first luminance quantiser tells the quality: 8 at 75, 20 at 40.
    Decoded frame = Decode(NextJpeg(viewer));
    ASSERT_TRUE(frame.ok);
    EXPECT_EQ(frame.firstQuantizer, 8);

    StoreOption(CurrentSettings.quality, 40);
    bool sawQuality = false;
    for (int i = 0; i < 10 && !sawQuality; ++i) {
        frame = Decode(NextJpeg(viewer));
        ASSERT_TRUE(frame.ok);
        sawQuality = frame.firstQuantizer == 20;
    }
    EXPECT_TRUE(sawQuality);

    StoreOption(CurrentSettings.gray, 1);
    bool sawGray = false;
    for (int i = 0; i < 10 && !sawGray; ++i) {
        frame = Decode(NextJpeg(viewer));
        ASSERT_TRUE(frame.ok);
        sawGray = frame.components == 1;
    }
    EXPECT_TRUE(sawGray);
    // Once seen, every later frame is gray too.
    frame = Decode(NextJpeg(viewer));
    ASSERT_TRUE(frame.ok);
    EXPECT_EQ(frame.components, 1);
    StopAndCheck({&viewer});
}

TEST_F(SessionTest, TakenPortGivesTwoAndNoGraph) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(CurrentSettings.port));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 4), 0);

    EXPECT_EQ(StartSession(), StartServerFailed);
    EXPECT_FALSE(m_session->HasGraph());
    m_session->Stop();
    m_session.reset();
    close(holder);
    EXPECT_TRUE(Refused(CurrentSettings.port));
}

// Port 0, the port box's lowest position, would have the system pick a port that nobody is
// shown: it is a server that cannot start.
TEST_F(SessionTest, PortZeroGivesTwoAndNoGraph) {
    CurrentSettings.port = 0;
    EXPECT_EQ(StartSession(), StartServerFailed);
    EXPECT_FALSE(m_session->HasGraph());
    m_session->Stop();
    m_session.reset();
}

struct CameraFailure {
    const char* what;
    const char* device;
    int32_t formatIndex;
    int32_t rate;
};

class CameraFailureTest : public SessionTest,
                          public ::testing::WithParamInterface<CameraFailure> {};

TEST_P(CameraFailureTest, ServerStaysUpWithHeadAndNoFrames) {
    SetDeviceName(CurrentSettings, GetParam().device);
    CurrentSettings.formatIndex = GetParam().formatIndex;
    CurrentSettings.rate = GetParam().rate;
    ASSERT_EQ(StartSession(), StartCameraFailed);

    Viewer viewer = Asking(CurrentSettings.port);
    ASSERT_TRUE(viewer.Connected());
    EXPECT_EQ(viewer.Read(kHead.size(), HeadTimeout), kHead);
    // No capture pipeline runs, so no frame can come; and none comes for many frame times.
    EXPECT_EQ(platform::dshow::LivePipelines(), 0);
    EXPECT_TRUE(viewer.Quiet(500));
    EXPECT_EQ(m_session->Frames(), 0);
    StopAndCheck({&viewer});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CameraFailureTest,
    ::testing::Values(CameraFailure{"UnknownDevice", "No Such Camera", 2, 30},
                      CameraFailure{"CaseDiffers", "test pattern camera", 2, 30},
                      CameraFailure{"RateZero", "Test Pattern Camera", 2, 0},
                      CameraFailure{"IndexBelowTable", "Test Pattern Camera", -1, 30},
                      CameraFailure{"IndexAboveTable", "Test Pattern Camera", 14, 30}),
    [](const auto& info) { return std::string(info.param.what); });

// A camera that cannot be opened when the graph runs (another program holds it) is a camera
// failure, not a start; a run still under way is a start.
TEST_F(SessionTest, RunResultDecidesBetweenRunningAndCameraFailure) {
    const struct {
        HRESULT run;
        StartResult expected;
    } cases[] = {{E_FAIL, StartCameraFailed}, {S_FALSE, StartRunning}};
    for (const auto& c : cases) {
        platform::dshow::ClearInjectedResults();
        platform::dshow::InjectResult(platform::dshow::Call::Run, c.run);
        CurrentSettings.port = FreePort();
        EXPECT_EQ(StartSession(), c.expected) << c.run;
        Viewer viewer = Asking(CurrentSettings.port);
        EXPECT_EQ(viewer.Read(kHead.size(), HeadTimeout), kHead);
        StopAndCheck({&viewer});
    }
    platform::dshow::ClearInjectedResults();
}

// Frames handed straight to the callback, on a session whose server listens without a camera.
TEST_F(SessionTest, CallbackEncodesWholeFramesAndSkipsShortOnes) {
    SetDeviceName(CurrentSettings, "No Such Camera");
    CurrentSettings.formatIndex = 0; // 160 x 120
    ASSERT_EQ(StartSession(), StartCameraFailed);
    Viewer viewer = Asking(CurrentSettings.port);
    ASSERT_EQ(viewer.Read(kHead.size(), HeadTimeout), kHead);

    // Bottom-up BGR: the first rows in memory are the bottom of the picture, here pure red.
    std::vector<BYTE> frame(160 * 120 * 3, 0);
    for (int i = 0; i < 160 * 8; ++i) {
        frame[i * 3 + 2] = 255;
    }
    EXPECT_EQ(m_session->BufferCB(0, frame.data(), static_cast<LONG>(frame.size() - 1)), S_OK);
    EXPECT_EQ(m_session->BufferCB(0, nullptr, 0), S_OK);
    EXPECT_TRUE(viewer.Quiet(300));

    EXPECT_EQ(m_session->BufferCB(0, frame.data(), static_cast<LONG>(frame.size())), S_OK);
    Decoded decoded = Decode(NextJpeg(viewer));
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.width, 160);
    ASSERT_EQ(decoded.height, 120);
    const uint8_t* bottom = &decoded.pixels[size_t(115) * 160 * 3 + 80 * 3];
    EXPECT_GT(bottom[0], 200);
    EXPECT_LT(bottom[2], 60);
    const uint8_t* top = &decoded.pixels[80 * 3];
    EXPECT_LT(top[0] + top[1] + top[2], 60);
    StopAndCheck({&viewer});
}

// Frames the size of a real webcam's (720p, about 150 KB each) and viewers that stop reading: the
// one that reads keeps its pace, and the camera is never taken for lost, since the streaming
// thread never waits for a viewer.
TEST_F(SessionTest, StuckViewersNeitherFreezeTheOthersNorLoseTheCamera) {
    platform::dshow::SyntheticDevice camera;
    camera.name = u"Textured Camera";
    camera.pattern = platform::dshow::SyntheticDevice::Pattern::Texture;
    platform::dshow::RegisterSyntheticDevice(camera);
    struct Unregister {
        ~Unregister() { platform::dshow::ClearSyntheticDevices(); }
    } unregister;
    SetDeviceName(CurrentSettings, "Textured Camera");
    CurrentSettings.formatIndex = 8; // 1280 x 720
    std::atomic<int> changes{0};
    m_session = std::make_unique<ProbedVideoIn>(&CurrentSettings,
                                                ServerOptions{{}, nullptr, nullptr, ShortClocks()});
    m_session->SetCameraNotify([&changes] { ++changes; });
    ASSERT_EQ(m_session->Start(), StartRunning);
    Viewer reading(CurrentSettings.port);
    ASSERT_EQ(reading.Read(kHead.size(), HeadTimeout), kHead);
    ASSERT_FALSE(NextJpeg(reading).empty());
    // A slow first frame (under the sanitizers, say) is news of its own: a start that went on
    // to run. Only what follows counts.
    ASSERT_TRUE(testfiles::WaitFor([&] { return m_session->State() == CameraState::Running; },
                                   std::chrono::seconds(10)));
    changes = 0;
    std::vector<Viewer> stuck;
    for (int i = 0; i < 3; ++i) {
        stuck.emplace_back(CurrentSettings.port, 4096);
        ASSERT_TRUE(stuck.back().Send("GET / HTTP/1.1\r\nHost: camera\r\n\r\n"));
    }
    using Clock = std::chrono::steady_clock;
    const auto bound = ShortClocks().sendBound;
    const auto start = Clock::now();
    auto last = start;
    Clock::duration longest{};
    std::vector<size_t> sizes;
    // Three bounds: each stuck viewer is dropped at the first.
    while (Clock::now() - start < 3 * bound) {
        const std::string jpeg = NextJpeg(reading);
        if (jpeg.empty()) {
            break;
        }
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
        sizes.push_back(jpeg.size());
    }
    // Frozen until a stuck viewer's drop, it would have waited the bound.
    EXPECT_LT(longest, bound / 2) << "the reading viewer was frozen";
    EXPECT_EQ(changes.load(), 0) << "the camera was taken for lost";
    EXPECT_EQ(m_session->State(), CameraState::Running);
    ASSERT_FALSE(sizes.empty());
    std::sort(sizes.begin(), sizes.end());
    const size_t median = sizes[sizes.size() / 2];
    EXPECT_GT(median, 80000u) << "not a webcam's JPEG size";
    EXPECT_LT(median, 300000u) << "not a webcam's JPEG size";
    StopAndCheck({&reading});
}

// A snapshot never passes the picture from before a loss off as the present one: while the
// camera is lost it gets 503 with Retry-After, the stream's viewers stay connected, and once the
// camera is back the snapshot is a new frame.
TEST_F(SessionTest, SnapshotWhileTheCameraIsLostIsRefusedAndNewOnceItIsBack) {
    platform::dshow::CaptureClocks capture;
    capture.stallFloor = std::chrono::milliseconds(1000);
    capture.retryPause = std::chrono::milliseconds(300);
    const std::u16string camera = u"Test Pattern Camera";
    struct Back {
        std::u16string name;
        ~Back() { platform::dshow::SetSyntheticDevicePresent(name, true); }
    } back{camera};
    const auto snapshot = [] {
        Viewer caller(CurrentSettings.port);
        EXPECT_TRUE(caller.Send("GET /?action=snapshot HTTP/1.1\r\n\r\n"));
        return caller.ReadAll(HeadTimeout).value_or("");
    };
    const auto body = [](const std::string& answer) {
        const size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    };
    ASSERT_EQ(StartSession(capture), StartRunning);
    Viewer viewer = Asking(CurrentSettings.port);
    ASSERT_EQ(viewer.Read(kHead.size(), HeadTimeout), kHead);
    ASSERT_TRUE(viewer.ReadPart(PartTimeout));
    const std::string before = snapshot();
    ASSERT_EQ(before.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << before;

    platform::dshow::SetSyntheticDevicePresent(camera, false);
    ASSERT_TRUE(
        WaitFor([&] { return m_session->State() == CameraState::Lost; }, std::chrono::seconds(20)));
    const std::string during = snapshot();
    EXPECT_EQ(during.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << during;
    EXPECT_NE(during.find("\r\nRetry-After: "), std::string::npos) << during;
    EXPECT_FALSE(body(during).empty());
    // What the viewer was sent before the loss; then nothing until the return.
    while (viewer.ReadPart(1000)) {
    }

    platform::dshow::SetSyntheticDevicePresent(camera, true);
    ASSERT_TRUE(WaitFor([&] { return m_session->State() == CameraState::Running; },
                        std::chrono::seconds(20)));
    const std::string after = snapshot();
    ASSERT_EQ(after.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << after;
    EXPECT_TRUE(InspectJpeg(body(after)));
    EXPECT_NE(body(after), body(before)); // the pattern moves: a frame of the return
    EXPECT_TRUE(viewer.ReadPart(PartTimeout));
    StopAndCheck({&viewer});
}

TEST_F(SessionTest, FramesAreEncodedWithNoViewer) {
    ASSERT_EQ(StartSession(), StartRunning);
    WaitFor([&] { return m_session->Frames() >= 5; }, std::chrono::seconds(5));
    EXPECT_GE(m_session->Frames(), 5);
    StopAndCheck({});
}

TEST_F(SessionTest, ResolutionTable) {
    const struct {
        int32_t index;
        int32_t width;
        int32_t height;
    } cases[] = {{0, 160, 120},    {11, 1600, 1190}, {12, 1600, 1200},
                 {13, 1920, 1080}, {-1, 0, 0},       {14, 0, 0}};
    for (const auto& c : cases) {
        const Resolution size = ResolutionFor(c.index);
        EXPECT_EQ(size.width, c.width) << c.index;
        EXPECT_EQ(size.height, c.height) << c.index;
    }
}

} // namespace

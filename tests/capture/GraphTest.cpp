// SPDX-License-Identifier: MIT
// The capture graph: the step sequence and its result rule, the callback object, and real
// pipelines on synthetic devices delivering bottom-up BGR frames.
#include "tests/capture/Support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QTimer>

#include <gst/gst.h>

#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "platform/dshow/graph/PipelineRun.h"
#include "platform/dshow/plumbing/GstPtr.h"
#include "platform/win/QtHandle.h"

using platform::dshow::Call;
using platform::dshow::CallCount;
using platform::dshow::InjectResult;
using platform::dshow::LastAcceptedFormat;
using platform::dshow::SyntheticDevice;

namespace {

const Bgr Red{0, 0, 255};
const Bgr Green{0, 255, 0};
const Bgr Blue{255, 0, 0};
const Bgr White{255, 255, 255};
const Bgr Black{0, 0, 0};

// The top row of the pattern is red, green and blue thirds; the bottom row is white.
void ExpectUprightPattern(const RecordingCapture::Frame& frame, LONG width, LONG height) {
    ASSERT_EQ(frame.length, width * height * 3);
    EXPECT_TRUE(Near(PixelAt(frame.topRow, width / 6), Red));
    EXPECT_TRUE(Near(PixelAt(frame.topRow, width / 2), Green));
    EXPECT_TRUE(Near(PixelAt(frame.topRow, width * 5 / 6), Blue));
    EXPECT_TRUE(Near(PixelAt(frame.bottomRow, width / 2), White));
}

class CallbackTest : public CaptureFixture {};

TEST_F(CallbackTest, AnswersForItselfOnlyAsItsTwoInterfaces) {
    CCallback callback;
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(callback.QueryInterface(IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<ISampleGrabberCB*>(&callback));
    object = nullptr;
    EXPECT_EQ(callback.QueryInterface(IID_ISampleGrabberCB, &object), S_OK);
    EXPECT_EQ(object, static_cast<ISampleGrabberCB*>(&callback));
    for (const GUID* other : {&IID_IBaseFilter, &IID_ISampleGrabber, &IID_IMediaControl}) {
        object = reinterpret_cast<void*>(1);
        EXPECT_EQ(callback.QueryInterface(*other, &object), E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(callback.QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(CallbackTest, CountsNeverChangeAndFramesAreIgnored) {
    CCallback callback;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(callback.AddRef(), 1u);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(callback.Release(), 0u);
    }
    BYTE byte = 0;
    EXPECT_EQ(callback.BufferCB(0.5, &byte, 1), S_OK);
    EXPECT_EQ(callback.SampleCB(0.5, nullptr), S_OK);
}

class GraphTest : public CaptureFixture {};

// A format the device refuses says what it offers instead, for people.
TEST_F(GraphTest, RefusedFormatSaysWhatTheDeviceOffers) {
    const struct {
        const char16_t* name;
        std::vector<platform::dshow::SyntheticDevice::Size> sizes;
        LONG rate;
        const char* offered;
    } cases[] = {
        {u"Wide Camera", {{1280, 800}}, 30, "it offers 1280x800 at 1 to 30 fps"},
        {u"Slow Camera", {{320, 240}}, 25, "it offers 320x240 at 25 fps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        platform::dshow::SyntheticDevice device;
        device.name = c.name;
        device.sizes = c.sizes;
        if (c.rate != 30) {
            device.minRate = device.maxRate = c.rate;
        }
        platform::dshow::RegisterSyntheticDevice(device);
        RecordingCapture capture;
        EXPECT_FALSE(capture.Build(&capture, c.name, 320, 240, 30));
        const std::string reason = ReasonOf(capture);
        EXPECT_NE(reason.find("cannot deliver 320x240 at 30 fps"), std::string::npos) << reason;
        EXPECT_NE(reason.find(c.offered), std::string::npos) << reason;
    }
}

TEST_F(GraphTest, WithoutMediaControlStopRunAndPropertiesMakeNoCall) {
    InjectResult(Call::QueryMediaControl, E_NOINTERFACE);
    RecordingCapture capture;
    EXPECT_FALSE(capture.Build(&capture, u"Nobody", 320, 240, 30));
    EXPECT_EQ(capture.m_control, nullptr);
    EXPECT_FALSE(capture.Stop());
    EXPECT_FALSE(capture.Run());
    EXPECT_FALSE(capture.ShowProperties(nullptr));
    EXPECT_EQ(CallCount(Call::Stop), 0);
    EXPECT_EQ(CallCount(Call::Run), 0);
    EXPECT_EQ(CallCount(Call::QueryPropertyPages), 0);
    EXPECT_EQ(CallCount(Call::OpenPropertyFrame), 0);
}

TEST_F(GraphTest, UnknownDeviceFailsAtTheSourceAndShowsNoProperties) {
    Register(u"Camera");
    RecordingCapture capture;
    EXPECT_FALSE(capture.Build(&capture, u"Other", 320, 240, 30));
    EXPECT_NE(capture.m_control, nullptr);
    EXPECT_EQ(capture.m_source, nullptr);
    EXPECT_EQ(CallCount(Call::BindToObject), 0);
    EXPECT_FALSE(capture.ShowProperties(nullptr));
    EXPECT_EQ(CallCount(Call::OpenPropertyFrame), 0);

    // No name at all: the graph exists, the device walk never starts.
    RecordingCapture unnamed;
    EXPECT_FALSE(unnamed.Build(&unnamed, nullptr, 320, 240, 30));
    EXPECT_NE(unnamed.m_control, nullptr);
    EXPECT_EQ(unnamed.m_source, nullptr);
    EXPECT_EQ(CallCount(Call::CreateDeviceEnumerator), 1);
}

TEST_F(GraphTest, FrameIntervalFromRate) {
    Register(u"Camera");
    const struct {
        LONG rate;
        REFERENCE_TIME interval;
    } cases[] = {{30, 333333}, {1, 10000000}, {15, 666666}, {25, 400000}, {7, 1428571}};
    for (const auto& c : cases) {
        RecordingCapture capture;
        ASSERT_TRUE(capture.Build(&capture, u"Camera", 320, 240, c.rate)) << c.rate;
        EXPECT_EQ(LastAcceptedFormat().interval, c.interval) << c.rate;
        EXPECT_EQ(LastAcceptedFormat().width, 320);
        EXPECT_EQ(LastAcceptedFormat().height, 240);
        EXPECT_FALSE(LastAcceptedFormat().videoInfo2);
    }
}

TEST_F(GraphTest, RateZeroFailsTheFormatStepWithoutAskingTheDevice) {
    Register(u"Camera");
    RecordingCapture capture;
    EXPECT_FALSE(capture.Build(&capture, u"Camera", 320, 240, 0));
    EXPECT_NE(capture.m_source, nullptr);
    EXPECT_EQ(CallCount(Call::GetFormat), 1);
    EXPECT_EQ(CallCount(Call::SetFormat), 0);
    EXPECT_EQ(CallCount(Call::CreateSampleGrabber), 0);
}

TEST_F(GraphTest, VideoInfo2FormatIsWrittenInPlace) {
    SyntheticDevice device;
    device.name = u"Card";
    device.videoInfo2 = true;
    platform::dshow::RegisterSyntheticDevice(device);
    RecordingCapture capture(640);
    ASSERT_TRUE(capture.Build(&capture, u"Card", 640, 480, 15));
    EXPECT_TRUE(LastAcceptedFormat().videoInfo2);
    EXPECT_EQ(LastAcceptedFormat().width, 640);
    EXPECT_EQ(LastAcceptedFormat().height, 480);
    EXPECT_EQ(LastAcceptedFormat().interval, 666666);
    EXPECT_TRUE(capture.Run());
    ASSERT_TRUE(capture.WaitFrames(1));
    EXPECT_TRUE(capture.Stop());
    ExpectUprightPattern(capture.Frames()[0], 640, 480);
}

TEST_F(GraphTest, RefusedSizeFailsAtTheFormatStep) {
    SyntheticDevice device;
    device.name = u"Small";
    device.sizes = {{640, 480}};
    platform::dshow::RegisterSyntheticDevice(device);
    for (const auto& size : std::vector<SyntheticDevice::Size>{{320, 240}, {1920, 1080}, {0, 0}}) {
        platform::dshow::ClearInjectedResults();
        RecordingCapture capture;
        EXPECT_FALSE(capture.Build(&capture, u"Small", size.width, size.height, 30));
        EXPECT_NE(capture.m_source, nullptr);
        EXPECT_TRUE(FAILED(capture.m_lastResult));
        EXPECT_EQ(CallCount(Call::SetFormat), 1);
        EXPECT_EQ(CallCount(Call::CreateSampleGrabber), 0);
    }
    RecordingCapture capture;
    EXPECT_TRUE(capture.Build(&capture, u"Small", 640, 480, 30));
}

TEST_F(GraphTest, RateFasterThanOfferedIsRefused) {
    Register(u"Camera");
    RecordingCapture capture;
    EXPECT_FALSE(capture.Build(&capture, u"Camera", 320, 240, 60));
    EXPECT_EQ(CallCount(Call::SetFormat), 1);
}

// Which pointers a failed Build holds: what the steps before the failing call obtained.
enum Held : unsigned {
    None = 0,
    GraphHeld = 1,
    BuilderHeld = 2,
    ControlHeld = 4,
    SourceHeld = 8,
    GrabberHeld = 16,
    RendererHeld = 32,
};

struct StepCase {
    const char* name;
    Call call;
    int skip;
    unsigned heldOnFailure;
    unsigned createdBySuccess; // what a success code other than S_OK still hands out
};

void PrintTo(const StepCase& c, std::ostream* out) {
    *out << c.name;
}

class BuildStepTest : public CaptureFixture,
                      public ::testing::WithParamInterface<std::tuple<StepCase, HRESULT>> {};

TEST_P(BuildStepTest, StopsAtTheFirstCallThatIsNotExactlySOk) {
    const auto& [step, result] = GetParam();
    Register(u"Camera");
    InjectResult(step.call, result, step.skip);
    RecordingCapture capture;
    EXPECT_FALSE(capture.Build(&capture, u"Camera", 320, 240, 30));
    EXPECT_EQ(capture.m_lastResult, result);

    unsigned held = step.heldOnFailure;
    if (SUCCEEDED(result)) {
        held |= step.createdBySuccess;
    }
    EXPECT_EQ(capture.m_graph != nullptr, (held & GraphHeld) != 0);
    EXPECT_EQ(capture.m_builder != nullptr, (held & BuilderHeld) != 0);
    EXPECT_EQ(capture.m_control != nullptr, (held & ControlHeld) != 0);
    EXPECT_EQ(capture.m_source != nullptr, (held & SourceHeld) != 0);
    EXPECT_EQ(capture.m_grabberFilter != nullptr, (held & GrabberHeld) != 0);
    EXPECT_EQ(capture.m_renderer != nullptr, (held & RendererHeld) != 0);
    EXPECT_EQ(capture.m_grabber, nullptr);
    if (step.call != Call::RenderStream) {
        EXPECT_EQ(CallCount(Call::RenderStream), 0);
    }
    // Nothing was taken apart: the object still stops and goes away cleanly.
    capture.Stop();
}

const StepCase StepCases[] = {
    {"CreateFilterGraph", Call::CreateFilterGraph, 0, None, GraphHeld},
    {"CreateCaptureGraphBuilder", Call::CreateCaptureGraphBuilder, 0, GraphHeld, BuilderHeld},
    {"SetFiltergraph", Call::SetFiltergraph, 0, GraphHeld | BuilderHeld, None},
    {"QueryMediaControl", Call::QueryMediaControl, 0, GraphHeld | BuilderHeld, ControlHeld},
    {"BindToObject", Call::BindToObject, 0, GraphHeld | BuilderHeld | ControlHeld, SourceHeld},
    {"AddSourceFilter", Call::AddFilter, 0, GraphHeld | BuilderHeld | ControlHeld | SourceHeld,
     None},
    {"FindInterface", Call::FindInterface, 0, GraphHeld | BuilderHeld | ControlHeld | SourceHeld,
     None},
    {"GetFormat", Call::GetFormat, 0, GraphHeld | BuilderHeld | ControlHeld | SourceHeld, None},
    {"SetFormat", Call::SetFormat, 0, GraphHeld | BuilderHeld | ControlHeld | SourceHeld, None},
    {"CreateSampleGrabber", Call::CreateSampleGrabber, 0,
     GraphHeld | BuilderHeld | ControlHeld | SourceHeld, GrabberHeld},
    {"AddGrabberFilter", Call::AddFilter, 1,
     GraphHeld | BuilderHeld | ControlHeld | SourceHeld | GrabberHeld, None},
    {"QuerySampleGrabber", Call::QuerySampleGrabber, 0,
     GraphHeld | BuilderHeld | ControlHeld | SourceHeld | GrabberHeld, None},
    {"SetMediaType", Call::SetMediaType, 0,
     GraphHeld | BuilderHeld | ControlHeld | SourceHeld | GrabberHeld, None},
    {"SetOneShot", Call::SetOneShot, 0,
     GraphHeld | BuilderHeld | ControlHeld | SourceHeld | GrabberHeld, None},
    {"SetBufferSamples", Call::SetBufferSamples, 0,
     GraphHeld | BuilderHeld | ControlHeld | SourceHeld | GrabberHeld, None},
    {"SetCallback", Call::SetCallback, 0,
     GraphHeld | BuilderHeld | ControlHeld | SourceHeld | GrabberHeld, None},
    {"CreateNullRenderer", Call::CreateNullRenderer, 0,
     GraphHeld | BuilderHeld | ControlHeld | SourceHeld | GrabberHeld, RendererHeld},
    {"AddRendererFilter", Call::AddFilter, 2,
     GraphHeld | BuilderHeld | ControlHeld | SourceHeld | GrabberHeld | RendererHeld, None},
    {"RenderStream", Call::RenderStream, 0,
     GraphHeld | BuilderHeld | ControlHeld | SourceHeld | GrabberHeld | RendererHeld, None},
};

INSTANTIATE_TEST_SUITE_P(EveryCall, BuildStepTest,
                         ::testing::Combine(::testing::ValuesIn(StepCases),
                                            ::testing::Values(E_FAIL, S_FALSE)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == S_FALSE ? "_SFalse" : "_EFail");
                         });

TEST_F(GraphTest, DeviceWalkFailuresFailTheSourceStep) {
    Register(u"Camera");
    for (Call call : {Call::CreateDeviceEnumerator, Call::CreateClassEnumerator, Call::EnumNext,
                      Call::BindToStorage, Call::ReadProperty}) {
        for (HRESULT result : {E_FAIL, S_FALSE}) {
            platform::dshow::ClearInjectedResults();
            InjectResult(call, result);
            RecordingCapture capture;
            EXPECT_FALSE(capture.Build(&capture, u"Camera", 320, 240, 30));
            EXPECT_EQ(capture.m_source, nullptr);
            EXPECT_EQ(CallCount(Call::BindToObject), 0);
        }
    }
}

TEST_F(GraphTest, RunAcceptsAnySuccessCodeStopOnlySOk) {
    Register(u"Camera");
    const struct {
        HRESULT injected;
        bool run;
        bool stop;
    } cases[] = {{S_OK, true, true}, {S_FALSE, true, false}, {E_FAIL, false, false}};
    for (const auto& c : cases) {
        platform::dshow::ClearInjectedResults();
        RecordingCapture capture;
        ASSERT_TRUE(capture.Build(&capture, u"Camera", 160, 120, 30));
        InjectResult(Call::Run, c.injected);
        InjectResult(Call::Stop, c.injected);
        EXPECT_EQ(capture.Run(), c.run);
        EXPECT_EQ(capture.Stop(), c.stop);
        platform::dshow::ClearInjectedResults();
        capture.Stop();
    }
}

// Every size of the format list, from YUY2 and from MJPEG, arrives as bottom-up BGR.
struct FrameCase {
    LONG width;
    LONG height;
    LONG rate;
    SyntheticDevice::Encoding encoding;
};

void PrintTo(const FrameCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height << "@" << c.rate
         << (c.encoding == SyntheticDevice::Encoding::Mjpeg ? " MJPEG" : " YUY2");
}

class FrameTest : public CaptureFixture, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, FramesArriveBottomUpInBgrOrderAtTheSetSize) {
    const FrameCase& c = GetParam();
    SyntheticDevice device;
    device.name = u"Pattern";
    device.encoding = c.encoding;
    platform::dshow::RegisterSyntheticDevice(device);
    RecordingCapture capture(c.width);
    ASSERT_TRUE(capture.Build(&capture, u"Pattern", c.width, c.height, c.rate));
    ASSERT_TRUE(capture.Run());
    const bool arrived = capture.WaitFrames(2);
    EXPECT_TRUE(capture.Stop());
    ASSERT_TRUE(arrived);
    for (const auto& frame : capture.Frames()) {
        ExpectUprightPattern(frame, c.width, c.height);
    }
}

const FrameCase FrameCases[] = {
    {160, 120, 30, SyntheticDevice::Encoding::Yuy2},
    {176, 144, 30, SyntheticDevice::Encoding::Yuy2},
    {320, 240, 30, SyntheticDevice::Encoding::Yuy2},
    {352, 288, 30, SyntheticDevice::Encoding::Yuy2},
    {640, 480, 30, SyntheticDevice::Encoding::Yuy2},
    {704, 576, 30, SyntheticDevice::Encoding::Yuy2},
    {800, 600, 30, SyntheticDevice::Encoding::Yuy2},
    {1024, 768, 30, SyntheticDevice::Encoding::Yuy2},
    {1280, 720, 30, SyntheticDevice::Encoding::Yuy2},
    {1280, 960, 30, SyntheticDevice::Encoding::Yuy2},
    {1280, 1024, 30, SyntheticDevice::Encoding::Yuy2},
    {1600, 1190, 30, SyntheticDevice::Encoding::Yuy2},
    {1600, 1200, 30, SyntheticDevice::Encoding::Yuy2},
    {1920, 1080, 30, SyntheticDevice::Encoding::Yuy2},
    {320, 240, 5, SyntheticDevice::Encoding::Yuy2},
    {640, 480, 30, SyntheticDevice::Encoding::Mjpeg},
    {1280, 720, 15, SyntheticDevice::Encoding::Mjpeg},
};

INSTANTIATE_TEST_SUITE_P(Sizes, FrameTest, ::testing::ValuesIn(FrameCases), [](const auto& info) {
    const FrameCase& c = info.param;
    return std::to_string(c.width) + "x" + std::to_string(c.height) + "at" +
           std::to_string(c.rate) +
           (c.encoding == SyntheticDevice::Encoding::Mjpeg ? "Mjpeg" : "Yuy2");
});

TEST_F(GraphTest, FasterDeviceIsThinnedToTheRateAsked) {
    SyntheticDevice device;
    device.name = u"Fixed";
    device.minRate = 30;
    device.maxRate = 30;
    platform::dshow::RegisterSyntheticDevice(device);
    ExpectThinnedToTenFramesASecond(u"Fixed");
}

TEST_F(GraphTest, StopWaitsForTheCallbackThatIsRunning) {
    Register(u"Camera");
    RecordingCapture capture(160);
    ASSERT_TRUE(capture.Build(&capture, u"Camera", 160, 120, 30));
    capture.SetDelayMs(400);
    ASSERT_TRUE(capture.Run());
    // Wait until a callback is inside its delay, then stop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!capture.InCallback() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(capture.InCallback());
    EXPECT_TRUE(capture.Stop());
    EXPECT_FALSE(capture.InCallback());
    const size_t count = capture.Frames().size();
    EXPECT_GE(count, 1u);
    // Once its pipeline is gone, no frame can come at all: none came after Stop meanwhile.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (platform::dshow::LivePipelines() > 0 && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(platform::dshow::LivePipelines(), 0);
    EXPECT_EQ(capture.Frames().size(), count);
}

TEST_F(GraphTest, RunsAgainAfterStop) {
    Register(u"Camera");
    RecordingCapture capture(320);
    ASSERT_TRUE(capture.Build(&capture, u"Camera", 320, 240, 30));
    ASSERT_TRUE(capture.Run());
    ASSERT_TRUE(capture.WaitFrames(2));
    EXPECT_TRUE(capture.Stop());
    const size_t first = capture.Frames().size();
    ASSERT_TRUE(capture.Run());
    EXPECT_TRUE(capture.WaitFrames(first + 2));
    EXPECT_TRUE(capture.Stop());
}

TEST_F(GraphTest, DestroyedRunningAfterStopLeavesNothingBehind) {
    Register(u"Camera");
    for (int i = 0; i < 3; ++i) {
        auto capture = std::make_unique<RecordingCapture>(160);
        ASSERT_TRUE(capture->Build(capture.get(), u"Camera", 160, 120, 30));
        ASSERT_TRUE(capture->Run());
        ASSERT_TRUE(capture->WaitFrames(1));
        capture->Stop();
        capture.reset();
    }
}

// The cases below run on shortened clocks; these are the product's, which a graph runs on unless
// its maker hands it others: a start may take 20 s to its first frame, a lost camera is looked
// for every 2 s, a stall lasts at least 2 s and keeps its link for 10 s; Stop waits a quarter
// second whatever the clocks.
TEST_F(GraphTest, ProductClocksAreTheDefault) {
    const platform::dshow::CaptureClocks clocks;
    EXPECT_EQ(clocks.firstFrame, std::chrono::seconds(20));
    EXPECT_EQ(clocks.retryPause, std::chrono::seconds(2));
    EXPECT_EQ(clocks.stallFloor, std::chrono::seconds(2));
    EXPECT_EQ(clocks.stallKept, std::chrono::seconds(10));
    EXPECT_EQ(platform::dshow::StopWait, std::chrono::milliseconds(250));
}

// Each graph runs on the clocks its maker handed it, whatever another graph of the process runs
// on: of two cameras that never give a first frame, the one on short clocks is given up, and the
// one on the product's still starts.
TEST_F(GraphTest, EachGraphRunsOnTheClocksItWasHanded) {
    Register(u"Short");
    Register(u"Product");
    platform::dshow::SetSyntheticDeviceFrozen(u"Short", true);
    platform::dshow::SetSyntheticDeviceFrozen(u"Product", true);
    RecordingCapture shortened(160, ShortCaptureClocks());
    RecordingCapture product(160);
    ASSERT_TRUE(product.Build(&product, u"Product", 160, 120, 30));
    ASSERT_TRUE(shortened.Build(&shortened, u"Short", 160, 120, 30));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(product.Run());
    ASSERT_TRUE(shortened.Run());
    ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(shortened, 0, 10000));
    LONG code = 0;
    LONG_PTR param2 = -1;
    // Far within the product's 20 s to a first frame.
    if (std::chrono::steady_clock::now() - began < std::chrono::seconds(15)) {
        EXPECT_FALSE(product.NextEvent(code, param2, 0, true)) << code;
    }
    EXPECT_TRUE(shortened.Stop());
    EXPECT_TRUE(product.Stop());
}

// A device that goes away without a word (a PipeWire node whose publisher ended) only stops
// delivering: the graph sees the stall, tells of the loss, keeps looking, and takes the device
// up again when it is listed once more.
TEST_F(GraphTest, StalledDeviceIsLostAndTakenUpAgainWhenListedOnceMore) {
    Register(u"Camera");
    RecordingCapture capture(320, ShortCaptureClocks());
    ASSERT_TRUE(capture.Build(&capture, u"Camera", 320, 240, 30));
    ASSERT_TRUE(capture.Run());
    ASSERT_TRUE(capture.WaitFrames(2));

    platform::dshow::SetSyntheticDevicePresent(u"Camera", false);
    ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 0));
    const size_t whileLost = capture.Frames().size();
    // While it is not listed, the graph's looks for it (three or more here) find nothing.
    LONG code = 0;
    LONG_PTR param2 = -1;
    EXPECT_FALSE(capture.NextEvent(code, param2, int(ShortCaptureClocks().retryPause.count()) * 4));
    EXPECT_EQ(capture.Frames().size(), whileLost);

    platform::dshow::SetSyntheticDevicePresent(u"Camera", true);
    ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 1));
    EXPECT_TRUE(capture.WaitFrames(whileLost + 2));
    EXPECT_TRUE(capture.Stop());
    ExpectUprightPattern(capture.Frames().back(), 320, 240);
    // The stalled pipeline went with its run.
    EXPECT_EQ(platform::dshow::LivePipelines(), 0);
}

// A callback that holds the stream up for longer than a stall may last (a viewer that is slow
// to take its frames) is not a lost camera.
TEST_F(GraphTest, SlowCallbackIsNoStall) {
    Register(u"Camera");
    RecordingCapture capture(160, ShortCaptureClocks());
    ASSERT_TRUE(capture.Build(&capture, u"Camera", 160, 120, 30));
    ASSERT_TRUE(capture.Run());
    ASSERT_TRUE(capture.WaitFrames(1));
    // Each callback takes a third longer than a stall.
    capture.SetDelayMs(int(ShortCaptureClocks().stallFloor.count()) * 4 / 3);
    const size_t before = capture.Frames().size();
    ASSERT_TRUE(capture.WaitFrames(before + 2));
    capture.SetDelayMs(0);
    LONG code = 0;
    LONG_PTR param2 = -1;
    EXPECT_FALSE(capture.NextEvent(code, param2, 0));
    EXPECT_TRUE(capture.Stop());
}

// A frame callback that throws (out of memory, say) loses that frame; the exception never
// reaches GStreamer's C code and the frames after it still come.
class ThrowingCapture : public RecordingCapture {
public:
    using RecordingCapture::RecordingCapture;
    HRESULT BufferCB(double time, BYTE* buffer, LONG length) override {
        RecordingCapture::BufferCB(time, buffer, length);
        throw std::bad_alloc();
    }
};

TEST_F(GraphTest, ThrowingCallbackDropsTheFrameAndTheStreamGoesOn) {
    Register(u"Camera");
    ThrowingCapture capture(160);
    ASSERT_TRUE(capture.Build(&capture, u"Camera", 160, 120, 30));
    ASSERT_TRUE(capture.Run());
    EXPECT_TRUE(capture.WaitFrames(3));
    EXPECT_TRUE(capture.Stop());
}

// Counts GLib criticals: each is a GStreamer call made with an object that does not exist.
class CriticalCount {
public:
    CriticalCount() { m_previous = g_log_set_default_handler(&CriticalCount::Count, this); }
    ~CriticalCount() { g_log_set_default_handler(m_previous, nullptr); }
    int Count() const { return m_count; }

private:
    static void Count(const gchar*, GLogLevelFlags level, const gchar*, gpointer self) {
        if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
            ++static_cast<CriticalCount*>(self)->m_count;
        }
    }
    GLogFunc m_previous;
    std::atomic<int> m_count{0};
};

// A machine without one of the plugins the graph is made of: Build fails, cleanly.
TEST_F(GraphTest, MissingElementFailsTheBuild) {
    platform::dshow::SyntheticDevice mjpeg;
    mjpeg.name = u"MJPEG Camera";
    mjpeg.encoding = platform::dshow::SyntheticDevice::Encoding::Mjpeg;
    platform::dshow::RegisterSyntheticDevice(mjpeg);
    GstRegistry* registry = gst_registry_get();
    for (const char* element :
         {"appsrc", "appsink", "capsfilter", "videoconvert", "jpegenc", "jpegdec"}) {
        // Its plugin is loaded before it is taken out: a feature taken out unloaded cannot load
        // its plugin once it is put back, and the test may be the first in its process.
        using FeaturePtr = std::unique_ptr<GstPluginFeature, platform::dshow::GstObjectUnref>;
        const FeaturePtr found(gst_registry_lookup_feature(registry, element));
        const FeaturePtr feature(found != nullptr ? gst_plugin_feature_load(found.get()) : nullptr);
        ASSERT_NE(feature, nullptr) << element;
        gst_registry_remove_feature(registry, feature.get());
        {
            CriticalCount criticals;
            RecordingCapture capture(160);
            EXPECT_FALSE(capture.Build(&capture, u"MJPEG Camera", 160, 120, 30)) << element;
            EXPECT_EQ(criticals.Count(), 0) << element;
        }
        gst_registry_add_feature(registry, feature.get());
    }
    RecordingCapture capture(160);
    EXPECT_TRUE(capture.Build(&capture, u"MJPEG Camera", 160, 120, 30));
}

class PropertiesTest : public CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        Application();
    }
};

TEST_F(PropertiesTest, DialogListsTheTestCameraControlsAndAppliesAtOnce) {
    setenv("ORVELLE_TEST_CAMERA", "1", 1);
    const std::u16string name = platform::dshow::TestPatternCamera().name;
    RecordingCapture capture(320);
    ASSERT_TRUE(
        capture.Build(&capture, reinterpret_cast<const WCHAR*>(name.c_str()), 320, 240, 30));
    ASSERT_TRUE(capture.Run());
    ASSERT_TRUE(capture.WaitFrames(1));

    QWidget owner;
    QString title;
    QStringList patterns;
    bool sawBar = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        title = dialog->windowTitle();
        if (auto* bar = dialog->findChild<QCheckBox*>(QStringLiteral("control-2"))) {
            sawBar = bar->isChecked();
        }
        if (auto* pattern = dialog->findChild<QComboBox*>(QStringLiteral("control-1"))) {
            for (int i = 0; i < pattern->count(); ++i) {
                patterns << pattern->itemText(i);
            }
            pattern->setCurrentIndex(2);
            Q_EMIT pattern->activated(2);
        }
        dialog->reject();
    });
    EXPECT_TRUE(capture.ShowProperties(HwndFromWidget(&owner)));
    EXPECT_EQ(title, QStringLiteral("VideoCapture"));
    EXPECT_EQ(patterns, (QStringList{"Colour bands", "Gray ramp", "Black", "Webcam-like texture"}));
    EXPECT_TRUE(sawBar);
    EXPECT_EQ(CallCount(Call::OpenPropertyFrame), 1);

    // The change shows in the frames that follow: the top row turns black.
    const size_t seen = capture.Frames().size();
    ASSERT_TRUE(capture.WaitFrames(seen + 3));
    capture.Stop();
    const auto frames = capture.Frames();
    EXPECT_TRUE(Near(PixelAt(frames.back().topRow, 20), Black));

    // Put the camera back for the other tests: it is one per process.
    QTimer::singleShot(0, [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            if (auto* reset = dialog->findChild<QWidget*>(QStringLiteral("reset"))) {
                QMetaObject::invokeMethod(reset, "click");
            }
            dialog->reject();
        }
    });
    EXPECT_TRUE(capture.ShowProperties(HwndFromWidget(&owner)));
}

TEST_F(PropertiesTest, FailedFilterInfoOrPagesOpenNoFrame) {
    Register(u"Camera");
    for (Call call : {Call::QueryPropertyPages, Call::QueryFilterInfo, Call::GetPages}) {
        for (HRESULT result : {E_FAIL, S_FALSE}) {
            platform::dshow::ClearInjectedResults();
            RecordingCapture capture;
            ASSERT_TRUE(capture.Build(&capture, u"Camera", 160, 120, 30));
            InjectResult(call, result);
            EXPECT_FALSE(capture.ShowProperties(nullptr));
            EXPECT_EQ(CallCount(Call::OpenPropertyFrame), 0);
        }
    }
}

} // namespace

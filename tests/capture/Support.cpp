// SPDX-License-Identifier: MIT
// The capture tests' fixture, application and recording capture object.
#include "tests/capture/Support.h"

#include <QApplication>
#include <QComboBox>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/Devices.h"
#include "platform/win/QtHandle.h"

QApplication& Application() {
    static int argc = 1;
    static char name[] = "capture_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

QStringList ListedNames(bool audio) {
    QComboBox combo;
    ListDevices(HwndFromWidget(&combo), audio);
    QStringList names;
    for (int i = 0; i < combo.count(); ++i) {
        names << combo.itemText(i);
    }
    return names;
}

void CaptureFixture::SetUp() {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    unsetenv("ORVELLE_TEST_CAMERA");
    platform::dshow::SetRealDevicesShown(false);
    platform::dshow::ClearSyntheticDevices();
    platform::dshow::ClearInjectedResults();
}

void CaptureFixture::TearDown() {
    platform::dshow::ClearSyntheticDevices();
    platform::dshow::ClearInjectedResults();
    unsetenv("ORVELLE_TEST_CAMERA");
    CoUninitialize();
}

void CaptureFixture::Register(const std::u16string& name) {
    platform::dshow::SyntheticDevice device;
    device.name = name;
    platform::dshow::RegisterSyntheticDevice(device);
}

HRESULT RecordingCapture::BufferCB(double sampleTime, BYTE* buffer, LONG length) {
    m_inCallback = true;
    Frame frame;
    frame.time = sampleTime;
    frame.arrival = std::chrono::steady_clock::now();
    frame.length = length;
    const size_t row = size_t(m_width) * 3;
    if (buffer != nullptr && row > 0 && size_t(length) >= row) {
        frame.bottomRow.assign(buffer, buffer + row);
        frame.topRow.assign(buffer + size_t(length) - row, buffer + size_t(length));
    }
    if (const int delay = m_delayMs; delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames.push_back(std::move(frame));
    }
    m_arrived.notify_all();
    m_inCallback = false;
    return S_OK;
}

bool RecordingCapture::WaitFrames(size_t count, int seconds) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_arrived.wait_for(guard, std::chrono::seconds(seconds),
                              [&] { return m_frames.size() >= count; });
}

std::vector<RecordingCapture::Frame> RecordingCapture::Frames() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frames;
}

bool RecordingCapture::NextEvent(LONG& code, LONG_PTR& param2, int timeoutMs, bool starts) {
    IMediaEventEx* events = nullptr;
    if (m_graph == nullptr ||
        m_graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events)) != S_OK) {
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool got = false;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        LONG_PTR param1 = 0;
        got = events->GetEvent(&code, &param1, &param2, LONG(std::max<int64_t>(left.count(), 0))) ==
              S_OK;
    } while (got && code == EC_STATE_CHANGE && !starts);
    events->Release();
    return got;
}

std::string ReasonOf(RecordingCapture& capture) {
    ICaptureDiagnostics* diagnostics = nullptr;
    if (capture.m_graph == nullptr ||
        capture.m_graph->QueryInterface(IID_ICaptureDiagnostics,
                                        reinterpret_cast<void**>(&diagnostics)) != S_OK) {
        return {};
    }
    BSTR text = nullptr;
    std::string reason;
    if (diagnostics->GetReason(&text) == S_OK && text != nullptr) {
        for (UINT i = 0; i < SysStringLen(text); ++i) {
            // The tests' names and sizes are ASCII.
            reason += text[i] < 128 ? char(text[i]) : '?';
        }
    }
    SysFreeString(text);
    diagnostics->Release();
    return reason;
}

void ExpectThinnedToTenFramesASecond(const char16_t* device) {
    RecordingCapture capture(320);
    ASSERT_TRUE(capture.Build(&capture, device, 320, 240, 10));
    ASSERT_TRUE(capture.Run());
    const bool arrived = capture.WaitFrames(4);
    capture.Stop();
    ASSERT_TRUE(arrived);
    const auto frames = capture.Frames();
    for (size_t i = 1; i < frames.size(); ++i) {
        // A device that stamps a frame every 33 ms: only every third one may pass.
        EXPECT_GT(frames[i].time - frames[i - 1].time, 0.09) << i;
    }
}

void ExpectDeviceLostEvent(RecordingCapture& capture, LONG_PTR param2, int timeoutMs,
                           Trail* trail) {
    LONG code = 0;
    LONG_PTR told = -1;
    ASSERT_TRUE(capture.NextEvent(code, told, timeoutMs)) << (trail ? trail->All() : "");
    EXPECT_EQ(code, EC_DEVICE_LOST);
    EXPECT_EQ(told, param2);
}

platform::dshow::CaptureClocks ShortCaptureClocks() {
    platform::dshow::CaptureClocks clocks;
    clocks.firstFrame = std::chrono::milliseconds(1500);
    clocks.retryPause = std::chrono::milliseconds(300);
    clocks.stallFloor = std::chrono::milliseconds(1000);
    return clocks;
}

Trail::Trail() {
    gst_debug_set_threshold_for_name("orvelle-capture", GST_LEVEL_DEBUG);
    gst_debug_add_log_function(&Trail::Log, this, nullptr);
}

Trail::~Trail() {
    gst_debug_remove_log_function_by_data(this);
    gst_debug_unset_threshold_for_name("orvelle-capture");
}

bool Trail::Told(std::initializer_list<const char*> texts) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::string& line : m_lines) {
        bool all = true;
        for (const char* text : texts) {
            all = all && line.find(text) != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

std::string Trail::All() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string all;
    for (const std::string& line : m_lines) {
        all += line + "\n";
    }
    return all;
}

void Trail::Log(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint,
                GObject*, GstDebugMessage* message, gpointer data) {
    if (g_strcmp0(gst_debug_category_get_name(category), "orvelle-capture") != 0) {
        return;
    }
    auto* trail = static_cast<Trail*>(data);
    std::lock_guard<std::mutex> guard(trail->m_lock);
    trail->m_lines.emplace_back(gst_debug_message_get(message));
}

Bgr PixelAt(const std::vector<uint8_t>& row, LONG x) {
    const size_t at = size_t(x) * 3;
    if (at + 2 >= row.size()) {
        return {-1000, -1000, -1000};
    }
    return {row[at], row[at + 1], row[at + 2]};
}

bool Near(Bgr pixel, Bgr expected, int tolerance) {
    return std::abs(pixel.b - expected.b) <= tolerance &&
           std::abs(pixel.g - expected.g) <= tolerance &&
           std::abs(pixel.r - expected.r) <= tolerance;
}

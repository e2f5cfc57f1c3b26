// SPDX-License-Identifier: MIT
// The capture tests' fixture, application and recording capture object.
#include "tests/capture/Support.h"

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <thread>

QApplication& Application() {
    static int argc = 1;
    static char name[] = "capture_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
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

bool RecordingCapture::NextEvent(LONG& code, LONG_PTR& param2, int timeoutMs) {
    IMediaEventEx* events = nullptr;
    if (m_graph == nullptr ||
        m_graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events)) != S_OK) {
        return false;
    }
    LONG_PTR param1 = 0;
    const bool got = events->GetEvent(&code, &param1, &param2, timeoutMs) == S_OK;
    events->Release();
    return got;
}

ClocksForTest::ClocksForTest() {
    platform::dshow::CaptureClocks clocks;
    clocks.firstFrame = std::chrono::milliseconds(1500);
    clocks.retryPause = std::chrono::milliseconds(300);
    clocks.stallFloor = std::chrono::milliseconds(1000);
    platform::dshow::SetCaptureClocks(clocks);
}

ClocksForTest::~ClocksForTest() {
    platform::dshow::SetCaptureClocks({});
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

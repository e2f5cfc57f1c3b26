// SPDX-License-Identifier: MIT
// Shared by the capture tests: a clean layer per test, the Qt application, a recording graph.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "capture/VideoCapture.h"
#include "platform/dshow/testing/TestDevices.h"

class QApplication;

// The offscreen application the combo boxes and dialogs need; created once.
QApplication& Application();

// The names of the devices as the program lists them: the video devices, or the audio ones.
QStringList ListedNames(bool audio = false);

// Every test starts with COM up, no real devices, no synthetic ones and no injected results.
class CaptureFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static void Register(const std::u16string& name);
};

// A capture object whose steps and fields the tests can reach, and which records its frames.
class RecordingCapture : public CVideoCapture {
public:
    using CVideoCapture::AddGrabber;
    using CVideoCapture::AddRenderer;
    using CVideoCapture::AddSource;
    using CVideoCapture::CreateGraph;
    using CVideoCapture::m_builder;
    using CVideoCapture::m_control;
    using CVideoCapture::m_grabber;
    using CVideoCapture::m_grabberFilter;
    using CVideoCapture::m_graph;
    using CVideoCapture::m_lastResult;
    using CVideoCapture::m_renderer;
    using CVideoCapture::m_source;
    using CVideoCapture::SetStreamFormat;

    struct Frame {
        double time = 0;
        std::chrono::steady_clock::time_point arrival;
        LONG length = 0;
        std::vector<uint8_t> bottomRow; // first row of the buffer
        std::vector<uint8_t> topRow;    // last row of the buffer
    };

    explicit RecordingCapture(LONG width = 0, const platform::dshow::CaptureClocks& clocks = {})
        : CVideoCapture(clocks), m_width(width) {}

    HRESULT BufferCB(double sampleTime, BYTE* buffer, LONG length) override;
    // Waits until count frames have arrived; false when they did not within the bound.
    bool WaitFrames(size_t count, int seconds = 20);
    std::vector<Frame> Frames();
    // Waits for the graph's next event; false when none came within the bound. The first frame
    // of a start still on its way when Run returned (EC_STATE_CHANGE) comes or not, by how busy
    // the machine is: it is passed over unless starts is true.
    bool NextEvent(LONG& code, LONG_PTR& param2, int timeoutMs = 30000, bool starts = false);
    void SetRowWidth(LONG width) { m_width = width; }

    // Makes each BufferCB take this long, and tells whether one is running now.
    void SetDelayMs(int ms) { m_delayMs = ms; }
    bool InCallback() const { return m_inCallback; }

private:
    LONG m_width;
    std::atomic<int> m_delayMs{0};
    std::atomic<bool> m_inCallback{false};
    // Guards m_frames: the streaming thread appends, the test thread reads.
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<Frame> m_frames;
};

// What the graph says, for people, of why its start failed or its device is lost; empty for none.
std::string ReasonOf(RecordingCapture& capture);

// Runs the device at 320 x 240 and 10 frames a second and checks by the frames' times that no two
// came closer than 90 ms: a faster device is thinned to the rate asked.
void ExpectThinnedToTenFramesASecond(const char16_t* device);

// The capture layer's clocks shortened for a test's graph: a start delivers within 1.5 s, a lost
// device is looked for every 300 ms, a stall lasts 1 s.
platform::dshow::CaptureClocks ShortCaptureClocks();

// What the capture layer's debug category logs while it lives; any thread.
class Trail {
public:
    Trail();
    Trail(const Trail&) = delete;
    Trail& operator=(const Trail&) = delete;
    ~Trail();

    // Whether a line holds every one of the texts.
    bool Told(std::initializer_list<const char*> texts);
    std::string All();

private:
    static void Log(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint,
                    GObject*, GstDebugMessage* message, gpointer data);

    std::mutex m_lock; // guards m_lines: the threads that log append, the test reads
    std::vector<std::string> m_lines;
};

// Waits for the graph's next event, which must tell of the device lost (param2 0) or running again
// (1). No event within the bound is a fatal failure, told with the trail if one is given: call it
// in ASSERT_NO_FATAL_FAILURE.
void ExpectDeviceLostEvent(RecordingCapture& capture, LONG_PTR param2, int timeoutMs = 30000,
                           Trail* trail = nullptr);

struct Bgr {
    int b, g, r;
};
// The pixel at x of a BGR row.
Bgr PixelAt(const std::vector<uint8_t>& row, LONG x);
// Whether a pixel is within tolerance of a colour.
bool Near(Bgr pixel, Bgr expected, int tolerance = 24);

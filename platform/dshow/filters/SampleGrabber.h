// SPDX-License-Identifier: MIT
// The sample grabber: every frame converted to the system's frame and handed to BufferCB.
#pragma once

#include <gst/app/gstappsink.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dshow/filters/Filter.h"
#include "platform/dshow/frames/FramePath.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace platform::dshow {

class SampleGrabber;

// Between one pipeline's sink and the grabber. The graph cuts it when it gives the pipeline up,
// so a pipeline that outlives its run (its state change still blocked in the device) never
// reaches the grabber again; cutting waits for a frame on its way to BufferCB.
struct SinkLink {
    std::mutex lock; // guards grabber and firstFrame; held while a frame is handed to BufferCB
    SampleGrabber* grabber = nullptr;
    std::function<void()> firstFrame; // called once, for the first frame handed to BufferCB
};

class SampleGrabber final : public Filter<ISampleGrabber> {
public:
    ~SampleGrabber() override;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT SetOneShot(BOOL oneShot) override;
    HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override;
    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT SetBufferSamples(BOOL buffer) override;
    HRESULT GetCurrentBuffer(LONG* size, LONG* buffer) override;
    HRESULT GetCurrentSample(IMediaSample** sample) override;
    HRESULT SetCallback(ISampleGrabberCB* callback, LONG which) override;

    // For the graph.
    bool AcceptsRgb24() const;
    // A new sink that hands every frame of width x height to the callback through link.
    ElementPtr CreateSink(LONG width, LONG height, REFERENCE_TIME deliverEvery, bool sync,
                          const std::shared_ptr<SinkLink>& link);
    // Called before the graph runs: the next frame starts the rate count afresh.
    void Restart();

    // The frame path on the streaming thread: convert and call BufferCB. Public for the
    // benchmark, which drives it without a pipeline. delivered tells whether BufferCB was called.
    GstFlowReturn Deliver(GstSample* sample, bool* delivered = nullptr);

private:
    static GstFlowReturn OnNewSample(GstAppSink* sink, gpointer self);
    bool Due(GstClockTime pts);
    // Configures the frame path for caps when they are new; false when it cannot take them.
    bool FollowCaps(GstCaps* caps);
    // The buffer converted into the kept frame; null when it could not be.
    uint8_t* Keep(GstBuffer* buffer);
    // Calls BufferCB with the kept frame, when a callback is set.
    void CallBufferCB(GstBuffer* buffer, uint8_t* frame);

    GUID m_subtype = GUID_NULL;
    GUID m_majortype = GUID_NULL;
    std::atomic<bool> m_oneShot{false};
    std::atomic<bool> m_bufferSamples{false};
    std::atomic<bool> m_done{false}; // one-shot: the frame was delivered
    // Set on the window thread before the graph runs; read on the streaming thread.
    std::atomic<ISampleGrabberCB*> m_callback{nullptr};
    // The size and thinning of the frames: CreateSink writes them on the thread that builds a
    // pipeline, before the pipeline's link reaches the grabber, so never while frames arrive;
    // the streaming thread reads them (Deliver, Due), GetConnectedMediaType its caller's thread.
    LONG m_width = 0;
    LONG m_height = 0;
    REFERENCE_TIME m_deliverEvery = 0;

    // The streaming thread's own: written only there while the graph runs.
    FramePath m_path;
    CapsPtr m_pathCaps; // the caps m_path is configured for
    GstClockTime m_nextDue = GST_CLOCK_TIME_NONE;
    bool m_timed = true; // m_nextDue counts timestamps, else arrival times
    // Guards m_frame and m_frameValid: the streaming thread writes, GetCurrentBuffer reads.
    std::mutex m_frameLock;
    std::vector<uint8_t> m_frame;
    bool m_frameValid = false;
};

HRESULT CreateSampleGrabber(REFIID riid, void** object);

} // namespace platform::dshow

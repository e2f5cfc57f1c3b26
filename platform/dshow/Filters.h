// SPDX-License-Identifier: MIT
// The layer's filters and graph objects, as the graph sees them when it connects them.
#pragma once

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/ComObject.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/Device.h"
#include "platform/dshow/FramePath.h"

namespace orvelle::dshow {

extern const IID IID_IDeviceSource;

// The source filter's way to its device's controls, for the property frame.
struct IDeviceSource : IUnknown {
    virtual std::unique_ptr<ControlSet> OpenControls() = 0;
};

// QueryFilterInfo of a filter of that name in that graph (null when it is in none).
HRESULT FilterInfo(const std::u16string& name, IFilterGraph* graph, FILTER_INFO* info);

// IBaseFilter's bookkeeping, shared by the three filters. The graph pointer is not a
// reference: the graph holds its filters and tells them when it lets them go.
template <class... Extra> class Filter : public ComObject<IBaseFilter, Extra...> {
public:
    HRESULT QueryFilterInfo(FILTER_INFO* info) override {
        return FilterInfo(m_name, m_graph, info);
    }
    HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
        m_graph = graph;
        m_name = graph != nullptr && name != nullptr ? std::u16string(name) : std::u16string();
        return S_OK;
    }
    IFilterGraph* Graph() const { return m_graph; }

private:
    IFilterGraph* m_graph = nullptr;
    std::u16string m_name;
};

class SourceFilter final : public Filter<IAMStreamConfig, ISpecifyPropertyPages, IDeviceSource> {
public:
    explicit SourceFilter(std::shared_ptr<Device> device);

    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT SetFormat(AM_MEDIA_TYPE* type) override;
    HRESULT GetFormat(AM_MEDIA_TYPE** type) override;
    HRESULT GetNumberOfCapabilities(int* count, int* size) override;
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override;
    HRESULT GetPages(CAUUID* pages) override;
    std::unique_ptr<ControlSet> OpenControls() override;

    // For the graph: the format to ask for, how to thin the frames, and a new source element.
    const GstCaps* Format() const { return m_current.get(); }
    REFERENCE_TIME DeliverEvery() const { return m_deliverEvery; }
    bool NeedsClockSync() const;
    ElementPtr CreateSource();
    void MarkConnected() { m_connected = true; }
    std::u16string DeviceName() const;
    // Takes up a device that came back under the same name, when it still offers the format
    // set; any thread (the graph calls it between runs).
    bool TakeUp(std::shared_ptr<Device> device);

private:
    std::shared_ptr<Device> Current() const;

    // Guards m_device: replaced by TakeUp on the graph's watch thread.
    mutable std::mutex m_deviceLock;
    std::shared_ptr<Device> m_device;
    CapsPtr m_formats;
    CapsPtr m_current;
    REFERENCE_TIME m_deliverEvery = 0;
    bool m_connected = false;
};

class SampleGrabber;

// Between one pipeline's sink and the grabber. The graph cuts it when it gives the pipeline up,
// so a pipeline that outlives its run (its state change still blocked in the device) never
// reaches the grabber again; cutting waits for a frame on its way to BufferCB.
struct SinkLink {
    std::mutex lock;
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

    GUID m_subtype = GUID_NULL;
    GUID m_majortype = GUID_NULL;
    std::atomic<bool> m_oneShot{false};
    std::atomic<bool> m_bufferSamples{false};
    std::atomic<bool> m_done{false}; // one-shot: the frame was delivered
    // Set on the window thread before the graph runs; read on the streaming thread.
    std::atomic<ISampleGrabberCB*> m_callback{nullptr};
    LONG m_width = 0;
    LONG m_height = 0;
    REFERENCE_TIME m_deliverEvery = 0;

    // The streaming thread's own: written only there while the graph runs.
    FramePath m_path;
    GstCaps* m_pathCaps = nullptr;
    GstClockTime m_nextDue = GST_CLOCK_TIME_NONE;
    bool m_timed = true; // m_nextDue counts timestamps, else arrival times
    // Guards m_frame and m_frameValid: the streaming thread writes, GetCurrentBuffer reads.
    std::mutex m_frameLock;
    std::vector<uint8_t> m_frame;
    bool m_frameValid = false;
};

class NullRenderer final : public Filter<> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
};

HRESULT CreateSystemDeviceEnum(REFIID riid, void** object);
HRESULT CreateFilterGraph(REFIID riid, void** object);
HRESULT CreateCaptureGraphBuilder(REFIID riid, void** object);
HRESULT CreateSampleGrabber(REFIID riid, void** object);
HRESULT CreateNullRenderer(REFIID riid, void** object);

} // namespace orvelle::dshow

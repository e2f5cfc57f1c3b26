// SPDX-License-Identifier: MIT
// The filter graph: its faces (graph builder, media control, events, diagnostics, clocks) and its
// runs; the watch over its device (DeviceWatch) runs beside it while it runs.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/devices/Device.h"
#include "platform/dshow/filters/SampleGrabber.h"
#include "platform/dshow/graph/DeviceWatch.h"
#include "platform/dshow/graph/PipelineRun.h"
#include "platform/dshow/plumbing/ComObject.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace platform::dshow {

class NullRenderer;
class SourceFilter;

class FilterGraph final : public ComObject<IGraphBuilder, IMediaControl, IMediaEventEx,
                                           ICaptureDiagnostics, ICaptureClocks>,
                          private WatchedGraph {
public:
    ~FilterGraph() override;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override;
    HRESULT RemoveFilter(IBaseFilter* filter) override;

    // S_OK once the device delivered its first frame within a moment, a failure when it failed
    // within it (nothing of the run is then left with the caller), S_FALSE while it is still
    // starting: its events then tell the outcome. While it runs, a device that goes away is
    // given up and taken up again when it is back.
    HRESULT Run() override;
    HRESULT Pause() override { return E_NOTIMPL; }
    HRESULT Stop() override;
    HRESULT GetState(LONG, OAFilterState* state) override;

    HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeoutMs) override;
    HRESULT FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
    HRESULT SetNotifyCallback(void (*notify)(void*), void* context) override;

    // The graph's own reason first, then its filters' (a format the source refused).
    HRESULT GetReason(BSTR* reason) override;

    // Those of the next run; a run under way keeps its own.
    HRESULT SetClocks(const CaptureClocks& clocks) override;

    HRESULT Connect(SourceFilter* source, SampleGrabber* grabber, NullRenderer* renderer);

private:
    struct Entry {
        ComPtr<IBaseFilter> filter;
        std::u16string name;
    };

    // The faces.
    bool Named(const std::u16string& name) const;
    HRESULT RunConnected();
    HRESULT FiltersReason(BSTR* reason);

    // The runs. pipewire tells whether the run's source is PipeWire's, which shares the device
    // monitor's connection.
    HRESULT BuildPipeline(uint64_t run, ElementPtr& built, bool& pipewire);
    uint64_t NextRun();
    void HandGrabber(uint64_t run);
    RunNews AwaitFirstMoment();
    void EndEverything(bool wait);

    // What the watch asks of the graph.
    HRESULT BeginRun(bool& pipewire) override;
    void EndRun() override;
    void Post(LONG code, LONG_PTR param1, LONG_PTR param2) override;
    bool Diagnose(const std::string& reason) override;
    RunActivity Activity() override;

    std::vector<Entry> m_filters;
    bool m_connected = false;
    SourceFilter* m_source = nullptr;   // one of m_filters once connected
    SampleGrabber* m_grabber = nullptr; // one of m_filters once connected
    gint m_width = 0;
    gint m_height = 0;
    bool m_jpeg = false;
    std::shared_ptr<RunShared> m_shared = std::make_shared<RunShared>();
    // The current run's link to the grabber, and what reached its sink. The graph's caller
    // (Run, Stop) uses them while no watch runs, the watch thread while it runs.
    std::shared_ptr<SinkLink> m_link;
    std::shared_ptr<Arrivals> m_arrivals;
    bool m_running = false;
    CaptureClocks m_clocks;               // handed in; the product's until then
    std::unique_ptr<DeviceWatch> m_watch; // while it runs
    std::mutex m_notifyLock; // guards m_notify and its context; held while it is called
    void (*m_notify)(void*) = nullptr;
    void* m_notifyContext = nullptr;
};

HRESULT CreateFilterGraph(REFIID riid, void** object);

} // namespace platform::dshow

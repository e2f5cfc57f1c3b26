// SPDX-License-Identifier: MIT
// The filter graph: its filters, its media control, its events, its diagnostics and its runs.
#include "platform/dshow/graph/FilterGraph.h"

#include <chrono>
#include <string>
#include <vector>

#include "platform/dshow/filters/NullRenderer.h"
#include "platform/dshow/filters/SourceFilter.h"
#include "platform/dshow/plumbing/LayerState.h"
#include "platform/dshow/plumbing/Log.h"
#include "platform/dshow/plumbing/Utf16.h"
#include "platform/dshow/testing/CallResults.h"

namespace platform::dshow {

namespace {

// How long Run waits for the first frame or a failure before it leaves the outcome to the
// graph's events: its caller may be a window, and a device may take seconds to its first frame.
constexpr auto RunWait = std::chrono::milliseconds(200);

// Adds the elements to the pipeline and links them in their order.
bool AddAndLink(GstElement* pipeline, const std::vector<GstElement*>& chain) {
    for (GstElement* element : chain) {
        // The bin takes a reference of its own; the caller's go when it is done.
        if (!gst_bin_add(GST_BIN(pipeline), element)) {
            return false;
        }
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        if (!gst_element_link(chain[i - 1], chain[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

FilterGraph::~FilterGraph() {
    // Nothing waits here for a device that is slow to let go: its pipeline's thread does.
    EndEverything(false);
    for (auto& entry : m_filters) {
        entry.filter->JoinFilterGraph(nullptr, nullptr);
    }
}

HRESULT FilterGraph::QueryInterface(REFIID riid, void** object) {
    return QueryFromTable(riid, object,
                          {{&IID_IUnknown, static_cast<IGraphBuilder*>(this)},
                           {&IID_IFilterGraph, static_cast<IGraphBuilder*>(this)},
                           {&IID_IGraphBuilder, static_cast<IGraphBuilder*>(this)},
                           {&IID_IMediaControl, static_cast<IMediaControl*>(this),
                            &HandUnlessInjected<Call::QueryMediaControl>},
                           {&IID_IMediaEventEx, static_cast<IMediaEventEx*>(this)},
                           {&IID_ICaptureDiagnostics, static_cast<ICaptureDiagnostics*>(this)},
                           {&IID_ICaptureClocks, static_cast<ICaptureClocks*>(this)}});
}

HRESULT FilterGraph::SetClocks(const CaptureClocks& clocks) {
    // The watch of a run under way keeps its own copy.
    m_clocks = clocks;
    return S_OK;
}

HRESULT FilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
    return UnlessInjected(Call::AddFilter, [&]() -> HRESULT {
        if (filter == nullptr) {
            return E_POINTER;
        }
        for (const auto& entry : m_filters) {
            if (entry.filter == filter) {
                return E_INVALIDARG;
            }
        }
        std::u16string unique = name != nullptr ? std::u16string(name) : std::u16string();
        HRESULT result = S_OK;
        for (int n = 1; Named(unique); ++n) {
            unique = (name != nullptr ? std::u16string(name) : std::u16string()) + u" " +
                     Utf16FromUtf8(std::to_string(n).c_str());
            result = VFW_S_DUPLICATE_NAME;
        }
        filter->AddRef();
        m_filters.push_back({ComPtr<IBaseFilter>(filter), unique});
        filter->JoinFilterGraph(this, unique.c_str());
        return result;
    });
}

HRESULT FilterGraph::RemoveFilter(IBaseFilter* filter) {
    for (auto it = m_filters.begin(); it != m_filters.end(); ++it) {
        if (it->filter == filter) {
            if (m_connected) {
                return VFW_E_WRONG_STATE;
            }
            filter->JoinFilterGraph(nullptr, nullptr);
            m_filters.erase(it);
            return S_OK;
        }
    }
    return VFW_E_NOT_IN_GRAPH;
}

bool FilterGraph::Named(const std::u16string& name) const {
    for (const auto& entry : m_filters) {
        if (entry.name == name) {
            return true;
        }
    }
    return false;
}

HRESULT FilterGraph::Run() {
    return UnlessInjected(Call::Run, [&] { return RunConnected(); });
}

HRESULT FilterGraph::RunConnected() {
    if (!m_connected) {
        return VFW_E_NOT_CONNECTED;
    }
    EndEverything(true);
    Diagnose({});
    bool pipewire = false;
    const HRESULT built = BeginRun(pipewire);
    if (built != S_OK) {
        Diagnose("its pipeline could not be built");
        return built;
    }
    const RunNews news = AwaitFirstMoment();
    if (news.failed) {
        CAPTURE_WARNING("%s did not start: %s", m_source->Identity().Describe().c_str(),
                        news.reason.c_str());
        Diagnose(news.reason);
        EndRun();
        return E_FAIL;
    }
    m_running = true;
    m_watch = std::make_unique<DeviceWatch>(static_cast<WatchedGraph&>(*this), *m_source, m_shared,
                                            m_clocks);
    m_watch->Start(news.frame, pipewire);
    return news.frame ? S_OK : S_FALSE;
}

HRESULT FilterGraph::Stop() {
    return UnlessInjected(Call::Stop, [&]() -> HRESULT {
        EndEverything(true);
        return S_OK;
    });
}

HRESULT FilterGraph::GetState(LONG, OAFilterState* state) {
    if (state == nullptr) {
        return E_POINTER;
    }
    *state = m_running ? State_Running : State_Stopped;
    return S_OK;
}

HRESULT FilterGraph::GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeoutMs) {
    if (code == nullptr || param1 == nullptr || param2 == nullptr) {
        return E_POINTER;
    }
    std::unique_lock<std::mutex> guard(m_shared->lock);
    if (!m_shared->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                                    [&] { return !m_shared->events.empty(); })) {
        return E_ABORT;
    }
    const GraphEvent event = m_shared->events.front();
    m_shared->events.pop_front();
    *code = event.code;
    *param1 = event.param1;
    *param2 = event.param2;
    return S_OK;
}

HRESULT FilterGraph::SetNotifyCallback(void (*notify)(void*), void* context) {
    std::lock_guard<std::mutex> guard(m_notifyLock);
    m_notify = notify;
    m_notifyContext = context;
    return S_OK;
}

HRESULT FilterGraph::GetReason(BSTR* reason) {
    if (reason == nullptr) {
        return E_POINTER;
    }
    *reason = nullptr;
    std::string text;
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        text = m_shared->diagnosis;
    }
    if (text.empty()) {
        return FiltersReason(reason);
    }
    const std::u16string wide = Utf16FromUtf8(text.c_str());
    *reason = SysAllocStringLen(wide.data(), UINT(wide.size()));
    return *reason != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The first reason one of the filters gives; S_FALSE when none has one.
HRESULT FilterGraph::FiltersReason(BSTR* reason) {
    for (const auto& entry : m_filters) {
        ComPtr<ICaptureDiagnostics> filter;
        if (entry.filter->QueryInterface(IID_ICaptureDiagnostics, filter.Out()) == S_OK) {
            const HRESULT result = filter->GetReason(reason);
            if (result == S_OK) {
                return S_OK;
            }
        }
    }
    return S_FALSE;
}

HRESULT FilterGraph::Connect(SourceFilter* source, SampleGrabber* grabber, NullRenderer*) {
    if (m_connected) {
        return VFW_E_ALREADY_CONNECTED;
    }
    const GstCaps* format = source->Format();
    if (format == nullptr || !grabber->AcceptsRgb24()) {
        return VFW_E_CANNOT_CONNECT;
    }
    const GstStructure* s = gst_caps_get_structure(format, 0);
    if (!gst_structure_get_int(s, "width", &m_width) ||
        !gst_structure_get_int(s, "height", &m_height)) {
        return VFW_E_CANNOT_CONNECT;
    }
    m_jpeg = gst_structure_has_name(s, "image/jpeg");
    m_source = source;
    m_grabber = grabber;
    // A trial build: the chain links now or never. It never leaves the NULL state.
    ElementPtr trial;
    bool pipewire = false;
    const HRESULT result = BuildPipeline(0, trial, pipewire);
    m_link.reset();
    m_arrivals.reset();
    if (result != S_OK) {
        const TextPtr caps(gst_caps_to_string(format));
        CAPTURE_WARNING("%s cannot be connected in %s", source->Identity().Describe().c_str(),
                        caps.get());
        m_source = nullptr;
        m_grabber = nullptr;
        return result;
    }
    m_connected = true;
    source->MarkConnected();
    return S_OK;
}

bool FilterGraph::Diagnose(const std::string& reason) {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    if (m_shared->diagnosis == reason) {
        return false;
    }
    m_shared->diagnosis = reason;
    return true;
}

void FilterGraph::Post(LONG code, LONG_PTR param1, LONG_PTR param2) {
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        m_shared->events.push_back({code, param1, param2});
        m_shared->changed.notify_all();
    }
    std::lock_guard<std::mutex> guard(m_notifyLock);
    if (m_notify != nullptr) {
        m_notify(m_notifyContext);
    }
}

// Builds source ! caps [! jpegdec] ! videoconvert ! appsink. The converter only works when
// the device's raw format is not one the frame path takes as it is; otherwise it passes through.
HRESULT FilterGraph::BuildPipeline(uint64_t run, ElementPtr& built, bool& pipewire) {
    ElementPtr pipeline = Adopt(gst_pipeline_new("capture"));
    ElementPtr device = m_source->CreateSource();
    ElementPtr filter = Adopt(gst_element_factory_make("capsfilter", "format"));
    ElementPtr decoder = m_jpeg ? Adopt(gst_element_factory_make("jpegdec", "decoder")) : nullptr;
    ElementPtr convert = Adopt(gst_element_factory_make("videoconvert", "convert"));
    auto link = std::make_shared<SinkLink>();
    ElementPtr sink = m_grabber->CreateSink(m_width, m_height, m_source->DeliverEvery(),
                                            m_source->NeedsClockSync(), link);
    if (!pipeline || !device || !filter || (m_jpeg && !decoder) || !convert || !sink) {
        return VFW_E_CANNOT_CONNECT;
    }
    g_object_set(filter.get(), "caps", m_source->Format(), nullptr);
    pipewire = g_strcmp0(G_OBJECT_TYPE_NAME(device.get()), "GstPipeWireSrc") == 0;
    std::vector<GstElement*> chain{device.get(), filter.get()};
    if (decoder) {
        chain.push_back(decoder.get());
    }
    chain.push_back(convert.get());
    chain.push_back(sink.get());
    if (!AddAndLink(pipeline.get(), chain)) {
        return VFW_E_CANNOT_CONNECT;
    }
    auto arrivals = std::make_shared<Arrivals>();
    PadPtr pad(gst_element_get_static_pad(sink.get(), "sink"));
    if (!pad) {
        return VFW_E_CANNOT_CONNECT;
    }
    CountArrivals(pad.get(), arrivals);
    WatchBus(pipeline.get(), m_shared, run);
    built = std::move(pipeline);
    m_link = std::move(link);
    m_arrivals = std::move(arrivals);
    return S_OK;
}

// A new pipeline for a new run, played on its own thread; does not wait for it.
HRESULT FilterGraph::BeginRun(bool& pipewire) {
    const uint64_t run = NextRun();
    ElementPtr pipeline;
    pipewire = false;
    const HRESULT built = BuildPipeline(run, pipeline, pipewire);
    if (built != S_OK) {
        CAPTURE_WARNING("%s did not start: its pipeline could not be built",
                        m_source->Identity().Describe().c_str());
        m_link.reset();
        m_arrivals.reset();
        return built;
    }
    m_grabber->Restart();
    HandGrabber(run);
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        ++m_shared->pipelines;
    }
    CountPipeline(1, pipewire);
    StartPipeline(m_shared, run, std::move(pipeline), pipewire);
    return S_OK;
}

// A new run number, with nothing told of the run yet.
uint64_t FilterGraph::NextRun() {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    const uint64_t run = ++m_shared->run;
    m_shared->stateDone = false;
    m_shared->failed = false;
    m_shared->frame = false;
    m_shared->reason.clear();
    m_shared->changed.notify_all();
    return run;
}

// Links the new pipeline's sink to the grabber; the first frame it hands on is told to the run.
void FilterGraph::HandGrabber(uint64_t run) {
    std::lock_guard<std::mutex> guard(m_link->lock);
    m_link->grabber = m_grabber;
    m_link->firstFrame = [shared = m_shared, run] {
        std::lock_guard<std::mutex> lock(shared->lock);
        if (shared->run == run) {
            shared->frame = true;
            shared->changed.notify_all();
        }
    };
}

// What a new run told within a moment: its first frame, or its failure.
RunNews FilterGraph::AwaitFirstMoment() {
    std::unique_lock<std::mutex> guard(m_shared->lock);
    m_shared->changed.wait_for(guard, RunWait, [&] { return m_shared->frame || m_shared->failed; });
    RunNews news;
    news.failed = m_shared->failed;
    news.frame = m_shared->frame && !news.failed;
    news.reason = m_shared->reason;
    return news;
}

RunActivity FilterGraph::Activity() {
    RunActivity activity;
    if (!m_arrivals || !m_link) {
        return activity;
    }
    activity.linked = true;
    activity.arrived = m_arrivals->count.load(std::memory_order_relaxed);
    activity.handing = !m_link->lock.try_lock();
    if (!activity.handing) {
        m_link->lock.unlock();
    }
    return activity;
}

// Cuts the grabber off the current pipeline (waiting for a frame on its way to BufferCB) and
// ends its run, so that its thread tears it down.
void FilterGraph::EndRun() {
    if (m_link) {
        std::lock_guard<std::mutex> guard(m_link->lock);
        m_link->grabber = nullptr;
        m_link->firstFrame = nullptr;
    }
    m_link.reset();
    m_arrivals.reset();
    std::lock_guard<std::mutex> guard(m_shared->lock);
    ++m_shared->run;
    m_shared->changed.notify_all();
}

void FilterGraph::EndEverything(bool wait) {
    m_watch.reset();
    m_running = false;
    EndRun();
    if (!wait) {
        return;
    }
    // Normally the device lets go at once, and a next run finds it free; one that does not is
    // left to its pipeline's thread.
    std::unique_lock<std::mutex> guard(m_shared->lock);
    m_shared->changed.wait_for(guard, StopWait, [&] { return m_shared->pipelines == 0; });
}

HRESULT CreateFilterGraph(REFIID riid, void** object) {
    return UnlessInjected(Call::CreateFilterGraph,
                          [&] { return CreateObject<FilterGraph>(riid, object); });
}

} // namespace platform::dshow

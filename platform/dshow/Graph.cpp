// SPDX-License-Identifier: MIT
// The filter graph with its media control and events (GStreamer pipelines run off the caller's
// thread), and the capture graph builder.
#include "platform/dshow/Graph.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/DeviceList.h"
#include "platform/dshow/Log.h"
#include "platform/dshow/NullRenderer.h"
#include "platform/dshow/SampleGrabber.h"
#include "platform/dshow/SourceFilter.h"
#include "platform/dshow/TestHooks.h"
#include "platform/dshow/Utf16.h"

namespace platform::dshow {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a start may take, the first frame included: a device that needs longer (a
// PipeWire stream that is never linked blocks in its state change for half a minute) fails it.
constexpr auto StartWait = std::chrono::seconds(4);
// How long Stop waits for a pipeline to let its device go before it leaves that to the
// pipeline's own thread.
constexpr auto StopWait = std::chrono::seconds(3);
// While a device is lost, how often the graph looks for it again, besides when the system
// tells of a device of its name (a device may come back under another provider's news).
constexpr auto RetryPause = std::chrono::seconds(2);
// A running device that delivers nothing for this many of its frame intervals, and never for
// less than StallFloor, is taken as lost: a PipeWire source whose node went away just stalls,
// with neither an error nor the stream's end.
constexpr int StallIntervals = 3;
constexpr auto StallFloor = std::chrono::seconds(2);
// Pipelines of given-up runs that may still hang in their device before a retry waits for
// them to let go.
constexpr int MaxHungPipelines = 3;

struct Event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
};

// What the graph shares with the threads of its pipelines, their buses and the sink. Every
// pipeline has a run number; a run ends when the number moves on, and its pipeline's thread
// then tears it down.
struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t run = 0;
    // Of the current run, all under lock: StartRun clears them (on the window thread in Run, on
    // the watch thread when it takes a device up again) and waits on them; the pipeline's thread
    // sets stateDone (and failed when the state change fails), the bus handler sets failed on the
    // thread that posts an error or the end, the sink's first-frame call sets frame on the
    // streaming thread. The watch reads failed.
    bool stateDone = false; // the state change to playing has returned
    bool failed = false;    // it failed, or the pipeline posted an error or its end
    bool frame = false;     // a frame reached BufferCB
    std::string reason;     // why it failed, for the log: the first cause told
    // Of the graph.
    bool stopping = false; // the watch thread is to end
    int pipelines = 0;     // not yet torn down
    std::deque<Event> events;
};

// Frames that reached the sink in one run, thinned or not; the watch reads it to see a stall.
struct Arrivals {
    std::atomic<uint64_t> count{0};
};

void DeleteArrivals(gpointer data) {
    delete static_cast<std::shared_ptr<Arrivals>*>(data);
}

GstPadProbeReturn CountArrival(GstPad*, GstPadProbeInfo*, gpointer data) {
    (*static_cast<std::shared_ptr<Arrivals>*>(data))->count.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

struct BusTag {
    std::shared_ptr<Shared> shared;
    uint64_t run;
};

void DeleteBusTag(gpointer data) {
    delete static_cast<BusTag*>(data);
}

// What an error or the stream's end says: the device's own message and its debug detail.
std::string FailureOf(GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) {
        return "the stream ended";
    }
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string reason = std::string("error: ") + (error != nullptr ? error->message : "unknown");
    if (debug != nullptr) {
        reason += std::string(" (") + debug + ")";
    }
    g_clear_error(&error);
    g_free(debug);
    return reason;
}

// Messages are dropped as they are posted, so nothing piles up over a long run; an error or
// the stream's end (a camera unplugged, say) ends the run's hope of delivering.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS) {
        auto* tag = static_cast<BusTag*>(data);
        std::string reason = FailureOf(message);
        std::lock_guard<std::mutex> guard(tag->shared->lock);
        if (tag->shared->run == tag->run) {
            if (tag->shared->reason.empty()) {
                tag->shared->reason = std::move(reason);
            }
            tag->shared->failed = true;
            tag->shared->changed.notify_all();
        }
    }
    // A dropped message is the handler's to free; each one holds its source, and so the
    // whole pipeline, alive.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// The life of one pipeline, on a thread of its own: the state change (which a device may
// block in for long), then, once its run has ended, the teardown. A run given up while the
// state change still blocks is thus cleaned up when the device lets go, never on the caller.
void PipelineThread(std::shared_ptr<Shared> shared, uint64_t run, GstElement* pipeline) {
    const bool ok = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    {
        std::unique_lock<std::mutex> guard(shared->lock);
        if (shared->run == run) {
            shared->stateDone = true;
            if (!ok && shared->reason.empty()) {
                shared->reason = "its state change to playing failed";
            }
            shared->failed = shared->failed || !ok;
            shared->changed.notify_all();
        }
        shared->changed.wait(guard, [&] { return shared->run != run; });
    }
    // Setting NULL joins the streaming threads.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    BusPtr bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    gst_object_unref(pipeline);
    std::lock_guard<std::mutex> guard(shared->lock);
    CountPipeline(-1);
    --shared->pipelines;
    shared->changed.notify_all();
}

class FilterGraph final : public ComObject<IGraphBuilder, IMediaControl, IMediaEventEx> {
public:
    ~FilterGraph() override {
        EndEverything();
        for (auto& entry : m_filters) {
            entry.filter->JoinFilterGraph(nullptr, nullptr);
            entry.filter->Release();
        }
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return QueryFromTable(riid, object,
                              {{&IID_IUnknown, static_cast<IGraphBuilder*>(this)},
                               {&IID_IFilterGraph, static_cast<IGraphBuilder*>(this)},
                               {&IID_IGraphBuilder, static_cast<IGraphBuilder*>(this)},
                               {&IID_IMediaControl, static_cast<IMediaControl*>(this),
                                &HandUnlessInjected<Call::QueryMediaControl>},
                               {&IID_IMediaEventEx, static_cast<IMediaEventEx*>(this)}});
    }

    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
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
            m_filters.push_back({filter, unique});
            filter->JoinFilterGraph(this, unique.c_str());
            return result;
        });
    }

    HRESULT RemoveFilter(IBaseFilter* filter) override {
        for (auto it = m_filters.begin(); it != m_filters.end(); ++it) {
            if (it->filter == filter) {
                if (m_connected) {
                    return VFW_E_WRONG_STATE;
                }
                filter->JoinFilterGraph(nullptr, nullptr);
                filter->Release();
                m_filters.erase(it);
                return S_OK;
            }
        }
        return VFW_E_NOT_IN_GRAPH;
    }

    // Returns once the device delivered its first frame (S_OK), failed, or took longer than
    // the start may take; in the last two cases nothing of the run is left with the caller.
    // While it runs, a device that goes away is given up and taken up again when it is back.
    HRESULT Run() override {
        return UnlessInjected(Call::Run, [&]() -> HRESULT {
            if (!m_connected) {
                return VFW_E_NOT_CONNECTED;
            }
            EndEverything();
            const HRESULT result = StartRun(Clock::now() + StartWait);
            if (result != S_OK) {
                return result;
            }
            m_running = true;
            m_watch = std::thread([this] { Watch(); });
            return S_OK;
        });
    }

    HRESULT Pause() override { return E_NOTIMPL; }

    HRESULT Stop() override {
        return UnlessInjected(Call::Stop, [&]() -> HRESULT {
            EndEverything();
            return S_OK;
        });
    }

    HRESULT GetState(LONG, OAFilterState* state) override {
        if (state == nullptr) {
            return E_POINTER;
        }
        *state = m_running ? State_Running : State_Stopped;
        return S_OK;
    }

    HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeoutMs) override {
        if (code == nullptr || param1 == nullptr || param2 == nullptr) {
            return E_POINTER;
        }
        std::unique_lock<std::mutex> guard(m_shared->lock);
        if (!m_shared->changed.wait_for(guard,
                                        std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                                        [&] { return !m_shared->events.empty(); })) {
            return E_ABORT;
        }
        const Event event = m_shared->events.front();
        m_shared->events.pop_front();
        *code = event.code;
        *param1 = event.param1;
        *param2 = event.param2;
        return S_OK;
    }

    HRESULT FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }

    HRESULT SetNotifyCallback(void (*notify)(void*), void* context) override {
        std::lock_guard<std::mutex> guard(m_notifyLock);
        m_notify = notify;
        m_notifyContext = context;
        return S_OK;
    }

    HRESULT Connect(SourceFilter* source, SampleGrabber* grabber, NullRenderer* renderer);

private:
    struct Entry {
        IBaseFilter* filter; // one reference
        std::u16string name;
    };

    bool Named(const std::u16string& name) const {
        for (const auto& entry : m_filters) {
            if (entry.name == name) {
                return true;
            }
        }
        return false;
    }

    HRESULT BuildPipeline(uint64_t run, ElementPtr& built);
    HRESULT StartRun(Clock::time_point deadline);
    void EndRun();
    void EndEverything();
    void Watch();
    bool TryReturn();
    bool Stalled(Clock::time_point now);
    Clock::duration StallAfter() const;
    void Post(LONG code, LONG_PTR param2);

    std::vector<Entry> m_filters;
    bool m_connected = false;
    SourceFilter* m_source = nullptr;   // one of m_filters once connected
    SampleGrabber* m_grabber = nullptr; // one of m_filters once connected
    gint m_width = 0;
    gint m_height = 0;
    bool m_jpeg = false;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    // The current run's link to the grabber. The window thread uses it while no watch thread
    // runs, the watch thread while it runs.
    std::shared_ptr<SinkLink> m_link;
    std::shared_ptr<Arrivals> m_arrivals;
    // The watch thread's own: what it last saw of the current run.
    uint64_t m_seenArrivals = 0;
    Clock::time_point m_lastActivity{};
    bool m_running = false;
    std::thread m_watch;
    std::mutex m_notifyLock; // held while the notification is called
    void (*m_notify)(void*) = nullptr;
    void* m_notifyContext = nullptr;
};

// Builds source ! caps [! jpegdec] ! videoconvert ! appsink. The converter only works when
// the device's raw format is not one the frame path takes as it is; otherwise it passes through.
HRESULT FilterGraph::BuildPipeline(uint64_t run, ElementPtr& built) {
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
    std::vector<GstElement*> chain{device.get(), filter.get()};
    if (decoder) {
        chain.push_back(decoder.get());
    }
    chain.push_back(convert.get());
    chain.push_back(sink.get());
    for (GstElement* element : chain) {
        // The bin takes a reference of its own; ours go when this returns.
        if (!gst_bin_add(GST_BIN(pipeline.get()), element)) {
            return VFW_E_CANNOT_CONNECT;
        }
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        if (!gst_element_link(chain[i - 1], chain[i])) {
            return VFW_E_CANNOT_CONNECT;
        }
    }
    auto arrivals = std::make_shared<Arrivals>();
    PadPtr pad(gst_element_get_static_pad(sink.get(), "sink"));
    if (!pad) {
        return VFW_E_CANNOT_CONNECT;
    }
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &CountArrival,
                      new std::shared_ptr<Arrivals>(arrivals), &DeleteArrivals);
    BusPtr bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), &OnBusMessage, new BusTag{m_shared, run}, &DeleteBusTag);
    built = std::move(pipeline);
    m_link = std::move(link);
    m_arrivals = std::move(arrivals);
    return S_OK;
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
    const HRESULT result = BuildPipeline(0, trial);
    m_link.reset();
    m_arrivals.reset();
    if (result != S_OK) {
        gchar* caps = gst_caps_to_string(format);
        CAPTURE_WARNING("%s cannot be connected in %s", source->Identity().Describe().c_str(),
                        caps);
        g_free(caps);
        m_source = nullptr;
        m_grabber = nullptr;
        return result;
    }
    m_connected = true;
    source->MarkConnected();
    return S_OK;
}

// A new pipeline, played on its own thread; waits until the first frame reached BufferCB, the
// device failed, the deadline passed or the graph stops.
HRESULT FilterGraph::StartRun(Clock::time_point deadline) {
    uint64_t run = 0;
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        run = ++m_shared->run;
        m_shared->stateDone = false;
        m_shared->failed = false;
        m_shared->frame = false;
        m_shared->reason.clear();
        m_shared->changed.notify_all();
    }
    ElementPtr pipeline;
    const HRESULT built = BuildPipeline(run, pipeline);
    if (built != S_OK) {
        CAPTURE_WARNING("%s did not start: its pipeline could not be built",
                        m_source->Identity().Describe().c_str());
        m_link.reset();
        m_arrivals.reset();
        return built;
    }
    m_grabber->Restart();
    {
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
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        ++m_shared->pipelines;
    }
    CountPipeline(1);
    std::thread(PipelineThread, m_shared, run, pipeline.release()).detach();

    bool started = false;
    std::string reason;
    {
        std::unique_lock<std::mutex> guard(m_shared->lock);
        m_shared->changed.wait_until(guard, deadline, [&] {
            return m_shared->frame || m_shared->failed || m_shared->stopping;
        });
        started = m_shared->frame && !m_shared->failed && !m_shared->stopping;
        reason = m_shared->failed     ? m_shared->reason
                 : m_shared->stopping ? std::string("the graph was stopped")
                 : m_shared->stateDone
                     ? std::string("no frame came within the start's bound")
                     : std::string("its state change did not return within the start's bound");
    }
    if (started) {
        m_seenArrivals = m_arrivals->count.load(std::memory_order_relaxed);
        m_lastActivity = Clock::now();
        return S_OK;
    }
    CAPTURE_WARNING("%s did not start: %s", m_source->Identity().Describe().c_str(),
                    reason.c_str());
    EndRun();
    return VFW_E_TIMEOUT;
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

void FilterGraph::EndEverything() {
    if (m_watch.joinable()) {
        {
            std::lock_guard<std::mutex> guard(m_shared->lock);
            m_shared->stopping = true;
            m_shared->changed.notify_all();
        }
        m_watch.join();
        std::lock_guard<std::mutex> guard(m_shared->lock);
        m_shared->stopping = false;
    }
    m_running = false;
    EndRun();
    // Normally the device lets go at once; one that does not is left to its pipeline's thread.
    std::unique_lock<std::mutex> guard(m_shared->lock);
    m_shared->changed.wait_for(guard, StopWait, [&] { return m_shared->pipelines == 0; });
}

void FilterGraph::Post(LONG code, LONG_PTR param2) {
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        m_shared->events.push_back({code, reinterpret_cast<LONG_PTR>(m_source), param2});
        m_shared->changed.notify_all();
    }
    std::lock_guard<std::mutex> guard(m_notifyLock);
    if (m_notify != nullptr) {
        m_notify(m_notifyContext);
    }
}

// The device's frame interval, or the one asked for when it names none.
Clock::duration FilterGraph::StallAfter() const {
    Clock::duration interval = std::chrono::nanoseconds(int64_t(m_source->DeliverEvery()) * 100);
    const GstStructure* s = gst_caps_get_structure(m_source->Format(), 0);
    gint num = 0;
    gint den = 0;
    if (gst_structure_get_fraction(s, "framerate", &num, &den) && num > 0 && den > 0) {
        interval =
            std::chrono::nanoseconds(gst_util_uint64_scale(GST_SECOND, guint64(den), guint64(num)));
    }
    return std::max<Clock::duration>(StallIntervals * interval, StallFloor);
}

// Whether the current run has delivered nothing for too long. A frame still on its way to
// BufferCB (a slow viewer holds the streaming thread) keeps the run alive.
bool FilterGraph::Stalled(Clock::time_point now) {
    if (!m_arrivals || !m_link) {
        return false;
    }
    const uint64_t arrived = m_arrivals->count.load(std::memory_order_relaxed);
    bool busy = !m_link->lock.try_lock();
    if (!busy) {
        m_link->lock.unlock();
    }
    if (busy || arrived != m_seenArrivals) {
        m_seenArrivals = arrived;
        m_lastActivity = now;
        return false;
    }
    return now - m_lastActivity > StallAfter();
}

// Takes up the device again when it is listed with the same format: each listed device that
// is the same one (two of one name and no identity to tell them apart are both tried).
bool FilterGraph::TryReturn() {
    const std::string lost = m_source->Identity().Describe();
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        if (m_shared->pipelines >= MaxHungPipelines) {
            CAPTURE_INFO("%s: not looked for while %d pipelines still hang in their device",
                         lost.c_str(), m_shared->pipelines);
            return false;
        }
    }
    bool listed = false;
    for (auto& device : EnumerateDevices(false)) {
        if (!m_source->Identity().Matches(device->Identity())) {
            continue;
        }
        listed = true;
        const std::string candidate = device->Identity().Describe();
        CAPTURE_INFO("taking up %s as %s", lost.c_str(), candidate.c_str());
        if (!m_source->TakeUp(device)) {
            continue;
        }
        if (StartRun(Clock::now() + StartWait) == S_OK) {
            CAPTURE_INFO("%s runs again as %s", lost.c_str(), candidate.c_str());
            return true;
        }
    }
    if (!listed) {
        CAPTURE_DEBUG("%s is not listed", lost.c_str());
    }
    return false;
}

// While the graph runs: a device that fails, stalls or leaves the system's list is given up
// (event EC_DEVICE_LOST, 0); while it is lost, it is looked for now and then, and at once when
// the monitor lists a device of its name; one that offers the same format is taken up
// (EC_DEVICE_LOST, 1).
void FilterGraph::Watch() {
    // Only the system's devices have news; synthetic ones are looked for now and then.
    std::unique_ptr<DeviceNews> news;
    if (RealDevicesShown()) {
        news = std::make_unique<DeviceNews>(m_source->Identity(), m_source->DeviceHandle());
    }
    bool lost = false;
    Clock::time_point nextTry{};
    for (;;) {
        bool failed = false;
        std::string reason;
        {
            std::unique_lock<std::mutex> guard(m_shared->lock);
            m_shared->changed.wait_for(guard, std::chrono::milliseconds(100), [&] {
                return m_shared->stopping || (!lost && m_shared->failed);
            });
            if (m_shared->stopping) {
                break;
            }
            failed = m_shared->failed;
            reason = m_shared->reason;
        }
        bool removed = false;
        bool added = false;
        if (news) {
            news->Take(added, removed);
        }
        const auto now = Clock::now();
        if (!lost && (failed || removed || Stalled(now))) {
            if (!failed) {
                reason =
                    removed
                        ? std::string("the system removed it")
                        : "it delivered nothing for " +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 StallAfter())
                                                 .count()) +
                              " ms";
            }
            CAPTURE_WARNING("%s is lost: %s", m_source->Identity().Describe().c_str(),
                            reason.c_str());

            lost = true;
            EndRun();
            Post(EC_DEVICE_LOST, 0);
            nextTry = now + RetryPause;
        }
        if (!lost || (!added && now < nextTry)) {
            continue;
        }
        if (TryReturn()) {
            if (news) {
                news->Follow(m_source->DeviceHandle());
            }
            lost = false;

            Post(EC_DEVICE_LOST, 1);
        } else {
            nextTry = Clock::now() + RetryPause;
        }
    }
}

class CaptureGraphBuilder final : public ComObject<ICaptureGraphBuilder2> {
public:
    ~CaptureGraphBuilder() override {
        if (m_graph != nullptr) {
            m_graph->Release();
        }
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return QueryFromTable(
            riid, object,
            {{&IID_IUnknown, static_cast<ICaptureGraphBuilder2*>(this)},
             {&IID_ICaptureGraphBuilder2, static_cast<ICaptureGraphBuilder2*>(this)}});
    }

    HRESULT SetFiltergraph(IGraphBuilder* graph) override {
        return UnlessInjected(Call::SetFiltergraph, [&]() -> HRESULT {
            if (graph == nullptr) {
                return E_POINTER;
            }
            if (m_graph != nullptr) {
                return E_UNEXPECTED;
            }
            graph->AddRef();
            m_graph = graph;
            return S_OK;
        });
    }

    HRESULT GetFiltergraph(IGraphBuilder** graph) override {
        if (graph == nullptr) {
            return E_POINTER;
        }
        *graph = m_graph;
        if (m_graph == nullptr) {
            return E_UNEXPECTED;
        }
        m_graph->AddRef();
        return S_OK;
    }

    HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                          void** object) override {
        return UnlessInjected(Call::FindInterface, [&]() -> HRESULT {
            if (object == nullptr) {
                return E_POINTER;
            }
            *object = nullptr;
            if (filter == nullptr) {
                return E_POINTER;
            }
            if ((category != nullptr && !(*category == PIN_CATEGORY_CAPTURE)) ||
                (type != nullptr && !(*type == MEDIATYPE_Video))) {
                return E_NOINTERFACE;
            }
            // The capture output's interfaces live on the source filter itself.
            if (dynamic_cast<SourceFilter*>(filter) == nullptr) {
                return E_NOINTERFACE;
            }
            return filter->QueryInterface(riid, object);
        });
    }

    HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                         IBaseFilter* intermediate, IBaseFilter* sink) override {
        return UnlessInjected(Call::RenderStream, [&]() -> HRESULT {
            if (m_graph == nullptr) {
                return E_UNEXPECTED;
            }
            if (source == nullptr) {
                return E_POINTER;
            }
            if ((category != nullptr && !(*category == PIN_CATEGORY_CAPTURE)) ||
                (type != nullptr && !(*type == MEDIATYPE_Video))) {
                return E_INVALIDARG;
            }
            IBaseFilter* sourceFilter = nullptr;
            if (source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&sourceFilter)) !=
                S_OK) {
                return E_INVALIDARG;
            }
            auto* device = dynamic_cast<SourceFilter*>(sourceFilter);
            sourceFilter->Release();
            auto* grabber = dynamic_cast<SampleGrabber*>(intermediate);
            auto* renderer = dynamic_cast<NullRenderer*>(sink);
            auto* graph = dynamic_cast<FilterGraph*>(m_graph);
            if (device == nullptr || grabber == nullptr || renderer == nullptr ||
                graph == nullptr) {
                return VFW_E_CANNOT_CONNECT;
            }
            IFilterGraph* mine = static_cast<IGraphBuilder*>(graph);
            if (device->Graph() != mine || grabber->Graph() != mine || renderer->Graph() != mine) {
                return VFW_E_NOT_IN_GRAPH;
            }
            return graph->Connect(device, grabber, renderer);
        });
    }

private:
    IGraphBuilder* m_graph = nullptr; // one reference
};

} // namespace

HRESULT CreateFilterGraph(REFIID riid, void** object) {
    return UnlessInjected(Call::CreateFilterGraph,
                          [&] { return CreateObject<FilterGraph>(riid, object); });
}

HRESULT CreateCaptureGraphBuilder(REFIID riid, void** object) {
    return UnlessInjected(Call::CreateCaptureGraphBuilder,
                          [&] { return CreateObject<CaptureGraphBuilder>(riid, object); });
}

} // namespace platform::dshow

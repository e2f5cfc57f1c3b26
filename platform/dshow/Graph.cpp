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

// How long Run waits for the first frame or a failure before it leaves the outcome to the
// graph's events: its caller may be a window, and a device may take seconds to its first frame.
constexpr auto RunWait = std::chrono::milliseconds(200);
// A running device that delivers nothing for this many of its frame intervals (and never for
// less than the stall floor) has stalled: a PipeWire source whose node went away just stalls,
// with neither an error nor the stream's end, and so does a camera that freezes for a while.
constexpr int StallIntervals = 3;
// Pipelines of given-up runs that may still hang in their device before a retry waits for
// them to let go.
constexpr int MaxHungPipelines = 3;

long long Milliseconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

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
    // Of the current run, all under lock: BeginRun clears them (on the window thread in Run, on
    // the watch thread when it takes a device up again) and waits on them; the pipeline's thread
    // sets stateDone (and failed when the state change fails), the bus handler sets failed on the
    // thread that posts an error or the end, the sink's first-frame call sets frame on the
    // streaming thread. The watch reads them.
    bool stateDone = false; // the state change to playing has returned
    bool failed = false;    // it failed, or the pipeline posted an error or its end
    bool frame = false;     // a frame reached BufferCB
    std::string reason;     // why it failed, for the log: the first cause told
    // Of the graph.
    std::string diagnosis; // the latest reason for people (GetReason); empty while all is well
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
void PipelineThread(std::shared_ptr<Shared> shared, uint64_t run, GstElement* pipeline,
                    bool pipewire) {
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
    CountPipeline(-1, pipewire);
    --shared->pipelines;
    shared->changed.notify_all();
}

class FilterGraph final
    : public ComObject<IGraphBuilder, IMediaControl, IMediaEventEx, ICaptureDiagnostics> {
public:
    ~FilterGraph() override {
        // Nothing waits here for a device that is slow to let go: its pipeline's thread does.
        EndEverything(false);
        for (auto& entry : m_filters) {
            entry.filter->JoinFilterGraph(nullptr, nullptr);
            entry.filter->Release();
        }
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return QueryFromTable(
            riid, object,
            {{&IID_IUnknown, static_cast<IGraphBuilder*>(this)},
             {&IID_IFilterGraph, static_cast<IGraphBuilder*>(this)},
             {&IID_IGraphBuilder, static_cast<IGraphBuilder*>(this)},
             {&IID_IMediaControl, static_cast<IMediaControl*>(this),
              &HandUnlessInjected<Call::QueryMediaControl>},
             {&IID_IMediaEventEx, static_cast<IMediaEventEx*>(this)},
             {&IID_ICaptureDiagnostics, static_cast<ICaptureDiagnostics*>(this)}});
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

    // S_OK once the device delivered its first frame within a moment, a failure when it failed
    // within it (nothing of the run is then left with the caller), S_FALSE while it is still
    // starting: its events then tell the outcome. While it runs, a device that goes away is
    // given up and taken up again when it is back.
    HRESULT Run() override {
        return UnlessInjected(Call::Run, [&]() -> HRESULT {
            if (!m_connected) {
                return VFW_E_NOT_CONNECTED;
            }
            EndEverything(true);
            SetDiagnosis({});
            const HRESULT built = BeginRun();
            if (built != S_OK) {
                SetDiagnosis("its pipeline could not be built");
                return built;
            }
            bool frame = false;
            bool failed = false;
            std::string reason;
            {
                std::unique_lock<std::mutex> guard(m_shared->lock);
                m_shared->changed.wait_for(guard, RunWait,
                                           [&] { return m_shared->frame || m_shared->failed; });
                failed = m_shared->failed;
                frame = m_shared->frame && !failed;
                reason = m_shared->reason;
            }
            if (failed) {
                CAPTURE_WARNING("%s did not start: %s", m_source->Identity().Describe().c_str(),
                                reason.c_str());
                SetDiagnosis(reason);
                EndRun();
                return E_FAIL;
            }
            m_running = true;
            m_phase = frame ? Phase::Running : Phase::Starting;
            m_runBegan = Clock::now();
            MarkDelivering(m_runBegan);
            m_watch = std::thread([this] { Watch(); });
            return frame ? S_OK : S_FALSE;
        });
    }

    HRESULT Pause() override { return E_NOTIMPL; }

    HRESULT Stop() override {
        return UnlessInjected(Call::Stop, [&]() -> HRESULT {
            EndEverything(true);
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

    // The graph's own reason first, then its filters' (a format the source refused).
    HRESULT GetReason(BSTR* reason) override {
        if (reason == nullptr) {
            return E_POINTER;
        }
        *reason = nullptr;
        std::string text;
        {
            std::lock_guard<std::mutex> guard(m_shared->lock);
            text = m_shared->diagnosis;
        }
        if (!text.empty()) {
            const std::u16string wide = Utf16FromUtf8(text.c_str());
            *reason = SysAllocStringLen(wide.data(), UINT(wide.size()));
            return *reason != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        for (const auto& entry : m_filters) {
            ICaptureDiagnostics* filter = nullptr;
            if (entry.filter->QueryInterface(IID_ICaptureDiagnostics,
                                             reinterpret_cast<void**>(&filter)) == S_OK) {
                const HRESULT result = filter->GetReason(reason);
                filter->Release();
                if (result == S_OK) {
                    return S_OK;
                }
            }
        }
        return S_FALSE;
    }

    HRESULT Connect(SourceFilter* source, SampleGrabber* grabber, NullRenderer* renderer);

private:
    struct Entry {
        IBaseFilter* filter; // one reference
        std::u16string name;
    };

    // Where the current run stands, as the watch sees it.
    enum class Phase {
        Starting,  // the first run, before its first frame
        Running,   // delivering
        Stalled,   // delivered nothing for a while but still listed: its link is kept
        Lost,      // no run; looked for
        Returning, // a run on a device that came back, before its first frame
        Over,      // the first run failed; nothing more is tried
    };

    bool Named(const std::u16string& name) const {
        for (const auto& entry : m_filters) {
            if (entry.name == name) {
                return true;
            }
        }
        return false;
    }

    // pipewire tells whether its source is PipeWire's, which shares the device monitor's
    // connection.
    HRESULT BuildPipeline(uint64_t run, ElementPtr& built, bool& pipewire);
    HRESULT BeginRun();
    void EndRun();
    void EndEverything(bool wait);
    void Watch();
    void WatchStart(bool frame, bool failed, bool removed, const std::string& reason,
                    Clock::time_point now);
    void WatchRunning(bool failed, bool removed, const std::string& reason, Clock::time_point now);
    void WatchStalled(bool failed, bool removed, const std::string& reason, Clock::time_point now);
    void TryReturn(Clock::time_point now);
    void Lose(const std::string& why, Clock::time_point now);
    bool Listed() const;
    bool Delivered(Clock::time_point now);
    void MarkDelivering(Clock::time_point now);
    Clock::duration StallAfter() const;
    void SetDiagnosis(const std::string& reason);
    // Tells that the device is still lost, when the reason is new.
    void TellLostAgain(const std::string& reason);
    void Post(LONG code, LONG_PTR param1, LONG_PTR param2);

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
    // The caller's thread sets these before the watch starts; the watch thread owns them then.
    Phase m_phase = Phase::Over;
    Clock::time_point m_runBegan{};
    uint64_t m_seenArrivals = 0;
    Clock::time_point m_lastActivity{};
    Clock::time_point m_nextTry{};
    Clock::time_point m_stalledSince{};
    std::unique_ptr<DeviceNews> m_news;
    size_t m_nextCandidate = 0; // of the devices that could be the one lost, the next to try
    size_t m_triesLeft = 0;     // of this round of tries, before the retry pause
    bool m_running = false;
    std::thread m_watch;
    std::mutex m_notifyLock; // held while the notification is called
    void (*m_notify)(void*) = nullptr;
    void* m_notifyContext = nullptr;
};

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
    bool pipewire = false;
    const HRESULT result = BuildPipeline(0, trial, pipewire);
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

// A new pipeline for a new run, played on its own thread; does not wait for it.
HRESULT FilterGraph::BeginRun() {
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
    bool pipewire = false;
    const HRESULT built = BuildPipeline(run, pipeline, pipewire);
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
    CountPipeline(1, pipewire);
    std::thread(PipelineThread, m_shared, run, pipeline.release(), pipewire).detach();
    return S_OK;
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
    m_phase = Phase::Over;
    EndRun();
    if (!wait) {
        return;
    }
    // Normally the device lets go at once, and a next run finds it free; one that does not is
    // left to its pipeline's thread.
    std::unique_lock<std::mutex> guard(m_shared->lock);
    m_shared->changed.wait_for(guard, GetCaptureClocks().stopWait,
                               [&] { return m_shared->pipelines == 0; });
}

void FilterGraph::SetDiagnosis(const std::string& reason) {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->diagnosis = reason;
}

void FilterGraph::TellLostAgain(const std::string& reason) {
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        if (m_shared->diagnosis == reason) {
            return;
        }
        m_shared->diagnosis = reason;
    }
    Post(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(m_source), 0);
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
    return std::max<Clock::duration>(StallIntervals * interval, GetCaptureClocks().stallFloor);
}

void FilterGraph::MarkDelivering(Clock::time_point now) {
    m_seenArrivals = m_arrivals ? m_arrivals->count.load(std::memory_order_relaxed) : 0;
    m_lastActivity = now;
}

// Whether the current run delivered since the last look. A frame still on its way to BufferCB
// (a slow viewer holds the streaming thread) counts.
bool FilterGraph::Delivered(Clock::time_point now) {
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
        return true;
    }
    return false;
}

// Whether the system still lists a device that is this one.
bool FilterGraph::Listed() const {
    for (auto& device : EnumerateDevices(false)) {
        if (m_source->Identity().Matches(device->Identity())) {
            return true;
        }
    }
    return false;
}

void FilterGraph::Lose(const std::string& why, Clock::time_point now) {
    CAPTURE_WARNING("%s is lost: %s", m_source->Identity().Describe().c_str(), why.c_str());
    EndRun();
    SetDiagnosis(why);
    Post(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(m_source), 0);
    m_phase = Phase::Lost;
    m_nextTry = now + GetCaptureClocks().retryPause;
    m_triesLeft = 0;
}

// A run before its first frame: a failed state change or an error fails it; a device that
// delivers nothing for as long as a start may take is lost, as is one the system removed.
void FilterGraph::WatchStart(bool frame, bool failed, bool removed, const std::string& reason,
                             Clock::time_point now) {
    const std::string device = m_source->Identity().Describe();
    if (frame && !failed) {
        MarkDelivering(now);
        SetDiagnosis({});
        if (m_phase == Phase::Starting) {
            CAPTURE_INFO("%s delivered its first frame after %lld ms", device.c_str(),
                         Milliseconds(now - m_runBegan));
            Post(EC_STATE_CHANGE, State_Running, 0);
        } else {
            CAPTURE_INFO("%s runs again", device.c_str());
            Post(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(m_source), 1);
        }
        m_phase = Phase::Running;
        return;
    }
    const auto bound = GetCaptureClocks().firstFrame;
    const bool late = now - m_runBegan > bound;
    if (!failed && !removed && !late) {
        return;
    }
    bool stateDone = false;
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        stateDone = m_shared->stateDone;
    }
    const std::string within = " within " + std::to_string(Milliseconds(bound)) + " ms";
    const std::string why = failed      ? reason
                            : removed   ? std::string("the system removed it")
                            : stateDone ? "no frame came" + within
                                        : "its state change to playing did not return" + within;
    if (m_phase == Phase::Starting && failed) {
        CAPTURE_WARNING("%s did not start: %s", device.c_str(), why.c_str());
        EndRun();
        SetDiagnosis(why);
        Post(EC_ERRORABORT, E_FAIL, 0);
        m_phase = Phase::Over;
        return;
    }
    if (m_phase == Phase::Starting) {
        Lose(why, now);
        return;
    }
    CAPTURE_WARNING("%s came back but did not start: %s", device.c_str(), why.c_str());
    EndRun();
    TellLostAgain("it came back but did not start: " + why);
    m_phase = Phase::Lost;
    m_nextTry = now + (m_triesLeft > 0 ? Clock::duration::zero() : GetCaptureClocks().retryPause);
}

// A stall alone keeps the link while the device is listed: a camera that freezes and resumes
// goes on at once, as for any other consumer. One the system no longer lists is lost, and so is
// one that stays stalled for long (taken up anew, in case the link is stuck).
void FilterGraph::WatchRunning(bool failed, bool removed, const std::string& reason,
                               Clock::time_point now) {
    if (failed || removed) {
        Lose(failed ? reason : std::string("the system removed it"), now);
        return;
    }
    if (Delivered(now) || now - m_lastActivity <= StallAfter()) {
        return;
    }
    const std::string why =
        "it delivered nothing for " + std::to_string(Milliseconds(StallAfter())) + " ms";
    if (!Listed()) {
        Lose(why + " and is no longer listed", now);
        return;
    }
    CAPTURE_WARNING("%s stalls: %s; its link is kept while it is listed",
                    m_source->Identity().Describe().c_str(), why.c_str());
    SetDiagnosis(why);
    Post(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(m_source), 0);
    m_phase = Phase::Stalled;
    m_stalledSince = now;
    m_nextTry = now + GetCaptureClocks().retryPause;
}

void FilterGraph::WatchStalled(bool failed, bool removed, const std::string& reason,
                               Clock::time_point now) {
    const std::string device = m_source->Identity().Describe();
    std::string why;
    if (failed || removed) {
        why = failed ? reason : std::string("the system removed it");
    } else if (Delivered(now)) {
        CAPTURE_INFO("%s delivers again", device.c_str());
        SetDiagnosis({});
        Post(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(m_source), 1);
        m_phase = Phase::Running;
        return;
    } else if (now - m_stalledSince > GetCaptureClocks().stallKept) {
        // Still nothing: the link itself may be what is stuck.
        why = "it stalled for " + std::to_string(Milliseconds(now - m_stalledSince)) + " ms";
    } else if (now >= m_nextTry) {
        if (Listed()) {
            m_nextTry = now + GetCaptureClocks().retryPause;
            return;
        }
        why = "it stalled and is no longer listed";
    } else {
        return;
    }
    CAPTURE_WARNING("%s is lost: %s", device.c_str(), why.c_str());
    EndRun();
    TellLostAgain(why);
    m_phase = Phase::Lost;
    m_nextTry = now + GetCaptureClocks().retryPause;
    m_triesLeft = 0;
}

// Takes up the device again when it is listed with the same format: one listed device that is
// the same one per try, in turn (two of one name and no identity to tell them apart are both
// tried). The run that follows is watched as a start.
void FilterGraph::TryReturn(Clock::time_point now) {
    const std::string lost = m_source->Identity().Describe();
    const auto pause = GetCaptureClocks().retryPause;
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        if (m_shared->pipelines >= MaxHungPipelines) {
            CAPTURE_INFO("%s: not looked for while %d pipelines still hang in their device",
                         lost.c_str(), m_shared->pipelines);
            m_nextTry = now + pause;
            return;
        }
    }
    std::vector<std::shared_ptr<Device>> candidates;
    for (auto& device : EnumerateDevices(false)) {
        if (m_source->Identity().Matches(device->Identity())) {
            candidates.push_back(device);
        }
    }
    if (candidates.empty()) {
        CAPTURE_DEBUG("%s is not listed", lost.c_str());
        m_nextTry = now + pause;
        m_triesLeft = 0;
        return;
    }
    if (m_triesLeft == 0) {
        m_triesLeft = candidates.size();
    }
    --m_triesLeft;
    const std::shared_ptr<Device>& device = candidates[m_nextCandidate++ % candidates.size()];
    const std::string candidate = device->Identity().Describe();
    CAPTURE_INFO("taking up %s as %s", lost.c_str(), candidate.c_str());
    m_nextTry = now + (m_triesLeft > 0 ? Clock::duration::zero() : pause);
    std::string refused;
    if (!m_source->TakeUp(device, refused)) {
        TellLostAgain(refused);
        return;
    }
    if (BeginRun() != S_OK) {
        TellLostAgain("it came back but its pipeline could not be built");
        return;
    }
    if (m_news) {
        m_news->Follow(m_source->DeviceHandle());
    }
    m_phase = Phase::Returning;
    m_runBegan = now;
}

// While the graph runs: the first frame of a start is told (EC_STATE_CHANGE) or its failure
// (EC_ERRORABORT); a device that fails, stalls or leaves the system's list is given up
// (EC_DEVICE_LOST, 0), a stalled one that is still listed keeps its link; while it is lost,
// it is looked for now and then, and at once when the monitor lists a device of its name; one
// that offers the same format and delivers is taken up (EC_DEVICE_LOST, 1).
void FilterGraph::Watch() {
    // Only the system's devices have news; synthetic ones are looked for now and then.
    if (RealDevicesShown()) {
        m_news = std::make_unique<DeviceNews>(m_source->Identity(), m_source->DeviceHandle());
    }
    for (;;) {
        bool failed = false;
        bool frame = false;
        std::string reason;
        {
            std::unique_lock<std::mutex> guard(m_shared->lock);
            const bool starting = m_phase == Phase::Starting || m_phase == Phase::Returning;
            const bool running = m_phase == Phase::Running || m_phase == Phase::Stalled;
            m_shared->changed.wait_for(guard, std::chrono::milliseconds(100), [&] {
                return m_shared->stopping || ((starting || running) && m_shared->failed) ||
                       (starting && m_shared->frame);
            });
            if (m_shared->stopping) {
                break;
            }
            failed = m_shared->failed;
            frame = m_shared->frame;
            reason = m_shared->reason;
        }
        bool removed = false;
        bool added = false;
        if (m_news) {
            m_news->Take(added, removed);
        }
        const auto now = Clock::now();
        switch (m_phase) {
        case Phase::Starting:
        case Phase::Returning:
            WatchStart(frame, failed, removed, reason, now);
            break;
        case Phase::Running:
            WatchRunning(failed, removed, reason, now);
            break;
        case Phase::Stalled:
            WatchStalled(failed, removed, reason, now);
            break;
        case Phase::Lost:
            if (added || now >= m_nextTry) {
                TryReturn(now);
            }
            break;
        case Phase::Over:
            break;
        }
    }
    m_news.reset();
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

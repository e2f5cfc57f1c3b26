// SPDX-License-Identifier: MIT
// The pipeline run: a run's pipeline built, played on its own thread, waited for, and ended.
#include "platform/dshow/PipelineRun.h"

#include <cstring>
#include <thread>
#include <vector>

#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/LayerState.h"
#include "platform/dshow/Log.h"
#include "platform/dshow/SourceFilter.h"

namespace platform::dshow {

namespace {

// How long Run waits for the first frame or a failure before it leaves the outcome to the
// graph's events: its caller may be a window, and a device may take seconds to its first frame.
constexpr auto RunWait = std::chrono::milliseconds(200);

void DeleteArrivals(gpointer data) {
    delete static_cast<std::shared_ptr<Arrivals>*>(data);
}

GstPadProbeReturn CountArrival(GstPad*, GstPadProbeInfo*, gpointer data) {
    (*static_cast<std::shared_ptr<Arrivals>*>(data))->count.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

struct BusTag {
    std::shared_ptr<RunShared> shared;
    uint64_t run;
};

void DeleteBusTag(gpointer data) {
    delete static_cast<BusTag*>(data);
}

// What an error or the stream's end says, for people.
std::string FailureOf(GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) {
        return "the stream ended";
    }
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string reason = PlainReason(error, debug);
    g_clear_error(&error);
    g_free(debug);
    return reason;
}

bool Says(const GError* error, const char* debug, const char* text) {
    return (error->message != nullptr && std::strstr(error->message, text) != nullptr) ||
           (debug != nullptr && std::strstr(debug, text) != nullptr);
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

std::string PlainReason(const GError* error, const char* debug) {
    if (error == nullptr) {
        return "the driver reported an error";
    }
    CAPTURE_DEBUG("the pipeline's error: %s (%s)", error->message != nullptr ? error->message : "",
                  debug != nullptr ? debug : "no detail");
    // The kernel's own words, where the element passes them on, say most: ENODEV is 19, which
    // the V4L2 elements print after its text.
    if (Says(error, debug, "No such device") || Says(error, debug, "(19)") ||
        (error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NOT_FOUND)) {
        return "the device went away";
    }
    if (Says(error, debug, "busy") ||
        (error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_BUSY)) {
        return "the device is busy (another program may be using it)";
    }
    if ((error->domain == GST_CORE_ERROR && error->code == GST_CORE_ERROR_NEGOTIATION) ||
        (error->domain == GST_STREAM_ERROR &&
         (error->code == GST_STREAM_ERROR_FORMAT || error->code == GST_STREAM_ERROR_WRONG_TYPE)) ||
        (error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_SETTINGS) ||
        Says(error, debug, "not-negotiated")) {
        return "the device refused the format";
    }
    return "the driver reported an error";
}

void CountArrivals(GstPad* pad, const std::shared_ptr<Arrivals>& arrivals) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &CountArrival,
                      new std::shared_ptr<Arrivals>(arrivals), &DeleteArrivals);
}

void WatchBus(GstElement* pipeline, const std::shared_ptr<RunShared>& shared, uint64_t run) {
    BusPtr bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), &OnBusMessage, new BusTag{shared, run}, &DeleteBusTag);
}

void PipelineThread(std::shared_ptr<RunShared> shared, uint64_t run, GstElement* pipeline,
                    bool pipewire) {
    const bool ok = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    {
        std::unique_lock<std::mutex> guard(shared->lock);
        if (shared->run == run) {
            shared->stateDone = true;
            if (!ok && shared->reason.empty()) {
                shared->reason = "the device did not start";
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
HRESULT FilterGraph::BeginRun() {
    const uint64_t run = NextRun();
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
    HandGrabber(run);
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        ++m_shared->pipelines;
    }
    CountPipeline(1, pipewire);
    m_pipewire = pipewire;
    std::thread(PipelineThread, m_shared, run, pipeline.release(), pipewire).detach();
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

} // namespace platform::dshow

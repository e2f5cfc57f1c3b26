// SPDX-License-Identifier: MIT
// A run's pipeline: its bus, its arrivals, its thread and the plain reasons of its failures.
#include "platform/dshow/graph/PipelineRun.h"

#include <cstring>
#include <vector>

#include "platform/dshow/plumbing/GstPtr.h"
#include "platform/dshow/plumbing/LayerState.h"
#include "platform/dshow/plumbing/Log.h"
#include "platform/dshow/plumbing/OwnedThreads.h"

namespace platform::dshow {

namespace {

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
    const ErrorPtr ownedError(error);
    const TextPtr ownedDebug(debug);
    return PlainReason(error, debug);
}

bool Says(const GError* error, const char* debug, const char* text) {
    return (error->message != nullptr && std::strstr(error->message, text) != nullptr) ||
           (debug != nullptr && std::strstr(debug, text) != nullptr);
}

// Messages are dropped as they are posted, so nothing piles up over a long run; an error or
// the stream's end (a camera unplugged, say) ends the run's hope of delivering.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* posted, gpointer data) {
    // A dropped message is the handler's to free; each one holds its source, and so the
    // whole pipeline, alive.
    const MessagePtr owned(posted);
    GstMessage* message = owned.get();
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
    return GST_BUS_DROP;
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

namespace {

// How long the process's exit waits for pipelines still letting their device go: as long as Stop.
OwnedThreads pipelineThreads("pipeline", StopWait);

void PipelineThread(const std::shared_ptr<RunShared>& shared, uint64_t run, ElementPtr owned,
                    bool pipewire) {
    GstElement* pipeline = owned.get();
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
    bus.reset();
    owned.reset();
    std::lock_guard<std::mutex> guard(shared->lock);
    CountPipeline(-1, pipewire);
    --shared->pipelines;
    shared->changed.notify_all();
}

} // namespace

void StartPipeline(std::shared_ptr<RunShared> shared, uint64_t run, ElementPtr pipeline,
                   bool pipewire) {
    // A copyable hand-over for the thread's function; the thread owns the reference.
    GstElement* handed = pipeline.release();
    pipelineThreads.Start([shared = std::move(shared), run, handed, pipewire] {
        PipelineThread(shared, run, ElementPtr(handed), pipewire);
    });
}

} // namespace platform::dshow

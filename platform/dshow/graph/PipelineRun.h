// SPDX-License-Identifier: MIT
// What a filter graph shares with the threads of its pipelines, and the pipeline's own thread.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dshow/DShow.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace platform::dshow {

using Clock = std::chrono::steady_clock;

// How long Stop waits for a pipeline to let its device go before leaving that to the pipeline's
// own thread.
constexpr auto StopWait = std::chrono::milliseconds(250);

// An event queued for GetEvent.
struct GraphEvent {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
};

// What the graph shares with the threads of its pipelines, their buses and the sink. Every
// pipeline has a run number; a run ends when the number moves on, and its pipeline's thread
// then tears it down.
struct RunShared {
    std::mutex lock; // guards every field below; changed is signalled under it
    std::condition_variable changed;
    uint64_t run = 0;
    // Of the current run, all under lock: NextRun clears them as BeginRun starts a run (on the
    // graph's caller in Run, on the watch thread when it takes a device up again), and
    // AwaitFirstMoment (Run) and the watch's AwaitNews wait on them; the pipeline's thread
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
    std::deque<GraphEvent> events;
};

// What the current run told so far, copied out of RunShared under its lock.
struct RunNews {
    bool failed = false;
    bool frame = false;
    std::string reason;
};

// Frames that reached the sink in one run, thinned or not; the watch reads it to see a stall.
struct Arrivals {
    std::atomic<uint64_t> count{0};
};

// Counts every buffer that reaches the pad into arrivals, for as long as the pad lives.
void CountArrivals(GstPad* pad, const std::shared_ptr<Arrivals>& arrivals);

// An error a pipeline posted, in a few words for people: "the device went away", "the device is
// busy", "the device refused the format", else "the driver reported an error". The device's own
// text and detail (debug, may be null) go to the trail only.
std::string PlainReason(const GError* error, const char* debug);

// Tells the run's end of hope (an error or the stream's end) from the pipeline's bus.
void WatchBus(GstElement* pipeline, const std::shared_ptr<RunShared>& shared, uint64_t run);

// The life of one pipeline, on a thread of its own that the process owns and joins: the state
// change (which a device may block in for long), then, once its run has ended, the teardown. A
// run given up while the state change still blocks is thus cleaned up when the device lets go,
// never on the caller.
void StartPipeline(std::shared_ptr<RunShared> shared, uint64_t run, ElementPtr pipeline,
                   bool pipewire);

} // namespace platform::dshow

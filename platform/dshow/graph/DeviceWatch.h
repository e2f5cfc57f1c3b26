// SPDX-License-Identifier: MIT
// The watch over a running graph's device: delivering, stalled, lost, back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/DShow.h"
#include "platform/dshow/graph/PipelineRun.h"

namespace platform::dshow {

class Device;
class DeviceNews;
class SourceFilter;

// Where a running graph's device stands, as the watch sees it.
enum class WatchPhase {
    Starting,  // the first run, before its first frame
    Running,   // delivering
    Stalled,   // delivered nothing for a while but still listed: its link is kept
    Lost,      // no run; looked for
    Returning, // a run on a device that came back, before its first frame
    Over,      // the first run failed; nothing more is tried
};

// What the current run has delivered so far, as the graph sees it.
struct RunActivity {
    bool linked = false;  // a run's pipeline is linked to the grabber
    uint64_t arrived = 0; // frames that reached its sink, thinned or not
    bool handing = false; // a frame is on its way to BufferCB now (a slow viewer holds it)
};

// What the watch asks of the graph whose device it watches; called on the watch's thread.
class WatchedGraph {
public:
    // A new run on the source's current device, not waited for; pipewire tells whether its
    // source is PipeWire's.
    virtual HRESULT BeginRun(bool& pipewire) = 0;
    // Cuts the grabber off the current run and ends it.
    virtual void EndRun() = 0;
    virtual void Post(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;
    // The reason for people (empty while all is well); true when it differs from the last one.
    virtual bool Diagnose(const std::string& reason) = 0;
    virtual RunActivity Activity() = 0;

protected:
    ~WatchedGraph() = default;
};

// Runs on a thread of its own while the graph runs: the first frame of a start is told
// (EC_STATE_CHANGE) or its failure (EC_ERRORABORT); a device that fails, stalls or leaves the
// system's list is given up (EC_DEVICE_LOST, 0), a stalled one that is still listed keeps its
// link; while it is lost, it is looked for now and then, and at once when the monitor lists a
// device that could be it; one that offers the same format and delivers is taken up
// (EC_DEVICE_LOST, 1). Its decisions take the time from their caller, so a test can drive them
// with a clock of its own (Begin, Step) instead of the thread (Start).
class DeviceWatch {
public:
    DeviceWatch(WatchedGraph& graph, SourceFilter& source, std::shared_ptr<RunShared> shared,
                const CaptureClocks& clocks);
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;
    // Stops the thread, when it runs.
    ~DeviceWatch();

    // Watches a run that its graph saw start (frame) or that still starts, on the watch's thread.
    void Start(bool frame, bool pipewire);
    // Ends the thread and waits for it; the run itself is the graph's to end.
    void Stop();

    // The same without the thread, at the caller's time.
    void Begin(bool frame, bool pipewire, Clock::time_point now);
    // One look: the run's news, the system's (a device that could be it added, it removed).
    void Step(const RunNews& news, bool added, bool removed, Clock::time_point now);
    WatchPhase Phase() const { return m_phase; }

private:
    void Run();
    bool AwaitNews(RunNews& news);
    void WatchStart(bool frame, bool failed, bool removed, const std::string& reason,
                    Clock::time_point now);
    void StartDelivered(Clock::time_point now);
    std::string WhyNoStart(bool failed, bool removed, const std::string& reason) const;
    void WatchRunning(bool failed, bool removed, const std::string& reason, Clock::time_point now);
    void WatchStalled(bool failed, bool removed, const std::string& reason, Clock::time_point now);
    void TryReturn(Clock::time_point now);
    bool TooManyHung(Clock::time_point now);
    std::vector<std::shared_ptr<Device>> Candidates() const;
    void NoteOthersOfTheName();
    void Lose(const std::string& why, Clock::time_point now);
    // Tells that the device is still lost, when the reason is new.
    void TellLostAgain(const std::string& reason);
    void PostLost(LONG_PTR back);
    bool Listed() const;
    bool Delivered(Clock::time_point now);
    std::string WhyGone() const;
    bool NodeGone() const;
    void MarkDelivering(Clock::time_point now);
    Clock::duration StallAfter() const;

    WatchedGraph& m_graph;
    SourceFilter& m_source;
    const std::shared_ptr<RunShared> m_shared;
    const CaptureClocks m_clocks;
    // The rest is the watch thread's while it runs, its starter's before and after.
    WatchPhase m_phase = WatchPhase::Over;
    bool m_pipewire = false; // the current run's source is PipeWire's
    Clock::time_point m_runBegan{};
    uint64_t m_seenArrivals = 0;
    Clock::time_point m_lastActivity{};
    Clock::time_point m_nextTry{};
    Clock::time_point m_stalledSince{};
    std::unique_ptr<DeviceNews> m_news;
    size_t m_nextCandidate = 0; // of the devices that could be the one lost, the next to try
    size_t m_triesLeft = 0;     // of this round of tries, before the retry pause
    // The keys of the other devices of the lost one's name listed when it was lost: not it.
    std::vector<std::string> m_othersAtLoss;
    std::thread m_thread;
};

} // namespace platform::dshow

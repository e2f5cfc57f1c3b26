// SPDX-License-Identifier: MIT
// The device watch: a running graph's device given up when it fails, stalls or goes, and taken
// up again when it is back.
#include "platform/dshow/graph/DeviceWatch.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/dshow/devices/DeviceList.h"
#include "platform/dshow/devices/DeviceMonitor.h"
#include "platform/dshow/devices/PipeWireSocket.h"
#include "platform/dshow/filters/SourceFilter.h"
#include "platform/dshow/plumbing/LayerState.h"
#include "platform/dshow/plumbing/Log.h"

namespace platform::dshow {

namespace {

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

// A span for people: "2 s", "1.5 s".
std::string SecondsText(Clock::duration duration) {
    const long long tenths = (Milliseconds(duration) + 50) / 100;
    // Written with snprintf: GCC 12 at -O3 takes a chain of std::string appends here for an
    // overlapping copy.
    char text[32];
    if (tenths % 10 != 0) {
        std::snprintf(text, sizeof text, "%lld.%lld s", tenths / 10, tenths % 10);
    } else {
        std::snprintf(text, sizeof text, "%lld s", tenths / 10);
    }
    return text;
}

} // namespace

DeviceWatch::DeviceWatch(WatchedGraph& graph, SourceFilter& source,
                         std::shared_ptr<RunShared> shared, const CaptureClocks& clocks)
    : m_graph(graph), m_source(source), m_shared(std::move(shared)), m_clocks(clocks) {}

DeviceWatch::~DeviceWatch() {
    Stop();
}

// The device's frame interval, or the one asked for when it names none.
Clock::duration DeviceWatch::StallAfter() const {
    Clock::duration interval = std::chrono::nanoseconds(int64_t(m_source.DeliverEvery()) * 100);
    const GstStructure* s = gst_caps_get_structure(m_source.Format(), 0);
    gint num = 0;
    gint den = 0;
    if (gst_structure_get_fraction(s, "framerate", &num, &den) && num > 0 && den > 0) {
        interval =
            std::chrono::nanoseconds(gst_util_uint64_scale(GST_SECOND, guint64(den), guint64(num)));
    }
    return std::max<Clock::duration>(StallIntervals * interval, m_clocks.stallFloor);
}

void DeviceWatch::MarkDelivering(Clock::time_point now) {
    m_seenArrivals = m_graph.Activity().arrived;
    m_lastActivity = now;
}

// Whether the current run delivered since the last look. A frame still on its way to BufferCB
// (a slow viewer holds the streaming thread) counts.
bool DeviceWatch::Delivered(Clock::time_point now) {
    const RunActivity activity = m_graph.Activity();
    if (!activity.linked) {
        return false;
    }
    if (activity.handing || activity.arrived != m_seenArrivals) {
        m_seenArrivals = activity.arrived;
        m_lastActivity = now;
        return true;
    }
    return false;
}

void DeviceWatch::TellLostAgain(const std::string& reason) {
    if (m_graph.Diagnose(reason)) {
        PostLost(0);
    }
}

// The device lost (0) or back (1); the first parameter names its source filter.
void DeviceWatch::PostLost(LONG_PTR back) {
    m_graph.Post(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(&m_source), back);
}

// Why the system no longer lists the device, for people.
std::string DeviceWatch::WhyGone() const {
    return m_pipewire && PipeWireGone() ? "PipeWire stopped" : "the device went away";
}

// Whether the device's node is gone, or no longer opens as a device: a camera unplugged fails its
// stream before the system's news of its removal arrives, with the driver's words for the
// failure, and its node may stay while a program still holds it.
bool DeviceWatch::NodeGone() const {
    const std::string path = m_source.DevicePath();
    if (path.empty()) {
        return false;
    }
    const UniqueFd node(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    return !node.Valid() && (errno == ENOENT || errno == ENODEV || errno == ENXIO);
}

// Whether the system still lists the device in use.
bool DeviceWatch::Listed() const {
    const DeviceIdentity current = m_source.CurrentIdentity();
    for (auto& device : EnumerateDevices(false)) {
        if (current.Matches(device->Identity())) {
            return true;
        }
    }
    return false;
}

// The devices of the name that are listed while this one is lost are other cameras: none of
// them is taken for it on the strength of its name alone.
void DeviceWatch::NoteOthersOfTheName() {
    const DeviceIdentity current = m_source.CurrentIdentity();
    m_othersAtLoss.clear();
    for (auto& device : EnumerateDevices(false)) {
        const DeviceIdentity identity = device->Identity();
        if (identity.name == current.name && identity.key != current.key) {
            m_othersAtLoss.push_back(identity.key);
        }
    }
}

void DeviceWatch::Lose(const std::string& why, Clock::time_point now) {
    CAPTURE_WARNING("%s is lost: %s", m_source.Identity().Describe().c_str(), why.c_str());
    NoteOthersOfTheName();
    m_graph.EndRun();
    m_graph.Diagnose(why);
    PostLost(0);
    m_phase = WatchPhase::Lost;
    m_nextTry = now + m_clocks.retryPause;
    m_triesLeft = 0;
}

// A run before its first frame: a failed state change or an error fails it; a device that
// delivers nothing for as long as a start may take is lost, as is one the system removed.
void DeviceWatch::WatchStart(bool frame, bool failed, bool removed, const std::string& reason,
                             Clock::time_point now) {
    if (frame && !failed) {
        StartDelivered(now);
        return;
    }
    const bool late = now - m_runBegan > m_clocks.firstFrame;
    if (!failed && !removed && !late) {
        return;
    }
    const std::string device = m_source.Identity().Describe();
    const std::string why = WhyNoStart(failed, removed, reason);
    if (m_phase == WatchPhase::Starting && failed) {
        CAPTURE_WARNING("%s did not start: %s", device.c_str(), why.c_str());
        m_graph.EndRun();
        m_graph.Diagnose(why);
        m_graph.Post(EC_ERRORABORT, E_FAIL, 0);
        m_phase = WatchPhase::Over;
        return;
    }
    if (m_phase == WatchPhase::Starting) {
        Lose(why, now);
        return;
    }
    CAPTURE_WARNING("%s came back but did not start: %s", device.c_str(), why.c_str());
    m_graph.EndRun();
    if (failed || removed) {
        TellLostAgain("it came back but did not start: " + why);
    } else {
        // A device still frozen, or slow to come back: it is lost already, as the status says,
        // and is tried again; a new line for each try would say nothing new.
        m_graph.Diagnose("it came back but did not start: " + why);
    }
    m_phase = WatchPhase::Lost;
    m_nextTry = now + (m_triesLeft > 0 ? Clock::duration::zero() : m_clocks.retryPause);
}

// The first frame of a start, or of a take-up, told.
void DeviceWatch::StartDelivered(Clock::time_point now) {
    const std::string device = m_source.Identity().Describe();
    MarkDelivering(now);
    m_graph.Diagnose({});
    if (m_phase == WatchPhase::Starting) {
        CAPTURE_INFO("%s delivered its first frame after %lld ms", device.c_str(),
                     Milliseconds(now - m_runBegan));
        m_graph.Post(EC_STATE_CHANGE, State_Running, 0);
    } else {
        CAPTURE_INFO("%s runs again", device.c_str());
        PostLost(1);
    }
    m_phase = WatchPhase::Running;
}

// Why a start came to nothing: its failure, its removal, or what it did not do in time.
std::string DeviceWatch::WhyNoStart(bool failed, bool removed, const std::string& reason) const {
    if (failed) {
        return reason;
    }
    if (removed) {
        return WhyGone();
    }
    bool stateDone = false;
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        stateDone = m_shared->stateDone;
    }
    const std::string span = SecondsText(m_clocks.firstFrame);
    return stateDone ? "no picture for " + span : "it did not start within " + span;
}

// A stall alone keeps the link while the device is listed: a camera that freezes and resumes
// goes on at once, as for any other consumer. One the system no longer lists is lost, and so is
// one that stays stalled for long (taken up anew, in case the link is stuck).
void DeviceWatch::WatchRunning(bool failed, bool removed, const std::string& reason,
                               Clock::time_point now) {
    if (failed || removed) {
        Lose(failed && !NodeGone() ? reason : WhyGone(), now);
        return;
    }
    if (Delivered(now) || now - m_lastActivity <= StallAfter()) {
        return;
    }
    const std::string why = "no picture for " + SecondsText(StallAfter());
    if (!Listed()) {
        Lose(WhyGone(), now);
        return;
    }
    CAPTURE_WARNING("%s stalls: %s; its link is kept while it is listed",
                    m_source.Identity().Describe().c_str(), why.c_str());
    m_graph.Diagnose(why);
    PostLost(0);
    m_phase = WatchPhase::Stalled;
    m_stalledSince = now;
    m_nextTry = now + m_clocks.retryPause;
}

void DeviceWatch::WatchStalled(bool failed, bool removed, const std::string& reason,
                               Clock::time_point now) {
    const std::string device = m_source.Identity().Describe();
    std::string why;
    if (failed || removed) {
        why = failed && !NodeGone() ? reason : WhyGone();
    } else if (Delivered(now)) {
        CAPTURE_INFO("%s delivers again", device.c_str());
        m_graph.Diagnose({});
        PostLost(1);
        m_phase = WatchPhase::Running;
        return;
    } else if (now - m_stalledSince > m_clocks.stallKept) {
        // Still nothing: the link itself may be what is stuck. Taken up anew at once, and
        // quietly: the camera counts as lost already, and may just be frozen still.
        CAPTURE_WARNING("%s stalled for %lld ms: its link is given up and made anew",
                        device.c_str(), Milliseconds(now - m_stalledSince));
        m_graph.EndRun();
        m_graph.Diagnose("no picture for " + SecondsText(now - m_lastActivity));
        m_phase = WatchPhase::Lost;
        m_nextTry = now;
        m_triesLeft = 0;
        return;
    } else if (now >= m_nextTry) {
        if (Listed()) {
            m_nextTry = now + m_clocks.retryPause;
            return;
        }
        why = WhyGone();
    } else {
        return;
    }
    CAPTURE_WARNING("%s is lost: %s", device.c_str(), why.c_str());
    NoteOthersOfTheName();
    m_graph.EndRun();
    TellLostAgain(why);
    m_phase = WatchPhase::Lost;
    m_nextTry = now + m_clocks.retryPause;
    m_triesLeft = 0;
}

// Takes up the device again when it is listed with the same format: one listed device that is
// the same one per try, in turn (two of one name and no identity to tell them apart are both
// tried). The run that follows is watched as a start.
void DeviceWatch::TryReturn(Clock::time_point now) {
    if (TooManyHung(now)) {
        return;
    }
    const std::string lost = m_source.Identity().Describe();
    const auto pause = m_clocks.retryPause;
    const std::vector<std::shared_ptr<Device>> candidates = Candidates();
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
    if (!m_source.TakeUp(device, refused)) {
        TellLostAgain(refused);
        return;
    }
    bool pipewire = false;
    if (m_graph.BeginRun(pipewire) != S_OK) {
        TellLostAgain("it came back but its pipeline could not be built");
        return;
    }
    m_pipewire = pipewire;
    if (m_news) {
        m_news->Follow(m_source.DeviceHandle());
    }
    m_phase = WatchPhase::Returning;
    m_runBegan = now;
}

// Whether pipelines of given-up runs still hang in their device, too many to try another.
bool DeviceWatch::TooManyHung(Clock::time_point now) {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    if (m_shared->pipelines < MaxHungPipelines) {
        return false;
    }
    CAPTURE_INFO("%s: not looked for while %d pipelines still hang in their device",
                 m_source.Identity().Describe().c_str(), m_shared->pipelines);
    m_nextTry = now + m_clocks.retryPause;
    return true;
}

// The listed devices that could be the one lost, in the list's order: the same device where it
// was, or plugged in elsewhere (ReturningCandidates).
std::vector<std::shared_ptr<Device>> DeviceWatch::Candidates() const {
    const std::vector<std::shared_ptr<Device>> devices = EnumerateDevices(false);
    std::vector<DeviceIdentity> listed;
    for (const auto& device : devices) {
        listed.push_back(device->Identity());
    }
    const DeviceIdentity& lost = m_source.Identity();
    Likeness how = Likeness::None;
    std::vector<std::shared_ptr<Device>> candidates;
    for (const size_t index : ReturningCandidates(lost, listed, m_othersAtLoss, how)) {
        candidates.push_back(devices[index]);
        if (how == Likeness::Serial) {
            CAPTURE_INFO("%s is listed elsewhere with its serial: %s", lost.Describe().c_str(),
                         listed[index].Describe().c_str());
        } else if (how == Likeness::Alone) {
            CAPTURE_INFO("%s is not listed, but %s is the only device of its name and new since "
                         "the loss: taken for it",
                         lost.Describe().c_str(), listed[index].Describe().c_str());
        }
    }
    return candidates;
}

void DeviceWatch::Begin(bool frame, bool pipewire, Clock::time_point now) {
    m_phase = frame ? WatchPhase::Running : WatchPhase::Starting;
    m_pipewire = pipewire;
    m_runBegan = now;
    MarkDelivering(now);
}

void DeviceWatch::Start(bool frame, bool pipewire) {
    Begin(frame, pipewire, Clock::now());
    // Only the system's devices have news; synthetic ones are looked for now and then. Followed
    // from here, so that nothing told once Run has returned is missed.
    if (RealDevicesShown()) {
        m_news = std::make_unique<DeviceNews>(m_source.Identity(), m_source.DeviceHandle());
    }
    m_thread = std::thread([this] { Run(); });
}

void DeviceWatch::Stop() {
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        m_shared->stopping = true;
        m_shared->changed.notify_all();
    }
    m_thread.join();
    m_news.reset();
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->stopping = false;
}

// The watch thread's loop, until Stop.
void DeviceWatch::Run() {
    RunNews news;
    while (AwaitNews(news)) {
        bool removed = false;
        bool added = false;
        bool pipewireGone = false;
        if (m_news) {
            m_news->Take(added, removed, pipewireGone);
        }
        // Its cameras went with it, whether or not its provider said so.
        removed = removed || (pipewireGone && m_pipewire);
        Step(news, added, removed, Clock::now());
    }
}

// Waits a moment for what the phase looks for; false once the watch is to end.
bool DeviceWatch::AwaitNews(RunNews& news) {
    std::unique_lock<std::mutex> guard(m_shared->lock);
    const bool starting = m_phase == WatchPhase::Starting || m_phase == WatchPhase::Returning;
    const bool running = m_phase == WatchPhase::Running || m_phase == WatchPhase::Stalled;
    m_shared->changed.wait_for(guard, std::chrono::milliseconds(100), [&] {
        return m_shared->stopping || ((starting || running) && m_shared->failed) ||
               (starting && m_shared->frame);
    });
    if (m_shared->stopping) {
        return false;
    }
    news.failed = m_shared->failed;
    news.frame = m_shared->frame;
    news.reason = m_shared->reason;
    return true;
}

void DeviceWatch::Step(const RunNews& news, bool added, bool removed, Clock::time_point now) {
    switch (m_phase) {
    case WatchPhase::Starting:
    case WatchPhase::Returning:
        WatchStart(news.frame, news.failed, removed, news.reason, now);
        break;
    case WatchPhase::Running:
        WatchRunning(news.failed, removed, news.reason, now);
        break;
    case WatchPhase::Stalled:
        WatchStalled(news.failed, removed, news.reason, now);
        break;
    case WatchPhase::Lost:
        if (added || now >= m_nextTry) {
            TryReturn(now);
        }
        break;
    case WatchPhase::Over:
        break;
    }
}

} // namespace platform::dshow

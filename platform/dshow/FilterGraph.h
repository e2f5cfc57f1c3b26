// SPDX-License-Identifier: MIT
// The filter graph: its faces (graph builder, media control, events, diagnostics), its runs and
// the watch over its device. Its members live in three files: FilterGraph.cpp (the faces),
// PipelineRun.cpp (building, starting and ending a run), DeviceWatch.cpp (loss, stall, return).
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/ComObject.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/Device.h"
#include "platform/dshow/DeviceMonitor.h"
#include "platform/dshow/DeviceWatch.h"
#include "platform/dshow/GstPtr.h"
#include "platform/dshow/PipelineRun.h"
#include "platform/dshow/SampleGrabber.h"

namespace platform::dshow {

class NullRenderer;
class SourceFilter;

class FilterGraph final
    : public ComObject<IGraphBuilder, IMediaControl, IMediaEventEx, ICaptureDiagnostics> {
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

    HRESULT Connect(SourceFilter* source, SampleGrabber* grabber, NullRenderer* renderer);

private:
    struct Entry {
        IBaseFilter* filter; // one reference
        std::u16string name;
    };
    using Phase = WatchPhase;

    // The faces (FilterGraph.cpp).
    bool Named(const std::u16string& name) const;
    HRESULT RunConnected();
    HRESULT FiltersReason(BSTR* reason);
    void SetDiagnosis(const std::string& reason);
    // Tells that the device is still lost, when the reason is new.
    void TellLostAgain(const std::string& reason);
    void Post(LONG code, LONG_PTR param1, LONG_PTR param2);

    // The pipeline run (PipelineRun.cpp). pipewire tells whether its source is PipeWire's,
    // which shares the device monitor's connection.
    HRESULT BuildPipeline(uint64_t run, ElementPtr& built, bool& pipewire);
    HRESULT BeginRun();
    uint64_t NextRun();
    void HandGrabber(uint64_t run);
    RunNews AwaitFirstMoment();
    void EndRun();
    void EndEverything(bool wait);

    // The device watch (DeviceWatch.cpp).
    void StartWatch(bool frame);
    void Watch();
    bool AwaitNews(RunNews& news);
    void WatchStep(const RunNews& news, bool added, bool removed, Clock::time_point now);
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
    bool Listed() const;
    bool Delivered(Clock::time_point now);
    std::string WhyGone() const;
    bool NodeGone() const;
    void MarkDelivering(Clock::time_point now);
    Clock::duration StallAfter() const;

    std::vector<Entry> m_filters;
    bool m_connected = false;
    SourceFilter* m_source = nullptr;   // one of m_filters once connected
    SampleGrabber* m_grabber = nullptr; // one of m_filters once connected
    gint m_width = 0;
    gint m_height = 0;
    bool m_jpeg = false;
    std::shared_ptr<RunShared> m_shared = std::make_shared<RunShared>();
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
    // The keys of the other devices of the lost one's name listed when it was lost: not it.
    std::vector<std::string> m_othersAtLoss;
    bool m_running = false;
    bool m_pipewire = false; // the current run's source is PipeWire's; owned as m_phase is
    std::thread m_watch;
    std::mutex m_notifyLock; // held while the notification is called
    void (*m_notify)(void*) = nullptr;
    void* m_notifyContext = nullptr;
};

HRESULT CreateFilterGraph(REFIID riid, void** object);

} // namespace platform::dshow

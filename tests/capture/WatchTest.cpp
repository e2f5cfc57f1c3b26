// SPDX-License-Identifier: MIT
// The device watch's decisions (loss, stall, take-up) driven by a clock of the test's own, with a
// graph that records what the watch asks of it, on a synthetic device.
#include "tests/capture/Support.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/dshow/devices/DeviceList.h"
#include "platform/dshow/filters/SourceFilter.h"
#include "platform/dshow/graph/DeviceWatch.h"

namespace {

using platform::dshow::Clock;
using platform::dshow::RunNews;
using platform::dshow::WatchPhase;
using namespace std::chrono_literals;

// Records what the watch asks; its run delivers as the test says.
class RecordingGraph final : public platform::dshow::WatchedGraph {
public:
    struct Event {
        LONG code;
        LONG_PTR param2;
    };

    HRESULT BeginRun(bool& pipewire) override {
        pipewire = false;
        ++begun;
        linked = true;
        return S_OK;
    }
    void EndRun() override {
        ++ended;
        linked = false;
    }
    void Post(LONG code, LONG_PTR, LONG_PTR param2) override { events.push_back({code, param2}); }
    bool Diagnose(const std::string& reason) override {
        const bool changed = reason != diagnosis;
        diagnosis = reason;
        return changed;
    }
    platform::dshow::RunActivity Activity() override { return {linked, arrived, false}; }

    // The events posted since the last call.
    std::vector<Event> Take() { return std::exchange(events, {}); }

    int begun = 0;
    int ended = 0;
    bool linked = true;
    uint64_t arrived = 0;
    std::string diagnosis;
    std::vector<Event> events;
};

class WatchTest : public CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        Register(u"Camera");
        const auto devices = platform::dshow::EnumerateDevices(false);
        ASSERT_EQ(devices.size(), 1u);
        source =
            ComPtr<platform::dshow::SourceFilter>(new platform::dshow::SourceFilter(devices[0]));
        watch =
            std::make_unique<platform::dshow::DeviceWatch>(graph, *source.Get(), shared, clocks);
    }
    void TearDown() override {
        watch.reset();
        source.Reset();
        CaptureFixture::TearDown();
    }

    // One look at the time after the start.
    void StepAt(Clock::duration after, const RunNews& news = {}, bool added = false) {
        watch->Step(news, added, false, began + after);
    }
    static RunNews Frame() { return {false, true, {}}; }

    // The product's clocks: a manual clock makes their spans cost nothing.
    const platform::dshow::CaptureClocks clocks;
    const Clock::time_point began = Clock::now();
    RecordingGraph graph;
    std::shared_ptr<platform::dshow::RunShared> shared =
        std::make_shared<platform::dshow::RunShared>();
    ComPtr<platform::dshow::SourceFilter> source;
    std::unique_ptr<platform::dshow::DeviceWatch> watch;
};

// A start that gives no frame is given the whole first-frame span, then counts as lost; it is
// looked for after the retry pause and taken up, and told back with its first frame.
TEST_F(WatchTest, SilentStartIsLostAfterItsSpanAndTakenUpOnTheNextLook) {
    watch->Begin(false, false, began);
    StepAt(clocks.firstFrame);
    EXPECT_EQ(watch->Phase(), WatchPhase::Starting);
    EXPECT_TRUE(graph.Take().empty());

    StepAt(clocks.firstFrame + 1ms);
    EXPECT_EQ(watch->Phase(), WatchPhase::Lost);
    EXPECT_EQ(graph.ended, 1);
    EXPECT_EQ(graph.diagnosis, "it did not start within 20 s");
    auto events = graph.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EC_DEVICE_LOST);
    EXPECT_EQ(events[0].param2, 0);

    // Not before the pause, unless the system lists a device that could be it.
    StepAt(clocks.firstFrame + clocks.retryPause);
    EXPECT_EQ(graph.begun, 0);
    StepAt(clocks.firstFrame + clocks.retryPause + 2ms);
    EXPECT_EQ(graph.begun, 1);
    EXPECT_EQ(watch->Phase(), WatchPhase::Returning);

    StepAt(clocks.firstFrame + clocks.retryPause + 3ms, Frame());
    EXPECT_EQ(watch->Phase(), WatchPhase::Running);
    EXPECT_EQ(graph.diagnosis, "");
    events = graph.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EC_DEVICE_LOST);
    EXPECT_EQ(events[0].param2, 1);
}

// A first run that fails is over: told once, never looked for again.
TEST_F(WatchTest, FailedFirstStartIsOverAndNeverRetried) {
    watch->Begin(false, false, began);
    StepAt(1ms, {true, false, "the device is busy"});
    EXPECT_EQ(watch->Phase(), WatchPhase::Over);
    const auto events = graph.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EC_ERRORABORT);
    EXPECT_EQ(graph.diagnosis, "the device is busy");
    StepAt(clocks.retryPause * 10, {}, true);
    EXPECT_EQ(graph.begun, 0);
    EXPECT_TRUE(graph.Take().empty());
}

// A stall of a listed device keeps the link and resumes at once when frames come again; one that
// lasts longer than the link is kept for gives the link up and makes it anew at once.
TEST_F(WatchTest, StallKeepsTheLinkThenMakesItAnew) {
    watch->Begin(true, false, began);
    StepAt(clocks.stallFloor);
    EXPECT_EQ(watch->Phase(), WatchPhase::Running);
    StepAt(clocks.stallFloor + 1ms);
    EXPECT_EQ(watch->Phase(), WatchPhase::Stalled);
    EXPECT_EQ(graph.ended, 0);
    EXPECT_EQ(graph.diagnosis, "no picture for 2 s");
    ASSERT_EQ(graph.Take().size(), 1u);

    graph.arrived = 1;
    StepAt(clocks.stallFloor + 2ms);
    EXPECT_EQ(watch->Phase(), WatchPhase::Running);
    auto events = graph.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].param2, 1);

    const Clock::duration stalled = clocks.stallFloor * 2 + 3ms;
    StepAt(stalled);
    ASSERT_EQ(watch->Phase(), WatchPhase::Stalled);
    StepAt(stalled + clocks.stallKept);
    EXPECT_EQ(watch->Phase(), WatchPhase::Stalled);
    EXPECT_EQ(graph.ended, 0);
    StepAt(stalled + clocks.stallKept + 1ms);
    EXPECT_EQ(watch->Phase(), WatchPhase::Lost);
    EXPECT_EQ(graph.ended, 1);
    StepAt(stalled + clocks.stallKept + 2ms);
    EXPECT_EQ(graph.begun, 1);
    EXPECT_EQ(watch->Phase(), WatchPhase::Returning);
}

// A stalled device the system no longer lists is lost; while it is not listed, no look takes
// anything up; once it is listed again, the news of it takes it up before the pause is over.
TEST_F(WatchTest, UnlistedDeviceIsLostAndTakenUpOnTheNewsOfItsReturn) {
    watch->Begin(true, false, began);
    platform::dshow::SetSyntheticDevicePresent(u"Camera", false);
    StepAt(clocks.stallFloor + 1ms);
    EXPECT_EQ(watch->Phase(), WatchPhase::Lost);
    EXPECT_EQ(graph.ended, 1);
    EXPECT_EQ(graph.diagnosis, "the device went away");

    for (int look = 1; look <= 3; ++look) {
        StepAt(clocks.stallFloor + look * (clocks.retryPause + 1ms));
    }
    EXPECT_EQ(graph.begun, 0);
    EXPECT_EQ(watch->Phase(), WatchPhase::Lost);

    platform::dshow::SetSyntheticDevicePresent(u"Camera", true);
    StepAt(clocks.stallFloor + 3 * (clocks.retryPause + 1ms) + 1ms, {}, true);
    EXPECT_EQ(graph.begun, 1);
    EXPECT_EQ(watch->Phase(), WatchPhase::Returning);
}

// While too many pipelines of given-up runs still hang in their device, nothing is taken up.
TEST_F(WatchTest, HungPipelinesHoldTheTakeUpBack) {
    watch->Begin(true, false, began);
    StepAt(0ms, {true, false, "the driver reported an error"});
    ASSERT_EQ(watch->Phase(), WatchPhase::Lost);
    shared->pipelines = 3;
    StepAt(clocks.retryPause + 1ms, {}, true);
    EXPECT_EQ(graph.begun, 0);
    shared->pipelines = 2;
    StepAt(clocks.retryPause * 2 + 2ms);
    EXPECT_EQ(graph.begun, 1);
}

} // namespace

// SPDX-License-Identifier: MIT
// Many sessions in one process, as a user pressing Start and Stop: each gives back what it took.
#include "capture/VideoIn.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/Com.h"
#include "platform/dshow/testing/TestDevices.h"
#include "support/CountingVideoIn.h"
#include "support/Descriptors.h"
#include "support/DeviceName.h"
#include "support/Loopback.h"
#include "support/TestFiles.h"

namespace {

using loopback::Asking;
using loopback::FreePort;
using loopback::kHead;
using loopback::Refused;
using loopback::Viewer;
using testfiles::WaitFor;
using testsession::SetDeviceName;

// The objects a session makes that must all be gone when it ends. Tracking only these keeps
// the tracer cheap and leaves out the process-wide caches (registry, caps, clocks).
constexpr const char* Tracked = "GstPipeline,GstBin,GstElement,GstPad,GstBus,GstBuffer,GstMessage,"
                                "GstSample";

// GStreamer's leaks tracer, which sees every tracked object made and freed. It must be named
// before GStreamer starts: this program makes no GStreamer call before the first CoInitialize.
GstTracer* LeaksTracer() {
    GstTracer* found = nullptr;
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* item = tracers; item != nullptr; item = item->next) {
        if (std::strcmp(G_OBJECT_TYPE_NAME(item->data), "GstLeaksTracer") == 0) {
            found = GST_TRACER(item->data);
        }
    }
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

// Type name -> how many were made minus how many were freed since the last checkpoint.
std::map<std::string, int> LiveSinceCheckpoint(GstTracer* tracer) {
    GstStructure* checkpoint = nullptr;
    g_signal_emit_by_name(tracer, "activity-get-checkpoint", &checkpoint);
    std::map<std::string, int> live;
    if (checkpoint == nullptr) {
        return live;
    }
    const struct {
        const char* list;
        int step;
    } lists[] = {{"objects-created-list", 1}, {"objects-removed-list", -1}};
    for (const auto& l : lists) {
        const GValue* entries = gst_structure_get_value(checkpoint, l.list);
        for (guint i = 0; entries != nullptr && i < gst_value_list_get_size(entries); ++i) {
            const GstStructure* entry =
                gst_value_get_structure(gst_value_list_get_value(entries, i));
            live[gst_structure_get_string(entry, "type-name")] += l.step;
        }
    }
    gst_structure_free(checkpoint);
    return live;
}

class CountedVideoIn : public testsession::CountingVideoIn {
public:
    using CountingVideoIn::CountingVideoIn;
    // Frames stop before the counting part of the object goes: CVideoIn's own destructor stops
    // the graph only after it has gone, while the streaming thread may still be in BufferCB. The
    // server is left to that destructor, which the round without a Stop checks.
    ~CountedVideoIn() override { CVideoCapture::Stop(); }
};

struct Round {
    const char* what;
    const char* device;
    int32_t formatIndex;
    int viewers;
    HRESULT run; // what the graph's Run is made to answer; S_OK leaves it alone
    bool stop;   // false: the session is destroyed without a Stop
    StartResult expected;
};

constexpr const char* Camera = "Test Pattern Camera";

// Sizes small and large, viewers or none, starts that fail at every depth of the graph.
const Round Rounds[] = {
    {"Small", Camera, 0, 0, S_OK, true, StartRunning},
    {"VgaTwoViewers", Camera, 4, 2, S_OK, true, StartRunning},
    {"UnknownDevice", "No Such Camera", 2, 1, S_OK, true, StartCameraFailed},
    {"FullHdOneViewer", Camera, 13, 1, S_OK, true, StartRunning},
    {"RunRefused", Camera, 2, 0, E_FAIL, true, StartCameraFailed},
    {"DestroyedWithoutStop", Camera, 2, 1, S_OK, false, StartRunning},
    {"SizeOutsideTable", Camera, 14, 0, S_OK, true, StartCameraFailed},
    {"QvgaAgain", Camera, 2, 1, S_OK, true, StartRunning},
};

void RunSession(const Round& round) {
    SCOPED_TRACE(round.what);
    std::memset(&CurrentSettings, 0, sizeof CurrentSettings);
    CurrentSettings.port = FreePort();
    CurrentSettings.formatIndex = round.formatIndex;
    CurrentSettings.rate = 30;
    CurrentSettings.quality = 75;
    SetDeviceName(CurrentSettings, round.device);
    platform::dshow::ClearInjectedResults();
    if (round.run != S_OK) {
        platform::dshow::InjectResult(platform::dshow::Call::Run, round.run);
    }

    auto session = std::make_unique<CountedVideoIn>(&CurrentSettings);
    EXPECT_EQ(session->Start(), round.expected);
    std::vector<Viewer> viewers;
    for (int i = 0; i < round.viewers; ++i) {
        // The second of a pair sends nothing, and is answered once the wait for its request is
        // up.
        viewers.push_back(i == 0 ? Asking(CurrentSettings.port) : Viewer(CurrentSettings.port));
        EXPECT_EQ(viewers.back().Read(kHead.size(), 10000), kHead);
    }
    if (round.expected == StartRunning) {
        for (Viewer& viewer : viewers) {
            EXPECT_TRUE(viewer.ReadPart(10000).has_value());
        }
        WaitFor([&] { return session->Frames() >= 3; }, std::chrono::seconds(10));
        EXPECT_GE(session->Frames(), 3);
    }
    if (round.stop) {
        session->Stop();
    }
    session.reset();
    platform::dshow::ClearInjectedResults();
    EXPECT_TRUE(Refused(CurrentSettings.port));
    for (Viewer& viewer : viewers) {
        EXPECT_TRUE(viewer.ReadToEnd(5000));
    }
}

TEST(SessionLifetime, EverySessionGivesBackDescriptorsAndGStreamerObjects) {
    if (!gst_is_initialized()) {
        setenv("GST_TRACERS", (std::string("leaks(filters=\"") + Tracked + "\")").c_str(), 1);
    }
    setenv("ORVELLE_TEST_CAMERA", "1", 1);
    CoInitialize(nullptr);
    GstTracer* tracer = LeaksTracer();
    if (tracer == nullptr) {
        CoUninitialize();
        GTEST_SKIP() << "GStreamer's leaks tracer is not available (core tracers plugin missing)";
    }

    // The first session loads the plugins and starts GStreamer's own threads, which stay.
    RunSession(Rounds[0]);
    const int descriptors = descriptors::Count();
    g_signal_emit_by_name(tracer, "activity-start-tracking");

    for (int pass = 0; pass < 2; ++pass) {
        for (const Round& round : Rounds) {
            RunSession(round);
        }
    }

    // A session's own descriptors are all closed when it ends; on a loaded machine the last
    // pipeline's thread may still be letting go, so it is given a few seconds. Fewer than at the
    // start is no leak: the process-wide device monitor may close connections of its own later.
    WaitFor([&] { return descriptors::Count() <= descriptors; }, std::chrono::seconds(5));
    EXPECT_LE(descriptors::Count(), descriptors);
    for (const auto& [type, count] : LiveSinceCheckpoint(tracer)) {
        EXPECT_LE(count, 0) << count << " " << type << " outlived their session";
    }
    g_signal_emit_by_name(tracer, "activity-stop-tracking");
    CoUninitialize();
}

} // namespace

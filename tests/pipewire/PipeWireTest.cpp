// SPDX-License-Identifier: MIT
// The capture layer on a real PipeWire camera: a private bus, daemon and session manager, and a
// GStreamer publisher of known sizes, rate and picture, all started and ended by the test.
#include "tests/capture/Support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/gst.h>

#include <QApplication>
#include <QComboBox>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/Devices.h"
#include "platform/win/QtHandle.h"

namespace {

using namespace std::chrono_literals;

const char16_t* const CameraName = u"OrvelleTestNode";

// A child process with the test's own environment, in a process group of its own; ended (TERM,
// then KILL, the whole group) and reaped. It is killed with the test program too, should that
// crash or be killed.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { End(); }

    bool Start(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            return false;
        }
        if (pid == 0) {
            // Only calls that are safe after fork in a threaded program until the exec. The
            // death signal follows the forking thread: the tests start children on the main one.
            setpgid(0, 0);
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
                _exit(127);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        // Both sides set the group, so it is in place whichever runs first.
        setpgid(pid, pid);
        m_pid = pid;
        return true;
    }
    bool Running() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    void End() {
        if (m_pid <= 0) {
            return;
        }
        kill(-m_pid, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = waitpid(m_pid, nullptr, WNOHANG) != 0;
            if (!ended) {
                std::this_thread::sleep_for(20ms);
            }
        }
        // Whatever of the group is left goes too.
        kill(-m_pid, SIGKILL);
        if (!ended) {
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

bool WaitFor(const std::function<bool()>& ready, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool Listed() {
    QComboBox combo;
    ListDevices(HwndFromWidget(&combo), false);
    return combo.findText(QString::fromUtf16(CameraName)) >= 0;
}

// The private bus and PipeWire daemon, one pair for the whole program: the process's device
// monitor connects once and stays connected, as in the application.
struct Daemons {
    std::string dir;
    Child bus;
    Child pipewire;
    std::string failure; // why they are not up; empty when they are

    void Start() {
        char pattern[] = "/tmp/orvelle-pipewire-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            failure = "no private runtime folder";
            return;
        }
        dir = pattern;
        // Everything the daemons find goes through these: nothing of the machine's session.
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
        setenv("DISABLE_RTKIT", "1", 1);
        unsetenv("PIPEWIRE_REMOTE");
        const std::string address = "unix:path=" + dir + "/bus";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // WirePlumber ends at once without a session bus; PipeWire only warns.
        if (!bus.Start({"dbus-daemon", "--session", "--nofork", "--address=" + address}) ||
            !WaitFor([&] { return std::filesystem::exists(dir + "/bus"); }, 10s)) {
            failure = "the private D-Bus daemon did not start";
            return;
        }
        if (!pipewire.Start({"pipewire"}) ||
            !WaitFor([&] { return std::filesystem::exists(dir + "/pipewire-0"); }, 10s)) {
            failure = "the private PipeWire daemon did not start";
        }
    }

    void End() {
        pipewire.End();
        bus.End();
        for (const char* name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                 "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS", "DISABLE_RTKIT"}) {
            unsetenv(name);
        }
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

class PipeWireTest : public CaptureFixture {
protected:
    static void TearDownTestSuite() {
        if (daemons != nullptr) {
            daemons->End();
            delete daemons;
            daemons = nullptr;
        }
    }

    void SetUp() override {
        CaptureFixture::SetUp();
        Application();
        platform::dshow::SetRealDevicesShown(true);
        for (const char* tool : {"dbus-daemon", "pipewire", "wireplumber", "gst-launch-1.0"}) {
            if (!OnPath(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        if (GstElementFactory* sink = gst_element_factory_find("pipewiresink")) {
            gst_object_unref(sink);
        } else {
            GTEST_SKIP() << "GStreamer's PipeWire plugin is not installed";
        }
        if (daemons == nullptr) {
            daemons = new Daemons;
            daemons->Start();
        }
        if (!daemons->failure.empty()) {
            GTEST_SKIP() << daemons->failure;
        }
        ASSERT_TRUE(m_sessionManager.Start({"wireplumber"}));
        std::this_thread::sleep_for(1s);
        if (!m_sessionManager.Running()) {
            GTEST_SKIP() << "WirePlumber did not stay up";
        }
    }

    void TearDown() override {
        m_camera.End();
        m_sessionManager.End();
        CaptureFixture::TearDown();
    }

    static bool OnPath(const char* tool) {
        const char* path = std::getenv("PATH");
        std::string paths = path != nullptr ? path : "";
        size_t start = 0;
        while (start <= paths.size()) {
            const size_t end = std::min(paths.find(':', start), paths.size());
            if (access((paths.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0) {
                return true;
            }
            start = end + 1;
        }
        return false;
    }

    // A camera node of 320 x 240 at 30 frames per second, in SMPTE bars.
    void Publish() {
        ASSERT_TRUE(
            m_camera.Start({"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=smpte",
                            "!", "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1", "!",
                            "pipewiresink", "mode=provide", "client-name=orvelle-test-node",
                            "stream-properties=props,media.class=Video/Source,media.role=Camera,"
                            "node.description=OrvelleTestNode"}));
        ASSERT_TRUE(WaitFor(Listed, 20s)) << "the published node is not listed";
    }

    // A pipeline given up while its source waits to be linked lives on for half a minute, and
    // holds PipeWire's provider to the daemon of this test: let the session manager link it, so
    // that it ends now.
    void Drain() {
        ASSERT_TRUE(m_sessionManager.Start({"wireplumber"}));
        EXPECT_TRUE(WaitFor([] { return platform::dshow::LivePipelines() == 0; }, 40s));
    }

    // Build and run, allowing the session manager a moment to see a node just published.
    void Start(RecordingCapture& capture, LONG rate) {
        ASSERT_TRUE(capture.Build(&capture, CameraName, 320, 240, rate));
        bool running = false;
        for (int attempt = 0; attempt < 3 && !running; ++attempt) {
            running = capture.Run();
        }
        ASSERT_TRUE(running);
    }

    static Daemons* daemons;
    Child m_sessionManager;
    Child m_camera;
};

Daemons* PipeWireTest::daemons = nullptr;

TEST_F(PipeWireTest, RateAskedForUprightPictureInTrueColours) {
    Publish();
    RecordingCapture capture(320);
    Start(capture, 10);
    ASSERT_TRUE(capture.WaitFrames(1));
    const size_t first = capture.Frames().size();
    std::this_thread::sleep_for(3s);
    const size_t counted = capture.Frames().size() - first;
    EXPECT_TRUE(capture.Stop());
    // 10 frames a second of a 30 frames a second camera, within about 10 %.
    EXPECT_GE(counted, 26u);
    EXPECT_LE(counted, 34u);
    // SMPTE bars: at 30 % of the width the top is full cyan, the bottom row white; upside down the
    // two swap, and with red and blue crossed cyan turns yellow.
    const auto frame = capture.Frames().back();
    ASSERT_EQ(frame.length, 320 * 240 * 3);
    const Bgr top = PixelAt(frame.topRow, 96);
    const Bgr bottom = PixelAt(frame.bottomRow, 96);
    EXPECT_TRUE(Near(top, {255, 255, 0}, 40)) << top.b << " " << top.g << " " << top.r;
    EXPECT_TRUE(Near(bottom, {255, 255, 255}, 40))
        << bottom.b << " " << bottom.g << " " << bottom.r;
}

// PipeWire's source stalls when its node goes away, with neither an error nor the stream's end;
// twice in a row, with the catalogue walked while the node comes and goes and a source of the
// provider lives.
TEST_F(PipeWireTest, CameraKilledWhileStreamingIsLostAndTakenUpAgain) {
    Publish();
    RecordingCapture capture(320);
    Start(capture, 30);
    ASSERT_TRUE(capture.WaitFrames(5));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        m_camera.End();
        LONG code = 0;
        LONG_PTR param2 = -1;
        ASSERT_TRUE(capture.NextEvent(code, param2));
        EXPECT_EQ(code, EC_DEVICE_LOST);
        EXPECT_EQ(param2, 0);
        const size_t whileLost = capture.Frames().size();

        Publish();
        ASSERT_TRUE(capture.NextEvent(code, param2));
        EXPECT_EQ(code, EC_DEVICE_LOST);
        EXPECT_EQ(param2, 1);
        EXPECT_TRUE(capture.WaitFrames(whileLost + 5));
    }
    EXPECT_TRUE(capture.Stop());
}

// With no session manager to link the node that came back, each try to take it up blocks in
// PipeWire's source for half a minute; Stop still ends the graph within moments.
TEST_F(PipeWireTest, StopWhileTakingUpANodeThatIsNeverLinked) {
    Publish();
    RecordingCapture capture(320);
    Start(capture, 30);
    ASSERT_TRUE(capture.WaitFrames(2));
    m_camera.End();
    LONG code = 0;
    LONG_PTR param2 = -1;
    ASSERT_TRUE(capture.NextEvent(code, param2));
    ASSERT_EQ(param2, 0);
    ASSERT_TRUE(WaitFor([] { return platform::dshow::LivePipelines() == 0; }, 20s));

    m_sessionManager.End();
    Publish();
    // A try is under way once the graph has a pipeline again.
    ASSERT_TRUE(WaitFor([] { return platform::dshow::LivePipelines() > 0; }, 20s));
    std::this_thread::sleep_for(500ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_FALSE(capture.NextEvent(code, param2, 0));
    Drain();
}

// The source waits half a minute for a link that never comes: neither Run nor Stop waits with it.
TEST_F(PipeWireTest, NodeThatIsNeverLinkedHoldsUpNeitherRunNorStop) {
    Publish();
    // Without a session manager nothing links the stream to the node.
    m_sessionManager.End();
    RecordingCapture capture(320);
    ASSERT_TRUE(capture.Build(&capture, CameraName, 320, 240, 30));
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture.Run());
    EXPECT_EQ(capture.m_lastResult, S_FALSE);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    std::this_thread::sleep_for(500ms);
    before = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(capture.Frames().empty());
    Drain();
}

} // namespace

// SPDX-License-Identifier: MIT
// The capture layer on a real PipeWire camera: a private bus, daemon and session manager, and a
// GStreamer publisher of known sizes, rate and picture, all started and ended by the test.
#include "tests/capture/Support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/gst.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Main.h"
#include "app/UpDown.h"
#include "capture/Devices.h"
#include "capture/VideoIn.h"
#include "platform/dshow/plumbing/GstPtr.h"
#include "platform/win/QtHandle.h"
#include "support/Jpeg.h"
#include "support/Loopback.h"
#include "support/Pump.h"

namespace {

using namespace std::chrono_literals;
using testqt::Pump;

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
    pid_t Pid() const { return m_pid; }
    // Sends the whole group a signal: SIGSTOP freezes it, SIGCONT lets it go on.
    void Signal(int signal) {
        if (m_pid > 0) {
            kill(-m_pid, signal);
        }
    }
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

// What a short-lived tool prints, or nothing when it cannot run. Started with fork, as the
// children above: under ThreadSanitizer a process started otherwise (QProcess) garbles what it
// knows of this one's locks.
std::string Output(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string output;
    char chunk[4096];
    ssize_t n = 0;
    while (pid > 0 && (n = read(pipeEnds[0], chunk, sizeof chunk)) != 0) {
        if (n > 0) {
            output.append(chunk, size_t(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(pipeEnds[0]);
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
    }
    return output;
}

// Whether the session manager of that process is up: connected to PipeWire, with its objects
// exported, as PipeWire's own client list shows them.
bool SessionManagerUp(pid_t pid) {
    const std::string clients = Output({"pw-cli", "ls", "Client"});
    const std::string ofPid = "pipewire.sec.pid = \"" + std::to_string(pid) + "\"";
    for (size_t at = clients.find("\tid "); at != std::string::npos;) {
        const size_t next = clients.find("\tid ", at + 1);
        const std::string client = clients.substr(at, next - at);
        if (client.find(ofPid) != std::string::npos &&
            client.find("WirePlumber [export]") != std::string::npos) {
            return true;
        }
        at = next;
    }
    return false;
}

// The objects of a pw-cli listing, each from its "\tid N, type ..." line on.
std::vector<std::string> ListedObjects(const std::string& listing) {
    std::vector<std::string> objects;
    for (size_t at = listing.find("\tid "); at != std::string::npos;) {
        const size_t next = listing.find("\tid ", at + 1);
        objects.push_back(listing.substr(at, next - at));
        at = next;
    }
    return objects;
}

// Whether a stream of this process is in PipeWire: a source of ours asked for its link, and
// without a session manager it waits there for one.
bool OwnStreamWaits() {
    std::vector<std::string> ours;
    const std::string ofPid = "pipewire.sec.pid = \"" + std::to_string(getpid()) + "\"";
    for (const std::string& client : ListedObjects(Output({"pw-cli", "ls", "Client"}))) {
        if (client.find(ofPid) != std::string::npos) {
            ours.push_back("client.id = \"" + client.substr(4, client.find(',') - 4) + "\"");
        }
    }
    for (const std::string& node : ListedObjects(Output({"pw-cli", "ls", "Node"}))) {
        for (const std::string& client : ours) {
            if (node.find(client) != std::string::npos &&
                node.find("media.class = \"Stream/Input") != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

bool Listed() {
    QComboBox combo;
    ListDevices(HwndFromWidget(&combo), false);
    return combo.findText(QString::fromUtf16(CameraName)) >= 0;
}

double Seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

const QString OkText = QStringLiteral("OK.");
const QString LostText = QStringLiteral("Camera lost. Waiting for it.");

// The window in a folder of its own (it reads and writes its settings there), with the test's
// camera chosen at 320 x 240, 30 frames a second, on a free port.
class Window {
public:
    Window() : m_previous(QDir::currentPath()) { QDir::setCurrent(m_dir.path()); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
        m_form.reset();
        QDir::setCurrent(m_previous);
    }

    // A window whose sessions run on clocks.
    TForm1& Open(const platform::dshow::CaptureClocks& clocks = {}) {
        m_form = std::make_unique<TForm1>(nullptr, clocks);
        m_form->show();
        m_form->VideoDevices->setCurrentIndex(
            m_form->VideoDevices->findText(QString::fromUtf16(CameraName)));
        m_form->VideoDevicesChange(m_form->VideoDevices);
        m_form->Format->setCurrentIndex(2);
        m_form->Rate->setPosition(30);
        m_form->Port->setPosition(loopback::FreePortInRange());
        return *m_form;
    }
    uint16_t Port() const { return static_cast<uint16_t>(m_form->Port->position()); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
    std::unique_ptr<TForm1> m_form;
};

// The program as a service starts it: offscreen, --start, in a folder of its own whose settings
// choose the first camera at 320 x 240, 30 frames a second, on a free port.
class Program {
public:
    Program() {
        m_port = loopback::FreePortInRange();
        QFile file(m_dir.filePath(QStringLiteral("orvelle.cfg")));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QStringLiteral("[Init]\r\nCamera=0\r\nFormat=2\r\nRate=30\r\nPort=%1\r\n")
                           .arg(m_port)
                           .toLatin1());
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    bool Start() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(m_dir.path());
        m_process.start(QStringLiteral(ORVELLE_PROGRAM), {QStringLiteral("--start")});
        return m_process.waitForStarted(10000);
    }
    // Whether its standard error has said text count times within the bound.
    bool Says(const QByteArray& text, std::chrono::seconds bound, int count = 1) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (m_errors.count(text) < count && std::chrono::steady_clock::now() < until) {
            m_process.waitForReadyRead(100);
            m_errors += m_process.readAllStandardError();
        }
        return m_errors.count(text) >= count;
    }
    // A service manager's stop: the program ends by itself, with status 0.
    bool Ends() {
        m_process.terminate();
        const bool ended = m_process.waitForFinished(15000);
        m_errors += m_process.readAllStandardError();
        return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    uint16_t Port() const { return m_port; }
    std::string Errors() const { return m_errors.toStdString(); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_errors;
    uint16_t m_port = 0;
};

// Whether a viewer of the port gets frames of 320 x 240 within a generous bound.
bool Streams(uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        loopback::Viewer viewer = loopback::Asking(port);
        if (viewer.Connected() && viewer.Read(loopback::kHead.size(), 10000)) {
            for (int frame = 0; frame < 3; ++frame) {
                const auto info = InspectJpeg(viewer.ReadPart(10000).value_or(""));
                if (!info || info->width != 320 || info->height != 240) {
                    return false;
                }
            }
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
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
        if (!StartPipeWire()) {
            failure = "the private PipeWire daemon did not start";
        }
    }

    bool StartPipeWire() {
        return pipewire.Start({"pipewire"}) &&
               WaitFor([&] { return std::filesystem::exists(dir + "/pipewire-0"); }, 10s);
    }

    // Ends the daemon as a crash does (its socket is left, as a crash leaves it).
    void KillPipeWire() {
        pipewire.Signal(SIGKILL);
        pipewire.End();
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
        for (const char* tool :
             {"dbus-daemon", "pipewire", "wireplumber", "pw-cli", "gst-launch-1.0"}) {
            if (!OnPath(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        if (const std::unique_ptr<GstElementFactory, platform::dshow::GstObjectUnref> sink{
                gst_element_factory_find("pipewiresink")}) {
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
        // Up once PipeWire lists its objects; one that ends at once (no session bus, say) is not.
        const pid_t manager = m_sessionManager.Pid();
        WaitFor([&] { return !m_sessionManager.Running() || SessionManagerUp(manager); }, 10s);
        if (!m_sessionManager.Running()) {
            GTEST_SKIP() << "WirePlumber did not stay up";
        }
    }

    void TearDown() override {
        if (daemons != nullptr) {
            daemons->pipewire.Signal(SIGCONT);
        }
        m_camera.Signal(SIGCONT);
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

    // A camera node of 320 x 240 (or the size given) at 30 frames per second, in SMPTE bars;
    // properties (",key=value" each) are added to the node's, as a USB camera's port and serial.
    void Publish(int width = 320, int height = 240, const std::string& properties = {}) {
        const std::string caps = "video/x-raw,format=YUY2,width=" + std::to_string(width) +
                                 ",height=" + std::to_string(height) + ",framerate=30/1";
        ASSERT_TRUE(m_camera.Start(
            {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=smpte", "!", caps,
             "!", "pipewiresink", "mode=provide", "client-name=orvelle-test-node",
             "stream-properties=props,media.class=Video/Source,media.role=Camera,"
             "node.description=OrvelleTestNode" +
                 properties}));
        ASSERT_TRUE(WaitFor(Listed, 20s)) << "the published node is not listed";
    }

    static bool ProgramUnderThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
        return true;
#else
        return false;
#endif
    }

    // The camera cases that start the program expect the test's node to be the first camera.
    static bool MachineHasCameras() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/dev", ignored)) {
            if (entry.path().filename().string().rfind("video", 0) == 0) {
                return true;
            }
        }
        return false;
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
    ASSERT_TRUE(capture.WaitFrames(first + 30));
    EXPECT_TRUE(capture.Stop());
    // 10 frames a second of a 30 frames a second camera, within about 10 %: thirty frames come
    // in three seconds.
    const auto frames = capture.Frames();
    const double span = Seconds(frames[first + 29].arrival - frames[first - 1].arrival);
    EXPECT_GE(span, 2.65);
    EXPECT_LE(span, 3.45);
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
        ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 0));
        const size_t whileLost = capture.Frames().size();

        Publish();
        ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 1));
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
    // A try is under way once the graph has a pipeline again, and blocks once its stream waits.
    ASSERT_TRUE(WaitFor([] { return platform::dshow::LivePipelines() > 0; }, 20s));
    ASSERT_TRUE(WaitFor(OwnStreamWaits, 20s));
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
    ASSERT_TRUE(WaitFor(OwnStreamWaits, 20s));
    before = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(capture.Frames().empty());
    Drain();
}

// PipeWire and its session manager end as in a crash, and start again, and the camera is
// published again: the program connects anew, lists the camera and takes it up again.
TEST_F(PipeWireTest, PipeWireRestartedWhileStreamingIsTakenUpAgain) {
    Publish();
    Window window;
    TForm1& form = window.Open();
    form.StartButton->click();
    ASSERT_TRUE(Pump([&] { return form.Status->text() == OkText; }, 20s));
    ASSERT_TRUE(Streams(window.Port()));

    m_camera.End();
    m_sessionManager.End();
    daemons->KillPipeWire();
    ASSERT_TRUE(Pump([&] { return form.Status->text() == LostText; }, 20s));
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemons->StartPipeWire());
    ASSERT_TRUE(m_sessionManager.Start({"wireplumber"}));
    Publish();
    const auto published = std::chrono::steady_clock::now();
    ASSERT_TRUE(Pump([&] { return form.Status->text() == OkText; }, 30s));
    const auto now = std::chrono::steady_clock::now();
    std::printf("taken up again %.2f s after PipeWire was started, %.2f s after the camera was "
                "listed again\n",
                Seconds(now - restarted), Seconds(now - published));
    EXPECT_TRUE(Streams(window.Port()));
    form.StartButton->click();
    EXPECT_EQ(ActiveVideoIn, nullptr);
}

// PipeWire ends for good: its camera leaves the list and the status says so once, in plain
// words, with no start tried and timed out again and again. Started again, it is seen.
TEST_F(PipeWireTest, PipeWireGoneForGoodIsToldOnceAndItsCameraLeavesTheList) {
    platform::dshow::CaptureClocks clocks;
    clocks.firstFrame = 2s;
    clocks.retryPause = 300ms;
    Publish();
    Window window;
    TForm1& form = window.Open(clocks);
    form.StartButton->click();
    ASSERT_TRUE(Pump([&] { return form.Status->text() == OkText; }, 20s));
    QStringList told;
    QObject::connect(&form, &TForm1::StatusChanged,
                     [&](const QString& text, const QString& why) { told << text + " / " + why; });

    m_camera.End();
    m_sessionManager.End();
    daemons->KillPipeWire();
    const QString camera = QString::fromUtf16(CameraName);
    EXPECT_TRUE(Pump([&] { return form.VideoDevices->findText(camera) < 0; }, 20s));
    EXPECT_TRUE(Pump([&] { return form.Status->text() == LostText; }, 20s));
    // Time for several starts that would time out, were they tried.
    Pump([] { return false; }, 5s);
    EXPECT_EQ(told, QStringList{LostText + " / PipeWire stopped"});
    EXPECT_EQ(form.StartButton->text(), QStringLiteral("&Stop"));

    ASSERT_TRUE(daemons->StartPipeWire());
    ASSERT_TRUE(m_sessionManager.Start({"wireplumber"}));
    Publish();
    EXPECT_TRUE(Pump([&] { return form.Status->text() == OkText; }, 40s))
        << told.join('\n').toStdString();
    EXPECT_EQ(form.VideoDevices->currentText(), camera);
    form.StartButton->click();
}

// A service manager that starts PipeWire on demand keeps its socket while the daemon restarts:
// no socket is made anew, and the restart is still seen.
TEST_F(PipeWireTest, RestartBehindAKeptSocketIsSeen) {
    // The suite's daemon makes way for one started on a socket this test holds.
    m_sessionManager.End();
    daemons->KillPipeWire();
    const std::string path = daemons->dir + "/pipewire-0";
    std::filesystem::remove(path);
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 16), 0);
    struct Restore {
        int fd;
        ~Restore() {
            close(fd);
            std::filesystem::remove(daemons->dir + "/pipewire-0");
            daemons->StartPipeWire();
        }
    } restore{listening};
    Child activated;
    // As systemd hands a socket to the service it starts: descriptor 3, named, for its pid.
    const std::string start = "exec 3<&" + std::to_string(listening) + " " +
                              std::to_string(listening) +
                              "<&-; LISTEN_FDS=1 LISTEN_FDNAMES=pipewire-0 LISTEN_PID=$$ exec "
                              "pipewire";
    ASSERT_TRUE(activated.Start({"sh", "-c", start}));
    ASSERT_TRUE(m_sessionManager.Start({"wireplumber"}));
    ASSERT_TRUE(WaitFor([&] { return SessionManagerUp(m_sessionManager.Pid()); }, 20s))
        << "PipeWire did not take the socket it was handed";
    Publish();
    Window window;
    TForm1& form = window.Open();
    form.StartButton->click();
    ASSERT_TRUE(Pump([&] { return form.Status->text() == OkText; }, 20s));

    m_camera.End();
    m_sessionManager.End();
    activated.Signal(SIGKILL);
    activated.End();
    ASSERT_TRUE(
        Pump([&] { return form.Status->toolTip() == QStringLiteral("PipeWire stopped"); }, 20s))
        << form.Status->toolTip().toStdString();
    EXPECT_TRUE(std::filesystem::exists(path));

    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(activated.Start({"sh", "-c", start}));
    ASSERT_TRUE(m_sessionManager.Start({"wireplumber"}));
    Publish();
    ASSERT_TRUE(Pump([&] { return form.Status->text() == OkText; }, 40s));
    std::printf("taken up again %.2f s after PipeWire was started behind its kept socket\n",
                Seconds(std::chrono::steady_clock::now() - restarted));
    EXPECT_TRUE(Streams(window.Port()));
    form.StartButton->click();
    m_camera.End();
    m_sessionManager.End();
    activated.End();
}

// At login the program may be quicker than PipeWire: it waits for a camera, says so once, and
// streams the first one when PipeWire lists it. Every later status line reaches standard error.
TEST_F(PipeWireTest, ProgramStartedBeforePipeWireStreamsTheCameraOncePipeWireComes) {
    if (ProgramUnderThreadSanitizer()) {
        GTEST_SKIP() << "the program is not sealed like a test: ThreadSanitizer reports GLib's "
                        "own hand-offs in it";
    }
    if (MachineHasCameras()) {
        GTEST_SKIP() << "this machine has cameras of its own, which would be listed first";
    }
    m_sessionManager.End();
    daemons->KillPipeWire();
    std::filesystem::remove(daemons->dir + "/pipewire-0");
    Program program;
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(program.Says("waiting for it", 20s)) << program.Errors();

    ASSERT_TRUE(daemons->StartPipeWire());
    ASSERT_TRUE(m_sessionManager.Start({"wireplumber"}));
    Publish();
    ASSERT_TRUE(program.Says("orvelle: OK.", 30s)) << program.Errors();
    EXPECT_TRUE(Streams(program.Port()));

    m_camera.End();
    EXPECT_TRUE(program.Says("orvelle: Camera lost. Waiting for it.", 30s)) << program.Errors();
    Publish();
    EXPECT_TRUE(program.Says("orvelle: OK.", 30s, 2)) << program.Errors();
    EXPECT_EQ(program.Errors().find("waiting for it"), program.Errors().rfind("waiting for it"));
    EXPECT_TRUE(program.Ends()) << program.Errors();
}

// A PipeWire daemon that does not answer (stopped) holds up neither the window nor the start
// of a service: it waits for a camera, and streams the one listed once PipeWire answers.
TEST_F(PipeWireTest, WindowIsUpAtOnceWhilePipeWireDoesNotAnswer) {
    if (ProgramUnderThreadSanitizer()) {
        GTEST_SKIP() << "the program is not sealed like a test: ThreadSanitizer reports GLib's "
                        "own hand-offs in it";
    }
    if (MachineHasCameras()) {
        GTEST_SKIP() << "this machine has cameras of its own, which would be listed first";
    }
    Publish();
    daemons->pipewire.Signal(SIGSTOP);
    Program program;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.Start());
    const bool up = program.Says("orvelle: --start", 3s);
    std::printf("window up and --start pressed after %.2f s with PipeWire stopped\n",
                Seconds(std::chrono::steady_clock::now() - started));
    daemons->pipewire.Signal(SIGCONT);
    EXPECT_TRUE(up) << program.Errors();
    EXPECT_TRUE(program.Says("orvelle: OK.", 30s)) << program.Errors();
    EXPECT_TRUE(Streams(program.Port()));
    EXPECT_TRUE(program.Ends()) << program.Errors();
}

// A start on a node that is never linked blocks in PipeWire's source for half a minute; the
// window goes on at once, shows that the camera is starting, and Stop returns at once.
TEST_F(PipeWireTest, StartOnANodeThatIsNeverLinkedKeepsTheWindowResponsive) {
    Publish();
    m_sessionManager.End();
    {
        Window window;
        TForm1& form = window.Open();
        auto before = std::chrono::steady_clock::now();
        form.StartButton->click();
        const auto start = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(form.Status->text(), QStringLiteral("Starting the camera..."));
        before = std::chrono::steady_clock::now();
        form.Gray->click();
        form.repaint();
        const auto click = std::chrono::steady_clock::now() - before;
        ASSERT_TRUE(WaitFor(OwnStreamWaits, 20s));
        before = std::chrono::steady_clock::now();
        form.StartButton->click();
        const auto stop = std::chrono::steady_clock::now() - before;
        std::printf("start %.3f s, a click painted %.3f s, stop %.3f s\n", Seconds(start),
                    Seconds(click), Seconds(stop));
        EXPECT_LT(start, 3s);
        EXPECT_LT(click, 3s);
        EXPECT_LT(stop, 3s);
        EXPECT_EQ(ActiveVideoIn, nullptr);
        EXPECT_TRUE(form.Status->text().isEmpty());
    }
    Drain();
}

// A camera that freezes for longer than a stall and resumes is one loss and one return, and
// delivers again at once: its link was kept.
TEST_F(PipeWireTest, CameraFrozenLongerThanAStallIsKeptAndResumesAtOnce) {
    Trail trail;
    // The watch's spans at half the product's, but a stall of 1.5 s, not 1: a resume that
    // stutters on a busy machine is no second one. The camera freezes for longer than a stall.
    platform::dshow::CaptureClocks clocks;
    clocks.stallFloor = 1500ms;
    clocks.stallKept = clocks.stallKept / 2;
    const auto frozenFor = clocks.stallFloor + 1s;
    Publish();
    RecordingCapture capture(320, clocks);
    Start(capture, 30);
    ASSERT_TRUE(capture.WaitFrames(5));
    const auto frozenAt = std::chrono::steady_clock::now();
    m_camera.Signal(SIGSTOP);
    ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 0, 10000, &trail));
    std::this_thread::sleep_until(frozenAt + frozenFor);
    const auto resumed = std::chrono::steady_clock::now();
    m_camera.Signal(SIGCONT);
    // Normally at once; should the kept link stay stuck (seen now and then on a busy machine),
    // the camera is told lost once more and taken up anew once the stall has lasted stallKept.
    int lost = 0;
    LONG code = 0;
    LONG_PTR param2 = -1;
    do {
        ASSERT_TRUE(capture.NextEvent(code, param2, 20000)) << trail.All();
        lost += code == EC_DEVICE_LOST && param2 == 0 ? 1 : 0;
    } while (code == EC_DEVICE_LOST && param2 == 0 && lost <= 2);
    const auto back = std::chrono::steady_clock::now() - resumed;
    EXPECT_EQ(code, EC_DEVICE_LOST);
    EXPECT_EQ(param2, 1);
    std::printf("running again %.2f s after the camera resumed\n", Seconds(back));
    EXPECT_LT(back, 15s);
    // The stream goes on: no new loss every few seconds, as when the camera was taken up anew at
    // each stall, and frames keep coming. Now and then the resumed publisher sends a burst and
    // then nothing, and the kept link is given up after stallKept: that costs one more loss at
    // most, and so does a kept link that stayed stuck.
    const size_t returned = capture.Frames().size();
    const auto until = std::chrono::steady_clock::now() + 2 * clocks.stallFloor + 1s;
    const auto latest = std::chrono::steady_clock::now() + 20s;
    for (auto now = std::chrono::steady_clock::now();
         now < latest && (now < until || capture.Frames().size() < returned + 5);
         now = std::chrono::steady_clock::now()) {
        if (capture.NextEvent(code, param2, 200) && code == EC_DEVICE_LOST && param2 == 0) {
            ++lost;
        }
    }
    EXPECT_GE(capture.Frames().size(), returned + 5) << trail.All();
    EXPECT_LE(lost, 2) << trail.All();
    EXPECT_TRUE(capture.Stop());
}

// A camera plugged back in at another port: known again by its serial, or as the only camera of
// its name when neither has one; a camera of another serial is never taken for it.
TEST_F(PipeWireTest, CameraPluggedInElsewhereIsTakenUpWhenItIsKnownToBeIt) {
    const struct {
        const char* what;
        const char* before;
        const char* after;
        bool taken;
        const char* told;
    } cases[] = {
        {"its serial", ",api.v4l2.cap.bus_info=usb-port-1,device.serial=S1",
         ",api.v4l2.cap.bus_info=usb-port-5,device.serial=S1", true, "elsewhere with its serial"},
        {"the only one", ",api.v4l2.cap.bus_info=usb-port-1", ",api.v4l2.cap.bus_info=usb-port-5",
         true, "the only device of its name"},
        {"another serial", ",api.v4l2.cap.bus_info=usb-port-1,device.serial=S1",
         ",api.v4l2.cap.bus_info=usb-port-5,device.serial=S2", false, "is not listed"},
    };
    platform::dshow::CaptureClocks clocks;
    clocks.retryPause = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Trail trail;
        Publish(320, 240, c.before);
        RecordingCapture capture(320, clocks);
        Start(capture, 30);
        ASSERT_TRUE(capture.WaitFrames(3));
        m_camera.End();
        ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 0, 30000, &trail));
        const auto replugged = std::chrono::steady_clock::now();
        Publish(320, 240, c.after);
        if (c.taken) {
            ASSERT_NO_FATAL_FAILURE(ExpectDeviceLostEvent(capture, 1, 30000, &trail));
            std::printf("%s: running again %.2f s after it was plugged in elsewhere\n", c.what,
                        Seconds(std::chrono::steady_clock::now() - replugged));
            const size_t back = capture.Frames().size();
            EXPECT_TRUE(capture.WaitFrames(back + 3));
        } else {
            // Several looks at the list, none of which takes it.
            const auto until = std::chrono::steady_clock::now() + 3s;
            bool back = false;
            while (std::chrono::steady_clock::now() < until) {
                LONG code = 0;
                LONG_PTR param2 = -1;
                back = back || (capture.NextEvent(code, param2, 200) && param2 == 1);
            }
            EXPECT_FALSE(back) << trail.All();
        }
        EXPECT_TRUE(trail.Told({"OrvelleTestNode", c.told})) << trail.All();
        EXPECT_TRUE(capture.Stop());
        m_camera.End();
        ASSERT_TRUE(WaitFor([] { return !Listed(); }, 20s));
    }
}

// A camera back at another size is not taken up (the frame layout depends on the size): the
// status still says it is lost, and why is in the trail and the status line's tooltip.
TEST_F(PipeWireTest, CameraBackAtAnotherSizeSaysWhyInTheTrailAndTheTooltip) {
    Trail trail;
    Publish();
    Window window;
    TForm1& form = window.Open();
    form.StartButton->click();
    ASSERT_TRUE(Pump([&] { return form.Status->text() == OkText; }, 20s));
    m_camera.End();
    ASSERT_TRUE(Pump([&] { return form.Status->text() == LostText; }, 20s));
    Publish(640, 480);
    EXPECT_TRUE(
        Pump([&] { return form.Status->toolTip().contains(QStringLiteral("640x480")); }, 20s))
        << form.Status->toolTip().toStdString();
    EXPECT_EQ(form.Status->text(), LostText);
    EXPECT_TRUE(form.Status->toolTip().contains(QStringLiteral("320x240")));
    EXPECT_TRUE(trail.Told({"OrvelleTestNode", "640x480"})) << trail.All();
    form.StartButton->click();
}

} // namespace

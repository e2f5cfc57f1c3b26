// SPDX-License-Identifier: MIT
// The program on a real V4L2 driver: the kernel's virtual camera (vivid), in the QEMU guest that
// run.sh boots. Each suite loads the module as its cases need; on a machine without it they skip.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/Application.h"
#include "app/Main.h"
#include "capture/CaptureSettings.h"
#include "capture/Devices.h"
#include "capture/VideoIn.h"
#include "platform/dshow/DShow.h"
#include "platform/win/QtHandle.h"
#include "support/Jpeg.h"
#include "support/Loopback.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "tests/vm/Vivid.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testqt::Pump;

namespace {

const QString Vivid = QStringLiteral("vivid");
const QString OkText = QStringLiteral("OK.");
const QString LostText = QStringLiteral("Camera lost. Waiting for it.");

// Figures for the report, one line each, into the file the guest names (and the log).
void Figure(const std::string& line) {
    std::printf("figure: %s\n", line.c_str());
    if (const char* path = std::getenv("ORVELLE_VM_FIGURES")) {
        std::ofstream(path, std::ios::app) << line << "\n";
    }
}

// A frame that failed a check is kept beside the results, for a look.
void Keep(const std::string& jpeg, const std::string& name) {
    if (const char* dir = std::getenv("ORVELLE_VM_OUTPUT")) {
        std::ofstream(std::string(dir) + "/" + name + ".jpg", std::ios::binary) << jpeg;
    }
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

int Listed(const QString& name) {
    QComboBox list;
    ListDevices(HwndFromWidget(&list), false);
    int count = 0;
    for (int i = 0; i < list.count(); ++i) {
        count += list.itemText(i) == name ? 1 : 0;
    }
    return count;
}

// The device monitor hears of udev's news on its own thread: the list follows shortly.
bool ListedTimes(int count) {
    return Pump([&] { return Listed(Vivid) == count; }, 20s);
}

std::string FourccName(uint32_t fourcc) {
    return {char(fourcc & 0xff), char((fourcc >> 8) & 0xff), char((fourcc >> 16) & 0xff),
            char((fourcc >> 24) & 0xff)};
}

// A viewer of the stream on 127.0.0.1 that has read the response head.
std::unique_ptr<loopback::Viewer> Watch(uint16_t port) {
    auto viewer = std::make_unique<loopback::Viewer>(port);
    if (!viewer->Connected() || !viewer->Read(loopback::kHead.size(), 20000)) {
        return nullptr;
    }
    return viewer;
}

// The frames a viewer gets over a while after its first: their count and rate.
struct Rate {
    int frames = 0;
    double fps = 0;
    double longestGap = 0; // seconds
    std::string last;      // the last frame's bytes
};

Rate Measure(loopback::Viewer& viewer, Clock::duration span,
             const std::function<void()>& meanwhile = nullptr) {
    Rate rate;
    const auto first = viewer.ReadPart(20000);
    if (!first) {
        return rate;
    }
    rate.last = *first;
    const auto start = Clock::now();
    auto previous = start;
    auto latest = start;
    while (Clock::now() - start < span) {
        const auto jpeg = viewer.ReadPart(10000);
        if (!jpeg) {
            break;
        }
        latest = Clock::now();
        rate.longestGap = std::max(rate.longestGap, Seconds(latest - previous));
        previous = latest;
        rate.last = *jpeg;
        ++rate.frames;
        if (meanwhile) {
            meanwhile();
        }
    }
    rate.fps = latest > start ? rate.frames / Seconds(latest - start) : 0;
    return rate;
}

// One session on its own settings record: what the window makes of its controls.
struct Session {
    CaptureSettings settings{};
    std::unique_ptr<CVideoIn> in;
    uint16_t port = 0;

    StartResult Start(int formatIndex, int rate) {
        port = loopback::FreePortInRange();
        settings.port = port;
        settings.formatIndex = formatIndex;
        settings.rate = rate;
        settings.quality = 75;
        const std::u16string name = Vivid.toStdU16String();
        std::copy(name.begin(), name.end(), settings.deviceName);
        in = std::make_unique<CVideoIn>(&settings);
        return in->Start();
    }
    ~Session() {
        if (in) {
            in->Stop();
        }
    }
};

// The window in a folder of its own, with vivid chosen, a free port and the size and rate given.
struct Window {
    testfiles::TempDir dir;
    std::string previous;
    std::unique_ptr<TForm1> form;
    uint16_t port = 0;

    Window(int formatIndex, int rate, int camera = 0) {
        char cwd[4096];
        previous = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        if (::chdir(dir.Path().c_str()) != 0) {
            return;
        }
        form = std::make_unique<TForm1>();
        form->show();
        int seen = 0;
        for (int i = 0; i < form->VideoDevices->count(); ++i) {
            if (form->VideoDevices->itemText(i) == Vivid && seen++ == camera) {
                form->VideoDevices->setCurrentIndex(i);
            }
        }
        form->Format->setCurrentIndex(formatIndex);
        form->Rate->setPosition(static_cast<int16_t>(rate));
        port = loopback::FreePortInRange();
        form->Port->setPosition(static_cast<int16_t>(port));
    }
    ~Window() {
        form.reset();
        if (::chdir(previous.c_str()) != 0) {
            std::perror("chdir");
        }
    }
    QString Status() const { return form->Status->text(); }
};

class VividTest : public testing::Test {
protected:
    static std::string& Why() {
        static std::string why;
        return why;
    }
    static void LoadFor(const std::string& options, size_t nodes) {
        Why().clear();
        if (::geteuid() != 0) {
            Why() = "loading vivid needs root (run through the vm test, which boots a guest)";
        } else if (!vivid::Load(options, nodes, Why()) && Why().empty()) {
            Why() = "vivid cannot be loaded";
        }
    }
    void SetUp() override {
        if (!Why().empty()) {
            GTEST_SKIP() << Why();
        }
        nodes = vivid::Nodes();
    }
    void TearDown() override { ExpectNoNodeHeld(); }

    // Once capture has stopped (or given its device up), nothing of the program may hold a
    // node but keep. A pipeline still being torn down, or a brief look at a lost device, is
    // waited out; what is left is closed, so that the cases after still find the driver free.
    static void ExpectNoNodeHeld(int keep = -1) {
        std::vector<int> left;
        Pump(
            [&] {
                left = vivid::NodeDescriptors(keep);
                return left.empty();
            },
            10s);
        EXPECT_TRUE(left.empty()) << left.size()
                                  << " descriptors left open on video nodes by stopped runs";
        for (const int fd : left) {
            ::close(fd);
        }
    }

    std::vector<vivid::Node> nodes;
};

// One vivid device.
class OneVivid : public VividTest {
protected:
    static void SetUpTestSuite() { LoadFor("n_devs=1 node_types=0x1", 1); }
    void SetUp() override {
        VividTest::SetUp();
        if (!IsSkipped()) {
            ASSERT_EQ(nodes.size(), 1u);
            ASSERT_TRUE(ListedTimes(1)) << "vivid is not listed once";
            path = nodes[0].path;
        }
    }
    std::string path;
};

TEST_F(OneVivid, IsListedByItsName) {
    Window window(4, 10);
    ASSERT_TRUE(window.form);
    EXPECT_EQ(window.form->VideoDevices->findText(Vivid),
              window.form->VideoDevices->currentIndex());
    EXPECT_GE(window.form->VideoDevices->currentIndex(), 0);
    EXPECT_TRUE(window.form->StartButton->isEnabled());
}

// Every size of ours that vivid offers, in the format the driver is set to (the capture graph
// keeps the device's current format and changes only its size and rate), upright and in true
// colours; a size it does not offer is refused.
TEST_F(OneVivid, EverySizeItOffersInEachFormatIsUprightAndTrueColoured) {
    struct Case {
        int formatIndex;
        uint32_t width, height;
        uint32_t fourcc;
    };
    const Case cases[] = {
        {4, 640, 480, V4L2_PIX_FMT_YUYV},    {4, 640, 480, V4L2_PIX_FMT_UYVY},
        {4, 640, 480, V4L2_PIX_FMT_NV12},    {8, 1280, 720, V4L2_PIX_FMT_YUYV},
        {8, 1280, 720, V4L2_PIX_FMT_UYVY},   {13, 1920, 1080, V4L2_PIX_FMT_YUYV},
        {13, 1920, 1080, V4L2_PIX_FMT_UYVY},
    };
    for (const Case& c : cases) {
        const std::string name =
            std::to_string(c.width) + "x" + std::to_string(c.height) + " " + FourccName(c.fourcc);
        SCOPED_TRACE(name);
        // Any size will do as the starting point: the driver's format is what counts.
        ASSERT_TRUE(vivid::SetFormat(path, c.fourcc, 640, 480));
        Session session;
        const auto started = Clock::now();
        ASSERT_EQ(session.Start(c.formatIndex, 5), StartRunning);
        const double startTime = Seconds(Clock::now() - started);
        // What the driver streams now is what was chosen.
        v4l2_pix_format pix{};
        v4l2_fract interval{};
        ASSERT_TRUE(vivid::GetFormat(path, pix, interval));
        EXPECT_EQ(FourccName(pix.pixelformat), FourccName(c.fourcc));
        EXPECT_EQ(pix.width, c.width);
        EXPECT_EQ(pix.height, c.height);
        EXPECT_EQ(interval.numerator * 5, interval.denominator);

        auto viewer = Watch(session.port);
        ASSERT_TRUE(viewer);
        const Rate rate = Measure(*viewer, 3s);
        ASSERT_GT(rate.frames, 0) << "no frames";
        const Decoded picture = Decode(rate.last);
        ASSERT_TRUE(picture.ok) << picture.error;
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, c.height);
        const std::string wrong = vivid::CheckPicture(picture);
        EXPECT_EQ(wrong, "");
        if (!wrong.empty()) {
            Keep(rate.last, "picture-" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                "-" + FourccName(c.fourcc));
        }
        char line[160];
        std::snprintf(line, sizeof line, "%s at 5 fps: start %.1f s, %.1f fps", name.c_str(),
                      startTime, rate.fps);
        Figure(line);
    }
    // Sizes of ours that the webcam input does not offer.
    for (const int formatIndex : {2, 12}) {
        SCOPED_TRACE(formatIndex);
        Session session;
        EXPECT_EQ(session.Start(formatIndex, 5), StartCameraFailed);
    }
}

// The rates asked are delivered. vivid paces its frames by a timer of its own; an emulated machine
// that cannot encode 640x480 that fast (20 to 25 frames a second here, fewer when the machine is
// busy) comes short at 25, which then only needs to be faster than 10 and no faster than asked.
TEST_F(OneVivid, DeliversTheRatesAsked) {
    struct Case {
        int rate;
        bool keepsUp;
    };
    for (const Case c : {Case{5, true}, Case{10, true}, Case{25, false}}) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(vivid::SetFormat(path, V4L2_PIX_FMT_YUYV, 640, 480));
        Session session;
        ASSERT_EQ(session.Start(4, c.rate), StartRunning);
        auto viewer = Watch(session.port);
        ASSERT_TRUE(viewer);
        const Rate rate = Measure(*viewer, 5s);
        char line[120];
        std::snprintf(line, sizeof line, "640x480 YUYV asked %d fps: %.1f fps", c.rate, rate.fps);
        Figure(line);
        EXPECT_LE(rate.fps, c.rate * 1.15);
        if (c.keepsUp) {
            EXPECT_GE(rate.fps, c.rate * 0.85);
        } else {
            EXPECT_GT(rate.fps, 10 * 1.15);
        }
    }
}

// The stream configuration's GetFormat tells what the driver is set to: format, size and rate.
TEST_F(OneVivid, CurrentFormatIsReadBack) {
    struct Case {
        uint32_t fourcc;
        GUID subtype;
        uint32_t width, height, fps;
    };
    const Case cases[] = {{V4L2_PIX_FMT_UYVY, MEDIASUBTYPE_UYVY, 1280, 720, 10},
                          {V4L2_PIX_FMT_YUYV, MEDIASUBTYPE_YUY2, 640, 480, 25},
                          {V4L2_PIX_FMT_NV12, MEDIASUBTYPE_NV12, 1920, 1080, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(FourccName(c.fourcc) + " " + std::to_string(c.width));
        ASSERT_TRUE(vivid::SetFormat(path, c.fourcc, c.width, c.height, c.fps));
        const std::u16string name = Vivid.toStdU16String();
        IMoniker* device = FindDevice(name.c_str());
        ASSERT_NE(device, nullptr);
        IBaseFilter* filter = nullptr;
        ASSERT_EQ(device->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                       reinterpret_cast<void**>(&filter)),
                  S_OK);
        device->Release();
        IAMStreamConfig* config = nullptr;
        ASSERT_EQ(filter->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)),
                  S_OK);
        AM_MEDIA_TYPE* type = nullptr;
        EXPECT_EQ(config->GetFormat(&type), S_OK);
        ASSERT_NE(type, nullptr);
        EXPECT_TRUE(type->majortype == MEDIATYPE_Video);
        EXPECT_TRUE(type->subtype == c.subtype);
        const BITMAPINFOHEADER* bitmap = nullptr;
        REFERENCE_TIME perFrame = 0;
        if (type->formattype == FORMAT_VideoInfo) {
            const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
            bitmap = &info->bmiHeader;
            perFrame = info->AvgTimePerFrame;
        } else if (type->formattype == FORMAT_VideoInfo2) {
            const auto* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type->pbFormat);
            bitmap = &info->bmiHeader;
            perFrame = info->AvgTimePerFrame;
        }
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->biWidth, LONG(c.width));
        EXPECT_EQ(bitmap->biHeight, LONG(c.height));
        EXPECT_EQ(perFrame, REFERENCE_TIME(10000000 / c.fps));
        CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
        config->Release();
        filter->Release();
    }
}

// The Video dialog over vivid's controls, which come in every kind: those it can set are shown,
// read-only and inactive ones greyed out, buttons (one of them unplugs the camera), strings,
// 64-bit values, bitmasks and arrays left out; brightness set there shows in the picture.
TEST_F(OneVivid, VideoDialogShowsEveryKindAndBrightnessReachesThePicture) {
    ASSERT_TRUE(vivid::SetFormat(path, V4L2_PIX_FMT_YUYV, 640, 480));
    Window window(4, 10);
    ASSERT_TRUE(window.form);
    window.form->StartButton->click();
    ASSERT_EQ(window.Status(), OkText);
    auto viewer = Watch(window.port);
    ASSERT_TRUE(viewer);

    constexpr uint32_t Brightness = 0x00980900;
    constexpr uint32_t Mute = 0x00980909;        // boolean
    constexpr uint32_t Gain = 0x00980913;        // inactive while the gain is automatic
    constexpr uint32_t Menu = 0x0098f904;        // a menu with a gap: items 1, 3 and 4
    constexpr uint32_t IntegerMenu = 0x0098f907; // values 2, 3, 5, 8, 13, 21, 42
    constexpr uint32_t ReadOnly = 0x0098f90c;    // read-only integer
    constexpr uint32_t Integer32 = 0x0098f902;   // the whole 32-bit range
    constexpr uint32_t Button = 0x0098f900;      // button
    constexpr uint32_t Integer64 = 0x0098f903;   // 64-bit
    constexpr uint32_t String = 0x0098f905;      // string
    constexpr uint32_t Bitmask = 0x0098f906;     // bitmask
    constexpr uint32_t Array = 0x0098f908;       // an array of one element
    const auto widget = [](QWidget* dialog, uint32_t id) {
        return dialog->findChild<QWidget*>(QStringLiteral("control-") + QString::number(id));
    };
    // The black bar, right, brightens with the brightness.
    const auto blackBar = [&]() {
        const auto jpeg = viewer->ReadPart(10000);
        if (!jpeg) {
            return -1;
        }
        const vivid::Rgb c = vivid::BarColour(Decode(*jpeg), 7);
        return (c.r + c.g + c.b) / 3;
    };

    bool opened = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (dialog == nullptr || dialog == window.form.get() || opened) {
            return;
        }
        opened = true;
        poll.stop();
        auto* brightness = qobject_cast<QSlider*>(widget(dialog, Brightness));
        EXPECT_NE(brightness, nullptr);
        EXPECT_NE(qobject_cast<QCheckBox*>(widget(dialog, Mute)), nullptr);
        auto* menu = qobject_cast<QComboBox*>(widget(dialog, Menu));
        auto* integerMenu = qobject_cast<QComboBox*>(widget(dialog, IntegerMenu));
        EXPECT_NE(menu, nullptr);
        EXPECT_NE(integerMenu, nullptr);
        if (menu != nullptr) {
            EXPECT_EQ(menu->count(), 3);
            EXPECT_EQ(menu->itemText(menu->currentIndex()), QStringLiteral("Menu Item 3"));
        }
        if (integerMenu != nullptr) {
            EXPECT_EQ(integerMenu->count(), 7);
            EXPECT_EQ(integerMenu->itemText(integerMenu->currentIndex()), QStringLiteral("5"));
        }
        EXPECT_NE(widget(dialog, Integer32), nullptr);
        for (const uint32_t greyed : {ReadOnly, Gain}) {
            QWidget* w = widget(dialog, greyed);
            EXPECT_NE(w, nullptr) << greyed;
            if (w != nullptr) {
                EXPECT_FALSE(w->isEnabled()) << greyed;
            }
        }
        for (const uint32_t absent :
             {Button, Integer64, String, Bitmask, Array, vivid::DisconnectControl}) {
            EXPECT_EQ(widget(dialog, absent), nullptr) << absent;
        }
        if (brightness != nullptr) {
            const int before = blackBar();
            EXPECT_LT(before, 40);
            brightness->setValue(255);
            int32_t value = 0;
            EXPECT_TRUE(vivid::GetControl(path, Brightness, value));
            EXPECT_EQ(value, 255);
            int after = -1;
            for (int frame = 0; frame < 20 && after < 80; ++frame) {
                after = blackBar();
            }
            EXPECT_GE(after, 80) << "brightness 255 leaves the black bar at " << after;
            Figure("black bar at brightness 128: " + std::to_string(before) +
                   ", at 255: " + std::to_string(after));
        }
        // Reset sets what can be set back to its default and presses no button.
        if (auto* reset = dialog->findChild<QPushButton*>(QStringLiteral("reset"))) {
            reset->click();
        }
        int32_t value = 0;
        EXPECT_TRUE(vivid::GetControl(path, Brightness, value));
        EXPECT_EQ(value, 128);
        // Frames made before the reset may still be on their way.
        int afterReset = 255;
        for (int frame = 0; frame < 20 && afterReset >= 40; ++frame) {
            afterReset = blackBar();
        }
        EXPECT_GE(afterReset, 0) << "the stream ended after Reset";
        EXPECT_LT(afterReset, 40) << "Reset leaves the black bar at " << afterReset;
        dialog->close();
    });
    poll.start(50);
    window.form->VideoButton->click(); // returns once the dialog is closed
    poll.stop();
    EXPECT_TRUE(opened);
    EXPECT_EQ(window.Status(), OkText);
    const Decoded picture = Decode(viewer->ReadPart(10000).value_or(""));
    EXPECT_EQ(vivid::CheckPicture(picture), "");
}

// Unplugged while streaming: the status says so and viewers stay; once the driver is loaded
// again the stream goes on and the status is "OK." again.
TEST_F(OneVivid, DisconnectedWhileStreamingAndBackAfterAReload) {
    ASSERT_TRUE(vivid::SetFormat(path, V4L2_PIX_FMT_YUYV, 640, 480));
    Window window(4, 10);
    ASSERT_TRUE(window.form);
    window.form->StartButton->click();
    ASSERT_EQ(window.Status(), OkText);
    auto before = Watch(window.port);
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->ReadPart(20000));

    const auto unplugged = Clock::now();
    const int plug = vivid::Unplug(path);
    ASSERT_GE(plug, 0);
    ASSERT_TRUE(Pump([&] { return window.Status() == LostText; }, 30s))
        << window.Status().toStdString();
    const auto lost = Clock::now();
    // Why, in the user's words; the driver's own text is for the trail.
    EXPECT_EQ(window.form->Status->toolTip(), QStringLiteral("the device went away"));
    EXPECT_EQ(window.form->StartButton->text(), QStringLiteral("&Stop"));
    EXPECT_TRUE(window.form->VideoButton->isEnabled());
    // Viewers stay, and can still join.
    auto during = Watch(window.port);
    ASSERT_TRUE(during);
    EXPECT_TRUE(during->Quiet(500));

    // The module goes once nothing holds the node any more, then comes back.
    ExpectNoNodeHeld(plug);
    ::close(plug);
    std::string why;
    ASSERT_TRUE(vivid::Load("n_devs=1 node_types=0x1", 1, why)) << why;
    const auto reloaded = Clock::now();
    ASSERT_TRUE(Pump([&] { return window.Status() == OkText; }, 40s))
        << window.Status().toStdString();
    const auto back = Clock::now();
    for (loopback::Viewer* viewer : {before.get(), during.get()}) {
        const Rate rate = Measure(*viewer, 2s);
        EXPECT_GT(rate.frames, 0);
        EXPECT_EQ(vivid::CheckPicture(Decode(rate.last)), "");
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "disconnect to \"Camera lost\": %.1f s; reload: %.1f s; reloaded to \"OK.\": "
                  "%.1f s; disconnect to \"OK.\": %.1f s",
                  Seconds(lost - unplugged), Seconds(reloaded - lost), Seconds(back - reloaded),
                  Seconds(back - unplugged));
    Figure(line);
    window.form->StartButton->click();
    EXPECT_TRUE(before->ReadToEnd(10000));
}

// The program itself, as a service runs it: offscreen, --start, the saved settings.
TEST_F(OneVivid, ProgramStreamsWithTheSavedSettings) {
    ASSERT_TRUE(vivid::SetFormat(path, V4L2_PIX_FMT_YUYV, 640, 480));
    testfiles::TempDir dir;
    const uint16_t port = loopback::FreePortInRange();
    QComboBox list;
    ListDevices(HwndFromWidget(&list), false);
    const int camera = list.findText(Vivid);
    ASSERT_GE(camera, 0);
    testfiles::WriteFile(dir.File("orvelle.cfg"),
                         "[Init]\r\nCamera=" + std::to_string(camera) +
                             "\r\nFormat=4\r\nRate=10\r\nHost=0\r\nPort=" + std::to_string(port) +
                             "\r\nQuality=75\r\nGray=0\r\nSmooting=0\r\n");
    QProcess program;
    program.setWorkingDirectory(QString::fromStdString(dir.Path()));
    program.setProcessChannelMode(QProcess::SeparateChannels);
    const auto started = Clock::now();
    program.start(QStringLiteral(ORVELLE_PROGRAM), {QStringLiteral("--start")});
    ASSERT_TRUE(program.waitForStarted(20000));
    QByteArray said;
    const bool ok = Pump(
        [&] {
            program.waitForReadyRead(100);
            said += program.readAllStandardError();
            // Under emulation the camera may be listed only after the window is up: the program
            // then says that it waits for it, and starts it once it is listed.
            return said.contains("orvelle: OK.") || said.contains("orvelle: Cannot");
        },
        60s);
    const double saidAfter = Seconds(Clock::now() - started);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(said.contains("orvelle: OK.")) << said.toStdString();
    auto viewer = Watch(port);
    EXPECT_TRUE(viewer);
    if (viewer) {
        const Rate rate = Measure(*viewer, 3s);
        EXPECT_GT(rate.frames, 0);
        const Decoded picture = Decode(rate.last);
        EXPECT_EQ(picture.width, 640u);
        EXPECT_EQ(vivid::CheckPicture(picture), "");
        char line[120];
        std::snprintf(line, sizeof line, "program: start to \"OK.\" %.1f s, %.1f fps at 10",
                      saidAfter, rate.fps);
        Figure(line);
    }
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

// Two vivid devices, of one name.
class TwoVivid : public VividTest {
protected:
    static void SetUpTestSuite() { LoadFor("n_devs=2 node_types=0x1,0x1", 2); }
    void SetUp() override {
        VividTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(nodes.size(), 2u);
        ASSERT_TRUE(ListedTimes(2)) << "vivid is not listed twice";
        for (const auto& node : nodes) {
            ASSERT_TRUE(vivid::SetFormat(node.path, V4L2_PIX_FMT_YUYV, 640, 480));
        }
    }

    // The window started on the first vivid; in use is the node it holds.
    void StartFirst(Window& window, std::unique_ptr<loopback::Viewer>& viewer, vivid::Node& inUse,
                    vivid::Node& other) {
        ASSERT_TRUE(window.form);
        ASSERT_EQ(window.form->VideoDevices->findText(Vivid),
                  window.form->VideoDevices->currentIndex());
        window.form->StartButton->click();
        ASSERT_EQ(window.Status(), OkText);
        viewer = Watch(window.port);
        ASSERT_TRUE(viewer);
        ASSERT_TRUE(viewer->ReadPart(20000));
        const auto held = vivid::HeldNodes();
        ASSERT_EQ(held.size(), 1u);
        const bool first = held[0] == nodes[0].path;
        ASSERT_TRUE(first || held[0] == nodes[1].path) << held[0];
        inUse = nodes[first ? 0 : 1];
        other = nodes[first ? 1 : 0];
        Figure("two devices: the session took " + inUse.busInfo + " (" + inUse.path + ")");
    }
};

TEST_F(TwoVivid, UnpluggingTheOtherLeavesTheStreamAlone) {
    Window window(4, 10);
    std::unique_ptr<loopback::Viewer> viewer;
    vivid::Node inUse, other;
    StartFirst(window, viewer, inUse, other);
    if (HasFatalFailure()) {
        return;
    }
    const int plug = vivid::Unplug(other.path);
    ASSERT_GE(plug, 0);
    bool lostOnce = false;
    const Rate rate = Measure(*viewer, 6s, [&] {
        QCoreApplication::processEvents();
        lostOnce = lostOnce || window.Status() != OkText;
    });
    ::close(plug); // plugged back in
    EXPECT_FALSE(lostOnce) << "the status left \"OK.\" when the other camera went";
    EXPECT_GT(rate.frames, 30);
    EXPECT_LT(rate.longestGap, 1.5) << "the stream paused for " << rate.longestGap << " s";
    EXPECT_EQ(vivid::HeldNodes(), std::vector<std::string>{inUse.path});
}

// The camera in use is unplugged while its twin stays: the stream waits for it rather than taking
// the twin, also once the driver is loaded again and only the twin is back, and takes the same
// one up again when it is back too.
TEST_F(TwoVivid, TheOneInUseIsTakenUpAgainNotItsTwin) {
    Window window(4, 10);
    std::unique_ptr<loopback::Viewer> viewer;
    vivid::Node inUse, other;
    StartFirst(window, viewer, inUse, other);
    if (HasFatalFailure()) {
        return;
    }
    const auto unplugged = Clock::now();
    const int plug = vivid::Unplug(inUse.path);
    ASSERT_GE(plug, 0);
    EXPECT_TRUE(Pump([&] { return window.Status() == LostText; }, 30s));
    // Long enough for a return to be tried a few times.
    Pump([] { return false; }, 6s);
    // (Only while nothing captures is no node held but the one that unplugged it.)
    if (window.Status() != LostText) {
        ::close(plug);
        FAIL() << "the twin was taken up";
    }
    ExpectNoNodeHeld(plug);
    ::close(plug);
    // The driver loaded again, and the camera in use still out when its twin is back, as with
    // two cameras on a hub plugged in again: it is unplugged the moment its node is there, before
    // the device monitor gets to it.
    ASSERT_TRUE(vivid::Unload());
    ASSERT_EQ(std::system("modprobe vivid n_devs=2 node_types=0x1,0x1"), 0);
    int replug = -1;
    std::string node;
    for (const auto& now : vivid::Nodes()) {
        if (now.busInfo == inUse.busInfo) {
            node = now.path;
            replug = vivid::Unplug(now.path);
        }
    }
    ASSERT_GE(replug, 0) << "the node of " << inUse.busInfo << " did not come back";
    EXPECT_EQ(std::system("udevadm settle -t 30"), 0);
    EXPECT_TRUE(ListedTimes(1)) << "the twin is not listed again";
    Pump([] { return false; }, 6s);
    if (window.Status() != LostText) {
        ::close(replug);
        FAIL() << "the twin was taken up after the reload";
    }
    ExpectNoNodeHeld(replug);
    ::close(replug);
    // Plugged in: the driver takes it back without a word to udev, so udev is told.
    const std::string name = node.substr(node.rfind('/') + 1);
    EXPECT_EQ(std::system(("udevadm trigger -c add /sys/class/video4linux/" + name +
                           " && udevadm settle -t 30")
                              .c_str()),
              0);
    EXPECT_TRUE(ListedTimes(2)) << "the camera in use is not listed again";
    EXPECT_TRUE(Pump([&] { return window.Status() == OkText; }, 40s))
        << window.Status().toStdString();
    const auto back = Clock::now();
    const auto held = vivid::HeldNodes();
    ASSERT_EQ(held.size(), 1u);
    // The same device: its bus address names the driver's instance.
    for (const auto& now : vivid::Nodes()) {
        if (now.path == held[0]) {
            EXPECT_EQ(now.busInfo, inUse.busInfo) << "the twin was taken up";
        }
    }
    EXPECT_TRUE(viewer->ReadPart(20000));
    char line[120];
    std::snprintf(line, sizeof line, "two devices: unplug of the one in use to \"OK.\": %.1f s",
                  Seconds(back - unplugged));
    Figure(line);
}

} // namespace

int main(int argc, char** argv) {
    // The sealed registry lies in the build tree, which the guest sees read-only: a copy in the
    // guest's memory serves (and is rewritten there when a plugin changed).
    if (const char* sealed = std::getenv("GST_REGISTRY_1_0")) {
        const char* tmp = std::getenv("TMPDIR");
        const std::string copy = std::string(tmp != nullptr ? tmp : "/tmp") + "/orvelle-vm-" +
                                 std::to_string(::getpid()) + "-registry.bin";
        std::ifstream in(sealed, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
        setenv("GST_REGISTRY_1_0", copy.c_str(), 1);
    }
    testing::InitGoogleTest(&argc, argv);
    TApplication application(argc, argv);
    CoInitialize(nullptr);
    const int result = RUN_ALL_TESTS();
    vivid::Unload(10s);
    CoUninitialize();
    return result;
}

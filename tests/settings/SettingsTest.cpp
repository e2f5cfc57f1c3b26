// SPDX-License-Identifier: MIT
// The settings file, the address list and the links, on the real window and the synthetic camera.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/Application.h"
#include "app/Image.h"
#include "app/Main.h"
#include "app/UpDown.h"
#include "capture/CaptureSettings.h"
#include "capture/Devices.h"
#include "capture/VideoIn.h"
#include "platform/com/Com.h"
#include "platform/dshow/testing/TestDevices.h"
#include "platform/host/Host.h"
#include "server/Passwords.h"
#include "support/Jpeg.h"
#include "support/Loopback.h"
#include "support/TestFiles.h"

using testfiles::Exists;
using testfiles::ListDir;
using testfiles::ReadFile;
using testfiles::TempDir;
using testfiles::Unwritable;
using testfiles::WaitFor;
using testfiles::WriteFile;

using namespace std::literals;

namespace {

const QString TestCamera = QStringLiteral("Test Pattern Camera");
const char SettingsFile[] = "orvelle.cfg";

enum class Lookup { TwoAddresses, OddBytes, NoAddress, Fails };

// The host lookup the window sees, in place of the machine's.
std::string g_askedName;
void UseLookup(Lookup kind) {
    platform::SetHostLookup(
        [kind](const std::string& name) -> std::optional<std::vector<platform::Address>> {
            g_askedName = name;
            switch (kind) {
            case Lookup::TwoAddresses:
                return std::vector<platform::Address>{{192, 168, 1, 10}, {10, 0, 0, 5}};
            case Lookup::OddBytes:
                return std::vector<platform::Address>{{1, 2, 3, 4}, {255, 0, 10, 200}};
            case Lookup::NoAddress:
                return std::vector<platform::Address>{};
            case Lookup::Fails:
                break;
            }
            return std::nullopt;
        });
}

using loopback::FreePortInRange;
using loopback::PortHolder;

// True when a viewer on 127.0.0.1:port receives the stream's response head within 10 s.
bool StreamAnswers(int port) {
    loopback::Viewer viewer = loopback::Asking(port);
    return viewer.Connected() && viewer.Read(loopback::kHead.size(), 10000).has_value();
}

// Runs an action as its event handler.
class Invoker : public QObject {
public:
    explicit Invoker(std::function<void()> action) : m_action(std::move(action)) {}
    bool event(QEvent* event) override {
        if (event->type() != QEvent::User) {
            return QObject::event(event);
        }
        m_action();
        return true;
    }

private:
    std::function<void()> m_action;
};

} // namespace

class SettingsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempDir> m_bin; // the stand-in xdg-open
    QByteArray m_oldPath;
    std::unique_ptr<TempDir> m_work;
    QString m_previousDir;
    std::unique_ptr<TForm1> m_form;

    TForm1& OpenWindow() {
        m_form = std::make_unique<TForm1>();
        m_form->show();
        return *m_form;
    }

    // Chooses the synthetic camera and a free port, so that a start succeeds.
    void PrepareStart(TForm1& form) {
        form.VideoDevices->setCurrentIndex(form.VideoDevices->findText(TestCamera));
        form.StartButton->setEnabled(true);
        form.Port->setPosition(FreePortInRange());
    }

    static std::string Settings() { return ReadFile(SettingsFile); }

    // The arguments of the stand-in's next run.
    QStringList Opened() {
        const std::string args = m_bin->File("args");
        if (!WaitFor([&] { return Exists(args); })) {
            return {QStringLiteral("<xdg-open not run>")};
        }
        const std::string raw = ReadFile(args);
        unlink(args.c_str());
        QStringList list = QString::fromStdString(raw).split(QChar(0));
        list.removeLast(); // after the last terminator
        return list;
    }

    // Runs handler as the application runs an event handler, so that an error escaping it goes
    // through the application object; returns the text of the error box that came up, or
    // "<no box>".
    QString RunAndCatchError(const std::function<void()>& handler) {
        QString shown = QStringLiteral("<no box>");
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = box->text();
                box->accept();
                poll.stop();
            }
        });
        poll.start(20);
        Invoker invoker(handler);
        QEvent event(QEvent::User);
        QCoreApplication::sendEvent(&invoker, &event);
        return shown;
    }

    static QString State(TForm1& form, const QString& control) {
        if (control == QLatin1String("settings.gray")) {
            return QString::number(LoadOption(CurrentSettings.gray));
        }
        if (control == QLatin1String("settings.quality")) {
            return QString::number(LoadOption(CurrentSettings.quality));
        }
        QObject* object = form.findChild<QObject*>(control);
        if (auto* list = qobject_cast<QComboBox*>(object)) {
            return list->currentIndex() < 0
                       ? QStringLiteral("-1")
                       : QString::number(list->currentIndex()) + ' ' + list->currentText();
        }
        if (auto* upDown = qobject_cast<TUpDown*>(object)) {
            return QString::number(upDown->position());
        }
        if (auto* slider = qobject_cast<QSlider*>(object)) {
            return QString::number(slider->value()) + ' ' + slider->toolTip();
        }
        if (auto* box = qobject_cast<QCheckBox*>(object)) {
            return box->isChecked() ? QStringLiteral("checked") : QStringLiteral("clear");
        }
        if (auto* button = qobject_cast<QPushButton*>(object)) {
            return button->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled");
        }
        return QStringLiteral("<no control ") + control + '>';
    }

    // The first run's choices, with the synthetic camera as the only device.
    static void CheckDefaults(TForm1& form) {
        QCOMPARE(State(form, "Format"), QStringLiteral("0 160x120"));
        QCOMPARE(State(form, "Rate"), QStringLiteral("5"));
        QCOMPARE(State(form, "Host"), QStringLiteral("0 192.168.1.10"));
        QCOMPARE(State(form, "Port"), QStringLiteral("8088"));
        QCOMPARE(State(form, "Quality"), QStringLiteral("75 75%"));
        QCOMPARE(State(form, "Gray"), QStringLiteral("clear"));
        QCOMPARE(State(form, "Smooting"), QStringLiteral("clear"));
        QCOMPARE(form.Edit2->text(), QStringLiteral("5"));
        QCOMPARE(form.Edit1->text(), QStringLiteral("8088"));
    }

    bool TestCameraFirst(TForm1& form) { return form.VideoDevices->itemText(0) == TestCamera; }

private Q_SLOTS:
    void initTestCase() {
        m_bin = std::make_unique<TempDir>();
        const std::string d = m_bin->Path();
        WriteFile(m_bin->File("xdg-open"), "#!/bin/sh\n"
                                           "printf '%s\\0' \"$@\" > '" +
                                               d +
                                               "/args.tmp'\n"
                                               "mv '" +
                                               d + "/args.tmp' '" + d + "/args'\n");
        QCOMPARE(chmod(m_bin->File("xdg-open").c_str(), 0755), 0);
        m_oldPath = qgetenv("PATH");
        qputenv("PATH", QByteArray::fromStdString(d) + ':' + m_oldPath);
    }

    void cleanupTestCase() {
        qputenv("PATH", m_oldPath);
        platform::SetHostLookup({});
    }

    void init() {
        UseLookup(Lookup::TwoAddresses);
        CurrentSettings = CaptureSettings{};
        m_work = std::make_unique<TempDir>();
        m_previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(QString::fromStdString(m_work->Path())));
    }

    void cleanup() {
        m_form.reset();
        QVERIFY(ActiveVideoIn == nullptr);
        QDir::setCurrent(m_previousDir);
        m_work.reset();
    }

    void firstRunShowsDefaultsAndWritesTheEightKeys() {
        TForm1& form = OpenWindow();
        if (!TestCameraFirst(form)) {
            QSKIP("a real camera comes before the synthetic one here");
        }
        QCOMPARE(State(form, "VideoDevices"), QStringLiteral("0 ") + TestCamera);
        CheckDefaults(form);
        QVERIFY(!Exists(SettingsFile));

        const int port = FreePortInRange();
        form.Port->setPosition(port);
        form.StartButton->click();
        QCOMPARE(form.Status->text(), QStringLiteral("OK."));
        QCOMPARE(Settings(), "[Init]\nCamera=0\nFormat=0\nRate=5\nHost=0\nPort=" +
                                 std::to_string(port) + "\nQuality=75\nGray=0\nSmooting=0\n");
        QCOMPARE(ListDir(m_work->Path()), std::string(SettingsFile));
    }

    void readingTable_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("expected");
        auto row = [](const char* name, const char* content, const char* control,
                      const QString& expected) {
            QTest::newRow(name) << QByteArray(content) << QString::fromLatin1(control) << expected;
        };
        row("rate 0x0A", "[Init]\nRate=0x0A\n", "Rate", "10");
        row("rate 0X0A", "[Init]\nRate=0X0A\n", "Rate", "10");
        row("rate $0A", "[Init]\nRate=$0A\n", "Rate", "10");
        row("rate low 16 bits", "[Init]\nRate=65541\n", "Rate", "5");
        row("rate, blanks and letter case", "[ init ]\n  RATE =  7 \n", "Rate", "7");
        row("rate, other section", "[Other]\nRate=9\n", "Rate", "5");
        row("rate, crlf", "[Init]\r\nRate=12\r\n", "Rate", "12");
        row("rate, no final newline", "[Init]\nRate=7", "Rate", "7");
        row("port abc", "[Init]\nPort=abc\n", "Port", "8088");
        row("port empty", "[Init]\nPort=\n", "Port", "8088");
        row("port low 16 bits", "[Init]\nPort=73624\n", "Port", "8088");
        row("port 9000", "[Init]\nPort=9000\n", "Port", "9000");
        row("format 3", "[Init]\nFormat=3\n", "Format", "3 352x288");
        row("format 13", "[Init]\nFormat=13\n", "Format", "13 1920x1080");
        row("format 20", "[Init]\nFormat=20\n", "Format", "-1");
        row("format -1", "[Init]\nFormat=-1\n", "Format", "-1");
        row("format missing", "[Init]\n", "Format", "0 160x120");
        row("camera beyond the list", "[Init]\nCamera=40\n", "VideoDevices", "-1");
        row("camera beyond the list disables Start", "[Init]\nCamera=40\n", "StartButton",
            "disabled");
        row("camera -1", "[Init]\nCamera=-1\n", "VideoDevices", "-1");
        row("host 1", "[Init]\nHost=1\n", "Host", "1 10.0.0.5");
        row("host 2", "[Init]\nHost=2\n", "Host", "-1");
        row("quality 250", "[Init]\nQuality=250\n", "Quality", "100 100%");
        row("quality 250 reaches the settings", "[Init]\nQuality=250\n", "settings.quality", "100");
        row("quality -5", "[Init]\nQuality=-5\n", "Quality", "0 0%");
        row("quality $28", "[Init]\nQuality=$28\n", "Quality", "40 40%");
        row("gray 7", "[Init]\nGray=7\n", "Gray", "checked");
        row("gray 7 reaches the settings", "[Init]\nGray=7\n", "settings.gray", "1");
        row("gray 0", "[Init]\nGray=0\n", "Gray", "clear");
        row("smooting 1", "[Init]\nSmooting=1\n", "Smooting", "checked");
        row("smoothing spelt right is another key", "[Init]\nSmoothing=1\n", "Smooting", "clear");
        row("rate after a byte-order mark", "\xEF\xBB\xBF[Init]\r\nRate=7\r\n", "Rate", "7");
        row("rate without the section line", "Rate=7\nGray=1\n", "Rate", "7");
        row("gray without the section line, crlf", "Rate=7\r\nGray=1\r\n", "Gray", "checked");
        row("loose keys before a second section line", "Rate=7\n[Init]\nRate=9\nQuality=40\n",
            "Quality", "40 40%");
    }

    // A file whose section line was lost, or that starts with a byte-order mark, keeps the
    // user's values when the window saves: they go under one section line.
    void saveKeepsDamagedFilesValuesUnderOneSection_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("starts");
        QTest::newRow("no section line")
            << QByteArray("Rate=7\nQuality=40\n") << QByteArray("[Init]\nRate=7\nQuality=40\n");
        QTest::newRow("mark and crlf")
            << QByteArray("\xEF\xBB\xBFRate=7\r\nQuality=40\r\n")
            << QByteArray("\xEF\xBB\xBF[Init]\r\nRate=7\r\nQuality=40\r\n");
        QTest::newRow("a second section line after them")
            << QByteArray("Rate=7\nQuality=40\n\n[Init]\nRate=5\nGray=0\n")
            << QByteArray("[Init]\nRate=7\nQuality=40\nGray=0\n");
    }

    void saveKeepsDamagedFilesValuesUnderOneSection() {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, starts);
        WriteFile(SettingsFile, content.toStdString());
        TForm1& form = OpenWindow();
        PrepareStart(form);
        form.StartButton->click();
        QCOMPARE(form.Status->text(), QStringLiteral("OK."));
        const QByteArray saved = QByteArray::fromStdString(Settings());
        QVERIFY2(saved.startsWith(starts), saved.constData());
        QCOMPARE(saved.count("[Init]"), 1);
        QCOMPARE(saved.count("Rate="), 1);
        QVERIFY(saved.contains("Smooting=0"));
    }

    // A save killed midway leaves its temporary file; the next start removes it, and only it.
    void startRemovesTemporariesOfKilledSaves() {
        const pid_t ended = fork();
        QVERIFY(ended >= 0);
        if (ended == 0) {
            _exit(0);
        }
        QCOMPARE(waitpid(ended, nullptr, 0), ended);
        const std::string left = "orvelle.cfg.tmp" + std::to_string(ended) + ".4";
        WriteFile(SettingsFile, "[Init]\nRate=7\n");
        WriteFile(left, "[Init]\nRate=");
        OpenWindow();
        QVERIFY(!Exists(left));
        QCOMPARE(ListDir(m_work->Path()), std::string(SettingsFile));
        QCOMPARE(m_form->Rate->position(), 7);
    }

    // The command line's values take the place of the file's for the run; the file stays as it
    // was until a good start saves them.
    void choicesOverrideTheFile_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("which");
        QTest::newRow("--device") << "VideoDevices" << QStringLiteral("1 ") + TestCamera << 0;
        QTest::newRow("--size 640x480") << "Format"
                                        << "4 640x480" << 1;
        QTest::newRow("--rate 12") << "Rate"
                                   << "12" << 2;
        QTest::newRow("--port 9123") << "Port"
                                     << "9123" << 3;
        QTest::newRow("--quality 30") << "Quality"
                                      << "30 30%" << 4;
        QTest::newRow("--gray") << "Gray"
                                << "checked" << 5;
        QTest::newRow("--no-gray") << "Gray"
                                   << "clear" << 6;
        QTest::newRow("--smoothing") << "Smooting"
                                     << "checked" << 7;
    }

    void choicesOverrideTheFile() {
        QFETCH(QString, control);
        QFETCH(QString, expected);
        QFETCH(int, which);
        const std::string content =
            "[Init]\nCamera=5\nFormat=2\nRate=9\nPort=8100\nQuality=60\nGray=1\nSmooting=0\n";
        WriteFile(SettingsFile, content);
        RunChoices choices;
        switch (which) {
        case 0:
            choices.device = TestCamera;
            break;
        case 1:
            choices.format = 4;
            break;
        case 2:
            choices.rate = 12;
            break;
        case 3:
            choices.port = 9123;
            break;
        case 4:
            choices.quality = 30;
            break;
        case 5:
            choices.gray = true;
            break;
        case 6:
            choices.gray = false;
            break;
        default:
            choices.smoothing = true;
            break;
        }
        TForm1& form = OpenWindow();
        const int index = form.VideoDevices->findText(TestCamera);
        form.ApplyChoices(choices);
        if (which == 0) {
            QCOMPARE(State(form, control), QString::number(index) + ' ' + TestCamera);
            QVERIFY(form.StartButton->isEnabled());
        } else {
            QCOMPARE(State(form, control), expected);
        }
        QCOMPARE(Settings(), content);
    }

    void readingTable() {
        QFETCH(QByteArray, content);
        QFETCH(QString, control);
        QFETCH(QString, expected);
        WriteFile(SettingsFile, content.toStdString());
        TForm1& form = OpenWindow();
        QCOMPARE(State(form, control), expected);
        QCOMPARE(Settings(), content.toStdString()); // reading writes nothing
    }

    void saveKeepsOtherLinesAndWritesTheControlsValues() {
        const std::string before = "; written by hand\n[Other]\nRate=1\n\n"
                                   "[Init]\nQuality=250\nGray=7\nUnknown=5\n\n[Tail]\nx=y\n";
        WriteFile(SettingsFile, before);
        TForm1& form = OpenWindow();
        PrepareStart(form);
        const int camera = form.VideoDevices->currentIndex();
        const int port = form.Port->position();
        form.StartButton->click();
        QCOMPARE(form.Status->text(), QStringLiteral("OK."));
        QCOMPARE(Settings(), "; written by hand\n[Other]\nRate=1\n\n[Init]\nQuality=100\n"
                             "Gray=1\nUnknown=5\nCamera=" +
                                 std::to_string(camera) + "\nFormat=0\nRate=5\nHost=0\nPort=" +
                                 std::to_string(port) + "\nSmooting=0\n\n[Tail]\nx=y\n");
    }

    // Two cameras of one name: the one the file names by its identity is chosen and started,
    // wherever the list now has it and wherever it is plugged in (its serial); a file without
    // the key chooses by position, and the entry chosen is the camera started.
    void theSavedCameraIsTheOneStarted_data() {
        QTest::addColumn<bool>("swapped");  // the list's order changed since the save
        QTest::addColumn<QString>("saved"); // "": no identity key in the file
        QTest::addColumn<bool>("dark");     // the dark one of the two runs
        QTest::newRow("the second of two") << false << "|bus:usb-2" << true;
        QTest::newRow("the order changed") << true << "|bus:usb-2" << true;
        QTest::newRow("elsewhere, by its serial") << false << "S2|bus:usb-9" << true;
        QTest::newRow("a file without the key: the entry at its position") << true << "" << false;
    }

    void theSavedCameraIsTheOneStarted() {
        QFETCH(bool, swapped);
        QFETCH(QString, saved);
        QFETCH(bool, dark);
        using platform::dshow::SyntheticDevice;
        SyntheticDevice bands;
        bands.name = u"Twin Cam";
        bands.key = "bus:usb-1";
        bands.serial = saved.startsWith('S') ? "S1" : "";
        SyntheticDevice darkOne = bands;
        darkOne.key = "bus:usb-2";
        darkOne.serial = saved.startsWith('S') ? "S2" : "";
        darkOne.pattern = SyntheticDevice::Pattern::Dark;
        struct Unregister {
            ~Unregister() { platform::dshow::ClearSyntheticDevices(); }
        } unregister;
        platform::dshow::RegisterSyntheticDevice(swapped ? darkOne : bands);
        platform::dshow::RegisterSyntheticDevice(swapped ? bands : darkOne);
        CoInitialize(nullptr);
        const std::vector<ListedCamera> cameras = ListCameras();
        CoUninitialize();
        int first = 0;
        while (first < int(cameras.size()) && cameras[size_t(first)].name != bands.name) {
            ++first;
        }
        std::string content = "[Init]\nCamera=" + std::to_string(first + 1) + "\nFormat=2\n";
        if (!saved.isEmpty()) {
            content += "CameraIdentity=" + saved.toStdString() + "\n";
        }
        WriteFile(SettingsFile, content);
        TForm1& form = OpenWindow();
        const int chosen = form.VideoDevices->currentIndex();
        QCOMPARE(chosen, first + (dark != swapped ? 1 : 0));
        const int port = FreePortInRange();
        form.Port->setPosition(port);
        form.StartButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), QStringLiteral("OK."), 10000);
        loopback::Viewer viewer = loopback::Asking(port);
        QVERIFY(viewer.Read(loopback::kHead.size(), 10000));
        const Decoded frame = Decode(viewer.ReadPart(10000).value_or(""));
        QVERIFY(frame.ok);
        // The bands' top left is red; the dark pattern has nothing bright.
        QCOMPARE(frame.Pixel(frame.width / 6, frame.height / 16)[0] > 128, !dark);
        const std::string identity =
            dark ? (saved.startsWith('S') ? "S2|bus:usb-2" : "|bus:usb-2") : "|bus:usb-1";
        QVERIFY2(Settings().find("CameraIdentity=" + identity + "\n") != std::string::npos,
                 Settings().c_str());
        form.StartButton->click();
    }

    void failedSaveShowsTheErrorAndTheCameraRuns_data() {
        QTest::addColumn<QString>("target");
        QTest::newRow("a directory under the file's name") << QStringLiteral("directory");
        QTest::newRow("an unwritable file") << QStringLiteral("file");
        QTest::newRow("an unwritable working directory") << QStringLiteral("cwd");
    }

    void failedSaveShowsTheErrorAndTheCameraRuns() {
        QFETCH(QString, target);
        const std::string earlier = "[Init]\nCamera=0\nFormat=2\n";
        if (target == QLatin1String("directory")) {
            QCOMPARE(mkdir(SettingsFile, 0755), 0);
        } else {
            WriteFile(SettingsFile, earlier);
        }
        TForm1& form = OpenWindow();
        PrepareStart(form);
        std::optional<Unwritable> locked;
        if (target != QLatin1String("directory")) {
            locked.emplace(target == QLatin1String("file") ? std::string(SettingsFile)
                                                           : m_work->Path());
            if (!locked->Ok()) {
                QSKIP(locked->Why().c_str());
            }
        }
        const int port = form.Port->position();

        QCOMPARE(RunAndCatchError([&] { form.StartButtonClick(form.StartButton); }),
                 QStringLiteral("Unable to write to ./orvelle.cfg"));
        QVERIFY(ActiveVideoIn != nullptr);
        QCOMPARE(form.Status->text(), QStringLiteral("OK."));
        QVERIFY(form.VideoButton->isEnabled());
        QCOMPARE(form.StartButton->text(), QStringLiteral("&Stop"));
        QVERIFY(StreamAnswers(port));
        if (target == QLatin1String("directory")) {
            QCOMPARE(ListDir(SettingsFile), std::string());
        } else {
            QCOMPARE(Settings(), earlier);
            QCOMPARE(ListDir(m_work->Path()), std::string(SettingsFile));
        }
        locked.reset();
        form.StartButton->click();
        QVERIFY(ActiveVideoIn == nullptr);
    }

    void failedStartStopAndCloseWriteNothing() {
        TForm1& form = OpenWindow();
        PrepareStart(form);
        {
            PortHolder taken;
            form.Port->setPosition(taken.port());
            form.StartButton->click();
            QCOMPARE(form.Status->text(), QStringLiteral("Network error. Cannot start server."));
        }
        form.StartButton->click(); // Stop after the failed start
        QVERIFY(!Exists(SettingsFile));

        form.Port->setPosition(FreePortInRange());
        form.StartButton->click();
        QCOMPARE(form.Status->text(), QStringLiteral("OK."));
        const std::string marker = "[Init]\nmarker=1\n";
        WriteFile(SettingsFile, marker);
        form.StartButton->click(); // Stop
        QCOMPARE(Settings(), marker);

        form.Port->setPosition(FreePortInRange());
        form.StartButton->click(); // every good start writes again
        QVERIFY(Settings().find("Smooting=0") != std::string::npos);
        WriteFile(SettingsFile, marker);
        form.close(); // closing while running
        QVERIFY(ActiveVideoIn == nullptr);
        QCOMPARE(Settings(), marker);
    }

    void eachWorkingDirectoryHasItsOwnFile() {
        TempDir other;
        WriteFile(SettingsFile, "[Init]\nRate=7\n");
        WriteFile(other.File(SettingsFile), "[Init]\nRate=9\n");
        QCOMPARE(OpenWindow().Rate->position(), 7);
        m_form.reset();

        QVERIFY(QDir::setCurrent(QString::fromStdString(other.Path())));
        TForm1& form = OpenWindow();
        QCOMPARE(form.Rate->position(), 9);
        PrepareStart(form);
        form.StartButton->click();
        QCOMPARE(form.Status->text(), QStringLiteral("OK."));
        form.StartButton->click();
        QVERIFY(ReadFile(other.File(SettingsFile)).find("Rate=9\n") != std::string::npos);
        QVERIFY(ReadFile(other.File(SettingsFile)).find("Camera=") != std::string::npos);
        QCOMPARE(ReadFile(m_work->File(SettingsFile)), std::string("[Init]\nRate=7\n"));
    }

    void garbageFilesGiveDefaults() {
        std::mt19937 random(11);
        std::string noise;
        for (int i = 0; i < 64 * 1024; ++i) {
            noise += static_cast<char>(random() & 0xFF);
        }
        const std::string garbage[] = {
            noise,
            std::string(3 * 1024 * 1024, 'R'),
            "[Init]\nRate=" + std::string(200000, '7') + "\nQuality=" + std::string(5000, ' ') +
                "x\n",
            // Keys above every section line count as the window's: these stand under another.
            std::string("[Other]\n\0\0\0[Init]\nRate=9\n[Init]\nQuality=\0\n"sv),
            "[Init]\nRate\nFormat==3\nQuality=7 5\nGray=yes\n",
        };
        for (const std::string& content : garbage) {
            WriteFile(SettingsFile, content);
            TForm1& form = OpenWindow();
            CheckDefaults(form);
            m_form.reset();
            if (QTest::currentTestFailed()) {
                return;
            }
        }
        QCOMPARE(unlink(SettingsFile), 0);
        QCOMPARE(mkfifo(SettingsFile, 0644), 0);
        CheckDefaults(OpenWindow()); // a pipe under the name must not hang the window
    }

    void hostList_data() {
        QTest::addColumn<int>("lookup");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<int>("selected");
        QTest::newRow("two addresses, in order")
            << int(Lookup::TwoAddresses) << QStringList{"192.168.1.10", "10.0.0.5"} << 0;
        QTest::newRow("bytes as plain decimals")
            << int(Lookup::OddBytes) << QStringList{"1.2.3.4", "255.0.10.200"} << 0;
        QTest::newRow("no address") << int(Lookup::NoAddress) << QStringList{} << -1;
        QTest::newRow("a name that does not resolve") << int(Lookup::Fails) << QStringList{} << -1;
    }

    void hostList() {
        QFETCH(int, lookup);
        QFETCH(QStringList, items);
        QFETCH(int, selected);
        UseLookup(static_cast<Lookup>(lookup));
        g_askedName.clear();
        TForm1& form = OpenWindow();
        char own[260] = {};
        QCOMPARE(gethostname(own, sizeof own - 1), 0);
        QCOMPARE(g_askedName, std::string(own));
        QStringList shown;
        for (int i = 0; i < form.Host->count(); ++i) {
            shown << form.Host->itemText(i);
        }
        QCOMPARE(shown, items);
        QCOMPARE(form.Host->currentIndex(), selected);
    }

    void testLink_data() {
        QTest::addColumn<int>("lookup");
        QTest::addColumn<int>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("url");
        QTest::newRow("address and port 8080")
            << int(Lookup::TwoAddresses) << 0 << 8080 << "http://192.168.1.10:8080";
        QTest::newRow("second address, port 9000")
            << int(Lookup::TwoAddresses) << 1 << 9000 << "http://10.0.0.5:9000";
        QTest::newRow("port 0") << int(Lookup::TwoAddresses) << 0 << 0 << "http://192.168.1.10:0";
        QTest::newRow("no address") << int(Lookup::Fails) << -1 << 8088 << "http://:8088";
    }

    void testLink() {
        QFETCH(int, lookup);
        QFETCH(int, host);
        QFETCH(int, port);
        QFETCH(QString, url);
        UseLookup(static_cast<Lookup>(lookup));
        TForm1& form = OpenWindow();
        form.Host->setCurrentIndex(host);
        form.Port->setPosition(port);
        QTest::mouseClick(form.TestButton, Qt::LeftButton);
        QCOMPARE(Opened(), QStringList{url});
        QVERIFY(ActiveVideoIn == nullptr); // Test starts nothing of ours
    }

    void testLinkShowsThePortOfTheWindowNotOfTheSession() {
        TForm1& form = OpenWindow();
        PrepareStart(form);
        form.StartButton->click();
        QCOMPARE(form.Status->text(), QStringLiteral("OK."));
        form.Port->setPosition(9000);
        form.TestButton->click();
        QCOMPARE(Opened(), QStringList{"http://192.168.1.10:9000"});
    }

    // A server bound to one address answers nowhere else: Test opens that one, never with a user
    // or password in it, and the session is started with the address and the accounts.
    void testLinkAndSessionTakeTheListeningAddress() {
        WriteFile("passwords", "viewer:$6$kestrinorvelle01$8Ly9EjcaReJSGxOJmyAGmdkwWoJVxao8FGOTy"
                               "fVC.LSK0orkGM2bq29ARGgUqGa3kA1Y84TXqDFKjlr2oBh8D0\n");
        std::string why;
        const auto passwords = CPasswords::Load("passwords", why);
        QVERIFY2(passwords, why.c_str());
        TForm1& form = OpenWindow();
        form.SetServerAccess(platform::ListenAddress::IPv4(INADDR_LOOPBACK), passwords.get());
        PrepareStart(form);
        form.StartButton->click();
        QCOMPARE(form.Status->text(), QStringLiteral("OK."));
        QVERIFY(ActiveVideoIn->Server().address == platform::ListenAddress::IPv4(INADDR_LOOPBACK));
        QCOMPARE(ActiveVideoIn->Server().passwords, passwords.get());
        form.Port->setPosition(8080);
        form.TestButton->click();
        QCOMPARE(Opened(), QStringList{"http://127.0.0.1:8080"});
        form.StartButton->click(); // Stop, while the accounts still exist
        QVERIFY(ActiveVideoIn == nullptr);
    }

    void pictureAndMailLinks() {
        TForm1& form = OpenWindow();
        QCOMPARE(form.Image1->toolTip(), QStringLiteral(ORVELLE_WEB_ADDRESS));
        QTest::mouseClick(form.Image1, Qt::LeftButton);
        QCOMPARE(Opened(), QStringList{ORVELLE_WEB_ADDRESS});
        QTest::mouseClick(form.MailTo, Qt::LeftButton);
        QCOMPARE(Opened(), QStringList{"mailto:" ORVELLE_SUPPORT_ADDRESS});
        // The hint is read at the time of the click.
        form.Image1->setToolTip(QStringLiteral("http://www.example.com/other page"));
        QTest::mouseClick(form.Image1, Qt::LeftButton);
        QCOMPARE(Opened(), QStringList{"http://www.example.com/other page"});
    }

    void linksWithBlanksOrShellCharactersStayOneArgument() {
        TForm1& form = OpenWindow();
        const QString urls[] = {
            QStringLiteral("http://www.example.com/a b  c"),
            QStringLiteral("http://x/';touch pwned;'\"$(touch pwned)\"`touch pwned`|&<>*"),
            QStringLiteral("mailto:support@example.com?subject=Hello there&body=\xe9t\xe9"),
        };
        for (const QString& url : urls) {
            form.OpenLink(url);
            QCOMPARE(Opened(), QStringList{url});
        }
        QVERIFY(!Exists("pwned"));
    }
};

int main(int argc, char** argv) {
    qputenv("ORVELLE_TEST_CAMERA", "1");
    TApplication application(argc, argv);
    SettingsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SettingsTest.moc"

// SPDX-License-Identifier: MIT
// The program itself, started as a service starts it: offscreen, --start, in a folder of its own.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <thread>

#include "capture/Devices.h"
#include "platform/com/Com.h"
#include "platform/win/QtHandle.h"
#include "support/Jpeg.h"
#include "support/Loopback.h"

using namespace std::chrono_literals;

namespace {

const QString Program = QStringLiteral(ORVELLE_PROGRAM);

// Where the test camera lands in the list the program will show.
int TestCameraIndex() {
    QComboBox list;
    CoInitialize(nullptr);
    ListDevices(HwndFromWidget(&list), false);
    CoUninitialize();
    return list.findText(QStringLiteral("Test Pattern Camera"));
}

// A viewer once the program listens, within a generous bound.
std::optional<loopback::Viewer> Connect(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        loopback::Viewer viewer(port);
        if (viewer.Connected() && viewer.Read(loopback::kHead.size(), 10000)) {
            return viewer;
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

bool ErrorSays(QProcess& process, QByteArray& seen, const QByteArray& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!seen.contains(text) && std::chrono::steady_clock::now() < deadline) {
        process.waitForReadyRead(200);
        seen += process.readAllStandardError();
    }
    return seen.contains(text);
}

} // namespace

class ProgramTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startStreamsWithTheSavedSettings_data() {
        QTest::addColumn<bool>("saveFails");
        QTest::newRow("settings saved") << false;
        // Nobody can close the error box offscreen; the camera must stream on regardless.
        QTest::newRow("save fails behind an error box") << true;
    }

    void startStreamsWithTheSavedSettings() {
        QFETCH(bool, saveFails);
        const int camera = TestCameraIndex();
        QVERIFY(camera >= 0);
        const uint16_t port = loopback::FreePortInRange();
        QVERIFY(port != 0);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A save that fails: the settings live behind a link, in a file whose name is so long
        // that no temporary file beside it can be made (this holds for root too).
        const QString settings =
            saveFails ? dir.filePath(QString(250, QLatin1Char('s'))) : dir.filePath("orvelle.cfg");
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[Init]\r\nCamera=%1\r\nFormat=2\r\nRate=30\r\nPort=%2\r\n")
                       .arg(camera)
                       .arg(port)
                       .toLatin1());
        file.close();
        if (saveFails) {
            QVERIFY(QFile::link(settings, dir.filePath(QStringLiteral("orvelle.cfg"))));
        }

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The option, not the variable, offers the test camera here.
        environment.remove(QStringLiteral("ORVELLE_TEST_CAMERA"));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(dir.path());
        QStringList arguments{QStringLiteral("--start"), QStringLiteral("--test-camera")};
        program.start(Program, arguments);
        QVERIFY(program.waitForStarted(10000));
        QByteArray errors;

        auto viewer = Connect(port);
        QVERIFY(viewer);
        QVERIFY(ErrorSays(program, errors, "orvelle: OK."));
        if (saveFails) {
            QVERIFY(ErrorSays(program, errors, "Unable to write to ./orvelle.cfg"));
        } else {
            // Saved by the start, in the folder the program runs in.
            QFile saved(settings);
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QVERIFY(saved.readAll().contains("Quality=75"));
        }
        // Frames keep coming, with or without an error box that no one can close.
        for (int frame = 0; frame < 3; ++frame) {
            const auto info = InspectJpeg(viewer->ReadPart(10000).value_or(""));
            QVERIFY(info);
            QCOMPARE(info->width, 320);
            QCOMPARE(info->height, 240);
        }

        // A service manager's stop: the camera stops and the program ends by itself.
        program.terminate();
        QVERIFY(program.waitForFinished(30000) ||
                (program.kill(), program.waitForFinished(), false));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(viewer->ReadToEnd(10000));
        QVERIFY(loopback::Refused(port));
    }

    void helpAndVersionNeedNoDisplay_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("says");
        QTest::newRow("version") << "--version" << QStringLiteral("orvelle " ORVELLE_VERSION);
        QTest::newRow("help") << "--help" << QStringLiteral("--start");
    }

    void helpAndVersionNeedNoDisplay() {
        QFETCH(QString, option);
        QFETCH(QString, says);
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        program.setProcessEnvironment(environment);
        program.start(Program, {option});
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(program.readAllStandardOutput().contains(says.toUtf8()), qPrintable(option));
    }
};

int main(int argc, char** argv) {
    qputenv("ORVELLE_TEST_CAMERA", "1");
    QApplication application(argc, argv);
    ProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ProgramTest.moc"

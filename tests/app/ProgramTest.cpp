// SPDX-License-Identifier: MIT
// The program itself, started as a service starts it: offscreen, --start, in a folder of its own.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/base/FileDescriptor.h"
#include "support/Jpeg.h"
#include "support/Loopback.h"
#include "support/TestCamera.h"

using namespace std::chrono_literals;

namespace {

using testsession::TestCameraIndex;

const QString Program = QStringLiteral(ORVELLE_PROGRAM);

// A viewer once the program listens, within a generous bound.
std::optional<loopback::Viewer> Connect(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        loopback::Viewer viewer = loopback::Asking(port);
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

// Whether the program ended by itself within ms; one that did not is killed, so that no test
// leaves it running.
bool Ended(QProcess& program, int ms = 30000) {
    return program.waitForFinished(ms) || (program.kill(), program.waitForFinished(), false);
}

// Runs the program in dir, offscreen, with the test camera offered by its option.
void StartIn(QProcess& program, const QString& dir, QStringList arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("ORVELLE_TEST_CAMERA"));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(dir);
    arguments << QStringLiteral("--test-camera");
    program.start(Program, arguments);
}

void WriteText(const QString& path, const QString& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

// An account of the password file: "open sesame" as SHA-512 crypt.
const char Account[] = "viewer:$6$kestrinorvelle01$8Ly9EjcaReJSGxOJmyAGmdkwWoJVxao8FGOTyfVC."
                       "LSK0orkGM2bq29ARGgUqGa3kA1Y84TXqDFKjlr2oBh8D0\n";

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
        QVERIFY(Ended(program));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(viewer->ReadToEnd(10000));
        QVERIFY(loopback::Refused(port));
    }

    // A listening address, password file or certificate that cannot serve ends the program before
    // it opens the port, saying why; the cause is named, a password never.
    void refusesAccessThatCannotServe_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("server");    // the settings file's [Server] section
        QTest::addColumn<QString>("passwords"); // the file "passwords", when not empty
        QTest::addColumn<QString>("says");
        QTest::newRow("address of no interface")
            << QStringList{"--listen", "192.0.2.1"} << ""
            << ""
            << "--listen 192.0.2.1: it is not an address of this machine";
        QTest::newRow("a name, not an address") << QStringList{"--listen", "localhost"} << ""
                                                << ""
                                                << "--listen localhost: it is not an IP address";
        QTest::newRow("address from the settings file")
            << QStringList{} << "Listen = 127.0.0.300"
            << ""
            << "Listen=127.0.0.300 in ./orvelle.cfg: it is not an IP address";
        QTest::newRow("no such password file")
            << QStringList{"--password-file", "missing"} << ""
            << ""
            << "--password-file: cannot open the password file missing: No such file";
        QTest::newRow("clear text only")
            << QStringList{"--password-file", "passwords"} << ""
            << "alice:wonderland\n"
            << "the password file passwords holds no usable account (line 1, user \"alice\"";
        QTest::newRow("password file from the settings file is a folder")
            << QStringList{} << "PasswordFile=."
            << ""
            << "PasswordFile in ./orvelle.cfg: the password file . is not a regular file";
        QTest::newRow("a certificate without its key")
            << QStringList{"--tls-cert", "cert.pem"} << ""
            << ""
            << "HTTPS needs both a certificate and its key";
        QTest::newRow("a key from the settings file, no certificate")
            << QStringList{} << "TlsKey=key.pem"
            << ""
            << "HTTPS needs both a certificate and its key";
        QTest::newRow("no such certificate")
            << QStringList{"--tls-cert", "missing.pem", "--tls-key", "missing.key"} << ""
            << ""
            << "the TLS certificate missing.pem cannot be used";
    }

    void refusesAccessThatCannotServe() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, server);
        QFETCH(QString, passwords);
        QFETCH(QString, says);
        const int camera = TestCameraIndex();
        const uint16_t port = loopback::FreePortInRange();
        QVERIFY(camera >= 0 && port != 0);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        WriteText(dir.filePath("orvelle.cfg"),
                  QStringLiteral("[Init]\r\nCamera=%1\r\nPort=%2\r\n[Server]\r\n%3\r\n")
                      .arg(camera)
                      .arg(port)
                      .arg(server));
        if (!passwords.isEmpty()) {
            WriteText(dir.filePath("passwords"), passwords);
        }
        QProcess program;
        StartIn(program, dir.path(), arguments << QStringLiteral("--start"));
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 2);
        const QByteArray errors = program.readAllStandardError();
        QVERIFY2(errors.contains(says.toUtf8()), errors.constData());
        QVERIFY(!errors.contains("wonderland"));
        QVERIFY(loopback::Refused(port));
    }

    // --listen wins over the file's Listen; the server answers there alone, the line printed
    // says where, and the window's save leaves the [Server] section as it was.
    void listensOnTheOneAddressAsked() {
        const int camera = TestCameraIndex();
        const uint16_t port = loopback::FreePortInRange();
        QVERIFY(camera >= 0 && port != 0);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString server =
            QStringLiteral("[Server]\r\nListen=192.0.2.1\r\nPasswordFile=passwords\r\n");
        WriteText(dir.filePath("orvelle.cfg"),
                  QStringLiteral("[Init]\r\nCamera=%1\r\nFormat=2\r\nRate=30\r\nPort=%2\r\n")
                          .arg(camera)
                          .arg(port) +
                      server);
        WriteText(dir.filePath("passwords"),
                  QString::fromLatin1(Account) + QStringLiteral("old:$apr1$abcdefgh$x\n"));
        QProcess program;
        StartIn(program, dir.path(), {"--start", "--listen", "127.0.0.1"});
        QVERIFY(program.waitForStarted(10000));
        QByteArray errors;
        QVERIFY(ErrorSays(program, errors,
                          QStringLiteral("orvelle: streaming 320x240 at 30 fps on "
                                         "http://127.0.0.1:%1/ (snapshot: /?action=snapshot)\n")
                              .arg(port)
                              .toUtf8()));
        QVERIFY(errors.contains("left out line 2, user \"old\": its hash is MD5"));
        QVERIFY(Connect(port));
        QVERIFY(!loopback::Connects("127.0.0.2", port));
        QFile saved(dir.filePath("orvelle.cfg"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray content = saved.readAll();
        QVERIFY(content.contains("Quality=75"));
        QVERIFY(content.endsWith(server.toUtf8()));

        program.terminate();
        QVERIFY(Ended(program));
        QCOMPARE(program.exitCode(), 0);
    }

    // The options take the place of the file's values for the run, and the good start saves
    // them with the others; --config names the file.
    void optionsTakeThePlaceOfTheFile() {
        const uint16_t port = loopback::FreePortInRange();
        QTemporaryDir dir;
        QVERIFY(dir.isValid() && port != 0);
        WriteText(dir.filePath("elsewhere.cfg"),
                  QStringLiteral("[Init]\nCamera=7\nFormat=0\nRate=5\nPort=1\nGray=1\n"));
        QProcess program;
        StartIn(program, dir.path(),
                {"--start", "--config", "elsewhere.cfg", "--device", "Test Pattern Camera",
                 "--size", "640x480", "--rate", "12", "--port", QString::number(port), "--quality",
                 "40", "--no-gray", "--smoothing"});
        QVERIFY(program.waitForStarted(10000));
        QByteArray errors;
        QVERIFY(ErrorSays(program, errors,
                          QStringLiteral("streaming 640x480 at 12 fps on http://").toUtf8()));
        QVERIFY2(errors.contains(QStringLiteral(":%1/ (snapshot").arg(port).toUtf8()),
                 errors.constData());
        auto viewer = Connect(port);
        QVERIFY(viewer);
        const auto info = InspectJpeg(viewer->ReadPart(10000).value_or(""));
        QVERIFY(info);
        QCOMPARE(info->width, 640);
        QCOMPARE(info->components, 3);
        program.terminate();
        QVERIFY(Ended(program));
        QCOMPARE(program.exitCode(), 0);
        QFile saved(dir.filePath("elsewhere.cfg"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray content = saved.readAll();
        for (const QByteArray& key :
             {QByteArray("Camera=") + QByteArray::number(TestCameraIndex()), QByteArray("Format=4"),
              QByteArray("Rate=12"), QByteArray("Port=") + QByteArray::number(port),
              QByteArray("Quality=40"), QByteArray("Gray=0"), QByteArray("Smooting=1")}) {
            QVERIFY2(content.contains(key + '\n'), content.constData());
        }
        QVERIFY(!QFile::exists(dir.filePath("orvelle.cfg")));
    }

    // Over IPv6 alone (--listen ::1): the stream, the snapshot and the passwords, and the
    // address said in brackets.
    void servesOverIpv6() {
        {
            sockaddr_in6 loopback6{};
            loopback6.sin6_family = AF_INET6;
            loopback6.sin6_addr = in6addr_loopback;
            const platform::UniqueFd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!probe.Valid() || bind(probe.Get(), reinterpret_cast<const sockaddr*>(&loopback6),
                                       sizeof loopback6) != 0) {
                QSKIP("this machine has no IPv6 loopback (::1)");
            }
        }
        const uint16_t port = loopback::FreePortInRange();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        WriteText(dir.filePath("orvelle.cfg"),
                  QStringLiteral("[Init]\nCamera=%1\nPort=%2\n").arg(TestCameraIndex()).arg(port));
        WriteText(dir.filePath("passwords"), QString::fromLatin1(Account));
        QProcess program;
        StartIn(program, dir.path(),
                {"--start", "--listen", "::1", "--password-file", "passwords"});
        QVERIFY(program.waitForStarted(10000));
        QByteArray errors;
        QVERIFY(ErrorSays(program, errors,
                          QStringLiteral("on http://[::1]:%1/ (snapshot").arg(port).toUtf8()));
        QVERIFY(!loopback::Connects("127.0.0.1", port));

        const auto ask = [port](const std::string& target, const std::string& credentials) {
            loopback::Viewer viewer("::1", port);
            viewer.Send(
                "GET " + target + " HTTP/1.1\r\nHost: [::1]\r\n" +
                (credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n") +
                "\r\n");
            return viewer;
        };
        // viewer:open sesame
        const std::string good = "dmlld2VyOm9wZW4gc2VzYW1l";
        loopback::Viewer refused = ask("/", "");
        QVERIFY(refused.Read(12, 10000) == std::optional<std::string>("HTTP/1.1 401"));
        loopback::Viewer stream = ask("/", good);
        QVERIFY(stream.Read(loopback::kHead.size(), 10000) == loopback::kHead);
        QVERIFY(InspectJpeg(stream.ReadPart(10000).value_or("")));
        loopback::Viewer snapshot = ask("/?action=snapshot", good);
        const std::optional<std::string> answer = snapshot.Read(15, 10000);
        QVERIFY(answer == std::optional<std::string>("HTTP/1.1 200 OK"));

        program.terminate();
        QVERIFY(Ended(program));
        QCOMPARE(program.exitCode(), 0);
    }

    // A stop signal while the camera starts, or while the first signal's stop is under way, ends
    // the program cleanly.
    void stopSignalsEndTheProgramAtAnyMoment_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QByteArray>("after"); // sent once the program said this
        QTest::addColumn<int>("count");
        QTest::newRow("SIGTERM while starting") << int(SIGTERM) << QByteArray("orvelle: ") << 1;
        QTest::newRow("SIGINT while starting") << int(SIGINT) << QByteArray("orvelle: ") << 1;
        QTest::newRow("SIGTERM during the stop of another")
            << int(SIGTERM) << QByteArray("orvelle: OK.") << 2;
    }

    void stopSignalsEndTheProgramAtAnyMoment() {
        QFETCH(int, signal);
        QFETCH(QByteArray, after);
        QFETCH(int, count);
        const int camera = TestCameraIndex();
        const uint16_t port = loopback::FreePortInRange();
        QVERIFY(camera >= 0 && port != 0);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        WriteText(dir.filePath("orvelle.cfg"),
                  QStringLiteral("[Init]\r\nCamera=%1\r\nPort=%2\r\n").arg(camera).arg(port));
        QProcess program;
        StartIn(program, dir.path(), {QStringLiteral("--start")});
        QVERIFY(program.waitForStarted(10000));
        QByteArray errors;
        QVERIFY(ErrorSays(program, errors, after));
        for (int i = 0; i < count; ++i) {
            QCOMPARE(::kill(static_cast<pid_t>(program.processId()), signal), 0);
        }
        QVERIFY(Ended(program));
        errors += program.readAllStandardError();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(!errors.contains("ERROR: AddressSanitizer"), errors.constData());
        QVERIFY(loopback::Refused(port));
    }

    // With a certificate and key the camera is HTTPS: the line printed says so, and a client
    // that trusts the certificate fetches the snapshot with the password.
    void servesHttpsWithTheCertificateGiven() {
        if (QProcess::execute(QStringLiteral("sh"),
                              {"-c", "command -v openssl && command -v curl"}) != 0) {
            QSKIP("openssl or curl does not run here");
        }
        const int camera = TestCameraIndex();
        const uint16_t port = loopback::FreePortInRange();
        QVERIFY(camera >= 0 && port != 0);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QCOMPARE(
            QProcess::execute(QStringLiteral("openssl"),
                              {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                               "/CN=camera", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                               dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")}),
            0);
        WriteText(dir.filePath("orvelle.cfg"),
                  QStringLiteral("[Init]\r\nCamera=%1\r\nFormat=2\r\nRate=30\r\nPort=%2\r\n"
                                 "[Server]\r\nTlsCert=cert.pem\r\nTlsKey=key.pem\r\n")
                      .arg(camera)
                      .arg(port));
        WriteText(dir.filePath("passwords"), QString::fromLatin1(Account));
        QProcess program;
        StartIn(program, dir.path(), {"--start", "--password-file", "passwords"});
        QVERIFY(program.waitForStarted(10000));
        QByteArray errors;
        QVERIFY(ErrorSays(program, errors, QStringLiteral("at 30 fps on https://").toUtf8()));
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {"-sS", "--max-time", "20", "--cacert", dir.filePath("cert.pem"), "-u",
                    "viewer:open sesame",
                    QStringLiteral("https://127.0.0.1:%1/?action=snapshot").arg(port)});
        QVERIFY(curl.waitForFinished(30000));
        const auto info = InspectJpeg(curl.readAllStandardOutput().toStdString());
        QVERIFY(info);
        QCOMPARE(info->width, 320);
        // ffmpeg plays the stream over HTTPS too, when it runs here.
        if (QProcess::execute(QStringLiteral("sh"), {"-c", "command -v ffmpeg"}) == 0) {
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"),
                         {"-nostdin", "-loglevel", "error", "-tls_verify", "1", "-ca_file",
                          dir.filePath("cert.pem"), "-f", "mpjpeg", "-i",
                          QStringLiteral("https://viewer:open%20sesame@127.0.0.1:%1/").arg(port),
                          "-frames:v", "2", "-c", "copy", "-f", "image2pipe", "-"});
            QVERIFY(ffmpeg.waitForFinished(30000));
            QCOMPARE(ffmpeg.exitCode(), 0);
            QVERIFY(InspectJpeg(ffmpeg.readAllStandardOutput().toStdString()));
        }

        program.terminate();
        QVERIFY(Ended(program));
        QCOMPARE(program.exitCode(), 0);
    }

    // With no display at all: the command line is answered, and --start runs offscreen by
    // itself; nothing needs the window's toolkit to reach a display.
    void runsWithoutADisplay_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says"); // on the standard output, or else the standard error
        QTest::newRow("version") << QStringList{"--version"} << 0
                                 << QStringLiteral("orvelle " ORVELLE_VERSION);
        QTest::newRow("help") << QStringList{"--help"} << 0 << QStringLiteral("--start");
        QTest::newRow("help on headless use")
            << QStringList{"--help"} << 0 << QStringLiteral("QT_QPA_PLATFORM=offscreen");
        QTest::newRow("help on exit codes")
            << QStringList{"--help"} << 0 << QStringLiteral("  3  the port cannot be opened");
        QTest::newRow("help on listening")
            << QStringList{"--help"} << 0 << QStringLiteral("--listen <ADDRESS>");
        QTest::newRow("help on passwords")
            << QStringList{"--help"} << 0 << QStringLiteral("--password-file <FILE>");
        QTest::newRow("help on HTTPS")
            << QStringList{"--help"} << 0 << QStringLiteral("--tls-cert <FILE>");
        QTest::newRow("unknown option")
            << QStringList{"--start", "--bogus"} << 2 << QStringLiteral("Unknown option 'bogus'.");
        QTest::newRow("stray argument")
            << QStringList{"--start", "8088"} << 2 << QStringLiteral("unexpected argument '8088'");
        QTest::newRow("size not in the list")
            << QStringList{"--start", "--size", "100x100"} << 2
            << QStringLiteral("--size 100x100: not one of the sizes: 160x120, 176x144");
        QTest::newRow("rate 0") << QStringList{"--start", "--rate", "0"} << 2
                                << QStringLiteral("--rate 0: not a whole number from 1 to 30");
        QTest::newRow("port out of range")
            << QStringList{"--start", "--port", "40000"} << 2
            << QStringLiteral("--port 40000: not a whole number from 1 to 32000");
        QTest::newRow("quality not a number")
            << QStringList{"--quality", "high"} << 2
            << QStringLiteral("--quality high: not a whole number from 0 to 100");
        QTest::newRow("gray and not") << QStringList{"--gray", "--no-gray"} << 2
                                      << QStringLiteral("--no-gray says otherwise");
        QTest::newRow("list of cameras")
            << QStringList{"--list-devices", "--test-camera"} << 0
            << QStringLiteral("Test Pattern Camera\n    160x120 at 30 fps, 176x144 at 30 fps");
        QTest::newRow("the toolkit's own option")
            << QStringList{"-platform", "offscreen", "-style", "Fusion", "--version"} << 0
            << QStringLiteral("orvelle " ORVELLE_VERSION);
        QTest::newRow("a camera not listed is waited for")
            << QStringList{"--start", "--test-camera", "--device", "Other Camera"} << 0
            << QStringLiteral("--device Other Camera: no camera of that name is listed yet "
                              "(listed: Test Pattern Camera");
        QTest::newRow("the window without a display")
            << QStringList{} << 2 << QStringLiteral("no display to show the window on");
        QTest::newRow("start") << QStringList{"--start", "--test-camera"} << 0
                               << QStringLiteral("running without a window");
    }

    void runsWithoutADisplay() {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(QString, says);
        const uint16_t port = loopback::FreePortInRange();
        QVERIFY(port != 0);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        WriteText(dir.filePath("orvelle.cfg"),
                  QStringLiteral("[Init]\nCamera=%1\nPort=%2\n").arg(TestCameraIndex()).arg(port));
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("ORVELLE_TEST_CAMERA"));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(dir.path());
        program.start(Program, arguments);
        QVERIFY(program.waitForStarted(10000));
        QByteArray errors;
        if (arguments.contains(QStringLiteral("--start")) && code == 0) {
            QVERIFY(ErrorSays(program, errors, says.toUtf8()));
            // It runs until stopped: serving, or waiting for the camera asked for.
            if (!arguments.contains(QStringLiteral("--device"))) {
                QVERIFY(Connect(port));
                QVERIFY(ErrorSays(program, errors, "orvelle: OK."));
            } else {
                QVERIFY(ErrorSays(program, errors, "waiting for it"));
            }
            program.terminate();
        }
        QVERIFY(Ended(program));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), code);
        const QByteArray output = program.readAllStandardOutput();
        errors += program.readAllStandardError();
        QVERIFY2(output.contains(says.toUtf8()) || errors.contains(says.toUtf8()),
                 (output + errors).constData());
    }

    // A start that cannot succeed ends the program at once with the code of its cause, and
    // says why: the address, port and system's reason, or the settings file's value.
    void failedStartsEndWithTheirCode_data() {
        QTest::addColumn<QString>("init"); // the [Init] keys; %1: the camera, %2: a free port
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("port taken") << "Camera=%1\nPort=%3\n"
                                    << QStringList{} << 3
                                    << "cannot listen on port %3 of every address: Address "
                                       "already in use";
        QTest::newRow("port out of range in the file")
            << "Camera=%1\nPort=40000\n"
            << QStringList{} << 2
            << "cannot start: Port=40000 in ./orvelle.cfg: the port is 1 to 32000";
        QTest::newRow("port -5 in the file") << "Camera=%1\nPort=-5\n"
                                             << QStringList{} << 2 << "Port=-5 in ./orvelle.cfg";
        QTest::newRow("the option mends the file's port")
            << "Camera=%1\nPort=0\n"
            << QStringList{"--port", "%3"} << 3 << "cannot listen on port %3";
        QTest::newRow("rate 0 in the file") << "Camera=%1\nPort=%2\nRate=0\n"
                                            << QStringList{} << 2 << "Rate=0 in ./orvelle.cfg";
        QTest::newRow("size outside the list") << "Camera=%1\nPort=%2\nFormat=20\n"
                                               << QStringList{} << 2
                                               << "Format=20 in ./orvelle.cfg is not one of the "
                                                  "14 sizes";
        QTest::newRow("another settings file")
            << "Camera=%1\nPort=%2\n"
            << QStringList{"--config", "other.cfg"} << 2 << "Port=0 in other.cfg";
    }

    void failedStartsEndWithTheirCode() {
        QFETCH(QString, init);
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(QString, says);
        loopback::PortHolder taken;
        const uint16_t port = loopback::FreePortInRange();
        QVERIFY(port != 0 && taken.port() != 0);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto fill = [&](const QString& text) {
            return QString(text)
                .replace(QStringLiteral("%1"), QString::number(TestCameraIndex()))
                .replace(QStringLiteral("%2"), QString::number(port))
                .replace(QStringLiteral("%3"), QString::number(taken.port()));
        };
        WriteText(dir.filePath("orvelle.cfg"), QStringLiteral("[Init]\n") + fill(init));
        WriteText(dir.filePath("other.cfg"), QStringLiteral("[Init]\nPort=0\n"));
        for (QString& argument : arguments) {
            argument = fill(argument);
        }
        QProcess program;
        StartIn(program, dir.path(), arguments << QStringLiteral("--start"));
        QVERIFY(Ended(program, 60000));
        const QByteArray errors = program.readAllStandardError();
        QVERIFY2(errors.contains(fill(says).toUtf8()), errors.constData());
        QCOMPARE(program.exitCode(), code);
        QVERIFY(loopback::Refused(port));
    }

    // Under a service manager: it hears READY=1 once the first frame is served, the status
    // lines before and after, and STOPPING=1 at the end.
    void tellsTheServiceManagerWhenItServes() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const platform::UniqueFd listener(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        QVERIFY(listener.Valid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = dir.filePath(QStringLiteral("notify")).toUtf8();
        QVERIFY(size_t(path.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                 0);
        const uint16_t port = loopback::FreePortInRange();
        WriteText(dir.filePath("orvelle.cfg"),
                  QStringLiteral("[Init]\nCamera=%1\nPort=%2\n").arg(TestCameraIndex()).arg(port));
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromUtf8(path));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(dir.path());
        program.start(Program, {QStringLiteral("--start")});
        QVERIFY(program.waitForStarted(10000));

        // Each message as it comes, within a generous bound.
        const auto next = [&]() -> QByteArray {
            pollfd ready{listener.Get(), POLLIN, 0};
            if (poll(&ready, 1, 30000) != 1) {
                return "<none>";
            }
            char buffer[4096];
            const ssize_t got = recv(listener.Get(), buffer, sizeof buffer, 0);
            return got > 0 ? QByteArray(buffer, int(got)) : QByteArray("<none>");
        };
        QByteArray message = next();
        QList<QByteArray> before;
        while (!message.contains("READY=1") && message != "<none>") {
            before << message;
            message = next();
        }
        QVERIFY2(message.contains("READY=1\nSTATUS=Streaming 160x120 at 5 fps on http://"),
                 message.constData());
        for (const QByteArray& early : before) {
            QVERIFY2(early.startsWith("STATUS="), early.constData());
        }
        // Ready means served: a viewer gets a whole frame at once.
        auto viewer = Connect(port);
        QVERIFY(viewer);
        QVERIFY(InspectJpeg(viewer->ReadPart(10000).value_or("")));
        program.terminate();
        QByteArray last = next();
        while (!last.contains("STOPPING=1") && last != "<none>") {
            last = next();
        }
        QCOMPARE(last, QByteArray("STOPPING=1"));
        QVERIFY(Ended(program));
        QCOMPARE(program.exitCode(), 0);
    }
};

int main(int argc, char** argv) {
    qputenv("ORVELLE_TEST_CAMERA", "1");
    QApplication application(argc, argv);
    ProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ProgramTest.moc"

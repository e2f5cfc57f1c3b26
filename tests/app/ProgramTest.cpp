// SPDX-License-Identifier: MIT
// The program itself, started as a service starts it: offscreen, --start, in a folder of its own.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <thread>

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
        QVERIFY(program.waitForFinished(30000) ||
                (program.kill(), program.waitForFinished(), false));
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
                                                << "--listen localhost: it is not an IPv4 address";
        QTest::newRow("address from the settings file")
            << QStringList{} << "Listen = 127.0.0.300"
            << ""
            << "Listen=127.0.0.300 in ./orvelle.cfg: it is not an IPv4 address";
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
        QVERIFY(program.waitForFinished(30000) ||
                (program.kill(), program.waitForFinished(), false));
        QCOMPARE(program.exitCode(), 0);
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
        QVERIFY(program.waitForFinished(30000) ||
                (program.kill(), program.waitForFinished(), false));
        QCOMPARE(program.exitCode(), 0);
    }

    void helpAndVersionNeedNoDisplay_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("says");
        QTest::newRow("version") << "--version" << QStringLiteral("orvelle " ORVELLE_VERSION);
        QTest::newRow("help") << "--help" << QStringLiteral("--start");
        QTest::newRow("help on listening") << "--help" << QStringLiteral("--listen <ADDRESS>");
        QTest::newRow("help on passwords") << "--help" << QStringLiteral("--password-file <FILE>");
        QTest::newRow("help on HTTPS") << "--help" << QStringLiteral("--tls-cert <FILE>");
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

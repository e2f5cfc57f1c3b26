// SPDX-License-Identifier: MIT
// The program against the descriptor limit: it raises its soft limit to the hard one, and a viewer
// it has no descriptor for is answered and closed while the others keep streaming.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "support/Descriptors.h"
#include "support/Jpeg.h"
#include "support/Loopback.h"
#include "support/TestCamera.h"

using namespace std::chrono_literals;

namespace {

const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

const QString Program = QStringLiteral(ORVELLE_PROGRAM);

// Where the test camera lands in the list the program will show; found before any program
// starts (see LimitTest).
int TestCamera = -1;

// The program, offscreen with --start on the test camera at 320x240, in a folder of its own and
// under the given descriptor limits. Five frames a second: viewers that read nothing for a while
// are not dropped for it.
class Started {
public:
    Started(rlim_t soft, rlim_t hard) : m_port(loopback::FreePortInRange()) {
        const int camera = TestCamera;
        if (camera < 0 || m_port == 0 || !m_dir.isValid()) {
            return;
        }
        QFile file(m_dir.filePath(QStringLiteral("orvelle.cfg")));
        if (!file.open(QIODevice::WriteOnly)) {
            return;
        }
        file.write(QStringLiteral("[Init]\r\nCamera=%1\r\nFormat=2\r\nRate=5\r\nPort=%2\r\n")
                       .arg(camera)
                       .arg(m_port)
                       .toLatin1());
        file.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(m_dir.path());
        // prlimit (util-linux) sets the limits and becomes the program, so the process is the
        // program's own.
        m_process.start(QStringLiteral("prlimit"),
                        {QStringLiteral("--nofile=%1:%2").arg(soft).arg(hard), QStringLiteral("--"),
                         Program, QStringLiteral("--start"), QStringLiteral("--test-camera")});
        m_process.waitForStarted(10000);
    }

    ~Started() {
        m_process.terminate();
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    bool Running() const { return m_process.state() == QProcess::Running; }
    uint16_t Port() const { return m_port; }
    qint64 Pid() const { return m_process.processId(); }

    // A viewer with the response head, once the program streams, within a generous bound.
    std::optional<loopback::Viewer> FirstViewer() const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (Running() && std::chrono::steady_clock::now() < deadline) {
            loopback::Viewer viewer(m_port);
            if (viewer.Connected() && viewer.Send(kRequest) &&
                viewer.Read(loopback::kHead.size(), 10000)) {
                return viewer;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

private:
    uint16_t m_port;
    QTemporaryDir m_dir;
    QProcess m_process;
};

// Viewers kept from falling behind (a viewer too far behind is let go) while the test connects
// others: each pass reads one part from every viewer that has bytes waiting. No thread of its
// own: under ThreadSanitizer, none may start once a program has been started from here. A viewer
// whose part does not come whole, or is no picture of the stream's size, counts -1 from then on.
class Readers {
public:
    void Add(loopback::Viewer viewer) {
        m_viewers.push_back(std::move(viewer));
        m_parts.push_back(0);
    }
    size_t Count() const { return m_viewers.size(); }
    const std::vector<int>& Parts() const { return m_parts; }

    void Pass() {
        for (size_t i = 0; i < m_viewers.size(); ++i) {
            if (m_parts[i] < 0 || m_viewers[i].Quiet(0)) {
                continue;
            }
            const auto info = InspectJpeg(m_viewers[i].ReadPart(10000).value_or(""));
            m_parts[i] = info && info->width == 320 ? m_parts[i] + 1 : -1;
        }
    }

private:
    std::vector<loopback::Viewer> m_viewers;
    std::vector<int> m_parts;
};

// The "Max open files" line of /proc/PID/limits: soft and hard, as the kernel prints them.
QStringList OpenFilesLimits(qint64 pid) {
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray& line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files")) {
            return QString::fromLatin1(line.mid(14)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        }
    }
    return {};
}

// Everything a viewer receives until its connection ends; nothing when it does not end in time.
std::optional<std::string> ReadAll(loopback::Viewer& viewer, std::string received) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto byte = viewer.Read(1, 1000)) {
            received += *byte;
        } else if (viewer.ReadToEnd(0)) {
            return received;
        }
    }
    return std::nullopt;
}

// The connection is closed, and what came before the close is a complete 503 answer.
void CheckTurnedAway(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    QVERIFY2(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0, answer.c_str());
    QVERIFY2(end != std::string::npos, answer.c_str());
    const std::string head = answer.substr(0, end + 2);
    QVERIFY2(head.find("\r\nConnection: close\r\n") != std::string::npos, answer.c_str());
    const size_t length = head.find("\r\nContent-Length: ");
    QVERIFY2(length != std::string::npos, answer.c_str());
    const std::string body = answer.substr(end + 4);
    QVERIFY(!body.empty());
    QCOMPARE(std::stoul(head.substr(length + 18)), body.size());
}

} // namespace

class LimitTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Under ThreadSanitizer no thread may start once a program has been started from here (its
    // start shares this process's memory until it runs): the device list's threads come first.
    void initTestCase() {
        TestCamera = testsession::TestCameraIndex();
        QVERIFY(TestCamera >= 0);
    }

    // Limits too low to raise: every viewer the program has no descriptor for is answered at
    // once and closed, the viewers it took keep streaming, and later viewers fare the same.
    void aViewerPastTheLimitIsTurnedAway() {
        constexpr rlim_t Limit = 64;
        Readers taken;
        Started program(Limit, Limit);
        QVERIFY(program.Running());
        auto first = program.FirstViewer();
        QVERIFY(first);
        const int used = descriptors::Count(std::to_string(program.Pid()));
        QVERIFY2(used < int(Limit), qPrintable(QString::number(used)));

        taken.Add(std::move(*first));
        // Every descriptor left, then past them until three in a row are turned away (near the
        // limit, a descriptor the program uses for a moment can turn one away early).
        int inARow = 0;
        for (int i = 0; i < 2 * int(Limit) && inARow < 3; ++i) {
            taken.Pass();
            loopback::Viewer viewer(program.Port());
            QVERIFY(viewer.Connected());
            // As players do: a viewer that sends nothing waits a second for the stream.
            // One turned away may be closed before it sends: its answer is read all the same.
            (void)viewer.Send(kRequest);
            const auto start = viewer.Read(loopback::kHead.size(), 10000);
            QVERIFY2(start, "neither the stream nor an answer came");
            if (*start == loopback::kHead) {
                inARow = 0;
                taken.Add(std::move(viewer));
                continue;
            }
            ++inARow;
            const auto answer = ReadAll(viewer, *start);
            QVERIFY2(answer, "the connection was not closed after the answer");
            CheckTurnedAway(*answer);
            if (QTest::currentTestFailed()) {
                return;
            }
        }
        QCOMPARE(inARow, 3);
        QVERIFY(taken.Count() < size_t(Limit));
        QVERIFY(taken.Count() > 1);
        QVERIFY(program.Running());
        // Each viewer taken gets whole pictures on after the others were turned away.
        const std::vector<int> before = taken.Parts();
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            taken.Pass();
            std::this_thread::sleep_for(10ms);
        }
        const std::vector<int> after = taken.Parts();
        QCOMPARE(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            QVERIFY2(after[i] >= before[i] + 2, qPrintable(QString::number(i)));
        }
    }

    // A login shell's or a user service's usual soft limit, with room above it.
    void raisesItsSoftLimitToTheHardOne() {
        rlimit own{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &own), 0);
        if (own.rlim_max <= 1024) {
            QSKIP("the hard descriptor limit here is 1024 or less: nothing to raise to");
        }
        Started program(1024, own.rlim_max);
        QVERIFY(program.Running());
        QVERIFY(program.FirstViewer());
        const QString hard = QString::number(own.rlim_max);
        QCOMPARE(OpenFilesLimits(program.Pid()).mid(0, 2), (QStringList{hard, hard}));
    }
};

int main(int argc, char** argv) {
    qputenv("ORVELLE_TEST_CAMERA", "1");
    QApplication application(argc, argv);
    LimitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "LimitTest.moc"

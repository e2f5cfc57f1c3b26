// SPDX-License-Identifier: MIT
// The programs people point at a camera, against a real session on the test camera: curl for
// HEAD, snapshots and passwords, ffmpeg and GStreamer reading the stream, Python's http.client.
#include "capture/VideoIn.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/com/Com.h"
#include "server/Passwords.h"
#include "server/Tls.h"
#include "support/DeviceName.h"
#include "support/Hashes.h"
#include "support/Jpeg.h"
#include "support/Loopback.h"
#include "support/TestFiles.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs a shell command line made by the test alone (numbers and fixed words), bounded by
// timeout(1); the standard output, and the exit status.
Outcome Command(const std::string& line, int seconds = 30) {
    Outcome run;
    const std::string bounded = "timeout -k 5 " + std::to_string(seconds) + " " + line;
    FILE* pipe = popen(bounded.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 65536> chunk;
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        run.out.append(chunk.data(), n);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool Have(const char* tool) {
    return Command(std::string("sh -c 'command -v ") + tool + "' >/dev/null 2>&1").status == 0;
}

std::string Bcrypt(const std::string& password) {
    return testpasswords::Hash(password, "$2b$", 5).value_or("");
}

class ToolsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("ORVELLE_TEST_CAMERA", "1", 1);
        CoInitialize(nullptr);
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    void TearDown() override {
        if (m_session) {
            m_session->Stop();
            m_session.reset();
        }
    }

    // A session at 320 x 240 on 127.0.0.1, asking for alice's password when locked, HTTPS with
    // tls when not null.
    void Start(bool locked, CTlsContext* tls = nullptr) {
        std::memset(&CurrentSettings, 0, sizeof CurrentSettings);
        CurrentSettings.port = loopback::FreePort();
        CurrentSettings.formatIndex = 2;
        CurrentSettings.rate = 30;
        CurrentSettings.quality = 75;
        testsession::SetDeviceName(CurrentSettings, "Test Pattern Camera");
        if (locked) {
            const std::string path = m_dir.File("passwords");
            testfiles::WriteFile(path, "alice:" + Bcrypt("secret") + "\n");
            std::string why;
            m_passwords = CPasswords::Load(path, why);
            ASSERT_NE(m_passwords, nullptr) << why;
        }
        m_session = std::make_unique<CVideoIn>(
            &CurrentSettings,
            ServerOptions{
                platform::ListenAddress::IPv4(INADDR_LOOPBACK), m_passwords.get(), tls, {}});
        ASSERT_EQ(m_session->Start(), StartRunning);
        if (tls != nullptr) {
            return;
        }
        // The first frame, so that snapshots do not wait for it.
        loopback::Viewer viewer(CurrentSettings.port);
        const std::string auth = locked ? "Authorization: Basic YWxpY2U6c2VjcmV0\r\n" : "";
        ASSERT_TRUE(viewer.Send("GET / HTTP/1.1\r\n" + auth + "\r\n"));
        ASSERT_EQ(viewer.Read(loopback::kHead.size()), loopback::kHead);
        ASSERT_TRUE(viewer.ReadPart());
    }

    std::string Url(const std::string& path, const std::string& user = "") const {
        return "http://" + (user.empty() ? "" : user + "@") +
               "127.0.0.1:" + std::to_string(CurrentSettings.port) + path;
    }

    testfiles::TempDir m_dir;
    std::unique_ptr<CPasswords> m_passwords;
    std::unique_ptr<CTlsContext> m_tls;
    std::unique_ptr<CVideoIn> m_session;
};

// Status code and headers curl saw, one per line ("%{http_code}" last).
Outcome Curl(const std::string& options) {
    return Command("curl -sS --max-time 10 " + options + " 2>&1");
}

TEST_F(ToolsTest, CurlGetsHeadSnapshotAndTheLock) {
    if (!Have("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    Start(false);
    // HEAD: the stream's head alone, then the close; curl needs no time-out to finish.
    Outcome head = Curl("-I " + Url("/"));
    EXPECT_EQ(head.status, 0) << head.out;
    EXPECT_NE(head.out.find("HTTP/1.1 200 OK"), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("multipart/x-mixed-replace; boundary=--myboundary"), std::string::npos);
    Outcome snapHead = Curl("-I '" + Url("/?action=snapshot") + "'");
    EXPECT_NE(snapHead.out.find("Content-Type: image/jpeg"), std::string::npos) << snapHead.out;
    EXPECT_NE(snapHead.out.find("Cache-Control: no-store"), std::string::npos);

    // The snapshot: a whole JPEG of the session's size.
    const std::string file = m_dir.File("snapshot.jpg");
    Outcome snap =
        Curl("-o " + file + " -w '%{http_code} %{content_type}' '" + Url("/snapshot?t=1712") + "'");
    EXPECT_EQ(snap.out, "200 image/jpeg");
    const Decoded picture = Decode(testfiles::ReadFile(file));
    EXPECT_TRUE(picture.ok) << picture.error;
    EXPECT_EQ(picture.width, 320u);
    EXPECT_EQ(picture.height, 240u);
}

TEST_F(ToolsTest, CurlWithPasswordsNeedsTheRightOnes) {
    if (!Have("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    Start(true);
    const std::string code = "-o /dev/null -w '%{http_code}' ";
    EXPECT_EQ(Curl(code + Url("/snapshot")).out, "401");
    EXPECT_EQ(Curl(code + "-u alice:wrong " + Url("/snapshot")).out, "401");
    EXPECT_EQ(Curl(code + "-u alice:secret " + Url("/snapshot")).out, "200");
    EXPECT_EQ(Curl(code + Url("/snapshot", "alice:secret")).out, "200");
    Outcome challenge = Curl("-D - -o /dev/null " + Url("/"));
    EXPECT_NE(challenge.out.find("WWW-Authenticate: Basic realm=\"Orvelle\""), std::string::npos)
        << challenge.out;
}

// ffmpeg reads the stream with the password in the address and copies three frames out.
TEST_F(ToolsTest, FfmpegReadsTheLockedStream) {
    if (!Have("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    Start(true);
    const std::string out = m_dir.File("frame%d.jpg");
    Outcome run =
        Command("ffmpeg -nostdin -hide_banner -loglevel error -i " + Url("/", "alice:secret") +
                " -frames:v 3 -c:v copy -f image2 " + out + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    for (int i = 1; i <= 3; ++i) {
        const Decoded frame =
            Decode(testfiles::ReadFile(m_dir.File("frame" + std::to_string(i) + ".jpg")));
        EXPECT_TRUE(frame.ok) << i << ": " << frame.error;
        EXPECT_EQ(frame.width, 320u) << i;
    }
    Outcome refused = Command("ffmpeg -nostdin -hide_banner -loglevel error -i " +
                              Url("/", "alice:wrong") + " -frames:v 1 -f null - 2>&1");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out.find("401"), std::string::npos) << refused.out;
}

// GStreamer's HTTP source reads the stream with credentials, its multipart demuxer splits it and
// the JPEG decoder takes every part; in a program of its own, with the tests' plugins.
TEST_F(ToolsTest, GStreamerReadsTheLockedStream) {
    if (!Have("gst-launch-1.0") ||
        Command("gst-inspect-1.0 souphttpsrc >/dev/null 2>&1").status != 0 ||
        Command("gst-inspect-1.0 multipartdemux >/dev/null 2>&1").status != 0) {
        GTEST_SKIP() << "gst-launch-1.0, souphttpsrc or multipartdemux is not installed";
    }
    Start(true);
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "right password" : "wrong password");
        const Outcome run = Command("gst-launch-1.0 -q souphttpsrc location=" + Url("/") +
                                    " user-id=alice user-pw=" + (right ? "secret" : "wrong") +
                                    " ! multipartdemux ! jpegdec ! video/x-raw,width=320,height=240"
                                    " ! fakesink num-buffers=3 2>&1");
        EXPECT_EQ(run.status == 0, right) << run.out;
        if (!right) {
            EXPECT_NE(run.out.find("Unauthorized"), std::string::npos) << run.out;
        }
    }
}

// Over HTTPS with a certificate made here: ffmpeg, told to trust its authority, and GStreamer's
// HTTP source read the locked stream.
TEST_F(ToolsTest, FfmpegAndGStreamerReadTheLockedStreamOverHttps) {
    if (!Have("openssl")) {
        GTEST_SKIP() << "openssl is not installed: no certificate can be made";
    }
    // A test authority and the camera's certificate signed by it, as authorities give them.
    const std::string ca = m_dir.File("ca.pem");
    const std::string certificate = m_dir.File("cert.pem");
    const std::string key = m_dir.File("key.pem");
    testfiles::WriteFile(m_dir.File("camera.ext"),
                         "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                         "extendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    ASSERT_EQ(Command("sh -c 'cd " + m_dir.Path() + " && openssl req -x509" + ec +
                      "-days 2 -subj /CN=Test-CA -keyout ca.key -out ca.pem >/dev/null 2>&1 && "
                      "openssl req" +
                      ec +
                      "-subj /CN=camera -keyout key.pem -out camera.csr >/dev/null 2>&1 && "
                      "openssl x509 -req -in camera.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                      "-days 2 -extfile camera.ext -out cert.pem >/dev/null 2>&1'")
                  .status,
              0);
    std::string why;
    m_tls = CTlsContext::Load(certificate, key, why);
    ASSERT_NE(m_tls, nullptr) << why;
    Start(true, m_tls.get());
    const std::string https = "https://127.0.0.1:" + std::to_string(CurrentSettings.port) + "/";
    bool ran = false;
    if (Have("ffmpeg")) {
        ran = true;
        const std::string out = m_dir.File("tls%d.jpg");
        const Outcome run = Command(
            "ffmpeg -nostdin -hide_banner -loglevel error -tls_verify 1 "
            "-ca_file " +
            ca + " -i https://alice:secret@127.0.0.1:" + std::to_string(CurrentSettings.port) +
            "/ -frames:v 2 -c:v copy -f image2 " + out + " 2>&1");
        EXPECT_EQ(run.status, 0) << run.out;
        const Decoded frame = Decode(testfiles::ReadFile(m_dir.File("tls1.jpg")));
        EXPECT_TRUE(frame.ok) << frame.error;
        EXPECT_EQ(frame.width, 320u);
    }
    if (Have("gst-launch-1.0") &&
        Command("gst-inspect-1.0 souphttpsrc >/dev/null 2>&1").status == 0) {
        ran = true;
        // Unchecked: this souphttpsrc refuses the test authority given as ssl-ca-file
        // ("Unacceptable TLS certificate") where GnuTLS itself, under ffmpeg, takes it; the
        // certificate's check is left to ffmpeg, curl and Python, the TLS session and the stream
        // are GStreamer's here.
        const Outcome run = Command("gst-launch-1.0 -q souphttpsrc location=" + https +
                                    " ssl-strict=false user-id=alice user-pw=secret"
                                    " ! multipartdemux ! jpegdec"
                                    " ! video/x-raw,width=320,height=240 ! fakesink"
                                    " num-buffers=3 2>&1");
        EXPECT_EQ(run.status, 0) << run.out;
    }
    if (!ran) {
        GTEST_SKIP() << "neither ffmpeg nor GStreamer's HTTPS source runs here";
    }
}

// Python's http.client keeps a connection for the next request unless told it will close: every
// HEAD answer says so, so the client connects again by itself for the request after it.
TEST_F(ToolsTest, PythonHttpClientConnectsAgainAfterHead) {
    if (!Have("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    Start(false);
    const std::string script = m_dir.File("client.py");
    testfiles::WriteFile(script, R"(import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
def ask(method, path):
    c.request(method, path)
    r = c.getresponse()
    body = r.read(2) if method == 'GET' else r.read()
    print(method, path, r.status, r.getheader('Content-Type'), r.getheader('Allow'),
          r.will_close, body[:2] == b'\xff\xd8')
    if method == 'GET' and path == '/':
        c.close()
ask('HEAD', '/')
ask('GET', '/snapshot')
ask('HEAD', '/?action=snapshot')
ask('GET', '/')
ask('POST', '/snapshot')
ask('HEAD', '/snapshot')
)");
    Outcome run =
        Command("python3 " + script + " " + std::to_string(CurrentSettings.port) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string stream = "200 multipart/x-mixed-replace; boundary=--myboundary None";
    EXPECT_EQ(run.out, "HEAD / " + stream + " True False\n" +
                           "GET /snapshot 200 image/jpeg None True True\n" +
                           "HEAD /?action=snapshot 200 image/jpeg None True False\n" + "GET / " +
                           stream + " True False\n" +
                           "POST /snapshot 405 text/plain; charset=utf-8 GET, HEAD True False\n" +
                           "HEAD /snapshot 200 image/jpeg None True False\n");
}

// The player and recorder command lines of the README's section on other programs, each joined
// across its continuation lines, without its comment.
std::vector<std::string> ReadmeCommands() {
    std::ifstream file(ORVELLE_README);
    std::vector<std::string> commands;
    std::string line;
    bool inSection = false;
    bool inBlock = false;
    std::string pending;
    while (std::getline(file, line)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## Using it with other programs";
        }
        const size_t text = line.find_first_not_of(' ');
        if (!inSection || text == std::string::npos) {
            continue;
        }
        line.erase(0, text);
        if (line.rfind("```", 0) == 0) {
            inBlock = !inBlock && line == "```sh";
            continue;
        }
        if (!inBlock) {
            continue;
        }
        line = line.substr(0, line.find(" #"));
        line.erase(line.find_last_not_of(' ') + 1);
        const bool continued = !line.empty() && line.back() == '\\';
        pending += continued ? line.substr(0, line.size() - 1) : line;
        if (continued) {
            continue;
        }
        const std::string program = pending.substr(0, pending.find(' '));
        if (program == "mpv" || program == "ffplay" || program == "cvlc" || program == "ffmpeg") {
            commands.push_back(pending);
        }
        pending.clear();
    }
    return commands;
}

// A command line started in a process group of its own, ended by SIGINT (as Ctrl+C does, so a
// recorder finishes its file), then SIGKILL if it lingers.
class Background {
public:
    // Runs line in directory, its errors written to the file errors.
    Background(const std::string& line, const std::string& directory, const std::string& errors) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        const std::string shell =
            "cd " + directory + " && exec " + line + " </dev/null >/dev/null 2>" + errors;
        const char* argv[] = {"sh", "-c", shell.c_str(), nullptr};
        if (posix_spawnp(&m_pid, "sh", nullptr, &attributes, const_cast<char**>(argv), environ) !=
            0) {
            m_pid = -1;
        }
        posix_spawnattr_destroy(&attributes);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() { Stop(); }

    bool Started() const { return m_pid > 0; }

    // The exit status, -1 when it had to be killed.
    int Stop() {
        if (m_pid <= 0) {
            return -1;
        }
        kill(-m_pid, SIGINT);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(-m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return -1;
    }

private:
    pid_t m_pid = -1;
};

// Sends request on the local socket at path and gives what comes back within a second.
std::string AskSocket(const std::string& path, const std::string& request) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::string answer;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        timeval wait{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char chunk[4096];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
            answer.append(chunk, static_cast<size_t>(n));
            if (answer.find("stats: returned") != std::string::npos ||
                (answer.find("\"error\"") != std::string::npos && answer.back() == '\n')) {
                break;
            }
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return answer;
}

// The first number after key in text, or -1.
double NumberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.rfind(key);
    if (at == std::string::npos) {
        return -1;
    }
    const char* start = text.c_str() + at + key.size();
    while (*start == ' ' || *start == ':' || *start == '=') {
        ++start;
    }
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    return end == start ? -1 : value;
}

// What a running player says of itself: frames it has shown (-1 where it cannot say) and the
// seconds of stream it holds unshown.
struct PlayerState {
    double shown = -1;
    double queued = -1;
};

class CommandsTest : public ToolsTest, public ::testing::WithParamInterface<std::string> {};

// Each command the README gives, run against the test camera as written (the address put in,
// and what makes it run without a screen added): a player shows frames at the camera's rate and
// keeps no growing queue; a recording holds every frame at the times they came.
TEST_P(CommandsTest, RunsAtTheCamerasRate) {
    std::string line = GetParam();
    const std::string program = line.substr(0, line.find(' '));
    if (!Have(program.c_str())) {
        GTEST_SKIP() << program << " is not installed";
    }
    if (program == "ffmpeg" && !Have("ffprobe")) {
        GTEST_SKIP() << "ffprobe is not installed";
    }
    Start(false);
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0777), 0);
    const std::string placeholder = "http://ADDRESS:8088/";
    for (size_t at; (at = line.find(placeholder)) != std::string::npos;) {
        line.replace(at, placeholder.size(), Url("/"));
    }
    const std::string rest = line.substr(program.size());
    const std::string control = m_dir.File("control");
    std::string run;
    if (program == "mpv") {
        run = "mpv --no-config --really-quiet --vo=null --ao=null --input-ipc-server=" + control +
              rest;
    } else if (program == "ffplay") {
        run = "env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy ffplay -hide_banner -loglevel error "
              "-stats -an" +
              rest;
    } else if (program == "cvlc") {
        // VLC refuses to run as root: as nobody there, with a home of its own.
        run = std::string(getuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups "
                                        : "") +
              "env HOME=" + m_dir.Path() + " cvlc -I oldrc --rc-unix " + control +
              " --rc-fake-tty --vout dummy --no-audio" + rest;
    } else {
        run = "ffmpeg -nostdin -hide_banner -loglevel error -y" + rest;
    }
    const std::string errors = m_dir.File("errors");
    const auto state = [&]() {
        PlayerState now;
        if (program == "mpv") {
            now.queued = NumberAfter(
                AskSocket(control, R"({"command":["get_property","demuxer-cache-duration"]})"
                                   "\n"),
                "\"data\"");
        } else if (program == "ffplay") {
            // Its status line: the bytes of video it holds ("vq=  101KB") and frames dropped.
            const std::string status = testfiles::ReadFile(errors);
            now.queued = NumberAfter(status, "vq=") * 1024;
            now.shown = NumberAfter(status, "fd=");
        } else if (program == "cvlc") {
            now.shown = NumberAfter(AskSocket(control, "stats\n"), "frames displayed");
        }
        return now;
    };

    // The camera's own rate meanwhile, as a viewer of the stream counts it.
    loopback::Viewer viewer = loopback::Asking(CurrentSettings.port);
    ASSERT_EQ(viewer.Read(loopback::kHead.size()), loopback::kHead);
    const std::string frame = viewer.ReadPart().value_or("");
    Background player(run, m_dir.Path(), errors);
    ASSERT_TRUE(player.Started()) << run;
    // Past the player's start, then a span of five seconds measured at both ends.
    const auto count = [&](std::chrono::seconds span) {
        int parts = 0;
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end && viewer.ReadPart(2000)) {
            ++parts;
        }
        return parts;
    };
    count(std::chrono::seconds(3));
    const PlayerState first = state();
    const auto spanStart = std::chrono::steady_clock::now();
    const int cameraFrames = count(std::chrono::seconds(5));
    const double span =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - spanStart).count();
    const PlayerState last = state();
    const int status = player.Stop();
    const double cameraRate = cameraFrames / span;
    SCOPED_TRACE(run + "\n" + testfiles::ReadFile(errors).substr(0, 2000));
    ASSERT_GT(cameraRate, 10) << "the test camera itself ran slow";

    if (program == "ffmpeg") {
        // 255 is how ffmpeg ends on SIGINT, its file finished.
        EXPECT_TRUE(status == 0 || status == 255) << status;
        const std::string file = m_dir.File(line.substr(line.rfind(' ') + 1));
        const Outcome probe = Command("ffprobe -v error -select_streams v:0 -show_entries "
                                      "packet=pts_time -of csv=p=0 " +
                                      file);
        std::vector<double> times;
        std::istringstream lines(probe.out);
        double t;
        while (lines >> t) {
            times.push_back(t);
        }
        ASSERT_GT(times.size(), 60u) << probe.out.substr(0, 500);
        std::sort(times.begin(), times.end());
        const double duration = times.back() - times.front();
        // Every frame kept, each at the time it came: the file's rate is the camera's.
        const double fileRate = (static_cast<double>(times.size()) - 1) / duration;
        EXPECT_NEAR(fileRate, cameraRate, cameraRate * 0.08)
            << times.size() << " frames over " << duration << " s";
        return;
    }
    if (first.queued >= 0 || last.queued >= 0) {
        // A player at the wrong rate holds more every second (mpv or ffplay at 25 fps: a sixth
        // of a second of stream more each second).
        ASSERT_GE(first.queued, 0);
        ASSERT_GE(last.queued, 0);
        const double growth = last.queued - first.queued;
        const double limit = program == "ffplay" ? 0.3 * cameraRate * frame.size() : 0.3;
        EXPECT_LT(growth, limit) << "queued " << first.queued << " then " << last.queued;
    }
    if (program == "ffplay") {
        EXPECT_LT(last.shown - first.shown, cameraFrames * 0.1) << "frames dropped";
    }
    if (program == "cvlc") {
        ASSERT_GE(first.shown, 0);
        EXPECT_NEAR((last.shown - first.shown) / span, cameraRate, cameraRate * 0.1)
            << "shown " << first.shown << " then " << last.shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Readme, CommandsTest, ::testing::ValuesIn(ReadmeCommands()),
                         [](const auto& info) {
                             const std::string& line = info.param;
                             return line.substr(0, line.find(' ')) + std::to_string(info.index);
                         });

// The relay to HLS for ten seconds: a rolling playlist of one-second segments whose labels are
// their lengths, H.264 at the camera's own rate, the newest segment recent.
TEST_F(ToolsTest, TheHlsRelayKeepsTheCamerasRateAndLabelsItsSegments) {
    if (!Have("ffmpeg") || !Have("ffprobe")) {
        GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    }
    Start(false);
    const std::string dir = m_dir.File("hls");
    loopback::Viewer viewer = loopback::Asking(CurrentSettings.port);
    ASSERT_EQ(viewer.Read(loopback::kHead.size()), loopback::kHead);
    Background relay(std::string("bash ") + ORVELLE_SOURCE_DIR + "/scripts/relay-hls.sh " +
                         Url("/") + " " + dir,
                     m_dir.Path(), m_dir.File("errors"));
    ASSERT_TRUE(relay.Started());
    // The camera's rate and bytes meanwhile, as a viewer of the stream counts them.
    int frames = 0;
    size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        const auto part = viewer.ReadPart(2000);
        ASSERT_TRUE(part);
        ++frames;
        bytes += part->size();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string playlist = testfiles::ReadFile(dir + "/camera.m3u8");
    const auto now = std::chrono::system_clock::now();
    relay.Stop();
    SCOPED_TRACE(playlist + testfiles::ReadFile(m_dir.File("errors")).substr(0, 2000));
    const double cameraRate = frames / seconds;

    // Each entry: its label, when it starts, then its segment's frames.
    std::vector<double> labels;
    std::vector<std::vector<double>> times;
    std::string newestStart;
    size_t segmentBytes = 0;
    std::istringstream entries(playlist);
    for (std::string entry; std::getline(entries, entry);) {
        const std::string label = "#EXTINF:";
        const std::string start = "#EXT-X-PROGRAM-DATE-TIME:";
        if (entry.rfind(label, 0) == 0) {
            labels.push_back(std::stod(entry.substr(label.size())));
        } else if (entry.rfind(start, 0) == 0) {
            newestStart = entry.substr(start.size());
        }
        if (entry.empty() || entry[0] == '#') {
            continue;
        }
        ASSERT_EQ(labels.size(), times.size() + 1) << entry;
        const std::string file = dir + "/" + entry;
        segmentBytes += testfiles::ReadFile(file).size();
        const Outcome probe = Command("ffprobe -v error -select_streams v:0 -show_entries "
                                      "stream=codec_name:packet=pts_time -of csv=p=0 " +
                                      file);
        EXPECT_NE(probe.out.find("h264"), std::string::npos) << file;
        std::vector<double> t;
        std::istringstream lines(probe.out);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
                t.push_back(std::stod(line));
            }
        }
        std::sort(t.begin(), t.end());
        ASSERT_GT(t.size(), 1u) << file;
        times.push_back(t);
    }
    ASSERT_GE(labels.size(), 4u) << "a rolling playlist of one-second segments";
    EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:1\n"), std::string::npos);
    size_t count = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        count += times[i].size();
        // A segment's length: to the next one's first frame, for the last one its frames'.
        const double length = i + 1 < times.size() ? times[i + 1].front() - times[i].front()
                                                   : times[i].size() / cameraRate;
        EXPECT_NEAR(labels[i], length, length * 0.1) << "segment " << i;
    }
    const double span = times.back().back() - times.front().front();
    EXPECT_NEAR((count - 1) / span, cameraRate, cameraRate * 0.02) << count << " frames";
    // The newest segment ends, at the latest, this long before the playlist was read: what a
    // player that starts at the newest segment is behind the camera, less its own buffer.
    std::tm when{};
    const char* rest = strptime(newestStart.c_str(), "%Y-%m-%dT%H:%M:%S", &when);
    ASSERT_NE(rest, nullptr) << newestStart;
    const double started = static_cast<double>(timegm(&when)) + std::strtod(rest, nullptr);
    const double read = std::chrono::duration<double>(now.time_since_epoch()).count();
    const double behind = read - (started + labels.back());
    EXPECT_LT(behind, 3.0);
    RecordProperty("hls_behind_ms", static_cast<int>(behind * 1000));
    RecordProperty("hls_bytes_per_second", static_cast<int>(segmentBytes / span));
    RecordProperty("mjpeg_bytes_per_second", static_cast<int>(bytes / seconds));
}

} // namespace

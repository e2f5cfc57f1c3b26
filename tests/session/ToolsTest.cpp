// SPDX-License-Identifier: MIT
// The programs people point at a camera, against a real session on the test camera: curl for
// HEAD, snapshots and passwords, ffmpeg and GStreamer reading the stream, Python's http.client.
#include "capture/VideoIn.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/wait.h>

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
        CurrentSettings.listenAddress = INADDR_LOOPBACK;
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
            CurrentSettings.passwords = m_passwords.get();
        }
        CurrentSettings.tls = tls;
        m_session = std::make_unique<CVideoIn>(&CurrentSettings);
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

// Python's http.client keeps a connection for the next request unless told it will close. The
// stream's head says nothing of that (it is the same 83 bytes a GET gets), so after HEAD the
// client sends GET on the connection the server has closed, and sees the close: it must connect
// again. The snapshot's head says "Connection: close", so there the client reconnects by itself.
TEST_F(ToolsTest, PythonHttpClientSeesTheCloseAfterHead) {
    if (!Have("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    Start(false);
    const std::string script = m_dir.File("client.py");
    testfiles::WriteFile(script, R"(import http.client, sys
port = int(sys.argv[1])
c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
c.request('HEAD', '/')
r = c.getresponse()
r.read()
print('head', r.status, r.getheader('Content-Type'), r.will_close)
try:
    c.request('GET', '/')
    r = c.getresponse()
    print('same connection', r.status)
except (http.client.RemoteDisconnected, ConnectionError) as e:
    print('closed', type(e).__name__)
    c.close()
    c.request('GET', '/')
    r = c.getresponse()
    print('again', r.status, r.getheader('Content-Type'))
c.close()
c.request('HEAD', '/snapshot')
r = c.getresponse()
r.read()
print('snapshot head', r.status, r.getheader('Content-Length') is not None, r.will_close)
c.request('GET', '/snapshot')
r = c.getresponse()
body = r.read()
print('snapshot', r.status, len(body) == int(r.getheader('Content-Length')), body[:2] == b'\xff\xd8')
)");
    Outcome run =
        Command("python3 " + script + " " + std::to_string(CurrentSettings.port) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "head 200 multipart/x-mixed-replace; boundary=--myboundary False\n"
                       "closed RemoteDisconnected\n"
                       "again 200 multipart/x-mixed-replace; boundary=--myboundary\n"
                       "snapshot head 200 True True\n"
                       "snapshot 200 True True\n");
}

} // namespace

// SPDX-License-Identifier: MIT
// Tests of what the server answers each request on real connections: the stream as it always
// was, snapshots, HEAD, passwords, and heads that are too long or too slow.
#include "server/Server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/Passwords.h"
#include "support/Clocks.h"
#include "support/Hashes.h"
#include "support/Loopback.h"
#include "support/Started.h"
#include "support/TestFiles.h"

namespace {

using loopback::Frame;
using loopback::kHead;
using loopback::Viewer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// alice:secret and alice:wrong, as Basic credentials.
const std::string kGood = "YWxpY2U6c2VjcmV0";
const std::string kWrong = "YWxpY2U6d3Jvbmc=";

std::string Request(const std::string& method, const std::string& target,
                    const std::string& credentials = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n" +
           (credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n") + "\r\n";
}

std::string SnapshotHead(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           std::to_string(length) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

std::string Status(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string Body(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A bcrypt hash by the system's own crypt; cost 4 is the cheapest, 12 a careful user's.
std::string Bcrypt(const std::string& password, unsigned long cost) {
    return testpasswords::Hash(password, "$2b$", cost).value_or("");
}

// A quarter of the product's clocks, the login holds half: the test of those has a wrong
// password's answer held while a right one is served beside it.
ServerClocks Short() {
    ServerClocks clocks = shortclocks::Divided(4);
    const ServerClocks half = shortclocks::Divided(2);
    clocks.loginFirst = half.loginFirst;
    clocks.loginLongest = half.loginLongest;
    return clocks;
}

class AnswersTest : public ::testing::Test {
protected:
    // A server on a free port, asking for alice's password when cost is not 0.
    void Start(unsigned long cost = 0) {
        if (cost != 0) {
            const std::string path = m_dir.File("passwords");
            testfiles::WriteFile(path, "alice:" + Bcrypt("secret", cost) + "\n");
            std::string why;
            m_passwords = CPasswords::Load(path, why);
            ASSERT_NE(m_passwords, nullptr) << why;
        }
        m_server = testserver::OnFreePort(
            m_port, ServerOptions{platform::ListenAddress::IPv4(INADDR_LOOPBACK), m_passwords.get(),
                                  nullptr, m_clocks});
        ASSERT_TRUE(m_server) << "no free port on 127.0.0.1";
    }

    void TearDown() override {
        if (m_server) {
            testserver::Stop(*m_server);
            m_server.reset();
        }
    }

    void Broadcast(const std::string& jpeg) {
        m_server->Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    }

    // A connection that has sent request (nothing at all when empty).
    Viewer Ask(const std::string& request) {
        Viewer viewer(m_port);
        EXPECT_TRUE(viewer.Connected());
        if (!request.empty()) {
            EXPECT_TRUE(viewer.Send(request));
        }
        return viewer;
    }

    // The whole answer to request, up to the server's close.
    std::string Answer(const std::string& request, int timeoutMs = 10000) {
        Viewer viewer = Ask(request);
        return viewer.ReadAll(timeoutMs).value_or("(no orderly close)");
    }

    const ServerClocks m_clocks = Short();
    testfiles::TempDir m_dir;
    std::unique_ptr<CPasswords> m_passwords;
    std::unique_ptr<CServer> m_server;
    int m_port = 0;
};

// Whatever a viewer sends that is neither HEAD nor a snapshot, it gets the stream byte for byte as
// before requests were read: silent ones and unreadable heads included.
TEST_F(AnswersTest, TheStreamIsUnchangedWhateverTheRequest) {
    Start();
    const std::string requests[] = {
        Request("GET", "/"),
        Request("GET", "/stream"),
        Request("GET", "/?action=stream"),
        Request("GET", "http://127.0.0.1/?action=stream&x=1"),
        "POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        "GET / HTTP/1.0\r\n\r\n",
        "GET /snapshot HTTP/1.1\r\nBroken header\r\n\r\n",
        std::string(100, '\x01'),
        "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
        "",
    };
    std::vector<Viewer> viewers;
    for (const std::string& request : requests) {
        viewers.push_back(Ask(request));
    }
    for (size_t i = 0; i < viewers.size(); ++i) {
        EXPECT_EQ(viewers[i].Read(kHead.size()), kHead) << "request " << i;
    }
    const std::string jpeg = Frame(5000, 1);
    Broadcast(jpeg);
    for (size_t i = 0; i < viewers.size(); ++i) {
        EXPECT_EQ(viewers[i].ReadPart(), jpeg) << "request " << i;
        EXPECT_TRUE(viewers[i].Quiet(50)) << "request " << i;
    }
}

// A viewer that sends its request at once is answered at once, ahead of a silent one accepted
// before it, which gets the stream when its time is up.
TEST_F(AnswersTest, ARequestSentAtOnceIsAnsweredAheadOfASilentConnection) {
    Start();
    Viewer silent = Ask("");
    Viewer prompt = Ask(Request("GET", "/"));
    EXPECT_EQ(prompt.Read(kHead.size()), kHead);
    EXPECT_TRUE(silent.Quiet(0)) << "the silent connection was answered first";
    EXPECT_EQ(silent.Read(kHead.size()), kHead);
}

struct HeadCase {
    const char* name;
    const char* target;
    bool snapshot;
};

class AnswersHeadTest : public AnswersTest, public ::testing::WithParamInterface<HeadCase> {};

// The stream's head as HEAD gets it: a GET's, saying the close.
std::string ClosingHead() {
    return kHead.substr(0, kHead.size() - 2) + "Connection: close\r\n\r\n";
}

// HEAD gets the head a GET would get, saying the close, no body, then the close.
TEST_P(AnswersHeadTest, HeadGetsTheHeadAloneThenTheClose) {
    Start();
    const std::string jpeg = Frame(4321, 2);
    Broadcast(jpeg);
    const std::string expected = GetParam().snapshot ? SnapshotHead(jpeg.size()) : ClosingHead();
    EXPECT_EQ(Answer(Request("HEAD", GetParam().target)), expected);
}

// Only GET and HEAD are taken at the snapshot's address; a body sent with the refused request is
// no reason to lose the answer.
TEST_F(AnswersTest, OtherMethodsAtTheSnapshotAreRefused) {
    Start();
    Broadcast(Frame(1000, 3));
    for (const std::string& request :
         {Request("POST", "/snapshot"), Request("PUT", "/?action=snapshot"),
          "POST /snapshot HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x')}) {
        SCOPED_TRACE(request.substr(0, 40));
        const std::string answer = Answer(request);
        EXPECT_EQ(Status(answer), "HTTP/1.1 405 Method Not Allowed");
        EXPECT_NE(answer.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(Body(answer).size()) + "\r\n"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, AnswersHeadTest,
                         ::testing::Values(HeadCase{"Stream", "/", false},
                                           HeadCase{"StreamAction", "/?action=stream", false},
                                           HeadCase{"Other", "/anything", false},
                                           HeadCase{"Snapshot", "/snapshot", true},
                                           HeadCase{"SnapshotAction", "/?action=snapshot", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A snapshot is the newest frame the viewers get, whole, then the close; query strings after its
// address are ignored; the stream goes on beside it.
TEST_F(AnswersTest, ASnapshotIsTheNewestFrameThenTheClose) {
    Start();
    Viewer viewer = Ask(Request("GET", "/"));
    ASSERT_EQ(viewer.Read(kHead.size()), kHead);
    const std::string older = Frame(3000, 3);
    const std::string newest = Frame(70000, 4);
    Broadcast(older);
    EXPECT_EQ(viewer.ReadPart(), older);
    Broadcast(newest);
    EXPECT_EQ(viewer.ReadPart(), newest);
    for (const char* target : {"/snapshot", "/?action=snapshot", "/snapshot?t=1712",
                               "/?action=snapshot&n=3", "/?n=3&action=snapshot"}) {
        EXPECT_EQ(Answer(Request("GET", target)), SnapshotHead(newest.size()) + newest) << target;
    }
    const std::string next = Frame(100, 5);
    Broadcast(next);
    EXPECT_EQ(viewer.ReadPart(), next);
}

// Before the camera's first frame a snapshot waits for it, and gets 503 when none comes in time.
TEST_F(AnswersTest, ASnapshotBeforeTheFirstFrameWaitsForItThenGets503) {
    Start();
    const auto start = Clock::now();
    const auto wait = m_clocks.firstFrameWait;
    const std::string unavailable = Answer(Request("GET", "/snapshot"));
    EXPECT_GE(Clock::now() - start, wait * 3 / 4);
    EXPECT_EQ(Status(unavailable), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(unavailable.find("Content-Length: " + std::to_string(Body(unavailable).size())),
              std::string::npos);
    EXPECT_FALSE(Body(unavailable).empty());

    Viewer waiting = Ask(Request("GET", "/?action=snapshot"));
    std::this_thread::sleep_for(wait * 3 / 20);
    const std::string jpeg = Frame(2000, 6);
    Broadcast(jpeg);
    EXPECT_EQ(waiting.ReadAll(), SnapshotHead(jpeg.size()) + jpeg);
}

// With a password file, nothing is served without alice's password; every refusal closes.
TEST_F(AnswersTest, WithPasswordsOnlyTheRightCredentialsAreServed) {
    Start(4);
    const std::string jpeg = Frame(1234, 7);
    Broadcast(jpeg);
    struct Case {
        std::string request;
        std::string status;
    };
    const Case refused[] = {
        {Request("GET", "/"), "HTTP/1.1 401 Unauthorized"},
        {Request("GET", "/snapshot"), "HTTP/1.1 401 Unauthorized"},
        {Request("HEAD", "/"), "HTTP/1.1 401 Unauthorized"},
        {Request("GET", "/", "YWxpY2U="), "HTTP/1.1 401 Unauthorized"}, // "alice", no ':'
        {Request("GET", "/", kWrong), "HTTP/1.1 401 Unauthorized"},
        {"GET / HTTP/1.1\r\nAuthorization: Basic " + kGood + "\r\nBad line\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"", "HTTP/1.1 401 Unauthorized"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.request);
        const std::string answer = Answer(c.request);
        EXPECT_EQ(Status(answer), c.status);
        if (c.status.find("401") != std::string::npos) {
            EXPECT_NE(answer.find("\r\nWWW-Authenticate: Basic realm=\"Orvelle\"\r\n"),
                      std::string::npos);
        }
        EXPECT_EQ(answer.find(jpeg), std::string::npos);
    }
    EXPECT_EQ(Answer(Request("GET", "/snapshot", kGood)), SnapshotHead(jpeg.size()) + jpeg);
    EXPECT_EQ(Answer(Request("HEAD", "/", kGood)), ClosingHead());
    Viewer viewer = Ask(Request("GET", "/", kGood));
    EXPECT_EQ(viewer.Read(kHead.size()), kHead);
    Broadcast(jpeg);
    EXPECT_EQ(viewer.ReadPart(), jpeg);
}

// Each wrong password holds its own answer back longer; a right one beside it, from the same
// address, streams at once, and viewers already streaming go on meanwhile.
TEST_F(AnswersTest, AWrongPasswordWaitsAloneWhileARightOneStreamsAtOnce) {
    Start(4);
    Viewer watching = Ask(Request("GET", "/", kGood));
    ASSERT_EQ(watching.Read(kHead.size()), kHead);
    // The first two cost one and two first holds; the third is held for four.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Status(Answer(Request("GET", "/", kWrong))), "HTTP/1.1 401 Unauthorized");
    }
    Viewer guessing = Ask(Request("GET", "/", kWrong));
    std::this_thread::sleep_for(m_clocks.loginFirst / 5);
    Viewer right = Ask(Request("GET", "/", kGood));
    EXPECT_EQ(right.Read(kHead.size()), kHead);
    const std::string jpeg = Frame(800, 8);
    Broadcast(jpeg);
    EXPECT_EQ(right.ReadPart(), jpeg);
    EXPECT_EQ(watching.ReadPart(), jpeg);
    EXPECT_TRUE(guessing.Quiet(0)) << "the wrong password was answered before the right one";
    EXPECT_EQ(Status(guessing.ReadAll().value_or("")), "HTTP/1.1 401 Unauthorized");
}

// Reads parts until told to stop, keeping the longest wait between two of them.
class PacedReader {
public:
    explicit PacedReader(Viewer& viewer)
        : m_thread([this, &viewer] {
              auto last = Clock::now();
              while (!m_stop && viewer.ReadPart(5000)) {
                  const auto now = Clock::now();
                  m_longest = std::max(m_longest, now - last);
                  last = now;
                  ++m_parts;
              }
          }) {}
    ~PacedReader() { Finish(); }
    Clock::duration Finish() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_longest;
    }
    int Parts() const { return m_parts.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_parts{0};
    Clock::duration m_longest{};
    std::thread m_thread;
};

// Checking a password at a real cost takes a quarter of a second or so; a crowd of logins at once
// must not stop the frames that the viewers already watching get.
TEST_F(AnswersTest, LoginChecksHoldUpNoViewer) {
    Start(11);
    Viewer watching = Ask(Request("GET", "/", kGood));
    ASSERT_EQ(watching.Read(kHead.size(), 20000), kHead);
    std::atomic<bool> streaming{true};
    std::thread frames([&] {
        const std::string jpeg = Frame(20000, 9);
        while (streaming) {
            Broadcast(jpeg);
            std::this_thread::sleep_for(33ms);
        }
    });
    PacedReader reader(watching);
    const auto start = Clock::now();
    std::vector<Viewer> logins;
    for (int i = 0; i < 12; ++i) {
        logins.push_back(Ask(Request("GET", "/", i % 2 == 0 ? kGood : kWrong)));
    }
    for (size_t i = 0; i < logins.size(); i += 2) {
        EXPECT_EQ(logins[i].Read(kHead.size(), 60000), kHead) << "login " << i;
    }
    const auto checks = Clock::now() - start;
    const auto longest = reader.Finish();
    streaming = false;
    frames.join();
    // Checked on the sender, the six right ones alone would have held every frame that long.
    EXPECT_LT(longest, std::max<Clock::duration>(checks / 2, 300ms))
        << "the checks took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(checks).count() << " ms";
    EXPECT_GT(reader.Parts(), 0);
}

// A head that never ends is cut at 8 KB, one that drips in at five head waits from the accept;
// neither delays a viewer beside it. Without passwords both get the stream, as every head did
// before requests were read; with passwords they get 400 and 401, then the close.
TEST_F(AnswersTest, OverlongAndDrippingHeadsAreCutAtTheBound) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "with passwords" : "without passwords");
        TearDown();
        Start(locked ? 4 : 0);
        Viewer overlong = Ask("GET / HTTP/1.1\r\nX-Long: " + std::string(8200, 'a'));
        Viewer dripping = Ask("G");
        std::atomic<bool> dripped{false};
        std::atomic<int> drops{1};
        // A byte every half head wait.
        const auto pause = m_clocks.headWait / 2;
        std::thread drip([&] {
            const std::string rest = "ET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            for (const char c : rest) {
                std::this_thread::sleep_for(pause);
                if (dripped || !dripping.Send(std::string(1, c))) {
                    return;
                }
                ++drops;
            }
        });
        Viewer prompt = Ask(Request("GET", "/", kGood));
        EXPECT_EQ(prompt.Read(kHead.size()), kHead);
        EXPECT_TRUE(dripping.Quiet(0)) << "the dripping head was answered first";
        if (locked) {
            EXPECT_EQ(Status(overlong.ReadAll().value_or("")), "HTTP/1.1 400 Bad Request");
            EXPECT_EQ(Status(dripping.ReadAll().value_or("")), "HTTP/1.1 401 Unauthorized");
        } else {
            EXPECT_EQ(overlong.Read(kHead.size()), kHead);
            EXPECT_EQ(dripping.Read(kHead.size()), kHead);
        }
        dripped = true;
        drip.join();
        // Answered at the bound, long before the head's end would have come.
        EXPECT_LE(drops.load(), 14);
        const std::string jpeg = Frame(600, 10);
        Broadcast(jpeg);
        EXPECT_EQ(prompt.ReadPart(), jpeg);
        if (!locked) {
            EXPECT_EQ(overlong.ReadPart(), jpeg);
            EXPECT_EQ(dripping.ReadPart(), jpeg);
        }
    }
}

// A head that arrives slowly but steadily is waited for while its bytes come, so a slow link's
// snapshot request is answered as one, not as the stream.
TEST_F(AnswersTest, AHeadStillArrivingIsWaitedForPastTheHeadWait) {
    Start();
    const std::string jpeg = Frame(900, 11);
    Broadcast(jpeg);
    const std::string request = Request("GET", "/snapshot");
    Viewer slow = Ask("");
    // Some 60 bytes, a byte every thirtieth of a head wait: about two head waits in all.
    const auto pause = m_clocks.headWait / 30;
    for (const char c : request) {
        std::this_thread::sleep_for(pause);
        ASSERT_TRUE(slow.Send(std::string(1, c)));
    }
    EXPECT_EQ(slow.ReadAll(), SnapshotHead(jpeg.size()) + jpeg);
}

} // namespace

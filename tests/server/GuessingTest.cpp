// SPDX-License-Identifier: MIT
// Tests of a password guesser's pace on real connections from many loopback addresses: verdicts
// no faster than the schedule however many connections, a refusal rather than silence, and no
// lock-out of another address's viewer.
#include "server/Server.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/Passwords.h"
#include "support/Clocks.h"
#include "support/Hashes.h"
#include "support/Loopback.h"
#include "support/Started.h"
#include "support/TestFiles.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// alice:secret, alice:wrong, carol:guess.
const std::string kAlice = "YWxpY2U6c2VjcmV0";
const std::string kWrong = "YWxpY2U6d3Jvbmc=";
const std::string kCarolGuess = "Y2Fyb2w6Z3Vlc3M=";

std::string Get(const std::string& credentials, const std::string& target = "/snapshot") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + credentials +
           "\r\n\r\n";
}

uint32_t Address(int b, int c, int d) {
    return (127u << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
           static_cast<uint32_t>(d);
}

// One request sent from a loopback address of its own, and its whole answer as it arrives.
struct Attempt {
    int fd = -1;
    std::string answer;
    bool ended = false;
    Clock::time_point sent{};
    Clock::time_point end{};

    std::string Status() const { return answer.substr(0, answer.find("\r\n")); }
    std::chrono::milliseconds After() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - sent);
    }
};

Attempt Send(int port, uint32_t from, const std::string& request) {
    Attempt attempt;
    attempt.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        attempt.fd >= 0 &&
        bind(attempt.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(attempt.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        send(attempt.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
    EXPECT_TRUE(connected) << "from " << std::hex << from;
    attempt.sent = Clock::now();
    if (!connected) {
        attempt.ended = true;
    }
    return attempt;
}

// Reads every attempt until each has ended or the time is up; false when some have not.
bool ReadAll(std::vector<Attempt*> attempts, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        std::vector<pollfd> waits;
        std::vector<Attempt*> open;
        for (Attempt* a : attempts) {
            if (!a->ended) {
                waits.push_back({a->fd, POLLIN, 0});
                open.push_back(a);
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (open.empty() || left.count() <= 0) {
            return open.empty();
        }
        if (poll(waits.data(), waits.size(), static_cast<int>(left.count())) <= 0) {
            continue;
        }
        for (size_t i = 0; i < waits.size(); ++i) {
            if (waits[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = recv(waits[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                open[i]->answer.append(buffer, static_cast<size_t>(n));
            } else {
                open[i]->ended = true;
                open[i]->end = Clock::now();
            }
        }
    }
}

class GuessingTest : public ::testing::Test {
protected:
    // alice at bcrypt cost 4, and carol at cost when not 0.
    void Start(unsigned long carolCost = 0) {
        std::string text = "alice:" + testpasswords::Hash("secret", "$2b$", 4).value_or("") + "\n";
        if (carolCost != 0) {
            text += "carol:" + testpasswords::Hash("hers", "$2b$", carolCost).value_or("") + "\n";
        }
        const std::string path = m_dir.File("passwords");
        testfiles::WriteFile(path, text);
        std::string why;
        m_passwords = CPasswords::Load(path, why);
        ASSERT_NE(m_passwords, nullptr) << why;
        m_server =
            testserver::OnFreePort(m_port, ServerOptions{{}, m_passwords.get(), nullptr, m_clocks});
        ASSERT_TRUE(m_server) << "no free port";
        m_attempts.reserve(500);
        const std::string jpeg = loopback::Frame(500, 3);
        m_server->Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    }

    void TearDown() override {
        for (Attempt& a : m_attempts) {
            if (a.fd >= 0) {
                close(a.fd);
            }
        }
        if (m_server) {
            testserver::Stop(*m_server);
            m_server.reset();
        }
    }

    // Sends from each address in turn, all at once; the attempts are the fixture's.
    std::vector<Attempt*> Fire(const std::vector<uint32_t>& from, const std::string& request) {
        // Never moved: the test holds on to them.
        EXPECT_LE(m_attempts.size() + from.size(), m_attempts.capacity());
        std::vector<Attempt*> fired;
        for (const uint32_t address : from) {
            m_attempts.push_back(Send(m_port, address, request));
            fired.push_back(&m_attempts.back());
        }
        return fired;
    }

    // The schedule of the waits after each failure in a row, from the first.
    std::chrono::milliseconds Wait(int failures) const {
        return std::min(m_clocks.loginFirst * (1 << std::min(failures - 1, 10)),
                        m_clocks.loginLongest);
    }

    const ServerClocks m_clocks = shortclocks::Divided(4);
    testfiles::TempDir m_dir;
    std::unique_ptr<CPasswords> m_passwords;
    std::unique_ptr<CServer> m_server;
    int m_port = 0;
    std::vector<Attempt> m_attempts;
};

// However many guesses one address sends at once, each answer says something (401 or 429 with
// a Retry-After), the wrong verdicts come one after another at the schedule's pace, and a right
// password sent behind them waits its turn too.
TEST_F(GuessingTest, ParallelGuessesFromOneAddressComeAtTheSchedulesPace) {
    Start();
    const uint32_t guesser = Address(0, 0, 2);
    std::vector<Attempt*> all = Fire(std::vector<uint32_t>(300, guesser), Get(kWrong));
    Attempt* right = Fire({guesser}, Get(kAlice)).front();
    all.push_back(right);
    ASSERT_TRUE(ReadAll(all, 60s)) << "some were never answered";
    std::vector<Clock::time_point> verdicts;
    int refused = 0;
    for (const Attempt* a : all) {
        if (a->Status() == "HTTP/1.1 401 Unauthorized") {
            verdicts.push_back(a->end);
        } else if (a->Status() == "HTTP/1.1 429 Too Many Requests") {
            EXPECT_NE(a->answer.find("\r\nRetry-After: "), std::string::npos);
            ++refused;
        } else if (a != right) {
            ADD_FAILURE() << "answered: " << a->Status();
        }
    }
    EXPECT_GT(refused, 250);
    ASSERT_FALSE(verdicts.empty());
    std::sort(verdicts.begin(), verdicts.end());
    // The k-th 401 is held until the verdict after it may come: never sooner than the waits of
    // all the failures up to it.
    std::chrono::milliseconds owed{0};
    for (size_t k = 0; k < verdicts.size(); ++k) {
        owed += Wait(static_cast<int>(k) + 1);
        EXPECT_GE(verdicts[k] - all.front()->sent, owed - 5ms) << "401 number " << k + 1;
    }
    // The right one got in line after the wrong ones or was refused: never answered ahead.
    if (right->Status() == "HTTP/1.1 200 OK") {
        EXPECT_GE(right->end - all.front()->sent, owed - Wait(static_cast<int>(verdicts.size())));
    } else {
        EXPECT_EQ(right->Status(), "HTTP/1.1 429 Too Many Requests");
    }
}

// A wrong password then a right one at once: before, the right one was answered 200 at once.
TEST_F(GuessingTest, ARightPasswordAfterAWrongOneWaitsForTheSchedule) {
    Start();
    const uint32_t peer = Address(0, 0, 9);
    std::vector<Attempt*> both = Fire({peer}, Get(kWrong));
    both.push_back(Fire({peer}, Get(kAlice)).front());
    ASSERT_TRUE(ReadAll(both, 30s));
    EXPECT_EQ(both[0]->Status(), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(both[1]->Status(), "HTTP/1.1 200 OK");
    EXPECT_GE(both[1]->end - both[0]->sent, Wait(1) - 5ms);
}

// Addresses of a few networks guessing together: once more than three of one network failed,
// the network's verdicts are spaced by the schedule as one address's are.
TEST_F(GuessingTest, GuessesFromManyAddressesOfANetworkComeAtItsPace) {
    Start();
    std::vector<uint32_t> from;
    for (int i = 0; i < 300; ++i) {
        from.push_back(Address(0, 1 + i / 150, 1 + i % 150));
    }
    const std::vector<Attempt*> all = Fire(from, Get(kWrong));
    const std::chrono::milliseconds window = Wait(1) * 8;
    ReadAll(all, window);
    int verdicts = 0;
    for (const Attempt* a : all) {
        verdicts += a->ended && a->Status() == "HTTP/1.1 401 Unauthorized" ? 1 : 0;
    }
    // Per network: three free, then one per wait, the waits doubling: 1, 2, 4 within 8 first
    // waits, so at most 3 + 3 each; more would be a pace of their own per address.
    EXPECT_LE(verdicts, 2 * (3 + 3)) << "within " << window.count() << " ms";
    ASSERT_TRUE(ReadAll(all, 60s)) << "some were never answered";
}

// With a costly account in the file, one address sending a hundred guesses for it holds at most
// one checker: another address's viewer is let in well before the guesser's few placed guesses
// are through, and every guess is answered.
TEST_F(GuessingTest, AGuesserLocksNobodyOut) {
    Start(12);
    const std::vector<Attempt*> guesses =
        Fire(std::vector<uint32_t>(100, Address(0, 0, 2)), Get(kCarolGuess));
    Attempt* viewer = Fire({Address(0, 0, 3)}, Get(kAlice)).front();
    ASSERT_TRUE(ReadAll({viewer}, 30s));
    EXPECT_EQ(viewer->Status(), "HTTP/1.1 200 OK");
    const Clock::time_point in = viewer->end;
    ASSERT_TRUE(ReadAll(guesses, 60s)) << "some guesses were never answered";
    int later = 0;
    for (const Attempt* a : guesses) {
        const std::string status = a->Status();
        EXPECT_TRUE(status == "HTTP/1.1 401 Unauthorized" ||
                    status == "HTTP/1.1 429 Too Many Requests")
            << status;
        later += status == "HTTP/1.1 401 Unauthorized" && a->end > in ? 1 : 0;
    }
    // The guesser's third verdict waits for two holds after two costly hashes.
    EXPECT_GE(later, 2) << "the viewer was let in after " << viewer->After().count() << " ms";
}

// A right login is remembered for the peer's next requests, but never past the account: once the
// file no longer holds the user, the same credentials are refused.
TEST_F(GuessingTest, ARememberedLoginEndsWithItsAccount) {
    Start();
    ASSERT_TRUE(m_passwords->Follow([](const std::string&) {}));
    const uint32_t peer = Address(0, 0, 5);
    for (int i = 0; i < 3; ++i) {
        Attempt* a = Fire({peer}, Get(kAlice)).front();
        ASSERT_TRUE(ReadAll({a}, 30s));
        EXPECT_EQ(a->Status(), "HTTP/1.1 200 OK");
    }
    const uint64_t before = m_passwords->Generation();
    testfiles::WriteFile(m_dir.File("passwords"),
                         "carol:" + testpasswords::Hash("hers", "$2b$", 4).value_or("") + "\n");
    ASSERT_TRUE(testfiles::WaitFor([&] { return m_passwords->Generation() > before; }));
    Attempt* refused = Fire({peer}, Get(kAlice)).front();
    ASSERT_TRUE(ReadAll({refused}, 30s));
    EXPECT_EQ(refused->Status(), "HTTP/1.1 401 Unauthorized");
}

} // namespace

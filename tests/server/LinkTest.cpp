// SPDX-License-Identifier: MIT
// The stream server over real links: viewers in network namespaces of their own, joined to the
// server's by veth pairs, some behind a token bucket slower than the stream.
#include "server/Server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/FileDescriptor.h"
#include "support/Clocks.h"
#include "support/Netns.h"
#include "support/TestFiles.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPort = 8088;  // the namespaces are the test's own
constexpr size_t kMark = 16; // a frame's number and the moment it was broadcast
// 720p JPEGs: a plain test picture's size, and a real webcam's.
constexpr size_t kSmall = 23000;
constexpr size_t kRealSize = 186000;

int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

char Filler(size_t at, uint64_t number) {
    return static_cast<char>((at * 7 + number) & 0xFF);
}

// Frames at a camera's pace, each marked with its number and the moment it was broadcast, from a
// thread of its own as the streaming thread gives them. Keeps the time each broadcast call took.
class MarkedStream {
public:
    MarkedStream(CServer& server, size_t frameBytes)
        : m_thread([this, &server, frameBytes] {
              std::string frame(frameBytes, '\0');
              auto next = std::chrono::steady_clock::now();
              for (uint64_t number = 1; !m_stop; ++number) {
                  for (size_t i = kMark; i < frame.size(); ++i) {
                      frame[i] = Filler(i, number);
                  }
                  const int64_t sent = NowNs();
                  std::memcpy(frame.data(), &number, 8);
                  std::memcpy(frame.data() + 8, &sent, 8);
                  server.Broadcast(frame.data(), static_cast<int>(frame.size()));
                  const int64_t took = NowNs() - sent;
                  m_longestCall = std::max(m_longestCall.load(), took);
                  m_callNs += took;
                  ++m_calls;
                  next = std::max(next + 33333us, std::chrono::steady_clock::now());
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~MarkedStream() { Finish(); }
    void Finish() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int64_t LongestCallNs() const { return m_longestCall; }
    // The calls' mean time since the last Reset.
    double MeanCallNs() const { return m_calls > 0 ? double(m_callNs) / double(m_calls) : 0; }
    void Reset() {
        m_calls = 0;
        m_callNs = 0;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_longestCall{0};
    std::atomic<int64_t> m_callNs{0};
    std::atomic<int64_t> m_calls{0};
    std::thread m_thread;
};

// How a viewer reads: everything at once, never, or with pauses; at most bytesPerSecond when not
// 0, as a proxy passing the stream on to a slow viewer of its own.
struct Reading {
    bool never = false;
    int64_t pauseEveryMs = 0;
    int64_t pauseMs = 0;
    int64_t bytesPerSecond = 0;
};

// One whole part as a viewer saw it.
struct Arrival {
    int64_t at;  // when it was complete here
    int64_t age; // how old its picture was then
    size_t bytes;
};

// What one viewer saw.
struct Seen {
    int parts = 0;
    int broken = 0;        // parts that were not whole and valid
    int64_t firstPart = 0; // when parts were complete here
    int64_t lastPart = 0;
    int64_t longestGap = 0;
    int64_t oldest = 0;        // the largest age of a picture when it was complete here
    int64_t settledOldest = 0; // the same for pictures after the viewers' settling time
    int64_t ended = 0;         // when the connection ended; 0 while open
    bool reset = false;        // ended by a reset rather than an orderly end
    size_t cut = 0;            // bytes of a part left incomplete at the end
    int64_t headAt = 0;        // when the response head was complete here
    std::vector<Arrival> arrivals;

    double Fps() const {
        return parts > 1 ? (parts - 1) / (double(lastPart - firstPart) / 1e9) : 0;
    }
};

// Viewers on the links of a network, read by one thread polling them all.
class Viewers {
public:
    explicit Viewers(netns::Network& network) : m_network(network) {}
    ~Viewers() { Finish(); }

    // Connects a viewer over link to port, sends a browser's request; its index. HTTP/1.0 keeps
    // a proxy from recoding the stream in chunks.
    size_t Add(int link, Reading reading, int port = kPort) {
        const int fd = m_network.InViewer(link, [] { return socket(AF_INET, SOCK_STREAM, 0); });
        const sockaddr_in address = m_network.ServerAddress(link, port);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        const char request[] = "GET / HTTP/1.0\r\nHost: camera\r\n\r\n";
        EXPECT_EQ(send(fd, request, sizeof request - 1, MSG_NOSIGNAL),
                  static_cast<ssize_t>(sizeof request - 1));
        m_viewers.push_back(std::make_unique<Viewer>(fd, reading));
        return m_viewers.size() - 1;
    }
    // Pictures broadcast this long after the start count as settled.
    void Settle(std::chrono::nanoseconds after) { m_settling = after.count(); }
    // Starts reading, once every viewer is added.
    void Start() {
        m_start = NowNs();
        m_thread = std::thread([this] { ReadAll(); });
    }
    // Until every viewer's connection has ended or the time is up; then stops reading.
    bool WaitForEnds(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_open > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return m_open == 0;
    }
    // Those that never read, pause or read at a rate read everything from now on: each finds what
    // is left in its buffers, then either the stream going on or its end.
    void Unstick() { m_unstuck = true; }
    // The viewer sends a byte: a connection the server has closed answers it with a reset at
    // once, where its end would otherwise wait for the kernel's retransmission timer, which
    // backs off for seconds on a link that drops most packets. One the server kept takes it
    // in silence.
    void Poke(size_t i) { EXPECT_EQ(send(m_viewers[i]->fd, "x", 1, MSG_NOSIGNAL), 1); }
    // Until all of these have ended or the time is up.
    bool WaitForEndsOf(const std::vector<size_t>& which, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (size_t i : which) {
            while (!Ended(i) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
            }
        }
        return std::all_of(which.begin(), which.end(), [this](size_t i) { return Ended(i); });
    }
    void Finish() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // Safe once Finish has returned, or for the ended flag (atomic) at any time.
    const Seen& Of(size_t i) const { return m_viewers[i]->seen; }
    bool Ended(size_t i) const { return m_viewers[i]->endedFlag; }

private:
    struct Viewer {
        Viewer(int fd, Reading how) : fd(fd), reading(how) {}
        ~Viewer() { close(fd); }
        int fd;
        Reading reading;
        std::string buffer;
        int64_t taken = 0;
        bool headDone = false;
        Seen seen;
        std::atomic<bool> endedFlag{false};
    };

    bool Paused(const Viewer& v, int64_t now) const {
        if (m_unstuck) {
            return false;
        }
        if (v.reading.never) {
            return true;
        }
        if (v.reading.pauseEveryMs == 0) {
            return false;
        }
        const int64_t ms = (now - m_start) / 1000000;
        return ms % v.reading.pauseEveryMs >= v.reading.pauseEveryMs - v.reading.pauseMs;
    }

    // What a viewer with a rate may read now.
    size_t Allowed(const Viewer& v, int64_t now) const {
        if (v.reading.bytesPerSecond == 0 || m_unstuck) {
            return SIZE_MAX;
        }
        const int64_t due = (now - m_start) / 1000 * v.reading.bytesPerSecond / 1000000;
        return due > v.taken ? static_cast<size_t>(due - v.taken) : 0;
    }

    void ReadAll() {
        std::vector<pollfd> polls;
        std::vector<size_t> which;
        static thread_local char buffer[1 << 16];
        m_open = static_cast<int>(m_viewers.size());
        while (!m_stop && m_open > 0) {
            const int64_t now = NowNs();
            polls.clear();
            which.clear();
            for (size_t i = 0; i < m_viewers.size(); ++i) {
                Viewer& v = *m_viewers[i];
                if (!v.endedFlag && !Paused(v, now) && Allowed(v, now) > 0) {
                    polls.push_back({v.fd, POLLIN, 0});
                    which.push_back(i);
                }
            }
            if (poll(polls.data(), polls.size(), 10) <= 0) {
                continue;
            }
            for (size_t k = 0; k < polls.size(); ++k) {
                if (polls[k].revents == 0) {
                    continue;
                }
                Viewer& v = *m_viewers[which[k]];
                const ssize_t n =
                    recv(v.fd, buffer, std::min(sizeof buffer, Allowed(v, now)), MSG_DONTWAIT);
                if (n > 0) {
                    v.taken += n;
                    Take(v, buffer, static_cast<size_t>(n), NowNs(), m_start + m_settling);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    v.seen.ended = NowNs();
                    v.seen.reset = n < 0 && errno == ECONNRESET;
                    v.seen.cut = v.headDone ? v.buffer.size() : 0;
                    v.endedFlag = true;
                    --m_open;
                }
            }
        }
    }

    static void Take(Viewer& v, const char* data, size_t n, int64_t now, int64_t settled) {
        v.buffer.append(data, n);
        if (!v.headDone) {
            // The server's own head, or the one a proxy put in its place.
            const size_t end = v.buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            v.buffer.erase(0, end + 4);
            v.headDone = true;
            v.seen.headAt = now;
        }
        static const char kStart[] = "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: ";
        size_t at = 0;
        for (;;) {
            const size_t end = v.buffer.find("\r\n\r\n", at);
            if (end == std::string::npos) {
                break;
            }
            const size_t length =
                std::strtoul(v.buffer.c_str() + at + sizeof kStart - 1, nullptr, 10);
            if (v.buffer.size() < end + 4 + length + 2) {
                break;
            }
            const char* jpeg = v.buffer.data() + end + 4;
            uint64_t number = 0;
            int64_t sent = 0;
            std::memcpy(&number, jpeg, 8);
            std::memcpy(&sent, jpeg + 8, 8);
            const bool whole = v.buffer.compare(at, sizeof kStart - 1, kStart) == 0 &&
                               length > kMark && jpeg[kMark] == Filler(kMark, number) &&
                               jpeg[length / 2] == Filler(length / 2, number) &&
                               jpeg[length - 1] == Filler(length - 1, number) &&
                               jpeg[length] == '\r' && jpeg[length + 1] == '\n';
            Seen& s = v.seen;
            s.broken += whole ? 0 : 1;
            s.oldest = std::max(s.oldest, now - sent);
            if (sent >= settled) {
                s.settledOldest = std::max(s.settledOldest, now - sent);
            }
            if (s.parts > 0) {
                s.longestGap = std::max(s.longestGap, now - s.lastPart);
            } else {
                s.firstPart = now;
            }
            s.lastPart = now;
            ++s.parts;
            s.arrivals.push_back({now, now - sent, end + 4 + length + 2 - at});
            at = end + 4 + length + 2;
        }
        v.buffer.erase(0, at);
    }

    netns::Network& m_network;
    std::vector<std::unique_ptr<Viewer>> m_viewers;
    int64_t m_start = 0;
    int64_t m_settling = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_unstuck{false};
    std::atomic<int> m_open{0};
    std::thread m_thread;
};

// A network and a server in it; skips the test where the system cannot give one.
class LinkTest : public ::testing::TestWithParam<size_t> {
protected:
    // Half the product's: a link test's margins stay as wide for a sanitizer run on a loaded
    // machine, relative to the bound, as they were at the product's clock.
    const ServerClocks clocks = shortclocks::Divided(2);
    // The bound in nanoseconds, for the viewers' figures.
    int64_t BoundNs() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(clocks.sendBound).count();
    }

    void SetUp() override {
        if (!Open(Links(), clocks)) {
            GTEST_SKIP() << network->Error();
        }
    }
    // Makes the network of so many links and the server in it, held to serverClocks; false when
    // the system cannot.
    bool Open(int links, const ServerClocks& serverClocks) {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        network = std::make_unique<netns::Network>(links);
        if (!network->Error().empty()) {
            return false;
        }
        Restart(serverClocks);
        return true;
    }
    // A server on the port again, held to serverClocks, in place of the one there.
    void Restart(const ServerClocks& serverClocks) {
        Stop();
        server = network->InServer([serverClocks] {
            return std::make_unique<CServer>(kPort,
                                             ServerOptions{{}, nullptr, nullptr, serverClocks});
        });
        EXPECT_EQ(server->m_listening, 1);
    }
    // The camera session's stop.
    void Stop() {
        if (server) {
            server->Signal();
            server->CloseListener();
            EXPECT_EQ(server->Wait(30000), 0u);
            server.reset();
        }
    }
    void TearDown() override { Stop(); }
    virtual int Links() const { return 2; }
    // Shapes a link, or skips the test where the system has no token bucket.
    bool Shape(int link, long bytesPerSecond) {
        if (network->Shape(link, bytesPerSecond)) {
            return true;
        }
        ADD_FAILURE() << network->Error();
        return false;
    }
    size_t FrameBytes() const { return GetParam(); }

    std::unique_ptr<netns::Network> network;
    std::unique_ptr<CServer> server;
};

// Held up by another viewer for as long as the bound, it would have waited that long at once.
void ExpectSmooth(const Seen& fast, int64_t boundNs) {
    EXPECT_GE(fast.Fps(), 25.0) << "the fast viewer was slowed";
    EXPECT_LT(fast.longestGap, boundNs / 2) << "the fast viewer waited for another";
    EXPECT_EQ(fast.broken, 0);
}

// A viewer on a link slower than the stream is kept and shown whole, recent pictures, fewer of
// them; the viewer on a free link beside it goes on at the camera's pace.
TEST_P(LinkTest, SlowLinkViewerIsKeptFreshAndSlowsNobody) {
    if (!network->Shape(1, 300000)) {
        GTEST_SKIP() << network->Error();
    }
    Viewers viewers(*network);
    const size_t fast = viewers.Add(0, {});
    const size_t slow = viewers.Add(1, {});
    viewers.Start();
    MarkedStream stream(*server, FrameBytes());
    // Four bounds: a viewer dropped for want of progress would be gone long before.
    std::this_thread::sleep_for(4 * clocks.sendBound);
    EXPECT_FALSE(viewers.Ended(slow)) << "the slow viewer was dropped";
    stream.Finish();
    Stop();
    EXPECT_TRUE(viewers.WaitForEnds(10s));
    viewers.Finish();
    ExpectSmooth(viewers.Of(fast), BoundNs());
    const Seen& s = viewers.Of(slow);
    EXPECT_GE(s.parts, 3);
    EXPECT_EQ(s.broken, 0);
    EXPECT_LT(s.oldest, 2'500'000'000) << "the slow viewer was shown old pictures";
    EXPECT_LT(stream.LongestCallNs(), 500'000'000) << "the streaming thread waited";
    // Its last part arrived whole and the end was orderly.
    for (size_t i : {fast, slow}) {
        EXPECT_FALSE(viewers.Of(i).reset) << "viewer " << i << " was reset";
        EXPECT_EQ(viewers.Of(i).cut, 0u) << "viewer " << i << " lost the end of its last part";
    }
}

// Drop-outs shorter than the bound lose no viewer: one that stops reading for 0.9 bounds every 2.5,
// one whose link falls to 100 KB/s for 1.5 bounds.
TEST_P(LinkTest, ShortDropOutsKeepTheViewer) {
    // A bucket far wider than the stream, to learn whether the system has token buckets at all.
    if (!network->Shape(1, 100'000'000)) {
        GTEST_SKIP() << network->Error();
    }
    Viewers viewers(*network);
    const size_t fast = viewers.Add(0, {});
    const int64_t bound = clocks.sendBound.count();
    const size_t pausing = viewers.Add(0, Reading{false, bound * 5 / 2, bound * 9 / 10});
    const size_t dropping = viewers.Add(1, {});
    viewers.Start();
    MarkedStream stream(*server, FrameBytes());
    std::this_thread::sleep_for(clocks.sendBound / 2);
    if (!Shape(1, 100000)) {
        return;
    }
    std::this_thread::sleep_for(clocks.sendBound * 3 / 2);
    Shape(1, 0);
    std::this_thread::sleep_for(2 * clocks.sendBound);
    EXPECT_FALSE(viewers.Ended(pausing)) << "the pausing viewer was dropped";
    EXPECT_FALSE(viewers.Ended(dropping))
        << "the viewer with a drop-out was dropped after " << viewers.Of(dropping).parts
        << " parts, " << (viewers.Of(dropping).ended - viewers.Of(dropping).lastPart) / 1000000
        << " ms after its last";
    stream.Finish();
    Stop();
    EXPECT_TRUE(viewers.WaitForEnds(10s));
    viewers.Finish();
    ExpectSmooth(viewers.Of(fast), BoundNs());
    // An eighth of the frames of the four bounds' stream, at 30 a second.
    const int64_t frames = 4 * bound * 30 / 1000;
    for (size_t i : {pausing, dropping}) {
        EXPECT_EQ(viewers.Of(i).broken, 0);
        EXPECT_GE(viewers.Of(i).parts, frames / 8) << "viewer " << i;
    }
}

// A viewer that reads slowly and pauses for longer than the send bound while its peer answers, as
// a proxy's side does when its own viewer is slow, is kept: once it has shown that it reads, only
// the reader's bound, much longer, drops it.
TEST_P(LinkTest, ASlowReaderThatPausesLongerThanTheBoundIsKept) {
    ASSERT_GT(clocks.readerBound, 3 * clocks.sendBound);
    Viewers viewers(*network);
    const size_t fast = viewers.Add(0, {});
    const int64_t bound = clocks.sendBound.count();
    // Its first pause once it has taken more than a program that never reads could hold.
    const size_t pausing = viewers.Add(0, Reading{false, bound * 5, bound * 5 / 2, 300000});
    viewers.Start();
    MarkedStream stream(*server, FrameBytes());
    // Two of its pauses.
    std::this_thread::sleep_for(10 * clocks.sendBound);
    EXPECT_FALSE(viewers.Ended(pausing))
        << "the pausing reader was dropped after " << viewers.Of(pausing).parts << " parts, "
        << (viewers.Of(pausing).ended - viewers.Of(pausing).lastPart) / 1000000
        << " ms after its last";
    stream.Finish();
    Stop();
    viewers.Unstick();
    EXPECT_TRUE(viewers.WaitForEnds(10s));
    viewers.Finish();
    ExpectSmooth(viewers.Of(fast), BoundNs());
    EXPECT_GE(viewers.Of(pausing).parts, 2);
    EXPECT_EQ(viewers.Of(pausing).broken, 0);
}

// A viewer on a link that barely moves and a hundred that never read are dropped at the bound;
// the fast viewer sees no gap meanwhile, and the streaming thread's time in the broadcast does not
// grow with them.
TEST_P(LinkTest, StuckAndNearlyStoppedViewersAreDroppedAtTheBound) {
    if (!network->Shape(1, 1000)) {
        GTEST_SKIP() << network->Error();
    }
    Viewers viewers(*network);
    const size_t fast = viewers.Add(0, {});
    const size_t crawling = viewers.Add(1, {});
    std::vector<size_t> stuck;
    for (int i = 0; i < 100; ++i) {
        stuck.push_back(viewers.Add(0, Reading{true}));
    }
    MarkedStream stream(*server, FrameBytes());
    viewers.Start();
    // Five bounds: each of them is dropped at the first.
    std::this_thread::sleep_for(5 * clocks.sendBound);
    const double meanWithStuck = stream.MeanCallNs();
    EXPECT_FALSE(viewers.Ended(fast));
    // Let what is left in flight reach them: a viewer the server let go then sees the end of its
    // stream, or a reset, one it kept would go on receiving.
    network->Shape(1, 0);
    viewers.Unstick();
    std::vector<size_t> slowOnes = stuck;
    slowOnes.push_back(crawling);
    for (size_t i : slowOnes) {
        viewers.Poke(i);
    }
    EXPECT_TRUE(viewers.WaitForEndsOf(slowOnes, 10s));
    for (size_t i : stuck) {
        EXPECT_TRUE(viewers.Ended(i)) << "stuck viewer " << i << " was kept";
    }
    EXPECT_TRUE(viewers.Ended(crawling)) << "the viewer on a 1 KB/s link was kept";
    EXPECT_FALSE(viewers.Ended(fast));
    // The same stream with the fast viewer alone.
    stream.Reset();
    std::this_thread::sleep_for(2 * clocks.sendBound);
    const double meanAlone = stream.MeanCallNs();
    stream.Finish();
    Stop();
    viewers.Finish();
    ExpectSmooth(viewers.Of(fast), BoundNs());
    EXPECT_LT(meanWithStuck, 5 * meanAlone + 2e6)
        << "the broadcast took longer with stuck viewers: " << meanWithStuck << " ns against "
        << meanAlone << " ns alone";
    EXPECT_LT(stream.LongestCallNs(), 500'000'000) << "the streaming thread waited";
}

// At Stop viewers are mid-part, or have parts waiting in the system's queues; each gets its last
// part whole, then an orderly end, and the stop does not wait long.
TEST_P(LinkTest, StopWithManyViewersEndsEachAfterAWholePart) {
    // A fifth of them share a link that keeps their send queues full: a close that threw those
    // away, or a reset, would cut parts short.
    if (!network->Shape(1, 30'000'000)) {
        GTEST_SKIP() << network->Error();
    }
    // At the product's bound: the stop waits for the last parts up to it, and what the shared
    // link still holds for a hundred viewers takes a good share of it.
    const ServerClocks product;
    Restart(product);
    Viewers viewers(*network);
    const int count = 500;
    for (int i = 0; i < count; ++i) {
        viewers.Add(i % 5 == 0 ? 1 : 0, {});
    }
    viewers.Start();
    MarkedStream stream(*server, FrameBytes());
    std::this_thread::sleep_for(2s);
    stream.Finish();
    const auto start = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * product.sendBound);
    EXPECT_TRUE(viewers.WaitForEnds(20s));
    viewers.Finish();
    int reset = 0;
    int cut = 0;
    int broken = 0;
    int without = 0;
    for (size_t i = 0; i < count; ++i) {
        const Seen& s = viewers.Of(i);
        reset += s.reset ? 1 : 0;
        cut += s.cut > 0 ? 1 : 0;
        broken += s.broken;
        without += s.parts == 0 ? 1 : 0;
    }
    EXPECT_EQ(reset, 0) << "viewers reset at the stop";
    EXPECT_EQ(cut, 0) << "viewers whose last part was cut";
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(without, 0) << "viewers that got no part";
}

// What a viewer saw from a moment on: once its link's slow start is over.
struct Window {
    double fps = 0;
    int64_t longestGap = 0;
    int64_t oldest = 0;
    double bytesPerSecond = 0;
};

Window After(const Seen& s, int64_t from) {
    Window w;
    const Arrival* first = nullptr;
    const Arrival* last = nullptr;
    size_t bytes = 0;
    for (const Arrival& a : s.arrivals) {
        if (a.at < from) {
            continue;
        }
        if (last != nullptr) {
            w.longestGap = std::max(w.longestGap, a.at - last->at);
            bytes += a.bytes;
        } else {
            first = &a;
        }
        w.oldest = std::max(w.oldest, a.age);
        last = &a;
    }
    if (first != nullptr && last != first) {
        const double span = double(last->at - first->at) / 1e9;
        w.fps = double(&*last - &*first) / span;
        w.bytesPerSecond = double(bytes) / span;
    }
    return w;
}

// Far links: a delayed, lossy wire between the server and the viewers, and token buckets in front
// of it. At the product's clocks: a round trip of 600 ms is a good share of a shortened bound.
class FarLinkTest : public LinkTest {
protected:
    void SetUp() override {}
    // The network, the server and a wire on each of the links; skips where the system cannot.
    struct Far {
        int roundTripMs;
        long bytesPerSecond; // 0: free
        double lossPercent;
        int queueMs = 100; // the most a packet waits in front of a slow link
    };
    bool Build(const std::vector<Far>& links) {
        if (!Open(static_cast<int>(links.size()), ServerClocks{})) {
            return false;
        }
        for (size_t i = 0; i < links.size(); ++i) {
            const Far& f = links[i];
            if ((f.roundTripMs > 0 || f.lossPercent > 0) &&
                !network->Delay(static_cast<int>(i), f.roundTripMs, f.lossPercent)) {
                return false;
            }
            if (f.bytesPerSecond > 0 &&
                !network->Shape(static_cast<int>(i), f.bytesPerSecond, f.queueMs)) {
                return false;
            }
        }
        return true;
    }
};

// The oldest a picture may be on a link slower than the stream: the way there, a part's time on
// the link and half of one more (what it may wait behind), and a tenth of a second for the rest.
int64_t AgeRuleNs(int roundTripMs, size_t partBytes, long bytesPerSecond) {
    return int64_t{roundTripMs} * 500'000 +
           static_cast<int64_t>(1.5e9 * double(partBytes) / double(bytesPerSecond)) + 100'000'000;
}

// The most bytes the system lets a connection's send buffer grow to (tcp_wmem).
long LargestSendBuffer() {
    long smallest = 0;
    long initial = 0;
    long largest = 4 << 20;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
        if (std::fscanf(f, "%ld %ld %ld", &smallest, &initial, &largest) != 3) {
            largest = 4 << 20;
        }
        std::fclose(f);
    }
    return largest;
}

// Once its slow start is over (five round trips) and a second has passed, a viewer is judged.
int64_t Settled(const Seen& s, int roundTripMs) {
    return s.firstPart + 1'000'000'000 + int64_t{roundTripMs} * 5'000'000;
}

// Every viewer, each on a link of its own at once: far ones get every frame, those behind a slow
// link all it carries of fresh pictures, one on a lossy link nearly every frame.
TEST_P(FarLinkTest, FarViewersGetEveryFrameTheirLinkCarries) {
    // The slow link twice: behind a router's usual queue, and behind one that holds two
    // seconds, where bytes counted in flight are in fact waiting.
    const std::vector<Far> links{{0, 0, 0},    {150, 0, 0},      {300, 0, 0},
                                 {600, 0, 0},  {200, 300000, 0}, {200, 300000, 0, 2000},
                                 {100, 0, 1.0}};
    if (!Build(links)) {
        GTEST_SKIP() << network->Error();
    }
    Viewers viewers(*network);
    for (size_t i = 0; i < links.size(); ++i) {
        viewers.Add(static_cast<int>(i), {});
    }
    viewers.Start();
    MarkedStream stream(*server, FrameBytes());
    std::this_thread::sleep_for(8s);
    stream.Finish();
    Stop();
    EXPECT_TRUE(viewers.WaitForEnds(20s));
    viewers.Finish();
    const size_t part = FrameBytes() + 60;
    for (size_t i = 0; i < links.size(); ++i) {
        const Far& f = links[i];
        const Seen& s = viewers.Of(i);
        const Window w = After(s, Settled(s, f.roundTripMs));
        SCOPED_TRACE(testing::Message()
                     << "round trip " << f.roundTripMs << " ms, " << f.bytesPerSecond << " B/s, "
                     << f.lossPercent << " % lost: " << w.fps << " fps, gap " << w.longestGap
                     << " ns, " << w.bytesPerSecond << " B/s, oldest " << w.oldest << " ns");
        EXPECT_EQ(s.broken, 0);
        if (f.bytesPerSecond > 0) {
            EXPECT_GE(w.bytesPerSecond, 0.8 * double(f.bytesPerSecond)) << "the link was not used";
            EXPECT_LE(w.oldest, AgeRuleNs(f.roundTripMs, part, f.bytesPerSecond))
                << "old pictures were shown";
        } else if (f.lossPercent > 0) {
            // Webcam-size pictures at 30 fps are 5.6 MB/s, more than TCP reliably gets through a
            // lossy wire 100 ms long (one loaded run here carried 3.9 MB/s, 21 fps): there the
            // viewer is held only to a steady share of it.
            const bool large = part > 100'000;
            EXPECT_GE(w.fps, large ? 12.0 : 28.0);
            EXPECT_LT(w.longestGap, 1'000'000'000);
        } else {
            // About half the system's largest send buffer holds data: no sender has more than
            // that in flight, and on the longest round trip with large frames that is less than
            // the stream.
            const double carried =
                double(LargestSendBuffer()) / 2 / (f.roundTripMs / 1000.0 + 1e-3) / double(part);
            const double fps = f.roundTripMs >= 600 ? 27.0 : 29.0;
            EXPECT_GE(w.fps, carried < 30 ? 0.8 * carried : fps);
            EXPECT_LT(w.longestGap, 500'000'000);
        }
    }
}

// A viewer next door goes on at the camera's pace beside a crowd of far viewers (five to a wire)
// and some on slow links; and one that joins on a link far slower than the stream is shown its
// first picture within a part and a half's time, and none older than its link makes them.
TEST_P(FarLinkTest, NearViewerAndSlowJoinerBesideACrowd) {
    constexpr int kFar = 20;
    constexpr int kSlow = 5;
    // A part takes about 1.2 s on the joiner's link: 20 KB/s for the small frames.
    const long joinerRate = static_cast<long>(FrameBytes() * 20 / 23);
    std::vector<Far> links{{0, 0, 0}};
    for (int i = 0; i < kFar / 5; ++i) {
        links.push_back({300, 0, 0});
    }
    for (int i = 0; i < kSlow; ++i) {
        links.push_back({0, 300000, 0});
    }
    const int joinerLink = static_cast<int>(links.size());
    links.push_back({0, joinerRate, 0});
    if (!Build(links)) {
        GTEST_SKIP() << network->Error();
    }
    Viewers viewers(*network);
    const size_t near = viewers.Add(0, {});
    for (int i = 0; i < kFar; ++i) {
        viewers.Add(1 + i / 5, {});
    }
    for (int i = 0; i < kSlow; ++i) {
        viewers.Add(1 + kFar / 5 + i, {});
    }
    viewers.Start();
    MarkedStream stream(*server, FrameBytes());
    std::this_thread::sleep_for(2s);
    Viewers joining(*network);
    const size_t joiner = joining.Add(joinerLink, {});
    joining.Start();
    std::this_thread::sleep_for(6s);
    stream.Finish();
    Stop();
    EXPECT_TRUE(viewers.WaitForEnds(20s));
    EXPECT_TRUE(joining.WaitForEnds(20s));
    viewers.Finish();
    joining.Finish();
    const Seen& n = viewers.Of(near);
    const Window w = After(n, n.firstPart + 1'000'000'000);
    EXPECT_GE(w.fps, 29.0) << "the near viewer was slowed";
    EXPECT_LT(w.longestGap, 200'000'000) << "the near viewer waited for another";
    EXPECT_EQ(n.broken, 0);
    EXPECT_LT(stream.LongestCallNs(), 500'000'000) << "the streaming thread waited";
    const Seen& j = joining.Of(joiner);
    const size_t part = FrameBytes() + 60;
    const double partNs = 1e9 * double(part) / double(joinerRate);
    ASSERT_GT(j.parts, 1);
    EXPECT_EQ(j.broken, 0);
    EXPECT_LE(j.firstPart - j.headAt, static_cast<int64_t>(1.5 * partNs))
        << "the joiner waited for its first picture";
    // And one retransmission's wait (at least 0.2 s): a bucket this slow loses packets of
    // windows its queue cannot hold.
    EXPECT_LE(j.oldest, AgeRuleNs(0, part, joinerRate) + 300'000'000)
        << "the joiner was shown old pictures";
}

INSTANTIATE_TEST_SUITE_P(Frames, FarLinkTest, ::testing::Values(kSmall, kRealSize),
                         [](const auto& info) {
                             return std::string(info.param == kSmall ? "Small" : "RealSize");
                         });

INSTANTIATE_TEST_SUITE_P(Frames, LinkTest, ::testing::Values(kSmall, kRealSize),
                         [](const auto& info) {
                             return std::string(info.param == kSmall ? "Small" : "RealSize");
                         });

// The README's nginx block and the receive buffers it gives the proxy's machine.
struct ProxyAdvice {
    std::string server; // the server block, its listen and upstream still the README's
    std::string receiveBuffers;
};

ProxyAdvice ReadmeAdvice() {
    const std::string readme = testfiles::ReadFile(ORVELLE_README);
    ProxyAdvice advice;
    // The block that proxies, among the README's nginx blocks.
    for (size_t start = readme.find("```nginx\n"); start != std::string::npos;
         start = readme.find("```nginx\n", start + 1)) {
        const size_t from = start + 9;
        const std::string block = readme.substr(from, readme.find("```", from) - from);
        if (block.find("proxy_pass") != std::string::npos) {
            advice.server = block;
            break;
        }
    }
    const std::string key = "net.ipv4.tcp_rmem=\"";
    const size_t at = readme.find(key);
    if (at != std::string::npos) {
        const size_t from = at + key.size();
        advice.receiveBuffers = readme.substr(from, readme.find('"', from) - from);
    }
    return advice;
}

void ReplaceOnce(std::string& text, const std::string& what, const std::string& with) {
    const size_t at = text.find(what);
    if (at != std::string::npos) {
        text.replace(at, what.size(), with);
    }
}

// A real nginx in the server's namespace, with a prefix and configuration of its own, in front of
// the server: the README's proxy block at port.
class Nginx {
public:
    Nginx(netns::Network& network, const ProxyAdvice& advice, const std::string& upstream,
          int port) {
        const std::string dir = m_dir.Path();
        std::string server = advice.server;
        ReplaceOnce(server, "listen 80", "listen " + std::to_string(port));
        ReplaceOnce(server, "127.0.0.1:8088", upstream);
        testfiles::WriteFile(m_dir.File("nginx.conf"),
                             "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                             "pid " +
                                 dir + "/nginx.pid;\nerror_log " + dir +
                                 "/error.log;\n"
                                 "events { worker_connections 1024; }\n"
                                 "http {\n    access_log off;\n"
                                 "    client_body_temp_path " +
                                 dir +
                                 "/body;\n"
                                 "    proxy_temp_path " +
                                 dir +
                                 "/proxy;\n"
                                 "    fastcgi_temp_path " +
                                 dir +
                                 "/fastcgi;\n"
                                 "    uwsgi_temp_path " +
                                 dir +
                                 "/uwsgi;\n"
                                 "    scgi_temp_path " +
                                 dir + "/scgi;\n" + server + "}\n");
        const std::string conf = m_dir.File("nginx.conf");
        const std::string errors = dir + "/error.log";
        const char* argv[] = {"nginx",      "-p", dir.c_str(),    "-c",
                              conf.c_str(), "-e", errors.c_str(), nullptr};
        // Started from a thread inside the namespace, it lives there.
        m_pid = network.InServer([&] {
            // The namespace's own: the machine's stay as they are.
            testfiles::WriteFile("/proc/sys/net/ipv4/tcp_rmem", advice.receiveBuffers);
            pid_t pid = -1;
            return posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv),
                                environ) == 0
                       ? pid
                       : -1;
        });
        const sockaddr_in address = network.ServerAddress(0, port);
        for (int i = 0; i < 100 && m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0 &&
                        !Listening(network, address);
             ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ~Nginx() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::string Log() const { return testfiles::ReadFile(m_dir.File("error.log")); }
    // Empty once it answers; otherwise what it said.
    std::string Error() const {
        return m_ready ? std::string()
                       : "nginx did not start: " + testfiles::ReadFile(m_dir.File("error.log"));
    }

private:
    bool Listening(netns::Network& network, const sockaddr_in& address) {
        const platform::UniqueFd fd(
            network.InViewer(0, [] { return socket(AF_INET, SOCK_STREAM, 0); }));
        m_ready =
            connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        return m_ready;
    }

    testfiles::TempDir m_dir;
    pid_t m_pid = -1;
    bool m_ready = false;
};

bool HaveNginx() {
    return std::system("command -v nginx >/dev/null 2>&1") == 0;
}

constexpr int kProxyPort = 8080;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kUnderThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// Viewers through nginx set up as the README says: a slow one beside fast ones, and the same
// slow link straight to the server, for what the proxy adds.
class ProxyTest : public LinkTest {
protected:
    int Links() const override { return 3; }
    void SetUp() override {
        if (kUnderThreadSanitizer) {
            GTEST_SKIP() << "ThreadSanitizer cannot follow a process that starts another";
        }
        if (!HaveNginx()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        LinkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const sockaddr_in upstream = network->ServerAddress(0, kPort);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &upstream.sin_addr, text, sizeof text);
        const ProxyAdvice advice = ReadmeAdvice();
        ASSERT_NE(advice.server.find("location"), std::string::npos)
            << "no nginx block in the README";
        ASSERT_FALSE(advice.receiveBuffers.empty()) << "no receive buffers in the README";
        nginx = std::make_unique<Nginx>(
            *network, advice, std::string(text) + ":" + std::to_string(kPort), kProxyPort);
        ASSERT_EQ(nginx->Error(), "");
    }
    void TearDown() override {
        Stop();
        nginx.reset();
    }
    std::unique_ptr<Nginx> nginx;
};

// A viewer reading 100 KB/s through the proxy is kept for the whole run, with pictures about as
// fresh as the same link gives straight from the server; ten fast viewers beside it keep the pace.
TEST_P(ProxyTest, ASlowViewerThroughNginxIsKeptAndFresh) {
    if (!network->Shape(1, 100000) || !network->Shape(2, 100000)) {
        GTEST_SKIP() << network->Error();
    }
    Restart(ServerClocks{});
    Viewers viewers(*network);
    std::vector<size_t> fast;
    for (int i = 0; i < 10; ++i) {
        fast.push_back(viewers.Add(0, {}, kProxyPort));
    }
    const size_t proxied = viewers.Add(1, {}, kProxyPort);
    const size_t direct = viewers.Add(2, {});
    viewers.Settle(10s);
    viewers.Start();
    MarkedStream stream(*server, FrameBytes());
    std::this_thread::sleep_for(20s);
    EXPECT_FALSE(viewers.Ended(proxied)) << "the slow viewer behind the proxy was dropped";
    stream.Finish();
    Stop();
    viewers.Unstick();
    viewers.Finish();
    const Seen& p = viewers.Of(proxied);
    const Seen& d = viewers.Of(direct);
    SCOPED_TRACE(nginx->Log().substr(0, 1500));
    RecordProperty("oldest_proxied_ms", static_cast<int>(p.settledOldest / 1000000));
    RecordProperty("oldest_direct_ms", static_cast<int>(d.settledOldest / 1000000));
    EXPECT_EQ(p.broken, 0);
    EXPECT_GE(p.parts, d.parts / 2);
    // The proxy's own buffers hold about a second of this link (measured 1.2 to 1.6 s more than
    // straight from the server); the advice of old left pictures 3 s and more older than that.
    EXPECT_LT(p.settledOldest, d.settledOldest + 2'000'000'000)
        << "pictures behind the proxy were older";
    for (size_t i : fast) {
        EXPECT_GE(viewers.Of(i).Fps(), 25.0) << "fast viewer " << i;
        EXPECT_EQ(viewers.Of(i).broken, 0);
    }
}

// One, ten and a hundred viewers through the proxy each get every frame, whole (a hundred with
// the test pictures only: with real webcam pictures that is 560 MB/s).
TEST_P(ProxyTest, ViewersThroughNginxKeepTheCamerasRate) {
    for (const int count : {1, 10, 100}) {
        if (count == 100 && FrameBytes() != kSmall) {
            continue;
        }
        SCOPED_TRACE(std::to_string(count) + " viewers");
        Viewers viewers(*network);
        std::vector<size_t> all;
        for (int i = 0; i < count; ++i) {
            all.push_back(viewers.Add(0, {}, kProxyPort));
        }
        viewers.Start();
        MarkedStream stream(*server, FrameBytes());
        std::this_thread::sleep_for(4s);
        stream.Finish();
        viewers.Finish();
        int slow = 0;
        int broken = 0;
        for (size_t i : all) {
            slow += viewers.Of(i).Fps() < 25.0 ? 1 : 0;
            broken += viewers.Of(i).broken;
        }
        EXPECT_EQ(slow, 0) << "viewers below 25 frames a second, the first at "
                           << viewers.Of(0).Fps();
        EXPECT_EQ(broken, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, ProxyTest, ::testing::Values(kSmall, kRealSize),
                         [](const auto& info) {
                             return std::string(info.param == kSmall ? "Small" : "RealSize");
                         });

} // namespace

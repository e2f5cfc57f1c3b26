// SPDX-License-Identifier: MIT
// Tests of the client set on real loopback connections: head, parts, drops, joining, closing.
#include "server/Clients.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "support/Loopback.h"

namespace {

using loopback::Frame;
using loopback::kHead;
using loopback::Listener;
using loopback::PartBytes;
using loopback::Viewer;
using namespace std::chrono_literals;

class TestClients : public CClients {
public:
    std::vector<SOCKET> Sockets() {
        Lock();
        std::vector<SOCKET> copy = m_sockets;
        Unlock();
        return copy;
    }
};

bool IsOpen(SOCKET s) {
    return fcntl(static_cast<int>(s), F_GETFD) != -1;
}

class ClientsTest : public ::testing::Test {
protected:
    // Joins a viewer to the set and reads its head.
    Viewer Join(int receiveBuffer = 0) {
        auto [s, viewer] = listener.Pair(receiveBuffer);
        clients.Add(s);
        EXPECT_EQ(viewer.Read(kHead.size()), kHead);
        handles.push_back(s);
        return std::move(viewer);
    }

    Listener listener;
    TestClients clients;
    std::vector<SOCKET> handles;
};

TEST_F(ClientsTest, HeadIsTheExact83Bytes) {
    EXPECT_EQ(kHead.size(), 83u);
    Viewer viewer = Join();
    EXPECT_TRUE(viewer.Quiet(200));
    EXPECT_EQ(clients.Sockets(), handles);
}

TEST_F(ClientsTest, EachFrameBecomesOnePartOfExactBytes) {
    struct Case {
        size_t length;
        size_t headerLength;
    };
    const Case cases[] = {{12345, 65}, {0, 61}, {1, 61}, {999999, 66}, {1u << 20, 67}};
    Viewer viewer = Join();
    int seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string jpeg = Frame(c.length, ++seed);
        clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
        const std::string expected = PartBytes(jpeg);
        EXPECT_EQ(expected.size(), c.headerLength + c.length + 2);
        EXPECT_EQ(viewer.Read(expected.size()), expected);
    }
    EXPECT_EQ(PartBytes(Frame(12345, 0)).size(), 12412u);
    // Nothing more than the parts: no closing delimiter, no padding.
    EXPECT_TRUE(viewer.Quiet(200));
}

TEST_F(ClientsTest, BroadcastWithoutViewersOrWithANegativeLengthSendsNothing) {
    const std::string jpeg = Frame(100, 1);
    clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    Viewer viewer = Join();
    clients.Broadcast(jpeg.data(), -1);
    EXPECT_TRUE(viewer.Quiet(200));
    EXPECT_EQ(clients.Sockets(), handles);
    clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    EXPECT_EQ(viewer.ReadPart(), jpeg);
}

// Three viewers joined in order; those marked are reset before the next frame.
struct ResetCase {
    const char* name;
    bool reset[3];
};

class ClientsResetTest : public ClientsTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ClientsResetTest, FailedViewersAreDroppedAndTheRestServedInOrder) {
    const ResetCase& c = GetParam();
    std::vector<Viewer> viewers;
    for (int i = 0; i < 3; ++i) {
        viewers.push_back(Join());
    }
    std::vector<SOCKET> kept;
    for (int i = 0; i < 3; ++i) {
        if (c.reset[i]) {
            viewers[i].Reset();
            ASSERT_TRUE(loopback::WaitForReset(handles[i]));
        } else {
            kept.push_back(handles[i]);
        }
    }
    const std::string jpeg = Frame(50000, 3);
    clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    EXPECT_EQ(clients.Sockets(), kept);
    for (int i = 0; i < 3; ++i) {
        if (c.reset[i]) {
            EXPECT_FALSE(IsOpen(handles[i])) << "viewer " << i << " not closed";
        } else {
            EXPECT_EQ(viewers[i].ReadPart(), jpeg) << "viewer " << i;
        }
    }
    // The set goes on with the survivors, in the same order.
    const std::string next = Frame(777, 4);
    clients.Broadcast(next.data(), static_cast<int>(next.size()));
    EXPECT_EQ(clients.Sockets(), kept);
    for (int i = 0; i < 3; ++i) {
        if (!c.reset[i]) {
            EXPECT_EQ(viewers[i].ReadPart(), next) << "viewer " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Resets, ClientsResetTest,
                         ::testing::Values(ResetCase{"Middle", {false, true, false}},
                                           ResetCase{"First", {true, false, false}},
                                           ResetCase{"Last", {false, false, true}},
                                           ResetCase{"All", {true, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientsTest, ViewerWhoseHeadCannotBeSentIsClosedAndNeverJoins) {
    Viewer member = Join();
    auto [s, gone] = listener.Pair();
    gone.Reset();
    ASSERT_TRUE(loopback::WaitForReset(s));
    clients.Add(s);
    EXPECT_FALSE(IsOpen(s));
    EXPECT_EQ(clients.Sockets(), handles);
    const std::string jpeg = Frame(1000, 5);
    clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    EXPECT_EQ(member.ReadPart(), jpeg);
    EXPECT_EQ(clients.Sockets(), handles);
}

TEST_F(ClientsTest, ViewerAddedDuringABroadcastGetsItsHeadAfterItThenTheNextFrameWhole) {
    Viewer slow = Join();
    // Far more than the loopback buffers hold, so the broadcast waits for the slow viewer.
    const std::string first = Frame(32u << 20, 6);
    const std::string second = Frame(4000, 7);
    std::thread broadcast([&] { clients.Broadcast(first.data(), static_cast<int>(first.size())); });
    // The broadcast has begun once the slow viewer sees the start of its part.
    const std::string part = PartBytes(first);
    auto begin = slow.Read(1000);
    ASSERT_TRUE(begin);

    auto [s, late] = listener.Pair();
    std::atomic<bool> added{false};
    std::thread add([&, s = s] {
        clients.Add(s);
        added = true;
    });
    // The set's lock is held for the whole broadcast: no head yet.
    EXPECT_TRUE(late.Quiet(300));
    EXPECT_FALSE(added);

    auto rest = slow.Read(part.size() - 1000, 60000);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(*begin + *rest == part);
    broadcast.join();
    add.join();
    EXPECT_EQ(late.Read(kHead.size()), kHead);

    clients.Broadcast(second.data(), static_cast<int>(second.size()));
    EXPECT_EQ(late.ReadPart(), second);
    EXPECT_EQ(slow.ReadPart(), second);
}

TEST_F(ClientsTest, ViewerThatTakesNothingForTheBoundIsDropped) {
    Viewer reading = Join();
    Viewer stalled = Join(4096);
    const std::string jpeg = Frame(8u << 20, 9);
    std::thread reader([&] { EXPECT_EQ(reading.ReadPart(60000), jpeg); });
    const auto start = std::chrono::steady_clock::now();
    clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    const auto took = std::chrono::steady_clock::now() - start;
    reader.join();
    EXPECT_EQ(clients.Sockets(), std::vector<SOCKET>{handles[0]});
    EXPECT_GE(took, std::chrono::milliseconds(kSendBoundMs) - 100ms);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(stalled.ReadToEnd());
}

TEST_F(ClientsTest, ViewerThatPausesForLessThanTheBoundIsKept) {
    Viewer pausing = Join();
    // Each burst empties the send buffer, so the send makes progress after every pause.
    int sendBuffer = 0;
    socklen_t size = sizeof sendBuffer;
    getsockopt(static_cast<int>(handles[0]), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size);
    const size_t burst = static_cast<size_t>(sendBuffer) + (1u << 20);
    const std::string jpeg = Frame(4 * burst, 10);
    const std::string part = loopback::PartBytes(jpeg);
    std::thread broadcast([&] { clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size())); });
    // Each pause is shorter than the bound, together they are longer: only progress counts.
    std::string got;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSendBoundMs / 2));
        if (auto some = pausing.Read(burst)) {
            got += *some;
        }
    }
    if (auto rest = pausing.Read(part.size() - got.size(), 60000)) {
        got += *rest;
    }
    broadcast.join();
    EXPECT_TRUE(got == part) << "received " << got.size() << " of " << part.size() << " bytes";
    EXPECT_EQ(clients.Sockets(), handles);
}

// Frames broadcast from a thread of their own at a camera's pace, as the streaming thread does.
class Stream {
public:
    Stream(CClients& clients, size_t frameBytes, int fps)
        : m_thread([this, &clients, frameBytes, fps] {
              const std::string jpeg = Frame(frameBytes, 11);
              const auto period = std::chrono::microseconds(1000000 / fps);
              auto next = std::chrono::steady_clock::now();
              auto last = next;
              while (!m_stop) {
                  clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
                  const auto now = std::chrono::steady_clock::now();
                  m_longest = std::max(m_longest, now - last);
                  last = now;
                  m_frames.fetch_add(1);
                  next += period;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Stream() { Finish(); }

    // The longest time from one broadcast's end to the next one's, once the stream has stopped.
    std::chrono::steady_clock::duration Finish() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_longest;
    }
    int Frames() const { return m_frames.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_frames{0};
    std::chrono::steady_clock::duration m_longest{};
    std::thread m_thread;
};

// Reads whole parts as fast as they come, counting them, until it has the number it is told.
class FastReader {
public:
    FastReader(Viewer& viewer, size_t frameBytes)
        : m_thread([this, &viewer, frameBytes] {
              // Short reads, so that it sees the count it is told soon; a part arrives whole
              // within one, as every part here fits the loopback buffers many times over.
              auto quietSince = std::chrono::steady_clock::now();
              for (;;) {
                  const int expected = m_expected.load();
                  if (expected >= 0 && (m_parts >= expected ||
                                        std::chrono::steady_clock::now() - quietSince > 10s)) {
                      return;
                  }
                  if (viewer.Quiet(100)) {
                      continue;
                  }
                  auto part = viewer.ReadPart(10000);
                  if (!part || part->size() != frameBytes) {
                      return;
                  }
                  ++m_parts;
                  quietSince = std::chrono::steady_clock::now();
              }
          }) {}
    ~FastReader() { Finish(0); }
    // The whole parts read, once it has expected of them or the stream broke or went quiet.
    int Finish(int expected) {
        m_expected = expected;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_parts;
    }

private:
    std::atomic<int> m_expected{-1};
    int m_parts = 0;
    std::thread m_thread;
};

bool Contains(const std::vector<SOCKET>& sockets, SOCKET s) {
    return std::find(sockets.begin(), sockets.end(), s) != sockets.end();
}

// Waits, for at most the time, until the set no longer holds s.
bool DroppedWithin(TestClients& clients, SOCKET s, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Contains(clients.Sockets(), s)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Viewers that stop reading at once cost the others one wait of the bound, together.
TEST_F(ClientsTest, StuckViewersTogetherCostOneBoundedPause) {
    Viewer reading = Join();
    std::vector<Viewer> stuck;
    for (int i = 0; i < 6; ++i) {
        stuck.push_back(Join(4096));
    }
    const size_t frameBytes = 300000;
    const std::string jpeg = Frame(frameBytes, 12);
    FastReader reader(reading, frameBytes);
    // Broadcast back to back until the stuck ones are gone; one at a time would take 12 s.
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    while (clients.Sockets().size() > 1 && std::chrono::steady_clock::now() - start < 60s) {
        clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
        ++frames;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(clients.Sockets(), std::vector<SOCKET>{handles[0]});
    EXPECT_LT(took, std::chrono::milliseconds(3 * kSendBoundMs))
        << "the stuck viewers were waited for one after another";
    // The reading viewer got every part whole, in the stream's order.
    EXPECT_EQ(reader.Finish(frames), frames);
    for (Viewer& viewer : stuck) {
        EXPECT_TRUE(viewer.ReadToEnd());
    }
}

// A viewer that takes its data more slowly than the stream, or never, is dropped before it is
// the bound behind, and so before it can stall the others.
struct BehindCase {
    const char* name;
    int bytesPerSecond; // 0: never reads, as a browser's spare connection
};

class ClientsBehindTest : public ClientsTest, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(ClientsBehindTest, DroppedWithoutAGapForTheOthers) {
    const BehindCase& c = GetParam();
    const size_t frameBytes = 30000; // 900 KB/s at 30 frames a second
    Viewer fast = Join();
    Viewer slow = Join();
    if (c.bytesPerSecond == 0) {
        ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    std::atomic<bool> stopReading{false};
    std::thread slowReader([&] {
        while (c.bytesPerSecond > 0 && !stopReading) {
            if (!slow.Read(static_cast<size_t>(c.bytesPerSecond / 10), 1000)) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    FastReader reader(fast, frameBytes);
    Stream stream(clients, frameBytes, 30);
    const bool dropped = DroppedWithin(clients, handles[1], 40s);
    // A little longer, to see the stream go on without it.
    std::this_thread::sleep_for(300ms);
    const auto longest = stream.Finish();
    stopReading = true;
    slowReader.join();
    // What it still gets is what its own receive buffer held: the parts that were waiting in
    // the server's send buffer, the bound's worth of stream, are thrown away with it.
    size_t after = 0;
    while (slow.Read(1000, 2000)) {
        after += 1000;
    }
    EXPECT_LT(after, 3 * 30000 * 30 / 4) << "a dropped viewer was sent stale parts";
    EXPECT_TRUE(dropped) << "the viewer that fell behind was kept";
    EXPECT_EQ(clients.Sockets(), std::vector<SOCKET>{handles[0]});
    // A stall would be the bound; 33 ms apart is the pace.
    EXPECT_LT(longest, 1500ms) << "the others were stalled";
    EXPECT_EQ(reader.Finish(stream.Frames()), stream.Frames());
}

INSTANTIATE_TEST_SUITE_P(Behind, ClientsBehindTest,
                         ::testing::Values(BehindCase{"NeverReads", 0},
                                           BehindCase{"Reads100KBs", 100000},
                                           BehindCase{"Reads300KBs", 300000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A viewer that stops reading for less than the bound, then catches up, is kept throughout.
TEST_F(ClientsTest, ViewerThatPausesInAPacedStreamIsKept) {
    const size_t frameBytes = 30000;
    Viewer pausing = Join();
    Stream stream(clients, frameBytes, 30);
    int parts = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(pausing.ReadPart()) << i;
        ++parts;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSendBoundMs / 2));
    // It catches up: more parts than the pause's worth arrive whole and in order.
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(pausing.ReadPart()) << i;
        ++parts;
    }
    stream.Finish();
    EXPECT_EQ(clients.Sockets(), handles);
    while (pausing.ReadPart(500)) {
        ++parts;
    }
    EXPECT_EQ(parts, stream.Frames());
}

TEST(ClientsCloseTest, DestroyingTheSetClosesEveryConnection) {
    Listener listener;
    std::vector<Viewer> viewers;
    std::vector<SOCKET> handles;
    {
        TestClients clients;
        for (int i = 0; i < 3; ++i) {
            auto [s, viewer] = listener.Pair();
            clients.Add(s);
            handles.push_back(s);
            viewers.push_back(std::move(viewer));
        }
        const std::string jpeg = Frame(2000, 8);
        clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    }
    for (size_t i = 0; i < viewers.size(); ++i) {
        EXPECT_FALSE(IsOpen(handles[i]));
        EXPECT_EQ(viewers[i].Read(kHead.size()), kHead);
        EXPECT_TRUE(viewers[i].ReadPart());
        EXPECT_TRUE(viewers[i].ReadToEnd()) << "viewer " << i << " still open";
    }
}

} // namespace

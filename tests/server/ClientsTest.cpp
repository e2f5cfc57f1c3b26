// SPDX-License-Identifier: MIT
// Tests of the client set on real loopback connections: head, parts, drops, joining, closing.
#include "server/Clients.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include "support/Clocks.h"
#include "support/Loopback.h"
#include "support/TestFiles.h"

namespace {

using loopback::Frame;
using loopback::kHead;
using loopback::Listener;
using loopback::PartBytes;
using loopback::Viewer;
using namespace std::chrono_literals;

const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class TestClients : public CClients {
public:
    using CClients::CClients;

    std::vector<SOCKET> Sockets() {
        const Hold hold(*this);
        return m_sockets;
    }
    // The sender works on its own thread: waits until the members are these, for a while.
    bool Become(const std::vector<SOCKET>& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Sockets() != expected) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

bool IsOpen(SOCKET s) {
    return fcntl(static_cast<int>(s), F_GETFD) != -1;
}

class ClientsTest : public ::testing::Test {
protected:
    ClientsTest() : clients(nullptr, CClients::kShardViewers, clocks) {}

    // Half the product's: a second's bound, the margins of the stream's figures kept relative to
    // it.
    const ServerClocks clocks = shortclocks::Divided(2);

    // Joins a viewer to the set, sending its request first as players do, and reads its head.
    Viewer Join(int receiveBuffer = 0) {
        auto [s, viewer] = listener.Pair(receiveBuffer);
        EXPECT_TRUE(viewer.Send(kRequest));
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
    EXPECT_TRUE(clients.Become(handles));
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
    EXPECT_TRUE(clients.Become(kept));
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
    EXPECT_TRUE(clients.Become(kept));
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

// Viewers join the stream in the order they were admitted, which is the order each frame goes out
// in: one that sends its request at once goes ahead of a silent one accepted before it, which
// joins when its time for a request is up.
TEST_F(ClientsTest, ViewersJoinInTheOrderTheyWereAdmitted) {
    auto [quiet, silent] = listener.Pair();
    clients.Add(quiet);
    Viewer prompt = Join();
    // Its head may reach it a moment before the sender counts it a member.
    EXPECT_TRUE(clients.Become(handles));
    EXPECT_EQ(silent.Read(kHead.size()), kHead);
    EXPECT_TRUE(clients.Become({handles[0], quiet}));
    const std::string jpeg = Frame(1000, 14);
    clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    EXPECT_EQ(prompt.ReadPart(), jpeg);
    EXPECT_EQ(silent.ReadPart(), jpeg);
}

TEST_F(ClientsTest, ViewerWhoseHeadCannotBeSentIsClosedAndNeverJoins) {
    Viewer member = Join();
    auto [s, gone] = listener.Pair();
    gone.Reset();
    ASSERT_TRUE(loopback::WaitForReset(s));
    clients.Add(s);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (IsOpen(s) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(IsOpen(s));
    EXPECT_TRUE(clients.Become(handles));
    const std::string jpeg = Frame(1000, 5);
    clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    EXPECT_EQ(member.ReadPart(), jpeg);
    EXPECT_TRUE(clients.Become(handles));
}

// A viewer busy with a long part holds up nobody: one added meanwhile gets its head at once and
// then the next frame whole; the busy one finishes its part whole and then gets the newest frame.
TEST_F(ClientsTest, ViewerAddedWhileAnotherIsMidPartGetsItsHeadAtOnceThenTheNextFrameWhole) {
    Viewer slow = Join();
    // Far more than the loopback buffers hold, so the slow viewer is mid-part for a while.
    const std::string first = Frame(32u << 20, 6);
    const std::string second = Frame(4000, 7);
    const auto start = std::chrono::steady_clock::now();
    clients.Broadcast(first.data(), static_cast<int>(first.size()));
    // Waiting for the slow viewer's socket would take the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, clocks.sendBound / 2)
        << "the broadcast waited for a socket";
    const std::string part = PartBytes(first);
    auto begin = slow.Read(1000);
    ASSERT_TRUE(begin);

    auto [s, late] = listener.Pair();
    ASSERT_TRUE(late.Send(kRequest));
    clients.Add(s);
    EXPECT_EQ(late.Read(kHead.size(), static_cast<int>(clocks.sendBound.count() / 2)), kHead);
    // The first frame was broadcast before it joined: never half of it, nor the whole.
    EXPECT_TRUE(late.Quiet(200));
    clients.Broadcast(second.data(), static_cast<int>(second.size()));
    EXPECT_EQ(late.ReadPart(), second);

    auto rest = slow.Read(part.size() - 1000, 60000);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(*begin + *rest == part);
    EXPECT_EQ(slow.ReadPart(), second);
}

// Dropped at the bound the set was given, not before; the stream goes on for the other.
TEST_F(ClientsTest, ViewerThatTakesNothingForTheBoundIsDropped) {
    Viewer reading = Join();
    Viewer stalled = Join(4096);
    const std::string jpeg = Frame(8u << 20, 9);
    std::thread reader([&] { EXPECT_EQ(reading.ReadPart(60000), jpeg); });
    const auto start = std::chrono::steady_clock::now();
    clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    EXPECT_TRUE(clients.Become({handles[0]}));
    const auto took = std::chrono::steady_clock::now() - start;
    reader.join();
    EXPECT_GE(took, clocks.sendBound - 100ms);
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
        std::this_thread::sleep_for(clocks.sendBound / 2);
        if (auto some = pausing.Read(burst)) {
            got += *some;
        }
    }
    if (auto rest = pausing.Read(part.size() - got.size(), 60000)) {
        got += *rest;
    }
    broadcast.join();
    EXPECT_TRUE(got == part) << "received " << got.size() << " of " << part.size() << " bytes";
    std::this_thread::sleep_for(100ms);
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
                  const auto before = std::chrono::steady_clock::now();
                  clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
                  const auto now = std::chrono::steady_clock::now();
                  m_longestCall = std::max(m_longestCall, now - before);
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
    // The longest single broadcast call, once the stream has stopped.
    std::chrono::steady_clock::duration LongestCall() const { return m_longestCall; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_frames{0};
    std::chrono::steady_clock::duration m_longest{};
    std::chrono::steady_clock::duration m_longestCall{};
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
                  const auto now = std::chrono::steady_clock::now();
                  if (m_parts > 0) {
                      m_longestGap = std::max(m_longestGap, now - quietSince);
                  }
                  ++m_parts;
                  quietSince = now;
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
    // The longest time between two whole parts, once finished.
    std::chrono::steady_clock::duration LongestGap() const { return m_longestGap; }

private:
    std::atomic<int> m_expected{-1};
    int m_parts = 0;
    std::chrono::steady_clock::duration m_longestGap{};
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

// Viewers that stop reading cost the others nothing, with frames the size of a real webcam's
// (720p, 5.6 MB/s): each is dropped at the bound while the reading one goes on at the pace.
TEST_F(ClientsTest, StuckViewersCostTheOthersNothing) {
    Viewer reading = Join();
    std::vector<Viewer> stuck;
    for (int i = 0; i < 6; ++i) {
        stuck.push_back(Join(4096));
        // As a browser's spare connection: a request, then nothing read.
        ASSERT_TRUE(stuck.back().Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    const size_t frameBytes = 186000;
    FastReader reader(reading, frameBytes);
    Stream stream(clients, frameBytes, 30);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(DroppedWithin(clients, handles.back(), 20s));
    EXPECT_TRUE(clients.Become({handles[0]}));
    const auto took = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(300ms);
    stream.Finish();
    EXPECT_LT(took, 3 * clocks.sendBound);
    // Waiting on one stuck viewer would take the bound.
    EXPECT_LT(stream.LongestCall(), clocks.sendBound / 4)
        << "the streaming thread waited for a viewer";
    EXPECT_GT(reader.Finish(stream.Frames()), stream.Frames() / 2);
    EXPECT_LT(reader.LongestGap(), clocks.sendBound / 2) << "a stuck viewer froze the reading one";
    for (Viewer& viewer : stuck) {
        EXPECT_TRUE(viewer.ReadToEnd());
    }
}

// A viewer that takes its data more slowly than the stream is kept and gets whole parts, fewer
// of them; one that never reads is dropped at the bound. Neither holds up the fast one.
struct SlowCase {
    const char* name;
    int bytesPerSecond; // 0: never reads, as a browser's spare connection
};

class ClientsSlowTest : public ClientsTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(ClientsSlowTest, KeptWithWholePartsOrDroppedWithoutAGapForTheOthers) {
    const SlowCase& c = GetParam();
    const size_t frameBytes = 30000; // 900 KB/s at 30 frames a second
    Viewer fast = Join();
    Viewer slow = Join();
    if (c.bytesPerSecond == 0) {
        ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    std::atomic<bool> stopReading{false};
    std::atomic<int> slowParts{0};
    std::atomic<bool> slowBroken{false};
    std::thread slowReader([&] {
        while (c.bytesPerSecond > 0 && !stopReading) {
            const auto begin = std::chrono::steady_clock::now();
            auto part = slow.ReadPart(5000);
            if (!part || part->size() != frameBytes) {
                slowBroken = !stopReading;
                return;
            }
            ++slowParts;
            // Read at the rate: a part's worth of time for each part.
            std::this_thread::sleep_until(
                begin + std::chrono::microseconds(frameBytes * 1000000 / c.bytesPerSecond));
        }
    });
    FastReader reader(fast, frameBytes);
    Stream stream(clients, frameBytes, 30);
    if (c.bytesPerSecond == 0) {
        EXPECT_TRUE(DroppedWithin(clients, handles[1], 20s)) << "the stuck viewer was kept";
        // Whether it then sees the end of what was queued for it is the kernel's: a closed
        // connection whose peer kept its window shut may be ended without a word (an orphan's
        // probes run out). The orderly end of viewers that read is ClientsCloseTest's.
    } else {
        // Three bounds: one dropped for want of progress would be gone long before.
        std::this_thread::sleep_for(3 * clocks.sendBound);
        EXPECT_EQ(clients.Sockets(), handles) << "the slow viewer was dropped";
    }
    std::this_thread::sleep_for(300ms);
    stream.Finish();
    stopReading = true;
    slowReader.join();
    EXPECT_FALSE(slowBroken) << "the slow viewer got a broken part";
    if (c.bytesPerSecond > 0) {
        // Half of what its rate allows.
        const auto reading =
            std::chrono::duration_cast<std::chrono::milliseconds>(3 * clocks.sendBound);
        EXPECT_GT(slowParts.load(), static_cast<int>(int64_t{c.bytesPerSecond} * reading.count() /
                                                     1000 / static_cast<int64_t>(frameBytes) / 2));
    }
    // Waiting on the slow viewer would take up to the bound.
    EXPECT_LT(stream.LongestCall(), clocks.sendBound / 4)
        << "the streaming thread waited for a viewer";
    EXPECT_GT(reader.Finish(stream.Frames()), stream.Frames() * 3 / 4);
    EXPECT_LT(reader.LongestGap(), clocks.sendBound / 4) << "the others were stalled";
}

INSTANTIATE_TEST_SUITE_P(Slow, ClientsSlowTest,
                         ::testing::Values(SlowCase{"NeverReads", 0},
                                           SlowCase{"Reads100KBs", 100000},
                                           SlowCase{"Reads300KBs", 300000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A viewer that stops reading for less than the bound, then catches up, is kept throughout.
TEST_F(ClientsTest, ViewerThatPausesInAPacedStreamIsKept) {
    const size_t frameBytes = 30000;
    Viewer pausing = Join();
    Stream stream(clients, frameBytes, 30);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(pausing.ReadPart()) << i;
    }
    std::this_thread::sleep_for(clocks.sendBound * 9 / 10);
    // It goes on with whole parts, fewer than were broadcast while it paused.
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(pausing.ReadPart()) << i;
    }
    stream.Finish();
    EXPECT_EQ(clients.Sockets(), handles);
}

// Closing a viewer that sent a request: its last part arrives whole, then the orderly end. A
// close with the request unread would be a reset, which throws away what is still queued.
TEST(ClientsCloseTest, ClosingDeliversTheLastPartWholeThenAnOrderlyEnd) {
    Listener listener;
    auto [s, viewer] = listener.Pair(4096);
    ASSERT_TRUE(viewer.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string jpeg = Frame(2u << 20, 13);
    std::optional<std::string> got;
    bool orderly = false;
    std::thread reader([&, &viewer = viewer] {
        if (viewer.Read(kHead.size()) == kHead) {
            got = viewer.ReadPart(30000);
            errno = 0;
            orderly = viewer.ReadToEnd() && errno != ECONNRESET;
        }
    });
    {
        TestClients clients;
        clients.Add(s);
        ASSERT_TRUE(clients.Become({s}));
        clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
        // Destroyed at once: the part is under way or queued in the system.
    }
    reader.join();
    EXPECT_TRUE(got && *got == jpeg) << "the last part did not arrive whole";
    EXPECT_TRUE(orderly) << "the connection ended with a reset";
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

// Connections reset before the sender first looked at them, taken over just before the stop:
// each is let go, and the stop goes on without them.
TEST(ClientsCloseTest, ConnectionsResetJustBeforeTheStopAreLetGo) {
    Listener listener;
    for (int round = 0; round < 20; ++round) {
        TestClients clients;
        for (int i = 0; i < 20; ++i) {
            auto [s, viewer] = listener.Pair();
            viewer.Reset();
            clients.Add(s);
        }
        // The set goes here, its stop finding the callers unread.
    }
}

// The threads of this process.
int Threads() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        count += entry->d_name[0] != '.';
    }
    closedir(tasks);
    return count;
}

std::vector<SOCKET> Sorted(std::vector<SOCKET> sockets) {
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

// Many viewers over several sender threads: each is given the head, then whole parts of ever
// newer frames, the last frame included, and the stop closes every connection in an orderly way
// and ends the threads. A few viewers take no thread beyond the first.
TEST(ClientsShardTest, ManyViewersOverSeveralSendersGetWholePartsInOrderAndTheStopClosesAll) {
    constexpr int kViewers = 24;
    constexpr int kFrames = 12;
    std::vector<std::string> frames;
    for (int f = 0; f < kFrames; ++f) {
        frames.push_back(Frame(3000 + 7 * size_t(f), 20 + f));
    }
    Listener listener;
    // A sanitizer's own thread starts with the first other thread: counted in before.
    std::thread([] {}).join();
    const int threads = Threads();
    ASSERT_GT(threads, 0) << "no /proc/self/task";
    std::vector<Viewer> viewers;
    std::vector<SOCKET> handles;
    std::vector<std::vector<int>> seen(kViewers);
    std::vector<char> orderly(kViewers, 0);
    // Set by each reader once it has the last frame; read by the test meanwhile.
    std::vector<std::atomic<bool>> hasLast(kViewers);
    std::vector<std::thread> readers;
    {
        // A sender thread for every 4 viewers, up to the most the machine is given.
        TestClients clients(nullptr, 4);
        for (int i = 0; i < 3; ++i) {
            auto [s, viewer] = listener.Pair();
            ASSERT_TRUE(viewer.Send(kRequest));
            clients.Add(s);
            handles.push_back(s);
            viewers.push_back(std::move(viewer));
        }
        ASSERT_TRUE(clients.Become(handles));
        EXPECT_EQ(Threads(), threads + 1) << "a few viewers took more than one sender thread";
        for (int i = 3; i < kViewers; ++i) {
            auto [s, viewer] = listener.Pair();
            ASSERT_TRUE(viewer.Send(kRequest));
            clients.Add(s);
            handles.push_back(s);
            viewers.push_back(std::move(viewer));
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Sorted(clients.Sockets()) != Sorted(handles) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(Sorted(clients.Sockets()), Sorted(handles));
        EXPECT_GE(Threads(), threads + 2) << "the viewers were not spread over sender threads";

        for (int i = 0; i < kViewers; ++i) {
            readers.emplace_back([&, i] {
                Viewer& viewer = viewers[size_t(i)];
                if (viewer.Read(kHead.size()) != kHead) {
                    return;
                }
                while (seen[size_t(i)].empty() || seen[size_t(i)].back() != kFrames - 1) {
                    const auto part = viewer.ReadPart();
                    if (!part) {
                        return;
                    }
                    const auto found = std::find(frames.begin(), frames.end(), *part);
                    seen[size_t(i)].push_back(found == frames.end() ? -1
                                                                    : int(found - frames.begin()));
                }
                hasLast[size_t(i)] = true;
                errno = 0;
                orderly[size_t(i)] = viewer.ReadToEnd() && errno != ECONNRESET;
            });
        }
        for (const std::string& frame : frames) {
            clients.Broadcast(frame.data(), static_cast<int>(frame.size()));
            std::this_thread::sleep_for(10ms);
        }
        // Every viewer is given the newest frame once it has taken the one before.
        const auto last = std::chrono::steady_clock::now() + 10s;
        auto done = [&] {
            return std::all_of(hasLast.begin(), hasLast.end(),
                               [](const std::atomic<bool>& has) { return has.load(); });
        };
        while (!done() && std::chrono::steady_clock::now() < last) {
            std::this_thread::sleep_for(5ms);
        }
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(Threads(), threads) << "a sender thread outlived the set";
    for (int i = 0; i < kViewers; ++i) {
        const std::vector<int>& parts = seen[size_t(i)];
        ASSERT_FALSE(parts.empty()) << "viewer " << i << " got no part";
        EXPECT_EQ(parts.back(), kFrames - 1) << "viewer " << i << " missed the last frame";
        for (size_t p = 0; p < parts.size(); ++p) {
            EXPECT_GE(parts[p], 0) << "viewer " << i << ": part " << p << " is no frame sent";
            if (p > 0) {
                EXPECT_GT(parts[p], parts[p - 1]) << "viewer " << i << ": out of order";
            }
        }
        EXPECT_FALSE(IsOpen(handles[size_t(i)]));
        EXPECT_TRUE(orderly[size_t(i)]) << "viewer " << i << " was not closed in an orderly way";
    }
}

// The sender threads a crowd took are ended once the crowd has left, but the first, which takes
// the next viewer at once.
TEST(ClientsShardTest, SendersLeftWithNobodyAreRetired) {
    Listener listener;
    std::thread([] {}).join();
    const int threads = Threads();
    TestClients clients(nullptr, 2);
    std::vector<Viewer> viewers;
    std::vector<SOCKET> handles;
    for (int i = 0; i < 8; ++i) {
        auto [s, viewer] = listener.Pair();
        ASSERT_TRUE(viewer.Send(kRequest));
        clients.Add(s);
        handles.push_back(s);
        viewers.push_back(std::move(viewer));
    }
    EXPECT_GE(clients.Shards(), 2u);
    for (Viewer& viewer : viewers) {
        ASSERT_EQ(viewer.Read(kHead.size()), kHead);
        viewer.Reset();
    }
    // Each sender finds its viewers gone as it sends them the next frame.
    const std::string jpeg = Frame(1000, 5);
    EXPECT_TRUE(testfiles::WaitFor([&] {
        clients.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
        std::this_thread::sleep_for(5ms);
        clients.RetireIdle();
        return clients.Sockets().empty() && clients.Shards() == 1;
    }));
    EXPECT_EQ(Threads(), threads + 1);
    auto [s, viewer] = listener.Pair();
    ASSERT_TRUE(viewer.Send(kRequest));
    clients.Add(s);
    EXPECT_EQ(viewer.Read(kHead.size()), kHead);
}

} // namespace

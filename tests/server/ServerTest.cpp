// SPDX-License-Identifier: MIT
// Tests of the listening server: accepting at its pace, the stop protocol, ports, the send bound.
#include "server/Server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/Clocks.h"
#include "support/Descriptors.h"
#include "support/Loopback.h"
#include "support/Started.h"

namespace {

using loopback::Frame;
using loopback::kHead;
using loopback::Viewer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A quarter of the product's clocks: a silent viewer gets its head after a quarter of a second, a
// stuck one is dropped after half a second.
ServerClocks Short() {
    return shortclocks::Divided(4);
}

// A server on a free port, and the port.
struct Started {
    std::unique_ptr<CServer> server;
    int port = 0;
};

Started StartServer(const ServerClocks& clocks = Short()) {
    Started started;
    started.server =
        testserver::OnFreePort(started.port, ServerOptions{{}, nullptr, nullptr, clocks});
    if (!started.server) {
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    return started;
}

using testserver::Stop;

TEST(ServerTest, ACrowdGetsItsHeadsAtOnceWhateverEachSent) {
    const std::string requests[] = {
        "",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST /upload?x=1 HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
        std::string(4096, '\xff'),
    };
    auto [server, port] = StartServer();
    // Arriving together: taken one a second, the last would wait minutes.
    const int crowd = 200;
    std::vector<Viewer> viewers;
    for (int i = 0; i < crowd; ++i) {
        viewers.emplace_back(port);
        ASSERT_TRUE(viewers.back().Connected()) << i;
        const std::string& request = requests[static_cast<size_t>(i) % std::size(requests)];
        if (!request.empty()) {
            ASSERT_TRUE(viewers.back().Send(request));
        }
    }
    const auto deadline = Clock::now() + 10s;
    for (int i = 0; i < crowd; ++i) {
        const int left = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                   .count()));
        ASSERT_EQ(viewers[static_cast<size_t>(i)].Read(kHead.size(), left), kHead)
            << "viewer " << i;
    }
    for (Viewer& viewer : viewers) {
        EXPECT_TRUE(viewer.Quiet(0));
    }
    EXPECT_EQ(Stop(*server), 0u);
}

// One client connecting and closing in a loop, as fast as it can, while frames go out.
class Flood {
public:
    explicit Flood(int port)
        : m_thread([this, port] {
              for (int i = 0; i < 20000 && !m_stop; ++i) {
                  Viewer gone(port);
                  ++m_connections;
              }
          }) {}
    ~Flood() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int Connections() const { return m_connections.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

TEST(ServerTest, AFloodOfConnectAndCloseKeepsNoViewerFromItsHead) {
    auto [server, port] = StartServer();
    std::atomic<bool> streaming{true};
    std::thread frames([&, s = server.get()] {
        const std::string jpeg = Frame(20000, 3);
        while (streaming) {
            s->Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
            std::this_thread::sleep_for(33ms);
        }
    });
    Flood flood(port);
    while (flood.Connections() < 500) {
        std::this_thread::sleep_for(5ms);
    }
    // A second or so; taken one a second behind the flood's backlog it would wait for hours.
    for (int i = 0; i < 3; ++i) {
        Viewer viewer(port);
        ASSERT_TRUE(viewer.Connected());
        EXPECT_EQ(viewer.Read(kHead.size(), 5000), kHead) << "viewer " << i;
        EXPECT_TRUE(viewer.ReadPart(5000)) << "viewer " << i;
    }
    // Stopping in the middle of the flood ends the accept thread at once.
    const auto start = Clock::now();
    EXPECT_EQ(Stop(*server), 0u);
    EXPECT_LT(Clock::now() - start, 5s);
    flood.Stop();
    streaming = false;
    frames.join();
}

TEST(ServerTest, TakenPortFailsAndItsStopCompletesAtOnce) {
    loopback::Listener holder;
    const int before = descriptors::Count();
    {
        CServer server(holder.Port());
        EXPECT_EQ(server.m_listening, 0);
        const auto start = Clock::now();
        EXPECT_EQ(server.Signal(), 0);
        server.CloseListener();
        EXPECT_NE(server.Wait(30000), 0u);
        EXPECT_LT(Clock::now() - start, 5s);
    }
    // The stop released the socket that the failed server had opened.
    EXPECT_EQ(descriptors::Count(), before);
}

// Port 0 would have the system pick a port that nobody is shown; only the low 16 bits count.
TEST(ServerTest, APortWhoseLow16BitsAreZeroCannotListen) {
    const int before = descriptors::Count();
    for (const int port : {0, 0x10000, -0x10000, 0x7FFF0000}) {
        SCOPED_TRACE(port);
        CServer server(port);
        EXPECT_EQ(server.m_listening, 0);
        EXPECT_EQ(server.Signal(), 0);
        server.CloseListener();
        EXPECT_NE(server.Wait(30000), 0u);
    }
    EXPECT_EQ(descriptors::Count(), before);
}

// A program started from the window (the browser, through the desktop's opener) must not inherit
// the listener or the viewers: the port would stay taken after a stop.
TEST(ServerTest, ListenerAndViewersAreClosedOnExec) {
    auto [server, port] = StartServer();
    Viewer viewer(port);
    ASSERT_EQ(viewer.Read(kHead.size()), kHead);
    int found = 0;
    for (const descriptors::Open& open : descriptors::List()) {
        const int fd = open.fd;
        // Either family: the listener serves both.
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
            continue;
        }
        const in_port_t at = local.ss_family == AF_INET6
                                 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                 : reinterpret_cast<const sockaddr_in*>(&local)->sin_port;
        if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) || ntohs(at) != port) {
            continue;
        }
        ++found;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    // The listener and the viewer's end on the server's side.
    EXPECT_EQ(found, 2);
    EXPECT_EQ(Stop(*server), 0u);
}

// Stopping while a broadcast waits on a viewer that stopped reading, and a new viewer waits to
// join behind it, still ends the accept thread within the bound.
TEST(ServerTest, StopWhileABroadcastWaitsOnAStuckViewerEndsQuickly) {
    const ServerClocks clocks = Short();
    auto [server, port] = StartServer();
    Viewer stuck(port, 4096);
    ASSERT_EQ(stuck.Read(kHead.size()), kHead);
    std::atomic<bool> streaming{true};
    std::thread frames([&, s = server.get()] {
        const std::string jpeg = Frame(1u << 20, 4);
        while (streaming) {
            s->Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
            std::this_thread::sleep_for(10ms);
        }
    });
    // The stuck viewer's buffers fill within moments; then the broadcast waits on it.
    std::this_thread::sleep_for(300ms);
    Viewer late(port);
    ASSERT_TRUE(late.Connected());
    const auto start = Clock::now();
    EXPECT_EQ(Stop(*server), 0u);
    EXPECT_LT(Clock::now() - start, 3 * clocks.sendBound);
    streaming = false;
    frames.join();
}

TEST(ServerTest, StopThenStartOnTheSamePortWorksAtOnce) {
    const ServerClocks clocks = Short();
    int port;
    {
        auto first = StartServer();
        port = first.port;
        Viewer viewer(port);
        ASSERT_EQ(viewer.Read(kHead.size()), kHead);
        EXPECT_EQ(Stop(*first.server), 0u);
    }
    // The server closed the viewer's connection first, so it lingers in TIME_WAIT.
    CServer second(port, ServerOptions{{}, nullptr, nullptr, clocks});
    ASSERT_EQ(second.m_listening, 1);
    Viewer viewer(port);
    EXPECT_EQ(viewer.Read(kHead.size()), kHead);
    EXPECT_EQ(Stop(second), 0u);
}

struct StopCase {
    const char* name;
    // In accept waits.
    double delay;
};

class ServerStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServerStopTest, StopEndsTheThreadWithoutTheLongWait) {
    const ServerClocks clocks = Short();
    auto [server, port] = StartServer();
    // At once, or after the thread has gone to sleep waiting for a viewer.
    std::this_thread::sleep_for(clocks.acceptWait * GetParam().delay);
    const auto start = Clock::now();
    EXPECT_EQ(Stop(*server), 0u);
    EXPECT_LT(Clock::now() - start, 5s);
    // The listener is gone: nobody can connect any more.
    EXPECT_FALSE(Viewer(port).Connected());
}

INSTANTIATE_TEST_SUITE_P(Stops, ServerStopTest,
                         ::testing::Values(StopCase{"AtOnce", 0},
                                           StopCase{"WhileWaitingForAViewer", 1.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerTest, DestroyingTheServerClosesEveryViewer) {
    auto [server, port] = StartServer();
    std::vector<Viewer> viewers;
    for (int i = 0; i < 2; ++i) {
        viewers.emplace_back(port);
    }
    for (Viewer& viewer : viewers) {
        ASSERT_EQ(viewer.Read(kHead.size()), kHead);
    }
    const std::string jpeg = Frame(30000, 1);
    server->Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    EXPECT_EQ(Stop(*server), 0u);
    server.reset();
    for (size_t i = 0; i < viewers.size(); ++i) {
        EXPECT_EQ(viewers[i].ReadPart(), jpeg) << "viewer " << i;
        EXPECT_TRUE(viewers[i].ReadToEnd()) << "viewer " << i << " still open";
    }
}

// Reads parts as fast as they come until the stream ends, counting the whole ones.
class Reader {
public:
    static constexpr size_t kFrameSize = 300000;

    explicit Reader(Viewer& viewer)
        : m_thread([this, &viewer] {
              while (auto part = viewer.ReadPart(30000)) {
                  if (part->size() != kFrameSize) {
                      break;
                  }
                  ++m_parts;
              }
          }) {}
    ~Reader() { Finish(); }

    // The number of whole parts, once the stream has ended.
    int Finish() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_parts;
    }

private:
    int m_parts = 0;
    std::thread m_thread;
};

TEST(ServerTest, ViewerThatStopsReadingIsDroppedWhileAnotherKeepsReceiving) {
    auto [server, port] = StartServer();
    Viewer reading(port);
    Viewer stalled(port, 4096);
    ASSERT_EQ(reading.Read(kHead.size()), kHead);
    ASSERT_EQ(stalled.Read(kHead.size()), kHead);

    // Should the bound fail, the stalled viewer gives up itself so the test cannot hang.
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
        const auto deadline = Clock::now() + 20s;
        while (!done && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (!done) {
            rescued = true;
            stalled.Reset();
        }
    });

    const std::string jpeg = Frame(Reader::kFrameSize, 2);
    const int frames = 12;
    Reader reader(reading);
    for (int i = 0; i < frames; ++i) {
        server->Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
        std::this_thread::sleep_for(100ms);
    }
    done = true;
    watchdog.join();
    ASSERT_FALSE(rescued) << "a viewer that stopped reading stalled the broadcast";
    EXPECT_EQ(Stop(*server), 0u);
    server.reset();
    // The reading viewer got the frames whole; its stream ended with the server.
    EXPECT_GE(reader.Finish(), frames / 2);
    EXPECT_TRUE(stalled.ReadToEnd()) << "the stalled viewer was not dropped";
}

// The tests above hand the server short clocks; one given the defaults runs at the product's: a
// viewer that sends nothing gets its head only once the product's head wait is over.
TEST(ServerTest, AtTheDefaultClocksASilentViewerWaitsTheProductsHeadWait) {
    auto [server, port] = StartServer(ServerClocks{});
    const auto start = Clock::now();
    Viewer viewer(port);
    ASSERT_EQ(viewer.Read(kHead.size()), kHead);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, ServerClocks{}.headWait - 100ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(Stop(*server), 0u);
}

} // namespace

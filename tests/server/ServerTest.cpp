// SPDX-License-Identifier: MIT
// Tests of the listening server: accepting at its pace, the stop protocol, ports, the send bound.
#include "server/Server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/Loopback.h"

namespace {

using loopback::Frame;
using loopback::kHead;
using loopback::Viewer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A server on a port that the kernel found free a moment before; the server cannot be derived
// from (its thread starts in its constructor), so the port is found first.
struct Started {
    std::unique_ptr<CServer> server;
    int port = 0;
};

Started StartServer() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = loopback::FreePort();
        auto server = std::make_unique<CServer>(port);
        if (server->m_listening) {
            return {std::move(server), port};
        }
        server->CloseListener();
    }
    throw std::runtime_error("no free port on 127.0.0.1");
}

// The camera session's stop; the result is the wait's.
unsigned long Stop(CServer& server) {
    server.Signal();
    server.CloseListener();
    return server.Wait(30000);
}

TEST(ServerTest, EveryViewerGetsTheHeadWhateverItSentOnePerSecond) {
    const std::string requests[] = {
        "",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST /upload?x=1 HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
        std::string(4096, '\xff'),
    };
    const auto created = Clock::now();
    auto [server, port] = StartServer();
    std::vector<Viewer> viewers;
    for (const std::string& request : requests) {
        viewers.emplace_back(port);
        ASSERT_TRUE(viewers.back().Connected());
        if (!request.empty()) {
            ASSERT_TRUE(viewers.back().Send(request));
        }
    }
    // Connections wait in the backlog and are taken one per second, in their order.
    std::vector<Clock::duration> arrivals;
    for (size_t i = 0; i < viewers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(viewers[i].Read(kHead.size(), 20000), kHead);
        arrivals.push_back(Clock::now() - created);
    }
    EXPECT_GE(arrivals[0], 500ms);
    for (size_t i = 1; i < arrivals.size(); ++i) {
        EXPECT_GE(arrivals[i] - arrivals[i - 1], 500ms) << "viewer " << i;
    }
    for (Viewer& viewer : viewers) {
        EXPECT_TRUE(viewer.Quiet(100));
    }
    EXPECT_EQ(Stop(*server), 0u);
}

TEST(ServerTest, TakenPortFailsAndItsStopCompletesAtOnce) {
    loopback::Listener holder;
    const int before = loopback::OpenDescriptors();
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
    EXPECT_EQ(loopback::OpenDescriptors(), before);
}

TEST(ServerTest, StopThenStartOnTheSamePortWorksAtOnce) {
    int port;
    {
        auto first = StartServer();
        port = first.port;
        Viewer viewer(port);
        ASSERT_EQ(viewer.Read(kHead.size()), kHead);
        EXPECT_EQ(Stop(*first.server), 0u);
    }
    // The server closed the viewer's connection first, so it lingers in TIME_WAIT.
    CServer second(port);
    ASSERT_EQ(second.m_listening, 1);
    Viewer viewer(port);
    EXPECT_EQ(viewer.Read(kHead.size()), kHead);
    EXPECT_EQ(Stop(second), 0u);
}

struct StopCase {
    const char* name;
    std::chrono::milliseconds delay;
};

class ServerStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServerStopTest, StopEndsTheThreadWithoutTheLongWait) {
    auto [server, port] = StartServer();
    // At once the thread is in its one-second wait; after 1.5 s it is blocked in accept.
    std::this_thread::sleep_for(GetParam().delay);
    const auto start = Clock::now();
    EXPECT_EQ(Stop(*server), 0u);
    EXPECT_LT(Clock::now() - start, 5s);
    // The listener is gone: nobody can connect any more.
    EXPECT_FALSE(Viewer(port).Connected());
}

INSTANTIATE_TEST_SUITE_P(Stops, ServerStopTest,
                         ::testing::Values(StopCase{"DuringTheWait", 0ms},
                                           StopCase{"DuringABlockedAccept", 1500ms}),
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
    }
    done = true;
    watchdog.join();
    ASSERT_FALSE(rescued) << "a viewer that stopped reading stalled the broadcast";
    EXPECT_EQ(Stop(*server), 0u);
    server.reset();
    // The reading viewer got every frame whole; its stream ended with the server.
    EXPECT_EQ(reader.Finish(), frames);
    EXPECT_TRUE(stalled.ReadToEnd()) << "the stalled viewer was not dropped";
}

} // namespace

// SPDX-License-Identifier: MIT
// Tests of the client set on real loopback connections: head, parts, drops, joining, closing.
#include "server/Clients.h"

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

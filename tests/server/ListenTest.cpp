// SPDX-License-Identifier: MIT
// Tests of the server bound to one address: it answers there and nowhere else.
#include "server/Server.h"

#include <memory>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "support/Clocks.h"
#include "support/Loopback.h"

namespace {

void Stop(CServer& server) {
    server.Signal();
    server.CloseListener();
    server.Wait(30000);
}

TEST(ListenTest, BoundToOneAddressTheServerRefusesTheOthers) {
    // The silent viewer gets its head after a quarter of the product's wait.
    const shortclocks::Scope clocks(shortclocks::Divided(4));
    const struct {
        uint32_t address;
        bool otherAnswers;
    } cases[] = {{INADDR_LOOPBACK, false}, {INADDR_ANY, true}};
    for (const auto& c : cases) {
        const int port = loopback::FreePort();
        CServer server(port, c.address);
        ASSERT_TRUE(server.m_listening);
        loopback::Viewer viewer(port);
        ASSERT_TRUE(viewer.Connected());
        EXPECT_EQ(viewer.Read(loopback::kHead.size()), loopback::kHead);
        EXPECT_EQ(loopback::Connects("127.0.0.2", port), c.otherAnswers) << c.address;
        Stop(server);
    }
}

// An address that is no interface's cannot be bound: no server, as for a taken port.
TEST(ListenTest, AnAddressOfNoInterfaceGivesNoServer) {
    CServer server(loopback::FreePort(), 0xC0000201); // 192.0.2.1, kept for documentation
    EXPECT_FALSE(server.m_listening);
    Stop(server);
}

} // namespace

// SPDX-License-Identifier: MIT
// Tests of the server bound to one address: it answers there and nowhere else.
#include "server/Server.h"

#include <memory>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/base/FileDescriptor.h"
#include "support/Clocks.h"
#include "support/Loopback.h"

namespace {

void Stop(CServer& server) {
    server.Signal();
    server.CloseListener();
    server.Wait(30000);
}

TEST(ListenTest, BoundToOneAddressTheServerRefusesTheOthers) {
    const struct {
        uint32_t address;
        bool otherAnswers;
    } cases[] = {{INADDR_LOOPBACK, false}, {INADDR_ANY, true}};
    for (const auto& c : cases) {
        const int port = loopback::FreePort();
        // The silent viewer gets its head after a quarter of the product's wait.
        CServer server(port, ServerOptions{c.address == INADDR_ANY
                                               ? platform::ListenAddress{}
                                               : platform::ListenAddress::IPv4(c.address),
                                           nullptr, nullptr, shortclocks::Divided(4)});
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

// Whether this machine has the IPv6 loopback, for the cases that need it.
bool HasIpv6Loopback() {
    std::string why;
    return platform::ListenAddress::Parse("::1")->IsLocal(why);
}

// Every address takes both families on one port; one address takes its own family's peers on
// it alone.
TEST(ListenTest, BothFamiliesByDefaultOneWhenAsked) {
    if (!HasIpv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    }
    const struct {
        const char* listen; // empty: every address
        bool ipv4;          // 127.0.0.1 answers
        bool ipv6;          // ::1 answers
    } cases[] = {{"", true, true},       {"::", true, true},         {"::1", false, true},
                 {"[::1]", false, true}, {"127.0.0.1", true, false}, {"0.0.0.0", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        const auto address = *c.listen ? platform::ListenAddress::Parse(c.listen)
                                       : std::optional(platform::ListenAddress{});
        ASSERT_TRUE(address);
        const int port = loopback::FreePort();
        CServer server(port, ServerOptions{*address, nullptr, nullptr, shortclocks::Divided(4)});
        ASSERT_TRUE(server.m_listening);
        EXPECT_EQ(loopback::Connects("127.0.0.1", port), c.ipv4);
        EXPECT_EQ(loopback::Connects("::1", port), c.ipv6);
        const char* answering = c.ipv6 ? "::1" : "127.0.0.1";
        loopback::Viewer viewer = loopback::Asking(answering, port);
        ASSERT_TRUE(viewer.Connected());
        EXPECT_EQ(viewer.Read(loopback::kHead.size()), loopback::kHead);
        Stop(server);
    }
}

// Another program on the port, on either family, keeps the port for both: the server says so.
TEST(ListenTest, APortTakenOnEitherFamilyIsTakenForBoth) {
    if (!HasIpv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    }
    for (const char* other : {"0.0.0.0", "::"}) {
        SCOPED_TRACE(other);
        const auto address = platform::ListenAddress::Parse(other);
        sockaddr_storage at{};
        const int port = loopback::FreePort();
        const socklen_t length = address->SocketAddress(uint16_t(port), at);
        const platform::UniqueFd holder(socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int fd = holder.Get();
        ASSERT_GE(fd, 0);
        const int on = 1;
        if (at.ss_family == AF_INET6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on); // IPv6 alone
        }
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&at), length), 0);
        ASSERT_EQ(listen(fd, 4), 0);
        CServer server(port);
        EXPECT_FALSE(server.m_listening);
        EXPECT_EQ(server.m_error, EADDRINUSE);
        Stop(server);
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// Tests of the host name, the interface filter and gethostbyname over an injected lookup.
#include "platform/host/Host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using platform::Address;

// Dotted form of a 4-byte address as the host entry holds it.
std::string Dotted(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

std::vector<std::string> EntryAddresses(const hostent* entry) {
    std::vector<std::string> texts;
    for (char** at = entry->h_addr_list; *at; ++at) {
        texts.push_back(Dotted(*at));
    }
    return texts;
}

std::vector<std::string> Texts(const std::vector<Address>& addresses) {
    std::vector<std::string> texts;
    for (const Address& a : addresses) {
        texts.push_back(Dotted(reinterpret_cast<const char*>(a.data())));
    }
    return texts;
}

// A hand-made interface list, linked as getifaddrs links it.
class InterfaceList {
public:
    void Add(const char* name, unsigned flags, int family, const char* address) {
        sockaddr_storage& storage = m_addresses.emplace_back();
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, address, &in->sin_addr);
        } else if (family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &in6->sin6_addr);
        }
        ifaddrs& item = m_items.emplace_back();
        item.ifa_name = const_cast<char*>(name);
        item.ifa_flags = flags;
        item.ifa_addr = family == AF_UNSPEC ? nullptr : reinterpret_cast<sockaddr*>(&storage);
        if (m_items.size() > 1) {
            m_items[m_items.size() - 2].ifa_next = &item;
        }
    }
    const ifaddrs* Head() const { return m_items.empty() ? nullptr : &m_items.front(); }

private:
    // Deques keep their elements in place as they grow.
    std::deque<ifaddrs> m_items;
    std::deque<sockaddr_storage> m_addresses;
};

TEST(InterfaceAddresses, KeepsUpNonLoopbackIpv4InOrder) {
    InterfaceList list;
    list.Add("lo", IFF_UP | IFF_LOOPBACK, AF_INET, "127.0.0.1");
    list.Add("eth0", IFF_UP | IFF_RUNNING, AF_INET, "192.168.1.10");
    list.Add("eth0", IFF_UP, AF_INET6, "fe80::1");
    list.Add("eth1", 0, AF_INET, "172.16.0.9");    // down
    list.Add("wlan0", IFF_UP, AF_UNSPEC, nullptr); // no address
    list.Add("wlan0", IFF_UP, AF_INET, "10.0.0.5");
    list.Add("eth0", IFF_UP, AF_INET, "192.168.1.10"); // listed again: kept
    EXPECT_EQ(Texts(platform::InterfaceAddresses(list.Head())),
              (std::vector<std::string>{"192.168.1.10", "10.0.0.5", "192.168.1.10"}));
    EXPECT_TRUE(platform::InterfaceAddresses(nullptr).empty());
}

TEST(InterfaceAddresses, KeepsUpIpv6OthersCanReachInOrder) {
    InterfaceList list;
    list.Add("lo", IFF_UP | IFF_LOOPBACK, AF_INET6, "::1");
    list.Add("eth0", IFF_UP, AF_INET, "192.168.1.10");
    list.Add("eth0", IFF_UP, AF_INET6, "fe80::1"); // link-local: needs the interface's name
    list.Add("eth0", IFF_UP, AF_INET6, "2001:db8::5");
    list.Add("eth1", 0, AF_INET6, "2001:db8::9"); // down
    list.Add("wlan0", IFF_UP, AF_INET6, "fd00::20");
    list.Add("wlan0", IFF_UP, AF_INET6, "::ffff:10.0.0.5");
    EXPECT_EQ(platform::InterfaceAddresses6(list.Head()),
              (std::vector<std::string>{"2001:db8::5", "fd00::20"}));
    EXPECT_TRUE(platform::InterfaceAddresses6(nullptr).empty());
}

class HostLookup : public testing::Test {
protected:
    void TearDown() override { platform::SetHostLookup({}); }
};

TEST_F(HostLookup, EntryListsTheInjectedAddressesInOrder) {
    std::string asked;
    platform::SetHostLookup([&](const std::string& name) {
        asked = name;
        return std::optional<std::vector<Address>>({{192, 168, 1, 10}, {10, 0, 0, 5}});
    });
    hostent* entry = platform::gethostbyname("camera-pc");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(asked, "camera-pc");
    EXPECT_STREQ(entry->h_name, "camera-pc");
    EXPECT_EQ(entry->h_addrtype, AF_INET);
    EXPECT_EQ(entry->h_length, 4);
    EXPECT_EQ(entry->h_aliases[0], nullptr);
    EXPECT_EQ(EntryAddresses(entry), (std::vector<std::string>{"192.168.1.10", "10.0.0.5"}));
}

TEST_F(HostLookup, NoAddressesAndFailedNames) {
    platform::SetHostLookup([](const std::string&) {
        return std::optional<std::vector<Address>>(std::vector<Address>{});
    });
    hostent* entry = platform::gethostbyname("camera-pc");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->h_addr_list[0], nullptr);

    platform::SetHostLookup([](const std::string&) { return std::nullopt; });
    EXPECT_EQ(platform::gethostbyname("camera-pc"), nullptr);
    EXPECT_EQ(platform::gethostbyname(nullptr), nullptr);
}

TEST_F(HostLookup, SystemLookupOfTheOwnNameGivesInterfaceAddresses) {
    char name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    std::vector<Address> interfaces = platform::InterfaceAddresses(list);
    freeifaddrs(list);
    if (interfaces.empty()) {
        GTEST_SKIP() << "this machine has no interface up besides loopback";
    }
    std::optional<std::vector<Address>> found = platform::SystemHostLookup(name);
    ASSERT_TRUE(found);
    EXPECT_EQ(Texts(*found), Texts(interfaces));
    for (char& c : name) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(platform::SystemHostLookup(name));
    EXPECT_EQ(Texts(*platform::SystemHostLookup(name)), Texts(interfaces));
}

TEST_F(HostLookup, SystemLookupOfOtherNamesAsksTheResolver) {
    hostent* entry = platform::gethostbyname("localhost");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(EntryAddresses(entry).at(0), "127.0.0.1");
    EXPECT_FALSE(platform::SystemHostLookup(""));
    EXPECT_EQ(platform::gethostbyname(""), nullptr);
}

TEST(HostName, FillsTheBufferOrLeavesItEmpty) {
    char expected[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    char name[260];
    memset(name, 'x', sizeof name);
    EXPECT_EQ(platform::gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, expected);

    char tiny[1] = {'x'};
    EXPECT_EQ(platform::gethostname(tiny, 1), -1);
    EXPECT_EQ(tiny[0], '\0');
    EXPECT_EQ(platform::gethostname(nullptr, 10), -1);
}

} // namespace

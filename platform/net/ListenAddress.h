// SPDX-License-Identifier: MIT
// Where a server listens: every address of both families, or one address of either.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Trivial, so that records holding one stay so: zeroed ({}) it is every address.
struct ListenAddress {
    // AF_UNSPEC (0): every address, IPv6 and IPv4 alike; AF_INET or AF_INET6: the one in bytes
    // (every address of that family when it is all zero).
    int family;
    std::array<unsigned char, 16> bytes; // network order; the first 4 for IPv4

    static ListenAddress IPv4(uint32_t hostOrder);
    // "192.0.2.1", "2001:db8::1" or "[2001:db8::1]"; "::" is every address of both families.
    // Nothing for other texts (names included: they would be looked up, and may change).
    static std::optional<ListenAddress> Parse(std::string_view text);

    bool IsAny() const { return family == AF_UNSPEC; }
    // Every address of both families, or of one ("0.0.0.0").
    bool IsEvery() const { return IsAny() || bytes == std::array<unsigned char, 16>{}; }
    // "192.0.2.1", "2001:db8::1"; empty for every address.
    std::string Text() const;
    // As a web address names the host: "192.0.2.1", "[2001:db8::1]".
    std::string UrlHost() const;
    // The socket address to bind with port; every address is IPv6's "::", which takes IPv4
    // peers too once IPV6_V6ONLY is off. Returns its length.
    socklen_t SocketAddress(uint16_t port, sockaddr_storage& address) const;
    // Whether a server may listen there on this machine, found by binding a socket to it on any
    // free port; else why, for people ("it is not an address of this machine", the system's
    // error).
    bool IsLocal(std::string& why) const;

    bool operator==(const ListenAddress&) const = default;
};

} // namespace platform

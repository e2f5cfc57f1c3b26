// SPDX-License-Identifier: MIT
// ListenAddress: parsed from and written as text, and made a socket address.
#include "platform/net/ListenAddress.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "platform/base/FileDescriptor.h"

namespace platform {

ListenAddress ListenAddress::IPv4(uint32_t hostOrder) {
    ListenAddress address{};
    address.family = AF_INET;
    const uint32_t network = htonl(hostOrder);
    std::memcpy(address.bytes.data(), &network, sizeof network);
    return address;
}

std::optional<ListenAddress> ListenAddress::Parse(std::string_view text) {
    const bool bracketed = text.size() > 2 && text.front() == '[' && text.back() == ']';
    if (bracketed) {
        text = text.substr(1, text.size() - 2);
    }
    const std::string copy(text);
    ListenAddress address{};
    if (!bracketed && inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        const bool zero = address.bytes == std::array<unsigned char, 16>{};
        address.family = zero ? AF_UNSPEC : AF_INET6;
        return address;
    }
    return std::nullopt;
}

std::string ListenAddress::Text() const {
    if (IsAny()) {
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes.data(), text, sizeof text);
    return text;
}

std::string ListenAddress::UrlHost() const {
    if (family != AF_INET6) {
        return Text();
    }
    // Appended, not '"[" + Text()': g++ 12 at -O3 warns of an overlap that cannot happen there.
    std::string host(1, '[');
    host += Text();
    host += ']';
    return host;
}

socklen_t ListenAddress::SocketAddress(uint16_t port, sockaddr_storage& address) const {
    std::memset(&address, 0, sizeof address);
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        std::memcpy(&v4->sin_addr, bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

bool ListenAddress::IsLocal(std::string& why) const {
    sockaddr_storage probe{};
    const socklen_t length = SocketAddress(0, probe);
    const UniqueFd fd(socket(probe.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        why = std::string("cannot check the address: ") + std::strerror(errno);
        return false;
    }
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&probe), length) != 0) {
        const int error = errno;
        why = error == EADDRNOTAVAIL ? "it is not an address of this machine"
                                     : std::string("cannot listen there: ") + std::strerror(error);
        return false;
    }
    return true;
}

} // namespace platform

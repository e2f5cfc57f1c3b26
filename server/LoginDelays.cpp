// SPDX-License-Identifier: MIT
// CLoginDelays: the tables of recent failures and the wait each count brings.
#include "server/LoginDelays.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The wait after the count's failures in a row: the first hold, doubled with each one after.
std::chrono::milliseconds Schedule(int failures, const ServerClocks& clocks) {
    if (failures <= 0) {
        return std::chrono::milliseconds(0);
    }
    const int doublings = std::min(failures - 1, 10);
    return std::min<std::chrono::milliseconds>(clocks.loginFirst * (1 << doublings),
                                               clocks.loginLongest);
}

} // namespace

LoginPeer LoginPeer::V4(uint32_t address) {
    LoginPeer peer;
    std::memcpy(peer.bytes.data(), kMapped, sizeof kMapped);
    const uint32_t wire = htonl(address);
    std::memcpy(peer.bytes.data() + 12, &wire, 4);
    return peer;
}

LoginPeer LoginPeer::V6(const in6_addr& address) {
    LoginPeer peer;
    std::memcpy(peer.bytes.data(), &address, 16);
    return peer;
}

LoginPeer LoginPeer::Of(SOCKET s) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return {};
    }
    if (address.ss_family == AF_INET) {
        return V4(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
    }
    if (address.ss_family == AF_INET6) {
        return V6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    }
    return {};
}

bool LoginPeer::IsV4() const {
    return std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0;
}

LoginPeer LoginPeer::Network() const {
    LoginPeer network = *this;
    const size_t keep = IsV4() ? 15 : 8;
    std::fill(network.bytes.begin() + static_cast<std::ptrdiff_t>(keep), network.bytes.end(), 0);
    return network;
}

template <size_t N>
CLoginDelays::Entry* CLoginDelays::Table<N>::Find(const LoginPeer& peer, Clock::time_point now) {
    for (Entry& entry : m_entries) {
        if (entry.failures > 0 && entry.peer == peer) {
            return now - entry.last >= kForgetAfter ? nullptr : &entry;
        }
    }
    return nullptr;
}

template <size_t N>
const CLoginDelays::Entry* CLoginDelays::Table<N>::Find(const LoginPeer& peer,
                                                        Clock::time_point now) const {
    return const_cast<Table*>(this)->Find(peer, now);
}

template <size_t N>
CLoginDelays::Entry* CLoginDelays::Table<N>::Make(const LoginPeer& peer, Clock::time_point now) {
    Entry* cheapest = nullptr;
    for (Entry& entry : m_entries) {
        if (entry.failures == 0 || now - entry.last >= kForgetAfter || entry.peer == peer) {
            cheapest = &entry;
            break;
        }
        // Of those that cost least, the one whose wait ran out first.
        if (cheapest == nullptr || entry.failures < cheapest->failures ||
            (entry.failures == cheapest->failures && entry.next < cheapest->next)) {
            cheapest = &entry;
        }
    }
    if (cheapest->failures > 0 && now - cheapest->last < kForgetAfter && cheapest->peer != peer &&
        (cheapest->failures > 1 || cheapest->next > now)) {
        // Slower than a newcomer, or still holding a peer back: kept.
        return nullptr;
    }
    *cheapest = Entry{peer, 0, now, now};
    return cheapest;
}

CLoginDelays::Clock::time_point CLoginDelays::Failed(const LoginPeer& peer, Clock::time_point now) {
    platform::MutexLock lock(m_lock);
    Entry* address = m_addresses.Find(peer, now);
    const bool newcomer = address == nullptr;
    if (newcomer) {
        address = m_addresses.Make(peer, now);
    }
    Clock::time_point next = now;
    if (address != nullptr) {
        address->failures = std::min(address->failures + 1, 64);
        address->last = now;
        address->next = now + Schedule(address->failures, m_clocks);
        next = address->next;
    }
    // The network counts its addresses, each once while it is remembered.
    const LoginPeer networkPeer = peer.Network();
    Entry* network = m_networks.Find(networkPeer, now);
    if (network == nullptr && newcomer) {
        network = m_networks.Make(networkPeer, now);
    }
    if (network != nullptr) {
        if (newcomer) {
            network->failures = std::min(network->failures + 1, 1 << 20);
        }
        network->last = now;
        if (network->failures > kNetworkGrace) {
            network->next = now + Schedule(network->failures - kNetworkGrace, m_clocks);
            next = std::max(next, network->next);
        }
    }
    return next;
}

CLoginDelays::Clock::time_point CLoginDelays::NextVerdict(const LoginPeer& peer,
                                                          Clock::time_point now) const {
    platform::MutexLock lock(m_lock);
    Clock::time_point next = now;
    if (const Entry* address = m_addresses.Find(peer, now)) {
        next = std::max(next, address->next);
    }
    if (const Entry* network = m_networks.Find(peer.Network(), now)) {
        next = std::max(next, network->next);
    }
    return next;
}

int CLoginDelays::Failures(const LoginPeer& peer, Clock::time_point now) const {
    platform::MutexLock lock(m_lock);
    const Entry* address = m_addresses.Find(peer, now);
    return address != nullptr ? address->failures : 0;
}

int CLoginDelays::NetworkFailures(const LoginPeer& peer, Clock::time_point now) const {
    platform::MutexLock lock(m_lock);
    const Entry* network = m_networks.Find(peer.Network(), now);
    return network != nullptr ? network->failures : 0;
}

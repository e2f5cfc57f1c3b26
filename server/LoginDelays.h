// SPDX-License-Identifier: MIT
// CLoginDelays: how long a peer waits for the verdict on its next password after wrong ones, so
// guessing is slow however many connections it opens.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "platform/base/ThreadSafety.h"
#include "platform/net/Winsock.h"
#include "server/Clocks.h"

// A peer's address as sixteen bytes: IPv6 as it is, IPv4 in its mapped form (::ffff:a.b.c.d).
struct LoginPeer {
    std::array<uint8_t, 16> bytes{};

    // An IPv4 address in host byte order.
    static LoginPeer V4(uint32_t address);
    static LoginPeer V6(const in6_addr& address);
    // The connection's peer; all zeros when it cannot be had.
    static LoginPeer Of(SOCKET s);

    bool IsV4() const;
    // The network it counts in as well: its /24 for IPv4, its /64 for IPv6.
    LoginPeer Network() const;
    bool operator==(const LoginPeer& other) const { return bytes == other.bytes; }
    bool operator!=(const LoginPeer& other) const { return bytes != other.bytes; }
};

// Wrong credentials from one peer address hold back the verdict on its next ones: the next is
// not checked until 250 ms after the first, doubling with each one after, at most 8 s (the login
// clocks, ServerClocks); a peer quiet for 10 minutes starts again. A right password
// does not start the count again, or a guesser with an account of its own would clear it between
// guesses; the wait is counted from the last wrong one, so a user who typed it wrong once is not
// slowed for long. A request that brought no credentials (a browser's first try) is no failure.
//
// Each network (/24, /64) counts too: once more than kNetworkGrace of its addresses failed, the
// whole network's verdicts are spaced by the same schedule, so a guesser cannot take a fresh
// address for each guess. The tables are of fixed size; a full one keeps the slowest entries and
// forgets those that cost least, so a flood of addresses cannot push a guesser out. Any thread
// may call.
class CLoginDelays {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::minutes kForgetAfter{10};
    static constexpr size_t kAddresses = 256;
    static constexpr size_t kNetworks = 128;
    static constexpr int kNetworkGrace = 3;

    // The holds follow clocks' login clocks.
    explicit CLoginDelays(const ServerClocks& clocks = {}) : m_clocks(clocks) {}

    // Counts a wrong password from peer at now; returns when the verdict on its next may come.
    Clock::time_point Failed(const LoginPeer& peer, Clock::time_point now);
    // When the verdict on peer's next password may come: now at the earliest.
    Clock::time_point NextVerdict(const LoginPeer& peer, Clock::time_point now) const;
    // Wrong passwords held against peer at now; of its network, the addresses that failed.
    int Failures(const LoginPeer& peer, Clock::time_point now) const;
    int NetworkFailures(const LoginPeer& peer, Clock::time_point now) const;

private:
    struct Entry {
        LoginPeer peer;
        int failures = 0;
        Clock::time_point last{};
        Clock::time_point next{};
    };

    template <size_t N> class Table {
    public:
        // The live entry for peer, or null.
        Entry* Find(const LoginPeer& peer, Clock::time_point now);
        const Entry* Find(const LoginPeer& peer, Clock::time_point now) const;
        // A place for peer, counted from nothing: a free or forgotten one, else that of the entry
        // that costs least, if it costs less than one failure would; null when every entry is
        // slower than that.
        Entry* Make(const LoginPeer& peer, Clock::time_point now);

    private:
        std::array<Entry, N> m_entries{};
    };

    const ServerClocks m_clocks;
    // Guards the tables: callers on any thread.
    mutable platform::Mutex m_lock;
    Table<kAddresses> m_addresses ORVELLE_GUARDED_BY(m_lock);
    Table<kNetworks> m_networks ORVELLE_GUARDED_BY(m_lock);
};

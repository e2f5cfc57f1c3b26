// SPDX-License-Identifier: MIT
// CLoginDelays: the table of recent failures and the delay each count brings.
#include "server/LoginDelays.h"

#include <algorithm>

#include "platform/net/Clocks.h"

CLoginDelays::Clock::time_point CLoginDelays::Failed(uint32_t peer, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto stale = [now](const Entry& entry) {
        return entry.failures == 0 || now - entry.last >= kForgetAfter;
    };
    Entry* slot = nullptr;
    // A free or forgotten place first, else the one whose last failure is oldest.
    Entry* spare = &m_entries.front();
    for (Entry& entry : m_entries) {
        if (entry.failures > 0 && entry.peer == peer) {
            slot = &entry;
            break;
        }
        if (stale(entry) != stale(*spare) ? stale(entry) : entry.last < spare->last) {
            spare = &entry;
        }
    }
    if (slot == nullptr) {
        slot = spare;
        *slot = Entry{peer, 0, now};
    } else if (stale(*slot)) {
        slot->failures = 0;
    }
    slot->failures = std::min(slot->failures + 1, 64);
    slot->last = now;
    const int doublings = std::min(slot->failures - 1, 5);
    const platform::ServerClocks clocks = platform::GetServerClocks();
    return now + std::min<std::chrono::milliseconds>(clocks.loginFirst * (1 << doublings),
                                                     clocks.loginLongest);
}

void CLoginDelays::Succeeded(uint32_t peer) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (Entry& entry : m_entries) {
        if (entry.failures > 0 && entry.peer == peer) {
            entry = Entry{};
        }
    }
}

int CLoginDelays::Failures(uint32_t peer, Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Entry& entry : m_entries) {
        if (entry.failures > 0 && entry.peer == peer) {
            return now - entry.last >= kForgetAfter ? 0 : entry.failures;
        }
    }
    return 0;
}

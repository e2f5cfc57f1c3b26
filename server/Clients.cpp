// SPDX-License-Identifier: MIT
// CClients: the set of connections, each handed to a sender shard; the frames broadcast to them.
#include "server/Clients.h"

#include <algorithm>
#include <new>
#include <thread>

#include "server/Frame.h"
#include "server/LoginChecks.h"
#include "server/Shard.h"

CClients::CClients(const CPasswords* passwords, size_t shardViewers, const ServerClocks& clocks)
    : m_clocks(clocks), m_passwords(passwords), m_delays(m_clocks),
      m_logins(passwords != nullptr ? std::make_unique<CLoginChecks>(*passwords, m_delays)
                                    : nullptr),
      m_shardViewers(std::max<size_t>(shardViewers, 1)),
      m_maxShards(std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, kMaxShards)) {
    m_shards.push_back(std::make_unique<CShard>(*this));
}

CClients::~CClients() {
    CloseAll();
}

CShard* CClients::ShardForNext() {
    CShard* fewest = m_shards.front().get();
    for (const auto& shard : m_shards) {
        if (shard->Count() < fewest->Count()) {
            fewest = shard.get();
        }
    }
    if (fewest->Count() < m_shardViewers || m_shards.size() >= m_maxShards) {
        return fewest;
    }
    try {
        m_shards.push_back(std::make_unique<CShard>(*this));
        return m_shards.back().get();
    } catch (const std::exception&) {
        // No thread or memory for another: the others take the connection.
        return fewest;
    }
}

void CClients::Add(SOCKET s) {
    Add(s, nullptr);
}

void CClients::Add(SOCKET s, std::unique_ptr<CTlsStream> tls) {
    Caller c =
        Caller::Accepted(s, std::move(tls), std::chrono::steady_clock::now(), m_clocks.headWait);
    bool taken = false;
    {
        const Hold hold(*this);
        if (!m_stopping && c.request) {
            try {
                c.shown = m_frames;
                CShard* shard = ShardForNext();
                shard->Join(std::move(c));
                ++m_served;
                taken = true;
                // Under the lock: the stop may end the shard as soon as it is let go.
                shard->Wake();
            } catch (const std::bad_alloc&) {
                // The set cannot hold it, so nothing would ever close it: closed below.
            }
        }
    }
    if (!taken) {
        CloseOrderly(s);
        // c.tls, if not moved into the set, goes with c.
    }
}

void CClients::Broadcast(const char* data, int length) {
    // A negative length is no frame; formatted as unsigned it would promise gigabytes.
    if (length < 0 || (data == nullptr && length > 0)) {
        return;
    }
    uint64_t number = 0;
    {
        const Hold hold(*this);
        number = m_frames + 1;
    }
    // The one copy of the frame, made outside the lock; the streaming thread is the only writer
    // of m_frames, so the number stays its own.
    FramePtr frame;
    try {
        frame = std::make_shared<const CFrame>(data, length, number);
    } catch (const std::bad_alloc&) {
        return;
    }
    const Hold hold(*this);
    m_newest = std::move(frame);
    m_frames = number;
    for (const auto& shard : m_shards) {
        shard->Wake();
    }
}

void CClients::Withdraw() {
    const Hold hold(*this);
    m_newest.reset();
    for (const auto& shard : m_shards) {
        shard->Wake();
    }
}

std::shared_ptr<const CFrame> CClients::Newest() {
    const Hold hold(*this);
    return m_newest;
}

void CClients::RetireIdle() {
    std::vector<std::unique_ptr<CShard>> idle;
    {
        const Hold hold(*this);
        // The first stays, so a new viewer finds a sender at once.
        for (size_t i = 1; !m_stopping && i < m_shards.size();) {
            if (m_shards[i]->Count() != 0) {
                ++i;
                continue;
            }
            m_shards[i]->Retire();
            m_shards[i]->Wake();
            idle.push_back(std::move(m_shards[i]));
            m_shards.erase(m_shards.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // Joined outside the lock, which the senders take on their way out.
    idle.clear();
}

size_t CClients::Shards() {
    const Hold hold(*this);
    return m_shards.size();
}

void CClients::CloseAll() {
    std::vector<std::unique_ptr<CShard>> shards;
    {
        const Hold hold(*this);
        m_stopping = true;
        shards = std::move(m_shards);
        m_shards.clear();
    }
    for (const auto& shard : shards) {
        shard->Wake();
    }
    // Each shard closes its own connections, all shards at once; each is joined here.
    shards.clear();
    const Hold hold(*this);
    m_sockets.clear();
}

// SPDX-License-Identifier: MIT
// CClients: the set of connections, each handed to a sender shard; the frames broadcast to them.
#include "server/Clients.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/net/Clocks.h"
#include "server/Admission.h"
#include "server/LoginChecks.h"
#include "server/Tls.h"

namespace {

const char kPartFormat[] = "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n";
char kEnd[] = "\r\n";

} // namespace

CFrame::CFrame(const char* data, int length, uint64_t number)
    : m_number(number), m_jpeg(new char[static_cast<size_t>(length) + 1]),
      m_length(static_cast<size_t>(length)) {
    if (length > 0) {
        std::memcpy(m_jpeg.get(), data, m_length);
    }
    const int headerLength =
        std::snprintf(m_header, sizeof m_header, kPartFormat, static_cast<unsigned>(length));
    m_headerLength = static_cast<size_t>(headerLength);
}

void CFrame::Pieces(iovec (&pieces)[3]) const {
    pieces[0] = {const_cast<char*>(m_header), m_headerLength};
    pieces[1] = {m_jpeg.get(), m_length};
    pieces[2] = {kEnd, 2};
}

CClients::CClients(const CPasswords* passwords, size_t shardViewers)
    : m_passwords(passwords),
      m_logins(passwords != nullptr ? std::make_unique<CLoginChecks>(*passwords, m_delays)
                                    : nullptr),
      m_shardViewers(std::max<size_t>(shardViewers, 1)),
      m_maxShards(std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, kMaxShards)) {
    m_shards.push_back(std::make_unique<Shard>(*this));
}

CClients::~CClients() {
    CloseAll();
}

CClients::Shard::Shard(CClients& owner)
    : m_owner(owner), m_passwords(owner.m_passwords), m_delays(owner.m_delays),
      m_sockets(owner.m_sockets), m_logins(owner.m_logins.get()) {
    if (m_logins != nullptr) {
        m_logins->Attach(this, m_wake);
    }
    try {
        m_sender = std::thread([this] { Send(); });
    } catch (...) {
        if (m_logins != nullptr) {
            m_logins->Detach(this);
        }
        throw;
    }
}

CClients::Shard::~Shard() {
    if (m_sender.joinable()) {
        m_sender.join();
    }
    if (m_logins != nullptr) {
        m_logins->Detach(this);
    }
}

CClients::Shard* CClients::ShardForNext() {
    Shard* fewest = m_shards.front().get();
    for (const auto& shard : m_shards) {
        if (shard->Count() < fewest->Count()) {
            fewest = shard.get();
        }
    }
    if (fewest->Count() < m_shardViewers || m_shards.size() >= m_maxShards) {
        return fewest;
    }
    try {
        m_shards.push_back(std::make_unique<Shard>(*this));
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
    // Made here, not on the sender: its head's room is the only large thing a connection has,
    // and only while it is read.
    Caller c{};
    try {
        c.request = std::make_unique<CRequest>();
    } catch (const std::bad_alloc&) {
    }
    const Clock::time_point now = Clock::now();
    c.socket = s;
    c.tls = std::move(tls);
    c.step = Step::Reading;
    c.fresh = true;
    c.accepted = now;
    c.due = now + platform::GetServerClocks().headWait;
    c.progress = c.probed = now;
    c.queued = LONG_MAX;
    bool taken = false;
    {
        const Hold hold(*this);
        if (!m_stopping && c.request) {
            try {
                c.shown = m_frames;
                Shard* shard = ShardForNext();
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
    Lock();
    const uint64_t number = m_frames + 1;
    Unlock();
    // The one copy of the frame, made outside the lock; the streaming thread is the only writer
    // of m_frames, so the number stays its own.
    FramePtr frame;
    try {
        frame = std::make_shared<const CFrame>(data, length, number);
    } catch (const std::bad_alloc&) {
        return;
    }
    Lock();
    m_newest = std::move(frame);
    m_frames = number;
    for (const auto& shard : m_shards) {
        shard->Wake();
    }
    Unlock();
}

void CClients::Withdraw() {
    Lock();
    m_newest.reset();
    for (const auto& shard : m_shards) {
        shard->Wake();
    }
    Unlock();
}

std::shared_ptr<const CFrame> CClients::Newest() {
    Lock();
    FramePtr newest = m_newest;
    Unlock();
    return newest;
}

void CClients::RetireIdle() {
    std::vector<std::unique_ptr<Shard>> idle;
    Lock();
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
    Unlock();
    // Joined outside the lock, which the senders take on their way out.
    idle.clear();
}

size_t CClients::Shards() {
    const Hold hold(*this);
    return m_shards.size();
}

void CClients::CloseAll() {
    Lock();
    m_stopping = true;
    std::vector<std::unique_ptr<Shard>> shards = std::move(m_shards);
    m_shards.clear();
    Unlock();
    for (const auto& shard : shards) {
        shard->Wake();
    }
    // Each shard closes its own connections, all shards at once; each is joined here.
    shards.clear();
    Lock();
    m_sockets.clear();
    Unlock();
}

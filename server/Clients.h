// SPDX-License-Identifier: MIT
// CClients: the viewer connections, each read for its request and answered: the response head and
// then the newest frames, whole parts at its own pace; or one response, then the close. The sender
// threads and what they hold (server/Shard.h) are the set's own: only its source sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/net/Winsock.h"
#include "server/Clocks.h"
#include "server/LoginDelays.h"
#include "server/Monitor.h"

class CFrame;
class CLoginChecks;
class CPasswords;
class CShard;
class CTlsStream;

class CClients : public CMonitor {
public:
    // The connections a sender thread serves before a further one starts.
    static constexpr size_t kShardViewers = 500;
    // The most sender threads, and at most half the machine's cores (at least 2).
    static constexpr size_t kMaxShards = 8;

    // Starts the first sender thread; passwords, when not null, are asked of every connection and
    // must outlive the set. More sender threads start, up to a few, once each serves shardViewers.
    // Every connection is held to clocks.
    explicit CClients(const CPasswords* passwords = nullptr, size_t shardViewers = kShardViewers,
                      const ServerClocks& clocks = {});
    // Closes every connection (CloseAll).
    ~CClients() override;

    // Takes over a just-accepted connection. Its request head is read (up to the head wait) and
    // answered: the stream is the response head, then the first frame broadcast after this call,
    // then the newest frame each time it has taken a part; anything else is one response, then
    // the orderly close.
    void Add(SOCKET s);
    // The same for a connection whose TLS handshake is done: everything it is sent and reads
    // goes through tls.
    void Add(SOCKET s, std::unique_ptr<CTlsStream> tls);
    // Publishes the next frame and returns at once; no socket is waited for here. A viewer still
    // busy with an earlier part skips this frame if a newer one comes before it is ready.
    void Broadcast(const char* data, int length);
    // The newest frame broadcast, shared; null before the first and after a Withdraw.
    std::shared_ptr<const CFrame> Newest();
    // The camera delivers no more for now: its last frame is no snapshot of the present, and a
    // snapshot waits for the next frame as for the first. Viewers stay connected.
    void Withdraw();
    // Ends the sender threads, but the first, that serve nobody any more: a crowd gone leaves
    // no threads behind. Any thread but a sender's may call.
    void RetireIdle();
    // The sender threads running now.
    size_t Shards();

protected:
    // Lets every part under way finish (each within the send bound), then closes every connection
    // in an orderly way, in joining order, and ends the sender. Called once more, does nothing.
    void CloseAll();

    // The members: connections whose whole head went out, in joining order within each sender
    // thread's share. Written by the sender threads under the lock, and cleared by CloseAll once
    // they have ended; read under it by whoever wants to know who is connected.
    std::vector<SOCKET> m_sockets ORVELLE_GUARDED_BY(this);

private:
    friend class CShard;

    // Under the lock: the shard with the fewest connections, or a new one when each serves
    // m_shardViewers and there may be more.
    CShard* ShardForNext() ORVELLE_REQUIRES(this);

    // Set once by the constructor, before the sender starts.
    const ServerClocks m_clocks;
    const CPasswords* m_passwords;
    // Wrong passwords per peer, counted by the login checks; the checks, shared by every
    // shard, with passwords only. Both outlive the shards.
    CLoginDelays m_delays;
    std::unique_ptr<CLoginChecks> m_logins;

    // Guarded by the lock. m_newest and m_frames: written by the streaming thread (Broadcast),
    // m_newest also reset by Withdraw (the window thread); read by the senders and by Newest.
    // m_stopping: set by CloseAll, read by Add and the senders. m_shards: grown by Add, shrunk by
    // RetireIdle, emptied by CloseAll. m_served: every shard's connections, so many members
    // m_sockets has room for.
    std::shared_ptr<const CFrame> m_newest ORVELLE_GUARDED_BY(this);
    uint64_t m_frames ORVELLE_GUARDED_BY(this) = 0;
    bool m_stopping ORVELLE_GUARDED_BY(this) = false;
    std::vector<std::unique_ptr<CShard>> m_shards ORVELLE_GUARDED_BY(this);
    size_t m_served ORVELLE_GUARDED_BY(this) = 0;
    const size_t m_shardViewers;
    const size_t m_maxShards;
};

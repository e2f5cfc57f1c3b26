// SPDX-License-Identifier: MIT
// CLoginChecks: viewers' credentials checked by one small pool of workers for the whole server,
// fairly by address, so that no hash ever holds up a thread that sends to viewers and no address
// can crowd the others out.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/ThreadSafety.h"
#include "platform/net/Winsock.h"
#include "server/Admission.h"

class CLoginChecks {
public:
    using Clock = CLoginDelays::Clock;

    // Checks one address may have waiting or under way; more are refused (429) until one is
    // done. The same for all the addresses of one network, and for everyone together.
    static constexpr size_t kPlaces = 4;
    static constexpr size_t kNetworkPlaces = 16;
    static constexpr size_t kWaiting = 512;
    // Right credentials seen again from the same peer within this time are taken without a
    // hash: a viewer that reconnects, or asks snapshot after snapshot, costs nothing.
    static constexpr std::chrono::seconds kRemember{30};
    static constexpr size_t kRemembered = 64;

    struct Check {
        // The submitter's own name for it, and the submitter, which it goes back to.
        uint64_t id = 0;
        const void* owner = nullptr;
        // The head to check; gone once checked.
        std::unique_ptr<CRequest> request;
        LoginPeer peer;
        // Set once checked, or at once when Submit answers it.
        Admission admission{};
        // What the right credentials are remembered by: a keyed hash of peer, user and password.
        std::array<unsigned char, 32> key{};
        bool keyed = false;
    };

    enum class Outcome {
        Queued,   // checked by a worker; handed back by TakeDone
        Answered, // admission is set: remembered credentials, or none that decode
        Refused   // admission is a 429 with the time to wait: too many of the peer's wait
    };

    // passwords and delays must outlive this object.
    CLoginChecks(const CPasswords& passwords, CLoginDelays& delays);
    CLoginChecks(const CLoginChecks&) = delete;
    CLoginChecks& operator=(const CLoginChecks&) = delete;
    // Lets the checks under way finish, drops those waiting, and ends the workers.
    ~CLoginChecks();

    // owner's checks, once done, are handed back to it and done is set; until Detach.
    void Attach(const void* owner, platform::WakeSignal& done);
    // owner's waiting checks are dropped, and those under way are not handed back.
    void Detach(const void* owner);

    // Takes check (moved from unless refused or answered at once). A peer's checks are done one
    // at a time, each not before the verdict its wrong passwords allow (CLoginDelays), and the
    // peers waiting take turns.
    Outcome Submit(Check& check, Clock::time_point now);
    // owner's checks finished since its last call, in no particular order.
    std::vector<Check> TakeDone(const void* owner);
    // Takes back owner's check id while it still waits; false once it is under way or done.
    bool Withdraw(const void* owner, uint64_t id);

    int Workers() const { return static_cast<int>(m_workers.size()); }

private:
    // One peer's checks, oldest first.
    struct Queue {
        LoginPeer peer;
        std::vector<Check> checks;
        bool busy = false;
    };
    struct Remembered {
        std::array<unsigned char, 32> key{};
        uint64_t generation = 0;
        Clock::time_point until{};
    };

    void Work();
    // Under the lock: the next check whose turn it is and whose peer may have a verdict now, its
    // queue marked busy; else false, and wake gets when the earliest waiting one may (max for
    // none).
    bool TakeNext(Check& check, Clock::time_point now, Clock::time_point& wake)
        ORVELLE_REQUIRES(m_lock);
    // Under the lock: peer's queue, done with its check under way (checked) or one fewer, left
    // for the next or removed.
    void Finished(const LoginPeer& peer, bool checked) ORVELLE_REQUIRES(m_lock);
    Queue* QueueOf(const LoginPeer& peer) ORVELLE_REQUIRES(m_lock);
    void Remember(const std::array<unsigned char, 32>& key, uint64_t generation,
                  Clock::time_point now) ORVELLE_REQUIRES(m_lock);
    bool Recalls(const std::array<unsigned char, 32>& key, Clock::time_point now) const
        ORVELLE_REQUIRES(m_lock);

    const CPasswords& m_passwords;
    CLoginDelays& m_delays;
    // The key of the keyed hash, random for each run.
    std::array<unsigned char, 32> m_secret{};
    bool m_remembering = false;

    // Guards everything below but the workers: the submitting threads, the workers, and the
    // threads that make or end a shard (Attach, Detach).
    mutable platform::Mutex m_lock;
    std::condition_variable m_ready;
    std::vector<Queue> m_queues ORVELLE_GUARDED_BY(m_lock);
    // The queue whose turn is next.
    size_t m_turn ORVELLE_GUARDED_BY(m_lock) = 0;
    size_t m_waiting ORVELLE_GUARDED_BY(m_lock) = 0;
    std::vector<std::pair<const void*, platform::WakeSignal*>> m_owners ORVELLE_GUARDED_BY(m_lock);
    std::vector<Check> m_finished ORVELLE_GUARDED_BY(m_lock);
    std::array<Remembered, kRemembered> m_remembered ORVELLE_GUARDED_BY(m_lock){};
    bool m_stopping ORVELLE_GUARDED_BY(m_lock) = false;
    // Last: started once everything above exists.
    std::vector<std::thread> m_workers;
};

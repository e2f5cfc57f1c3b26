// SPDX-License-Identifier: MIT
// CLoginChecks: the queues of heads to check by peer, the workers that check them in turn, and
// the right credentials remembered for a while.
#include "server/LoginChecks.h"

#include <algorithm>
#include <new>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

void Wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
}

// Whole seconds until when, at least one: what a refused client is told to wait.
int SecondsUntil(CLoginDelays::Clock::time_point when, CLoginDelays::Clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(when - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 1, 3600));
}

} // namespace

CLoginChecks::CLoginChecks(const CPasswords& passwords, CLoginDelays& delays)
    : m_passwords(passwords), m_delays(delays) {
    // Without a key of its own nothing is remembered: every login is checked.
    m_remembering = RAND_bytes(m_secret.data(), static_cast<int>(m_secret.size())) == 1;
    const unsigned cores = std::thread::hardware_concurrency();
    const int workers = static_cast<int>(std::clamp(cores / 4, 2u, 4u));
    for (int i = 0; i < workers; ++i) {
        try {
            m_workers.emplace_back([this] { Work(); });
        } catch (const std::exception&) {
            // Fewer workers check more slowly; none at all is caught by Submit.
            break;
        }
    }
}

CLoginChecks::~CLoginChecks() {
    {
        platform::MutexLock lock(m_lock);
        m_stopping = true;
        m_queues.clear();
    }
    m_ready.notify_all();
    for (std::thread& worker : m_workers) {
        worker.join();
    }
    OPENSSL_cleanse(m_secret.data(), m_secret.size());
}

void CLoginChecks::Attach(const void* owner, platform::WakeSignal& done) {
    platform::MutexLock lock(m_lock);
    m_owners.emplace_back(owner, &done);
}

void CLoginChecks::Detach(const void* owner) {
    platform::MutexLock lock(m_lock);
    m_owners.erase(std::remove_if(m_owners.begin(), m_owners.end(),
                                  [owner](const auto& o) { return o.first == owner; }),
                   m_owners.end());
    for (Queue& queue : m_queues) {
        const size_t before = queue.checks.size();
        queue.checks.erase(std::remove_if(queue.checks.begin(), queue.checks.end(),
                                          [owner](const Check& c) { return c.owner == owner; }),
                           queue.checks.end());
        m_waiting -= before - queue.checks.size();
    }
    m_finished.erase(std::remove_if(m_finished.begin(), m_finished.end(),
                                    [owner](const Check& c) { return c.owner == owner; }),
                     m_finished.end());
}

CLoginChecks::Outcome CLoginChecks::Submit(Check& check, Clock::time_point now) {
    const CRequest& request = *check.request;
    std::string user;
    std::string password;
    if (!DecodeBasicCredentials(request.Authorization(), user, password)) {
        // Nothing to hash: answered at once, and no guess counted.
        check.admission = Admission{Classify(request, true, false), HeadOnly(request), now, 0};
        return Outcome::Answered;
    }
    unsigned int length = 0;
    std::string message(check.peer.bytes.begin(), check.peer.bytes.end());
    message += user;
    message.push_back('\0');
    message += password;
    Wipe(password);
    const bool keyed =
        m_remembering && HMAC(EVP_sha256(), m_secret.data(), static_cast<int>(m_secret.size()),
                              reinterpret_cast<const unsigned char*>(message.data()),
                              message.size(), check.key.data(), &length) != nullptr;
    Wipe(message);
    check.keyed = keyed;
    platform::MutexLock lock(m_lock);
    if (keyed && Recalls(check.key, now)) {
        check.admission = Admission{Classify(request, true, true), HeadOnly(request), now, 0};
        return Outcome::Answered;
    }
    Queue* own = QueueOf(check.peer);
    const LoginPeer network = check.peer.Network();
    size_t networkChecks = 0;
    for (const Queue& queue : m_queues) {
        if (queue.peer.Network() == network) {
            networkChecks += queue.checks.size() + (queue.busy ? 1 : 0);
        }
    }
    const size_t ownChecks = own != nullptr ? own->checks.size() + (own->busy ? 1 : 0) : 0;
    if (m_workers.empty() || ownChecks >= kPlaces || networkChecks >= kNetworkPlaces ||
        m_waiting >= kWaiting) {
        check.admission = Admission{Reply::TooMany, HeadOnly(request), now,
                                    SecondsUntil(m_delays.NextVerdict(check.peer, now), now)};
        return Outcome::Refused;
    }
    try {
        if (own == nullptr) {
            m_queues.push_back(Queue{check.peer, {}, false});
            own = &m_queues.back();
        }
        own->checks.push_back(std::move(check));
    } catch (const std::bad_alloc&) {
        check.admission = Admission{Reply::TooMany, HeadOnly(request), now, 1};
        return Outcome::Refused;
    }
    ++m_waiting;
    m_ready.notify_one();
    return Outcome::Queued;
}

std::vector<CLoginChecks::Check> CLoginChecks::TakeDone(const void* owner) {
    std::vector<Check> done;
    platform::MutexLock lock(m_lock);
    const auto mine = std::partition(m_finished.begin(), m_finished.end(),
                                     [owner](const Check& c) { return c.owner != owner; });
    try {
        done.assign(std::make_move_iterator(mine), std::make_move_iterator(m_finished.end()));
    } catch (const std::bad_alloc&) {
        // Left for the next call.
        return done;
    }
    m_finished.erase(mine, m_finished.end());
    return done;
}

bool CLoginChecks::Withdraw(const void* owner, uint64_t id) {
    platform::MutexLock lock(m_lock);
    for (Queue& queue : m_queues) {
        const auto found =
            std::find_if(queue.checks.begin(), queue.checks.end(),
                         [&](const Check& c) { return c.owner == owner && c.id == id; });
        if (found != queue.checks.end()) {
            queue.checks.erase(found);
            --m_waiting;
            Finished(queue.peer, false);
            return true;
        }
    }
    return false;
}

CLoginChecks::Queue* CLoginChecks::QueueOf(const LoginPeer& peer) {
    for (Queue& queue : m_queues) {
        if (queue.peer == peer) {
            return &queue;
        }
    }
    return nullptr;
}

bool CLoginChecks::TakeNext(Check& check, Clock::time_point now, Clock::time_point& wake) {
    wake = Clock::time_point::max();
    const size_t count = m_queues.size();
    for (size_t k = 0; k < count; ++k) {
        const size_t i = (m_turn + k) % count;
        Queue& queue = m_queues[i];
        if (queue.busy || queue.checks.empty()) {
            continue;
        }
        const Clock::time_point next = m_delays.NextVerdict(queue.peer, now);
        if (next > now) {
            wake = std::min(wake, next);
            continue;
        }
        check = std::move(queue.checks.front());
        queue.checks.erase(queue.checks.begin());
        queue.busy = true;
        --m_waiting;
        m_turn = i + 1;
        return true;
    }
    return false;
}

void CLoginChecks::Finished(const LoginPeer& peer, bool checked) {
    for (size_t i = 0; i < m_queues.size(); ++i) {
        Queue& queue = m_queues[i];
        if (queue.peer != peer) {
            continue;
        }
        if (checked) {
            queue.busy = false;
        }
        if (queue.checks.empty() && !queue.busy) {
            m_queues.erase(m_queues.begin() + static_cast<std::ptrdiff_t>(i));
            if (m_turn > i) {
                --m_turn;
            }
        }
        return;
    }
}

void CLoginChecks::Remember(const std::array<unsigned char, 32>& key, uint64_t generation,
                            Clock::time_point now) {
    // The place of the one that lapses first.
    Remembered* place = &m_remembered.front();
    for (Remembered& r : m_remembered) {
        if (r.key == key) {
            place = &r;
            break;
        }
        if (r.until < place->until) {
            place = &r;
        }
    }
    *place = Remembered{key, generation, now + kRemember};
}

bool CLoginChecks::Recalls(const std::array<unsigned char, 32>& key, Clock::time_point now) const {
    const uint64_t generation = m_passwords.Generation();
    for (const Remembered& r : m_remembered) {
        // Compared whole, so the time tells nothing of how close a key came.
        if (r.until > now && r.generation == generation &&
            CRYPTO_memcmp(r.key.data(), key.data(), key.size()) == 0) {
            return true;
        }
    }
    return false;
}

void CLoginChecks::Work() {
    for (;;) {
        Check check;
        {
            platform::MutexLock lock(m_lock);
            for (;;) {
                if (m_stopping) {
                    return;
                }
                Clock::time_point wake;
                if (TakeNext(check, Clock::now(), wake)) {
                    break;
                }
                if (wake == Clock::time_point::max()) {
                    lock.Wait(m_ready);
                } else {
                    lock.WaitUntil(m_ready, wake);
                }
            }
        }
        const uint64_t generation = m_passwords.Generation();
        const Clock::time_point now = Clock::now();
        check.admission = Admit(*check.request, &m_passwords, m_delays, check.peer, now);
        // The head holds the credentials: gone as soon as it is read.
        check.request.reset();
        const bool right = check.admission.reply != Reply::Unauthorized &&
                           check.admission.reply != Reply::BadRequest;
        platform::MutexLock lock(m_lock);
        Finished(check.peer, true);
        if (right && check.keyed) {
            Remember(check.key, generation, now);
        }
        const auto owner = std::find_if(m_owners.begin(), m_owners.end(),
                                        [&](const auto& o) { return o.first == check.owner; });
        if (owner != m_owners.end()) {
            try {
                m_finished.push_back(std::move(check));
                // Under the lock: the owner cannot go meanwhile.
                owner->second->Set();
            } catch (const std::bad_alloc&) {
                // The owner's own bound answers its connection.
            }
        }
        // The peer's next check may be taken, by this worker or another.
        m_ready.notify_all();
    }
}

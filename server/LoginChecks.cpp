// SPDX-License-Identifier: MIT
// CLoginChecks: a bounded queue of heads to check and the workers that check them.
#include "server/LoginChecks.h"

#include <new>

CLoginChecks::CLoginChecks(const CPasswords& passwords, CLoginDelays& delays,
                           platform::WakeSignal& done)
    : m_passwords(passwords), m_delays(delays), m_done(done) {
    for (int i = 0; i < kWorkers; ++i) {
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
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
        m_waiting.clear();
    }
    m_ready.notify_all();
    for (std::thread& worker : m_workers) {
        worker.join();
    }
}

bool CLoginChecks::Submit(Check& check) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_workers.empty() || m_waiting.size() >= kWaiting) {
            return false;
        }
        try {
            m_waiting.push_back(std::move(check));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    m_ready.notify_one();
    return true;
}

std::vector<CLoginChecks::Check> CLoginChecks::TakeDone() {
    std::vector<Check> done;
    std::lock_guard<std::mutex> lock(m_lock);
    done.swap(m_finished);
    return done;
}

void CLoginChecks::Work() {
    for (;;) {
        Check check;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_ready.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
            if (m_stopping) {
                return;
            }
            check = std::move(m_waiting.front());
            m_waiting.pop_front();
        }
        check.admission =
            Admit(*check.request, &m_passwords, m_delays, check.peer, CLoginDelays::Clock::now());
        // The head holds the credentials: gone as soon as it is read.
        check.request.reset();
        bool kept = true;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            try {
                m_finished.push_back(std::move(check));
            } catch (const std::bad_alloc&) {
                kept = false;
            }
        }
        // A check that cannot be handed back leaves its connection to the caller's own bound.
        if (kept) {
            m_done.Set();
        }
    }
}

// SPDX-License-Identifier: MIT
// CLoginChecks: viewers' credentials checked on small worker threads, so that no hash ever holds
// up the thread that sends to every viewer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/Winsock.h"
#include "server/Admission.h"

class CLoginChecks {
public:
    // At most this many checks wait for a worker; more are refused until one is done.
    static constexpr size_t kWaiting = 32;
    static constexpr int kWorkers = 2;

    struct Check {
        // The caller's own name for it.
        uint64_t id = 0;
        // The head to check; gone once checked.
        std::unique_ptr<CRequest> request;
        uint32_t peer = 0;
        // Set once checked.
        Admission admission{};
    };

    // passwords and delays must outlive this object; done is set each time a check is finished.
    CLoginChecks(const CPasswords& passwords, CLoginDelays& delays, platform::WakeSignal& done);
    CLoginChecks(const CLoginChecks&) = delete;
    CLoginChecks& operator=(const CLoginChecks&) = delete;
    // Lets the checks under way finish, drops those waiting, and ends the workers.
    ~CLoginChecks();

    // Queues check, which is moved from when taken; false when kWaiting already wait (check is
    // left as it was).
    bool Submit(Check& check);
    // The checks finished since the last call, in no particular order.
    std::vector<Check> TakeDone();

private:
    void Work();

    const CPasswords& m_passwords;
    CLoginDelays& m_delays;
    platform::WakeSignal& m_done;

    // Guards m_waiting, m_finished and m_stopping: the submitting thread and the workers.
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Check> m_waiting;
    std::vector<Check> m_finished;
    bool m_stopping = false;
    // Last: started once everything above exists.
    std::vector<std::thread> m_workers;
};

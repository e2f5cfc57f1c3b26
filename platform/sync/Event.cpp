// SPDX-License-Identifier: MIT
// The manual-reset event over a mutex and a condition variable.
#include "platform/sync/Event.h"

#include <chrono>

namespace platform {

void Event::Set() {
    {
        MutexLock lock(m_mutex);
        m_set = true;
    }
    m_changed.notify_all();
}

void Event::Reset() {
    MutexLock lock(m_mutex);
    m_set = false;
}

bool Event::Wait(unsigned ms) {
    // A steady deadline, so a change of the wall clock neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MutexLock lock(m_mutex);
    while (!m_set) {
        if (lock.WaitUntil(m_changed, deadline) == std::cv_status::timeout) {
            return m_set;
        }
    }
    return true;
}

} // namespace platform

// SPDX-License-Identifier: MIT
// A manual-reset event: once set it stays set, and every waiter wakes.
#pragma once

#include <condition_variable>
#include <mutex>

namespace platform {

class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when the event is set within ms milliseconds; at once when it is set already.
    bool Wait(unsigned ms);

private:
    // Guards m_set; waiters sleep on m_changed.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

} // namespace platform

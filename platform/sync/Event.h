// SPDX-License-Identifier: MIT
// A manual-reset event: once set it stays set, and every waiter wakes.
#pragma once

#include <condition_variable>

#include "platform/base/ThreadSafety.h"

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
    // Guards m_set: set and reset by any thread, read by the waiters, which sleep on m_changed.
    Mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set ORVELLE_GUARDED_BY(m_mutex) = false;
};

} // namespace platform

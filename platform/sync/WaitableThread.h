// SPDX-License-Identifier: MIT
// A thread whose end can be awaited with a time-out, as a thread handle can be.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "platform/sync/Event.h"

namespace platform {

// Results of a timed wait, with the values the calling code compares against.
constexpr unsigned long kWaitObject0 = 0;
constexpr unsigned long kWaitTimeout = 0x102;
constexpr unsigned long kWaitFailed = 0xFFFFFFFF;

class Thread {
public:
    using Entry = void (*)(void* argument);

    // Runs entry(argument) on a new thread; null when the system cannot create one.
    static std::unique_ptr<Thread> Start(Entry entry, void* argument);

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Waits for the body to return: a running thread is never left behind unjoined.
    ~Thread();

    // kWaitObject0 once the body has returned, waiting up to ms milliseconds; else kWaitTimeout.
    unsigned long Wait(unsigned ms);
    // Waits without limit for the body to return.
    void Join();
    // A number that names the thread within this process; never 0.
    uint32_t Id() const { return m_id; }

private:
    Thread();

    // Set by the new thread as its body returns; std::thread itself has no timed join.
    Event m_finished;
    std::thread m_thread;
    uint32_t m_id;
};

} // namespace platform

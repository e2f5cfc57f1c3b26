// SPDX-License-Identifier: MIT
// The waitable thread: a std::thread that sets an event as its body returns.
#include "platform/sync/WaitableThread.h"

#include <atomic>
#include <new>
#include <system_error>

namespace platform {

namespace {
std::atomic<uint32_t> nextId{1};
}

Thread::Thread() : m_id(nextId.fetch_add(1, std::memory_order_relaxed)) {}

std::unique_ptr<Thread> Thread::Start(Entry entry, void* argument) {
    std::unique_ptr<Thread> thread(new (std::nothrow) Thread);
    if (!thread) {
        return nullptr;
    }
    Thread* self = thread.get();
    try {
        self->m_thread = std::thread([self, entry, argument] {
            entry(argument);
            self->m_finished.Set();
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return thread;
}

Thread::~Thread() {
    Join();
}

unsigned long Thread::Wait(unsigned ms) {
    if (!m_finished.Wait(ms)) {
        return kWaitTimeout;
    }
    // The body has returned; the join only collects the thread's last steps.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return kWaitObject0;
}

void Thread::Join() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

} // namespace platform

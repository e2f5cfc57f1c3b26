// SPDX-License-Identifier: MIT
// Threads of the layer that may outlive whoever started them, owned and joined.
#include "platform/dshow/plumbing/OwnedThreads.h"

#include <utility>
#include <vector>

#include "platform/dshow/plumbing/Log.h"

namespace platform::dshow {

OwnedThreads::OwnedThreads(const char* what, std::chrono::milliseconds exitWait)
    : m_what(what), m_exitWait(exitWait) {}

OwnedThreads::~OwnedThreads() {
    size_t left = 0;
    {
        std::unique_lock<std::mutex> guard(m_state.lock);
        m_state.closed = true;
        m_state.ended.wait_for(guard, m_exitWait, [&] {
            for (const Entry& entry : m_state.entries) {
                if (!entry.done) {
                    return false;
                }
            }
            return true;
        });
        for (Entry& entry : m_state.entries) {
            if (!entry.done) {
                entry.thread.detach();
                ++left;
            }
        }
    }
    Reap();
    if (left > 0) {
        CAPTURE_WARNING("%zu %s threads still wait for their device at exit", left, m_what);
    }
}

void OwnedThreads::Start(std::function<void()> work) {
    Reap();
    std::lock_guard<std::mutex> guard(m_state.lock);
    if (m_state.closed) {
        std::thread(std::move(work)).detach();
        return;
    }
    Entry& entry = m_state.entries.emplace_back();
    // The thread marks its end under the lock, so not before it is stored.
    entry.thread = std::thread([&state = m_state, &entry, work = std::move(work)] {
        work();
        std::lock_guard<std::mutex> ended(state.lock);
        entry.done = true;
        state.ended.notify_all();
    });
}

void OwnedThreads::Reap() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> guard(m_state.lock);
        for (auto it = m_state.entries.begin(); it != m_state.entries.end();) {
            // One left behind at exit stays listed until it has ended: it marks its end here.
            if (it->done) {
                if (it->thread.joinable()) {
                    ended.push_back(std::move(it->thread));
                }
                it = m_state.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Each has only its return left.
    for (std::thread& thread : ended) {
        thread.join();
    }
}

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// Threads of the layer that may outlive whoever started them, owned and joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace platform::dshow {

// Threads that may outlive their starter: a pipeline's teardown waits for its device to let go,
// a monitor's start for a daemon that may not answer for a minute. Each is joined once it has
// ended (when the next one starts, or on Reap); at the process's exit, those still running get
// a bounded wait and are joined, and only one still held by its device past it is left behind.
// Made once for the process, as a static.
class OwnedThreads {
public:
    OwnedThreads(const char* what, std::chrono::milliseconds exitWait);
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;
    ~OwnedThreads();

    void Start(std::function<void()> work);
    // Joins the threads that have ended.
    void Reap();

private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    // Never destroyed: a thread left behind at exit still marks its end in it.
    struct State {
        std::mutex lock; // guards entries (and each one's done) and closed
        std::condition_variable ended;
        std::list<Entry> entries;
        bool closed = false; // the process exits: a new thread is no longer owned
    };

    const char* const m_what;
    const std::chrono::milliseconds m_exitWait;
    State& m_state = *new State;
};

} // namespace platform::dshow

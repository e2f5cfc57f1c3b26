// SPDX-License-Identifier: MIT
// Clang's thread-safety attributes, and a mutex and scoped lock that carry them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// With Clang and -Wthread-safety, a field marked ORVELLE_GUARDED_BY(m) read or written without
// m held is a compile-time warning; other compilers see nothing. libstdc++'s std::mutex carries
// no attributes, so the analysis knows only platform::Mutex.
#if defined(__clang__)
#define ORVELLE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ORVELLE_THREAD_ATTRIBUTE(x)
#endif

#define ORVELLE_CAPABILITY(name) ORVELLE_THREAD_ATTRIBUTE(capability(name))
#define ORVELLE_SCOPED_CAPABILITY ORVELLE_THREAD_ATTRIBUTE(scoped_lockable)
#define ORVELLE_GUARDED_BY(mutex) ORVELLE_THREAD_ATTRIBUTE(guarded_by(mutex))
#define ORVELLE_PT_GUARDED_BY(mutex) ORVELLE_THREAD_ATTRIBUTE(pt_guarded_by(mutex))
#define ORVELLE_ACQUIRED_BEFORE(...) ORVELLE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ORVELLE_ACQUIRED_AFTER(...) ORVELLE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ORVELLE_REQUIRES(...) ORVELLE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ORVELLE_ACQUIRE(...) ORVELLE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ORVELLE_RELEASE(...) ORVELLE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ORVELLE_TRY_ACQUIRE(...) ORVELLE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ORVELLE_EXCLUDES(...) ORVELLE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ORVELLE_NO_THREAD_SAFETY_ANALYSIS ORVELLE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace platform {

// A std::mutex that the analysis knows as a capability.
class ORVELLE_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ORVELLE_ACQUIRE() { m_mutex.lock(); }
    void Unlock() ORVELLE_RELEASE() { m_mutex.unlock(); }
    bool TryLock() ORVELLE_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds a Mutex for its own lifetime. A wait on a condition variable lets it go meanwhile and
// holds it again before it returns, so the caller tests its condition again after each wait.
class ORVELLE_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ORVELLE_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLock() ORVELLE_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Wait(std::condition_variable& changed) { changed.wait(m_lock); }
    // std::cv_status::timeout once deadline has passed.
    std::cv_status WaitUntil(std::condition_variable& changed,
                             std::chrono::steady_clock::time_point deadline) {
        return changed.wait_until(m_lock, deadline);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

} // namespace platform

// SPDX-License-Identifier: MIT
// CMonitor: a base class that gives the class derived from it one lock of its own, taken only
// through Hold. The server's other locks are each their own class's (see each one's comment).
#pragma once

#include <mutex>

#include "platform/base/ThreadSafety.h"

// A capability for Clang's analysis: a derived class marks its fields ORVELLE_GUARDED_BY(this).
class ORVELLE_CAPABILITY("mutex") CMonitor {
public:
    CMonitor();
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;
    virtual ~CMonitor();

    // Holds the lock for its own lifetime, however the scope is left.
    class ORVELLE_SCOPED_CAPABILITY Hold {
    public:
        explicit Hold(CMonitor& monitor) ORVELLE_ACQUIRE(monitor) : m_monitor(monitor) {
            m_monitor.Lock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() ORVELLE_RELEASE() { m_monitor.Unlock(); }

    private:
        CMonitor& m_monitor;
    };

private:
    void Lock() ORVELLE_ACQUIRE();
    void Unlock() ORVELLE_RELEASE();

    // Guards the fields that a derived class shares between threads; the derived class names
    // them (CClients: the members, the newest frame, the shards and their joining connections,
    // taken by the accept, handshake, streaming, sender and window threads, and by the thread
    // that stops the server). Not re-entrant: no operation takes it while it already holds it.
    std::mutex m_lock;
};

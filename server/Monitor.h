// SPDX-License-Identifier: MIT
// CMonitor: a base class that owns one lock.
#pragma once

#include <mutex>

class CMonitor {
public:
    CMonitor();
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;
    virtual ~CMonitor();

    void Lock();
    void Unlock();

    // Holds the lock for its own lifetime, however the scope is left.
    class Hold {
    public:
        explicit Hold(CMonitor& monitor) : m_monitor(monitor) { m_monitor.Lock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { m_monitor.Unlock(); }

    private:
        CMonitor& m_monitor;
    };

private:
    // Guards the fields that a derived class shares between threads (CClients: the connection
    // list and the broadcast's state, taken by the accept, streaming and window threads); the
    // derived class names them. Not re-entrant: no operation takes it while it already holds it.
    std::mutex m_lock;
};

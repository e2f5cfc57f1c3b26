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

private:
    // Guards the fields that a derived class shares between threads (CClients: the connection
    // list and the broadcast's state, taken by the accept, streaming and window threads); the
    // derived class names them. Not re-entrant: no operation takes it while it already holds it.
    std::mutex m_lock;
};

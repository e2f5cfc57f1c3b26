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
    // Not re-entrant: no operation takes it while it already holds it.
    std::mutex m_lock;
};

// SPDX-License-Identifier: MIT
// CMonitor: entering and leaving its lock.
#include "server/Monitor.h"

CMonitor::CMonitor() = default;

CMonitor::~CMonitor() = default;

void CMonitor::Lock() {
    m_lock.lock();
}

void CMonitor::Unlock() {
    m_lock.unlock();
}

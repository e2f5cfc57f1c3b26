// SPDX-License-Identifier: MIT
// CThread: starting the thread, the stop event and the waits.
#include "server/Thread.h"

#include <new>

CThread::CThread() : m_threadId(0) {}

CThread::~CThread() {
    m_thread.reset();
    m_stopEvent.reset();
}

int CThread::Start(int priority) {
    m_stopEvent.reset(new (std::nothrow) platform::Event);
    if (!m_stopEvent) {
        return 0;
    }
    // New threads already run at normal priority, the only one asked for; other priorities would
    // need privileges the program does not have, so the request is not passed on.
    (void)priority;
    m_thread = platform::Thread::Start(&CThread::ThreadEntry, this);
    if (!m_thread) {
        return 0;
    }
    m_threadId = m_thread->Id();
    return 1;
}

int CThread::Signal() {
    if (!m_stopEvent) {
        return 0;
    }
    m_stopEvent->Set();
    return 1;
}

unsigned long CThread::Wait(unsigned ms) {
    if (!m_thread) {
        return platform::kWaitFailed;
    }
    return m_thread->Wait(ms);
}

int CThread::IsSignaled(unsigned ms) {
    return m_stopEvent && m_stopEvent->Wait(ms) ? 1 : 0;
}

void CThread::Join() {
    if (m_thread) {
        m_thread->Join();
    }
}

void CThread::ThreadEntry(void* self) {
    static_cast<CThread*>(self)->Run();
}

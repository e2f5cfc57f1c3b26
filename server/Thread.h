// SPDX-License-Identifier: MIT
// CThread: a base class with one worker thread and a stop event.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync/Event.h"
#include "platform/sync/WaitableThread.h"

class CThread {
public:
    CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;
    virtual ~CThread();

    // 1 when the stop event and the thread were created, else 0.
    int Start(int priority);
    // Sets the stop event; it stays set. Nonzero on success, 0 when there is no event.
    int Signal();
    // 0 once the thread has ended within ms milliseconds; another value on time-out or when
    // there is no thread.
    unsigned long Wait(unsigned ms);
    // 1 when the stop event is set within ms milliseconds, else 0.
    int IsSignaled(unsigned ms);

protected:
    // The thread body; it runs once the object is complete, since Start comes last.
    virtual int Run() = 0;
    // Waits without limit for the thread to end, if there is one.
    void Join();

    // Written by Start before the thread exists; nothing else reads it.
    uint32_t m_threadId;
    // Created by Start on the owner's thread, closed by the destructor after the thread ended.
    std::unique_ptr<platform::Thread> m_thread;
    std::unique_ptr<platform::Event> m_stopEvent;

private:
    static void ThreadEntry(void* self);
};

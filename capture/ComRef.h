// SPDX-License-Identifier: MIT
// The capture code's references to COM interfaces: released once, on every path.
#pragma once

#include "platform/com/Com.h"

// Releases the reference pointer holds, if any, and clears it.
template <class T> void ReleaseAndNull(T*& pointer) {
    if (pointer != nullptr) {
        pointer->Release();
        pointer = nullptr;
    }
}

// Owns one reference for the length of a step.
template <class T> class ComRef {
public:
    ComRef() = default;
    explicit ComRef(T* pointer) : m_pointer(pointer) {}
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() { ReleaseAndNull(m_pointer); }

    T* Get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    // Where a call that hands out an interface puts it; what was held is released first.
    void** Out() {
        ReleaseAndNull(m_pointer);
        return reinterpret_cast<void**>(&m_pointer);
    }

private:
    T* m_pointer = nullptr;
};

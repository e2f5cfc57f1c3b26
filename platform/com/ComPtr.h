// SPDX-License-Identifier: MIT
// ComPtr: one owned reference to a COM interface, released once, on every path.
#pragma once

#include <utility>

#include "platform/com/Com.h"

// Releases the reference pointer holds, if any, and clears it.
template <class T> void ReleaseAndNull(T*& pointer) {
    if (pointer != nullptr) {
        pointer->Release();
        pointer = nullptr;
    }
}

// Move-only owner of one reference. It takes over the reference it is given (no AddRef) and
// reads as the interface pointer where one is passed on, without the reference moving.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* pointer) : m_pointer(pointer) {}
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            Reset();
            m_pointer = std::exchange(other.m_pointer, nullptr);
        }
        return *this;
    }
    ~ComPtr() { Reset(); }

    T* Get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    operator T*() const { return m_pointer; }

    // Where a call that hands out an interface puts it; what was held is released first.
    void** Out() {
        Reset();
        return reinterpret_cast<void**>(&m_pointer);
    }
    // Releases what is held, if anything.
    void Reset() { ReleaseAndNull(m_pointer); }
    // Hands the reference on to the caller, holding nothing after.
    T* Detach() { return std::exchange(m_pointer, nullptr); }

private:
    T* m_pointer = nullptr;
};

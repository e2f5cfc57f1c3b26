// SPDX-License-Identifier: MIT
// Reference counting shared by the layer's objects, and the call-result hooks of the test
// interface.
#pragma once

#include <atomic>

#include "platform/dshow/TestDevices.h"

namespace orvelle::dshow {

// Implements AddRef and Release for every interface the object derives from; it starts with
// the one reference that its creator hands out.
template <class... Interfaces> class ComObject : public Interfaces... {
public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> m_refs{1};
};

// Hands out an interface with a reference, or fails as QueryInterface does.
template <class I> HRESULT Hand(I* pointer, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = pointer;
    if (pointer == nullptr) {
        return E_NOINTERFACE;
    }
    pointer->AddRef();
    return S_OK;
}

// Counts a call and gives the result a test chose for it, S_OK when none.
HRESULT InjectedResult(Call call);

// Runs work unless a failure was injected; a success code injected replaces S_OK afterwards.
template <class Work> HRESULT Guarded(Call call, Work&& work) {
    const HRESULT injected = InjectedResult(call);
    if (FAILED(injected)) {
        return injected;
    }
    const HRESULT result = work();
    return result == S_OK ? injected : result;
}

// The class factory of the class table: a new object, handed out through the asked interface
// with the creator's reference passed on (or dropped when the interface is not there).
template <class Object> HRESULT CreateObject(Call call, REFIID riid, void** object) {
    return Guarded(call, [&] {
        auto* created = new Object;
        const HRESULT result = created->QueryInterface(riid, object);
        created->Release();
        return result;
    });
}

} // namespace orvelle::dshow

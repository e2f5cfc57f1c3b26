// SPDX-License-Identifier: MIT
// Reference counting and QueryInterface shared by the layer's objects.
#pragma once

#include <atomic>
#include <initializer_list>

#include "platform/com/Com.h"

namespace platform::dshow {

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

// One interface of an object for QueryInterface: its id, the object seen as it, and how it is
// handed out (a step may stand before the hand-out).
struct InterfaceEntry {
    const IID* iid;
    IUnknown* pointer;
    HRESULT (*handOut)(IUnknown* pointer, void** object) = &Hand<IUnknown>;
};

// QueryInterface over the object's table of interfaces: E_POINTER without a place for the
// result; else *object cleared, then the entry of riid handed out, or E_NOINTERFACE.
inline HRESULT QueryFromTable(REFIID riid, void** object,
                              std::initializer_list<InterfaceEntry> table) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    for (const InterfaceEntry& entry : table) {
        if (*entry.iid == riid) {
            return entry.handOut(entry.pointer, object);
        }
    }
    return E_NOINTERFACE;
}

// The class factory of the class table: a new object, handed out through the asked interface
// with the creator's reference passed on (or dropped when the interface is not there).
template <class Object> HRESULT CreateObject(REFIID riid, void** object) {
    auto* created = new Object;
    const HRESULT result = created->QueryInterface(riid, object);
    created->Release();
    return result;
}

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// The COM runtime: thread initialisation, the class table, task memory, BSTR and VARIANT.
#include "platform/com/Com.h"

#include <gst/gst.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

thread_local int initCount = 0;
std::once_flag gstOnce;

struct ClassEntry {
    CLSID clsid;
    ClassFactoryFunction factory;
};

// Guards the class table; classes register during static initialisation and on first use.
std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
}

std::vector<ClassEntry>& Table() {
    static std::vector<ClassEntry> table;
    return table;
}

} // namespace

HRESULT CoInitialize(void* reserved) {
    if (reserved != nullptr) {
        return E_INVALIDARG;
    }
    // GStreamer cannot be initialised again once shut down, so it stays up for the process.
    std::call_once(gstOnce, [] {
        // GStreamer 1.22's V4L2 source, when it stops by orphaning its buffer pool (on every
        // driver that allows it), keeps one reference to the pool it never gives back: the
        // pool, its duplicate of the device's descriptor and the source element then stay for
        // the life of the process, one set for every run. Draining the pool instead lets them
        // go at once. Orphaning only helps a device that changes its format mid-stream while
        // frames are still downstream; the graph holds a device to one format, and a device
        // that fails is taken up afresh. Set before GStreamer runs a thread that could read it.
        g_setenv("GST_V4L2_FORCE_DRAIN", "1", FALSE);
        gst_init(nullptr, nullptr);
    });
    return initCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (initCount > 0) {
        --initCount;
    }
}

void CoRegisterClass(REFCLSID clsid, ClassFactoryFunction factory) {
    std::lock_guard<std::mutex> guard(TableLock());
    for (auto& entry : Table()) {
        if (entry.clsid == clsid) {
            entry.factory = factory;
            return;
        }
    }
    Table().push_back({clsid, factory});
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (initCount == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    ClassFactoryFunction factory = nullptr;
    {
        std::lock_guard<std::mutex> guard(TableLock());
        for (const auto& entry : Table()) {
            if (entry.clsid == clsid) {
                factory = entry.factory;
                break;
            }
        }
    }
    if (factory == nullptr) {
        return REGDB_E_CLASSNOTREG;
    }
    return factory(riid, object);
}

void* CoTaskMemAlloc(size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

void CoTaskMemFree(void* block) {
    std::free(block);
}

namespace {

// A BSTR points just past its 32-bit byte count.
constexpr size_t PrefixBytes = sizeof(uint32_t);

} // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    const size_t bytes = size_t{length} * sizeof(OLECHAR);
    if (bytes > 0xFFFFFFF0u) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(PrefixBytes + bytes + sizeof(OLECHAR)));
    if (block == nullptr) {
        return nullptr;
    }
    const auto count = static_cast<uint32_t>(bytes);
    std::memcpy(block, &count, PrefixBytes);
    auto* chars = reinterpret_cast<OLECHAR*>(block + PrefixBytes);
    if (text != nullptr && length > 0) {
        std::memcpy(chars, text, bytes);
    } else if (length > 0) {
        std::memset(chars, 0, bytes);
    }
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) {
        return nullptr;
    }
    UINT length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
    if (text != nullptr) {
        std::free(reinterpret_cast<unsigned char*>(text) - PrefixBytes);
    }
}

UINT SysStringLen(BSTR text) {
    if (text == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    std::memcpy(&count, reinterpret_cast<unsigned char*>(text) - PrefixBytes, PrefixBytes);
    return count / sizeof(OLECHAR);
}

void VariantInit(VARIANT* value) {
    if (value != nullptr) {
        std::memset(value, 0, sizeof *value);
        value->vt = VT_EMPTY;
    }
}

HRESULT VariantClear(VARIANT* value) {
    if (value == nullptr) {
        return E_INVALIDARG;
    }
    if (value->vt == VT_BSTR) {
        SysFreeString(value->bstrVal);
    } else if (value->vt == VT_UNKNOWN && value->punkVal != nullptr) {
        value->punkVal->Release();
    }
    VariantInit(value);
    return S_OK;
}

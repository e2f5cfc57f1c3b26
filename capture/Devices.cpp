// SPDX-License-Identifier: MIT
// The device walk shared by ListDevices and FindDevice.
#include "capture/Devices.h"

#include <functional>

#include "platform/com/ComPtr.h"

namespace {

bool SameName(const WCHAR* a, const WCHAR* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Hands the device's friendly name to the visitor; false when it has none, else what the visitor
// returns.
bool VisitName(IMoniker* moniker, const std::function<bool(const WCHAR*)>& visit) {
    ComPtr<IPropertyBag> bag;
    if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.Out()) != S_OK) {
        return false;
    }
    bool keep = false;
    VARIANT name;
    VariantInit(&name);
    if (bag->Read(u"FriendlyName", &name, nullptr) == S_OK && name.vt == VT_BSTR &&
        name.bstrVal != nullptr) {
        keep = visit(name.bstrVal);
    }
    VariantClear(&name);
    return keep;
}

// Visits the friendly name of every device of the category, in enumeration order. The visitor
// returns true to keep the device's moniker, which ends the walk; the kept moniker is returned.
IMoniker* WalkDevices(REFCLSID category, const std::function<bool(const WCHAR*)>& visit) {
    // A call that fails with a success code other than S_OK may still have handed out its
    // object: the owners release whatever they were given.
    ComPtr<ICreateDevEnum> devices;
    if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                         devices.Out()) != S_OK) {
        return nullptr;
    }
    IEnumMoniker* listed = nullptr;
    const HRESULT made = devices->CreateClassEnumerator(category, &listed, 0);
    const ComPtr<IEnumMoniker> monikers(listed);
    if (made != S_OK) {
        return nullptr;
    }
    ULONG fetched = 0;
    for (;;) {
        IMoniker* next = nullptr;
        const HRESULT got = monikers->Next(1, &next, &fetched);
        // Next may hand out a last moniker with S_FALSE.
        ComPtr<IMoniker> moniker(next);
        if (got != S_OK) {
            return nullptr;
        }
        if (VisitName(moniker, visit)) {
            return moniker.Detach();
        }
    }
}

} // namespace

void ListDevices(HWND combo, bool audio) {
    WalkDevices(audio ? CLSID_AudioInputDeviceCategory : CLSID_VideoInputDeviceCategory,
                [combo](const WCHAR* name) {
                    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
                    return false;
                });
}

IMoniker* FindDevice(const WCHAR* name) {
    if (name == nullptr) {
        return nullptr;
    }
    return WalkDevices(CLSID_VideoInputDeviceCategory,
                       [name](const WCHAR* friendly) { return SameName(friendly, name); });
}

void NotifyDeviceChanges(void (*notify)(void*), void* context) {
    platform::dshow::SetDeviceChangeNotify(notify, context);
}

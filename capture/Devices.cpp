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

// Visits the friendly name of every device of the category, in enumeration order. The visitor
// returns true to keep the device's moniker, which ends the walk; the kept moniker is returned.
IMoniker* WalkDevices(REFCLSID category, const std::function<bool(const WCHAR*)>& visit) {
    ICreateDevEnum* devices = nullptr;
    if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                         reinterpret_cast<void**>(&devices)) != S_OK) {
        // A success code other than S_OK may still have handed out the object.
        ReleaseAndNull(devices);
        return nullptr;
    }
    IEnumMoniker* monikers = nullptr;
    if (devices->CreateClassEnumerator(category, &monikers, 0) != S_OK) {
        ReleaseAndNull(monikers);
        devices->Release();
        return nullptr;
    }
    IMoniker* kept = nullptr;
    IMoniker* moniker = nullptr;
    ULONG fetched = 0;
    while (kept == nullptr && monikers->Next(1, &moniker, &fetched) == S_OK) {
        bool keep = false;
        IPropertyBag* bag = nullptr;
        if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                   reinterpret_cast<void**>(&bag)) == S_OK) {
            VARIANT name;
            VariantInit(&name);
            if (bag->Read(u"FriendlyName", &name, nullptr) == S_OK && name.vt == VT_BSTR &&
                name.bstrVal != nullptr) {
                keep = visit(name.bstrVal);
            }
            VariantClear(&name);
        }
        ReleaseAndNull(bag);
        if (keep) {
            kept = moniker;
        } else {
            moniker->Release();
        }
        moniker = nullptr;
    }
    // Next may hand out a last moniker with S_FALSE.
    ReleaseAndNull(moniker);
    monikers->Release();
    devices->Release();
    return kept;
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

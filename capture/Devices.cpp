// SPDX-License-Identifier: MIT
// The device walk shared by ListDevices and FindDevice.
#include "capture/Devices.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/ComPtr.h"

namespace {

bool SameName(const WCHAR* a, const WCHAR* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// What the walk hands its visitor of each device: its moniker, friendly name and identity.
using Visitor = std::function<bool(IMoniker*, const WCHAR* name, const std::u16string& identity)>;

// Hands the device's friendly name and identity to the visitor; false when it has no name, else
// what the visitor returns.
bool VisitName(IMoniker* moniker, const Visitor& visit) {
    ComPtr<IPropertyBag> bag;
    if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.Out()) != S_OK) {
        return false;
    }
    bool keep = false;
    VARIANT name;
    VariantInit(&name);
    if (bag->Read(u"FriendlyName", &name, nullptr) == S_OK && name.vt == VT_BSTR &&
        name.bstrVal != nullptr) {
        VARIANT identity;
        VariantInit(&identity);
        std::u16string text;
        if (bag->Read(u"Identity", &identity, nullptr) == S_OK && identity.vt == VT_BSTR &&
            identity.bstrVal != nullptr) {
            text.assign(identity.bstrVal, SysStringLen(identity.bstrVal));
        }
        VariantClear(&identity);
        keep = visit(moniker, name.bstrVal, text);
    }
    VariantClear(&name);
    return keep;
}

// Visits every device of the category, in enumeration order. The visitor returns true to keep
// the device's moniker, which ends the walk; the kept moniker is returned.
IMoniker* WalkDevices(REFCLSID category, const Visitor& visit) {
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
                [combo](IMoniker*, const WCHAR* name, const std::u16string&) {
                    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
                    return false;
                });
}

std::vector<ListedCamera> ListCameras() {
    std::vector<ListedCamera> cameras;
    WalkDevices(CLSID_VideoInputDeviceCategory,
                [&](IMoniker*, const WCHAR* name, const std::u16string& identity) {
                    cameras.push_back({name, identity});
                    return false;
                });
    return cameras;
}

bool SameCamera(const std::u16string& kept, const std::u16string& identity) {
    if (kept.empty()) {
        return false;
    }
    // "serial|key"; either part may be empty.
    const size_t keptBar = kept.find(u'|');
    const size_t bar = identity.find(u'|');
    const std::u16string keptSerial = kept.substr(0, keptBar);
    const std::u16string serial = identity.substr(0, bar);
    if (!keptSerial.empty() && !serial.empty()) {
        return keptSerial == serial;
    }
    // A serial read on one side only (sysfs not yet filled in when it was listed): the key says.
    const std::u16string keptKey = keptBar == std::u16string::npos ? u"" : kept.substr(keptBar + 1);
    const std::u16string key = bar == std::u16string::npos ? u"" : identity.substr(bar + 1);
    return !keptKey.empty() && keptKey == key;
}

IMoniker* FindDevice(const WCHAR* name) {
    return FindDevice(name, nullptr);
}

IMoniker* FindDevice(const WCHAR* name, const WCHAR* identity) {
    if (name == nullptr) {
        return nullptr;
    }
    const std::u16string kept = identity != nullptr ? identity : u"";
    ComPtr<IMoniker> first;
    IMoniker* same =
        WalkDevices(CLSID_VideoInputDeviceCategory,
                    [&](IMoniker* moniker, const WCHAR* friendly, const std::u16string& listed) {
                        if (!SameName(friendly, name)) {
                            return false;
                        }
                        if (kept.empty()) {
                            return true;
                        }
                        if (!first) {
                            moniker->AddRef();
                            first = ComPtr<IMoniker>(moniker);
                        }
                        return SameCamera(kept, listed);
                    });
    return same != nullptr ? same : first.Detach();
}

void NotifyDeviceChanges(void (*notify)(void*), void* context) {
    platform::dshow::SetDeviceChangeNotify(notify, context);
}

std::string OfferedSizes(const WCHAR* name) {
    ComPtr<IMoniker> device(FindDevice(name));
    ComPtr<IBaseFilter> source;
    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IAMStreamConfig> config;
    const DWORD context = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
    int count = 0;
    int size = 0;
    if (!device || device->BindToObject(nullptr, nullptr, IID_IBaseFilter, source.Out()) != S_OK ||
        CoCreateInstance(CLSID_FilterGraph, nullptr, context, IID_IGraphBuilder, graph.Out()) !=
            S_OK ||
        CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, context, IID_ICaptureGraphBuilder2,
                         builder.Out()) != S_OK ||
        builder->SetFiltergraph(graph) != S_OK || graph->AddFilter(source, u"Source") != S_OK ||
        builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source, IID_IAMStreamConfig,
                               config.Out()) != S_OK ||
        config->GetNumberOfCapabilities(&count, &size) != S_OK) {
        return {};
    }
    // Each size once, at the fastest rate of any of its encodings, in the device's order.
    std::vector<std::pair<std::pair<LONG, LONG>, LONG>> sizes;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        if (config->GetStreamCaps(i, &type, nullptr) != S_OK || type == nullptr) {
            continue;
        }
        const VIDEOINFOHEADER* info = nullptr;
        if (type->formattype == FORMAT_VideoInfo && type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
        }
        if (info != nullptr && info->bmiHeader.biWidth > 0 && info->AvgTimePerFrame > 0) {
            const std::pair<LONG, LONG> at{info->bmiHeader.biWidth,
                                           std::abs(info->bmiHeader.biHeight)};
            const auto rate = static_cast<LONG>(10000000LL / info->AvgTimePerFrame);
            auto known = std::find_if(sizes.begin(), sizes.end(),
                                      [&](const auto& entry) { return entry.first == at; });
            if (known == sizes.end()) {
                sizes.push_back({at, rate});
            } else {
                known->second = std::max(known->second, rate);
            }
        }
        DeleteMediaType(type);
    }
    graph->RemoveFilter(source);
    std::string text;
    for (const auto& [at, rate] : sizes) {
        text += (text.empty() ? "" : ", ") + std::to_string(at.first) + "x" +
                std::to_string(at.second) + " at " + std::to_string(rate) + " fps";
    }
    return text;
}

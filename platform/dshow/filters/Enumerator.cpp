// SPDX-License-Identifier: MIT
// The system device enumerator, its monikers and their property bags.
#include "platform/dshow/filters/Enumerator.h"

#include <vector>

#include "platform/dshow/devices/DeviceList.h"
#include "platform/dshow/filters/SourceFilter.h"
#include "platform/dshow/plumbing/Utf16.h"
#include "platform/dshow/synthetic/SyntheticDevice.h"
#include "platform/dshow/testing/CallResults.h"

namespace platform::dshow {

namespace {

class PropertyBag final : public ComObject<IPropertyBag> {
public:
    explicit PropertyBag(std::shared_ptr<Device> device) : m_device(std::move(device)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return QueryFromTable(riid, object,
                              {{&IID_IUnknown, static_cast<IPropertyBag*>(this)},
                               {&IID_IPropertyBag, static_cast<IPropertyBag*>(this)}});
    }

    HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        return UnlessInjected(Call::ReadProperty, [&]() -> HRESULT {
            if (name == nullptr || value == nullptr) {
                return E_POINTER;
            }
            const std::u16string property(name);
            if (property == u"FriendlyName") {
                if (FailsFriendlyName(*m_device)) {
                    return E_FAIL;
                }
                return Text(m_device->Name(), value);
            }
            if (property == u"DevicePath" && !m_device->DevicePath().empty()) {
                return Text(Utf16FromUtf8(m_device->DevicePath().c_str()), value);
            }
            if (property == u"Identity") {
                const std::string identity = m_device->Identity().Text();
                if (!identity.empty()) {
                    return Text(Utf16FromUtf8(identity.c_str()), value);
                }
            }
            return E_INVALIDARG;
        });
    }

    HRESULT Write(LPCOLESTR, VARIANT*) override { return E_ACCESSDENIED; }

private:
    static HRESULT Text(const std::u16string& text, VARIANT* value) {
        if (value->vt != VT_EMPTY && value->vt != VT_BSTR) {
            return E_INVALIDARG;
        }
        BSTR copy = SysAllocStringLen(text.data(), UINT(text.size()));
        if (copy == nullptr) {
            return E_OUTOFMEMORY;
        }
        value->vt = VT_BSTR;
        value->bstrVal = copy;
        return S_OK;
    }

    std::shared_ptr<Device> m_device;
};

class Moniker final : public ComObject<IMoniker> {
public:
    explicit Moniker(std::shared_ptr<Device> device) : m_device(std::move(device)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return QueryFromTable(riid, object,
                              {{&IID_IUnknown, static_cast<IMoniker*>(this)},
                               {&IID_IMoniker, static_cast<IMoniker*>(this)}});
    }

    HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        return UnlessInjected(Call::BindToObject, [&]() -> HRESULT {
            if (!m_device->IsVideo()) {
                return E_NOINTERFACE;
            }
            auto* filter = new SourceFilter(m_device);
            const HRESULT result = filter->QueryInterface(riid, object);
            filter->Release();
            return result;
        });
    }

    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        return UnlessInjected(Call::BindToStorage, [&]() -> HRESULT {
            if (FailsPropertyBag(*m_device)) {
                return E_FAIL;
            }
            auto* bag = new PropertyBag(m_device);
            const HRESULT result = bag->QueryInterface(riid, object);
            bag->Release();
            return result;
        });
    }

private:
    std::shared_ptr<Device> m_device;
};

class EnumMoniker final : public ComObject<IEnumMoniker> {
public:
    explicit EnumMoniker(std::vector<std::shared_ptr<Device>> devices)
        : m_devices(std::move(devices)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return QueryFromTable(riid, object,
                              {{&IID_IUnknown, static_cast<IEnumMoniker*>(this)},
                               {&IID_IEnumMoniker, static_cast<IEnumMoniker*>(this)}});
    }

    HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
        if (monikers == nullptr || (count > 1 && fetched == nullptr)) {
            return E_POINTER;
        }
        ULONG given = 0;
        const HRESULT result = UnlessInjected(Call::EnumNext, [&]() -> HRESULT {
            while (given < count && m_next < m_devices.size()) {
                monikers[given++] = new Moniker(m_devices[m_next++]);
            }
            return given == count ? S_OK : S_FALSE;
        });
        if (FAILED(result)) {
            // A failed call hands out nothing.
            for (ULONG i = 0; i < given; ++i) {
                monikers[i]->Release();
            }
            given = 0;
        }
        if (fetched != nullptr) {
            *fetched = given;
        }
        return result;
    }

    HRESULT Skip(ULONG count) override {
        const size_t left = m_devices.size() - m_next;
        m_next += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }

    HRESULT Reset() override {
        m_next = 0;
        return S_OK;
    }

private:
    std::vector<std::shared_ptr<Device>> m_devices;
    size_t m_next = 0;
};

class SystemDeviceEnum final : public ComObject<ICreateDevEnum> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return QueryFromTable(riid, object,
                              {{&IID_IUnknown, static_cast<ICreateDevEnum*>(this)},
                               {&IID_ICreateDevEnum, static_cast<ICreateDevEnum*>(this)}});
    }

    HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD) override {
        if (enumerator == nullptr) {
            return E_POINTER;
        }
        *enumerator = nullptr;
        return UnlessInjected(Call::CreateClassEnumerator, [&]() -> HRESULT {
            bool audio = false;
            if (category == CLSID_AudioInputDeviceCategory) {
                audio = true;
            } else if (!(category == CLSID_VideoInputDeviceCategory)) {
                return S_FALSE;
            }
            std::vector<std::shared_ptr<Device>> devices = EnumerateDevices(audio);
            // An empty category has no enumerator at all.
            if (devices.empty()) {
                return S_FALSE;
            }
            *enumerator = new EnumMoniker(std::move(devices));
            return S_OK;
        });
    }
};

} // namespace

HRESULT CreateSystemDeviceEnum(REFIID riid, void** object) {
    return UnlessInjected(Call::CreateDeviceEnumerator,
                          [&] { return CreateObject<SystemDeviceEnum>(riid, object); });
}

} // namespace platform::dshow

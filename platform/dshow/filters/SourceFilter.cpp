// SPDX-License-Identifier: MIT
// The source filter: a device's formats as media types, SetFormat's choice, its property page.
#include "platform/dshow/filters/SourceFilter.h"

#include <cstring>

#include "platform/dshow/formats/FormatText.h"
#include "platform/dshow/formats/Formats.h"
#include "platform/dshow/plumbing/Log.h"
#include "platform/dshow/plumbing/Utf16.h"
#include "platform/dshow/testing/CallResults.h"

namespace platform::dshow {

SourceFilter::SourceFilter(std::shared_ptr<Device> device)
    : m_device(std::move(device)), m_identity(m_device->Identity()), m_formats(m_device->Formats()),
      m_current(m_device->CurrentFormat()) {}

HRESULT SourceFilter::QueryInterface(REFIID riid, void** object) {
    return QueryFromTable(riid, object,
                          {{&IID_IUnknown, static_cast<IBaseFilter*>(this)},
                           {&IID_IBaseFilter, static_cast<IBaseFilter*>(this)},
                           {&IID_IAMStreamConfig, static_cast<IAMStreamConfig*>(this)},
                           {&IID_ISpecifyPropertyPages, static_cast<ISpecifyPropertyPages*>(this),
                            &HandUnlessInjected<Call::QueryPropertyPages>},
                           {&IID_IDeviceSource, static_cast<IDeviceSource*>(this)},
                           {&IID_ICaptureDiagnostics, static_cast<ICaptureDiagnostics*>(this)}});
}

HRESULT SourceFilter::GetFormat(AM_MEDIA_TYPE** type) {
    return UnlessInjected(Call::GetFormat, [&]() -> HRESULT {
        if (type == nullptr) {
            return E_POINTER;
        }
        *type = nullptr;
        if (m_current == nullptr) {
            return VFW_E_NOT_CONNECTED;
        }
        *type = MediaTypeFromCaps(m_current.get(), Current()->UsesVideoInfo2());
        return *type != nullptr ? S_OK : E_OUTOFMEMORY;
    });
}

namespace {

// The size and frame interval a media type asks for, and whether its block is a
// VIDEOINFOHEADER2; false when it is no video format block at all.
bool ReadRequest(const AM_MEDIA_TYPE& type, AcceptedFormat& request) {
    if (!(type.majortype == MEDIATYPE_Video) || type.pbFormat == nullptr) {
        return false;
    }
    const BITMAPINFOHEADER* bitmap = nullptr;
    if (type.formattype == FORMAT_VideoInfo && type.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
        bitmap = &info->bmiHeader;
        request.interval = info->AvgTimePerFrame;
    } else if (type.formattype == FORMAT_VideoInfo2 && type.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
        bitmap = &info->bmiHeader;
        request.interval = info->AvgTimePerFrame;
        request.videoInfo2 = true;
    } else {
        return false;
    }
    request.width = bitmap->biWidth;
    request.height = bitmap->biHeight;
    return true;
}

} // namespace

HRESULT SourceFilter::SetFormat(AM_MEDIA_TYPE* type) {
    return UnlessInjected(Call::SetFormat, [&]() -> HRESULT {
        if (type == nullptr) {
            return E_POINTER;
        }
        if (m_connected) {
            return VFW_E_ALREADY_CONNECTED;
        }
        AcceptedFormat request;
        if (!ReadRequest(*type, request)) {
            return VFW_E_INVALIDMEDIATYPE;
        }
        return Choose(type->subtype, request);
    });
}

HRESULT SourceFilter::Choose(const GUID& subtype, const AcceptedFormat& request) {
    FormatChoice choice;
    if (!ChooseFormat(m_formats.get(), subtype, request.width, request.height, request.interval,
                      choice)) {
        m_refusal = Utf8FromUtf16(m_identity.name) + " cannot deliver " +
                    DescribeSize(request.width, request.height, request.interval) + "; it offers " +
                    DescribeFormats(m_formats.get());
        CAPTURE_WARNING("%s refused a format: %s", m_identity.Describe().c_str(),
                        m_refusal.c_str());
        return VFW_E_INVALIDMEDIATYPE;
    }
    m_refusal.clear();
    m_current = std::move(choice.caps);
    m_deliverEvery = choice.deliverEvery;
    RecordAcceptedFormat(request);
    return S_OK;
}

HRESULT SourceFilter::GetNumberOfCapabilities(int* count, int* size) {
    if (count == nullptr || size == nullptr) {
        return E_POINTER;
    }
    *count = static_cast<int>(gst_caps_get_size(m_formats.get()));
    *size = 0;
    return S_OK;
}

HRESULT SourceFilter::GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE*) {
    if (type == nullptr) {
        return E_POINTER;
    }
    *type = nullptr;
    if (index < 0 || guint(index) >= gst_caps_get_size(m_formats.get())) {
        return S_FALSE;
    }
    GstStructure* s = gst_structure_copy(gst_caps_get_structure(m_formats.get(), guint(index)));
    gst_structure_fixate_field_nearest_int(s, "width", G_MAXINT);
    gst_structure_fixate_field_nearest_int(s, "height", G_MAXINT);
    gst_structure_fixate_field_nearest_fraction(s, "framerate", G_MAXINT, 1);
    CapsPtr fixed(gst_caps_fixate(gst_caps_new_full(s, nullptr)));
    *type = MediaTypeFromCaps(fixed.get(), false);
    return *type != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT SourceFilter::GetPages(CAUUID* pages) {
    return UnlessInjected(Call::GetPages, [&]() -> HRESULT {
        if (pages == nullptr) {
            return E_POINTER;
        }
        pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
        if (pages->pElems == nullptr) {
            pages->cElems = 0;
            return E_OUTOFMEMORY;
        }
        pages->pElems[0] = CLSID_DeviceControlsPage;
        pages->cElems = 1;
        return S_OK;
    });
}

std::unique_ptr<ControlSet> SourceFilter::OpenControls() {
    return Current()->OpenControls();
}

std::shared_ptr<Device> SourceFilter::Current() const {
    std::lock_guard<std::mutex> guard(m_deviceLock);
    return m_device;
}

bool SourceFilter::NeedsClockSync() const {
    return Current()->NeedsClockSync();
}

ElementPtr SourceFilter::CreateSource() {
    return Current()->CreateSource(m_current.get());
}

HRESULT SourceFilter::GetReason(BSTR* reason) {
    if (reason == nullptr) {
        return E_POINTER;
    }
    *reason = nullptr;
    if (m_refusal.empty()) {
        return S_FALSE;
    }
    const std::u16string wide = Utf16FromUtf8(m_refusal.c_str());
    *reason = SysAllocStringLen(wide.data(), UINT(wide.size()));
    return *reason != nullptr ? S_OK : E_OUTOFMEMORY;
}

bool SourceFilter::TakeUp(std::shared_ptr<Device> device, std::string& refused) {
    if (!device || m_current == nullptr) {
        refused = "it came back as another device";
        return false;
    }
    // The same size and rate as before, or nothing: the frame layout depends on it.
    CapsPtr formats = device->Formats();
    if (!gst_caps_can_intersect(formats.get(), m_current.get())) {
        CapsPtr usable = UsableFormats(formats.get());
        refused = "it came back without " + DescribeFormats(m_current.get()) + ": it offers " +
                  DescribeFormats(usable.get());
        CAPTURE_WARNING("%s is not taken up again: %s", m_identity.Describe().c_str(),
                        refused.c_str());
        return false;
    }
    std::lock_guard<std::mutex> guard(m_deviceLock);
    m_device = std::move(device);
    return true;
}

} // namespace platform::dshow

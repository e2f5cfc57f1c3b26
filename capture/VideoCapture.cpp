// SPDX-License-Identifier: MIT
// CVideoCapture: the capture graph's call sequence; only exactly S_OK passes a step.
#include "capture/VideoCapture.h"

#include <cstring>
#include <memory>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "capture/Devices.h"
#include "platform/com/ComPtr.h"

namespace {

// Frees a media type handed out by GetFormat, the framework's way.
void FreeFormat(AM_MEDIA_TYPE* type) {
    if (type->cbFormat != 0) {
        CoTaskMemFree(type->pbFormat);
        type->cbFormat = 0;
        type->pbFormat = nullptr;
    }
    if (type->pUnk != nullptr) {
        type->pUnk->Release();
        type->pUnk = nullptr;
    }
    CoTaskMemFree(type);
}

struct FormatFree {
    void operator()(AM_MEDIA_TYPE* type) const { FreeFormat(type); }
};
using FormatPtr = std::unique_ptr<AM_MEDIA_TYPE, FormatFree>;

struct TaskMemFree {
    void operator()(void* block) const { CoTaskMemFree(block); }
};

// Writes the size and frame interval into the format block when it is a Header (of formatType,
// and long enough); false when it is not.
template <class Header>
bool SetSizeAndInterval(AM_MEDIA_TYPE& type, const GUID& formatType, LONG width, LONG height,
                        REFERENCE_TIME interval) {
    if (type.formattype != formatType || type.pbFormat == nullptr ||
        type.cbFormat < sizeof(Header)) {
        return false;
    }
    auto* info = reinterpret_cast<Header*>(type.pbFormat);
    info->bmiHeader.biWidth = width;
    info->bmiHeader.biHeight = height;
    info->AvgTimePerFrame = interval;
    return true;
}

} // namespace

CVideoCapture::CVideoCapture(const platform::dshow::CaptureClocks& clocks)
    : m_lastResult(S_OK), m_clocks(clocks) {}

CVideoCapture::~CVideoCapture() {
    // The graph first, then the interfaces it was built from, all before the heap is trimmed.
    m_graph.Reset();
    m_builder.Reset();
    m_control.Reset();
    m_source.Reset();
    m_grabber.Reset();
    m_grabberFilter.Reset();
    m_renderer.Reset();
#ifdef __GLIBC__
    // The session's graph and frames are gone. Frame-sized buffers freed by the first session
    // raise glibc's mmap threshold, so those of later ones come from its heaps, which keep them
    // once freed: give that back, or the first sessions leave the process 10 MB (640x480) to
    // 38 MB (1920x1080) larger.
    malloc_trim(0);
#endif
}

bool CVideoCapture::Build(ISampleGrabberCB* callback, const WCHAR* deviceName, LONG width,
                          LONG height, LONG rate, const WCHAR* identity) {
    if (!CreateGraph()) {
        return false;
    }
    if (deviceName == nullptr) {
        return false;
    }
    if (!AddSource(deviceName, identity) || !SetStreamFormat(width, height, rate) ||
        !AddGrabber(callback) || !AddRenderer()) {
        return false;
    }
    m_lastResult = m_builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, m_source,
                                           m_grabberFilter, m_renderer);
    return m_lastResult == S_OK;
}

bool CVideoCapture::CreateGraph() {
    const DWORD context = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
    m_lastResult =
        CoCreateInstance(CLSID_FilterGraph, nullptr, context, IID_IGraphBuilder, m_graph.Out());
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, context,
                                    IID_ICaptureGraphBuilder2, m_builder.Out());
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = m_builder->SetFiltergraph(m_graph);
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = m_graph->QueryInterface(IID_IMediaControl, m_control.Out());
    if (m_lastResult != S_OK) {
        return false;
    }
    ComPtr<ICaptureClocks> clocks;
    m_lastResult = m_graph->QueryInterface(IID_ICaptureClocks, clocks.Out());
    if (m_lastResult == S_OK) {
        m_lastResult = clocks->SetClocks(m_clocks);
    }
    return m_lastResult == S_OK;
}

bool CVideoCapture::AddSource(const WCHAR* deviceName, const WCHAR* identity) {
    ComPtr<IMoniker> device(FindDevice(deviceName, identity));
    if (!device) {
        return false;
    }
    m_lastResult = device->BindToObject(nullptr, nullptr, IID_IBaseFilter, m_source.Out());
    device.Reset(); // done with once it gave the filter
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = m_graph->AddFilter(m_source, u"VideoCapture");
    return m_lastResult == S_OK;
}

bool CVideoCapture::SetStreamFormat(LONG width, LONG height, LONG rate) {
    // A success code other than S_OK may still have handed out the interface or the type.
    ComPtr<IAMStreamConfig> config;
    m_lastResult = m_builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, m_source,
                                            IID_IAMStreamConfig, config.Out());
    if (m_lastResult != S_OK) {
        return false;
    }
    AM_MEDIA_TYPE* handed = nullptr;
    m_lastResult = config->GetFormat(&handed);
    const FormatPtr type(handed);
    if (m_lastResult != S_OK || !type) {
        return false;
    }
    // A rate of 0 (or below) has no frame interval; the device is not asked at all.
    if (rate <= 0) {
        return false;
    }
    const REFERENCE_TIME interval = 10000000LL / rate;
    if (!SetSizeAndInterval<VIDEOINFOHEADER>(*type, FORMAT_VideoInfo, width, height, interval) &&
        !SetSizeAndInterval<VIDEOINFOHEADER2>(*type, FORMAT_VideoInfo2, width, height, interval)) {
        return false;
    }
    m_lastResult = config->SetFormat(type.get());
    return m_lastResult == S_OK;
}

bool CVideoCapture::AddGrabber(ISampleGrabberCB* callback) {
    m_lastResult = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IBaseFilter, m_grabberFilter.Out());
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = m_graph->AddFilter(m_grabberFilter, u"SampleGrabber");
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = m_grabberFilter->QueryInterface(IID_ISampleGrabber, m_grabber.Out());
    if (m_lastResult != S_OK) {
        // Held only while this step runs, even when a success code handed it out.
        m_grabber.Reset();
        return false;
    }
    AM_MEDIA_TYPE type;
    std::memset(&type, 0, sizeof type);
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB24;
    m_lastResult = m_grabber->SetMediaType(&type);
    if (m_lastResult == S_OK) {
        m_lastResult = m_grabber->SetOneShot(FALSE);
    }
    if (m_lastResult == S_OK) {
        m_lastResult = m_grabber->SetBufferSamples(TRUE);
    }
    if (m_lastResult == S_OK) {
        m_lastResult = m_grabber->SetCallback(callback, 1);
    }
    m_grabber.Reset();
    return m_lastResult == S_OK;
}

bool CVideoCapture::AddRenderer() {
    m_lastResult = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IBaseFilter, m_renderer.Out());
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = m_graph->AddFilter(m_renderer, u"NullRenderer");
    return m_lastResult == S_OK;
}

bool CVideoCapture::Run() {
    if (m_control == nullptr) {
        return false;
    }
    m_lastResult = m_control->Run();
    return m_lastResult >= 0;
}

bool CVideoCapture::Stop() {
    if (m_control == nullptr) {
        return false;
    }
    m_lastResult = m_control->Stop();
    return m_lastResult == S_OK;
}

bool CVideoCapture::ShowProperties(HWND owner) {
    if (m_source == nullptr) {
        return false;
    }
    ComPtr<ISpecifyPropertyPages> pages;
    m_lastResult = m_source->QueryInterface(IID_ISpecifyPropertyPages, pages.Out());
    if (m_lastResult != S_OK) {
        return false;
    }
    FILTER_INFO info;
    std::memset(&info, 0, sizeof info);
    m_lastResult = m_source->QueryFilterInfo(&info);
    // The graph has one owner, this object: a reference held across the pages' loop would end
    // the graph there when the session went meanwhile.
    if (info.pGraph != nullptr) {
        info.pGraph->Release();
        info.pGraph = nullptr;
    }
    if (m_lastResult != S_OK) {
        return false;
    }
    CAUUID pageList;
    std::memset(&pageList, 0, sizeof pageList);
    m_lastResult = pages->GetPages(&pageList);
    const std::unique_ptr<GUID, TaskMemFree> pageIds(pageList.pElems);
    if (m_lastResult != S_OK) {
        return false;
    }
    IUnknown* object = m_source.Get();
    OleCreatePropertyFrame(owner, 0, 0, info.achName, 1, &object, pageList.cElems, pageList.pElems,
                           0, 0, nullptr);
    return true;
}

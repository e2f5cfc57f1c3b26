// SPDX-License-Identifier: MIT
// CVideoCapture: the capture graph's call sequence; only exactly S_OK passes a step.
#include "capture/VideoCapture.h"

#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "capture/Devices.h"

namespace {

template <class T> void ReleaseAndNull(T*& pointer) {
    if (pointer != nullptr) {
        pointer->Release();
        pointer = nullptr;
    }
}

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

} // namespace

CVideoCapture::CVideoCapture()
    : m_lastResult(S_OK), m_graph(nullptr), m_builder(nullptr), m_control(nullptr),
      m_source(nullptr), m_grabberFilter(nullptr), m_renderer(nullptr), m_grabber(nullptr) {}

CVideoCapture::~CVideoCapture() {
    ReleaseAndNull(m_graph);
    ReleaseAndNull(m_builder);
    ReleaseAndNull(m_control);
    ReleaseAndNull(m_source);
    ReleaseAndNull(m_grabber);
    ReleaseAndNull(m_grabberFilter);
    ReleaseAndNull(m_renderer);
#ifdef __GLIBC__
    // The session's graph and frames are gone. Frame-sized buffers freed by the first session
    // raise glibc's mmap threshold, so those of later ones come from its heaps, which keep them
    // once freed: give that back, or the first sessions leave the process 10 MB (640x480) to
    // 38 MB (1920x1080) larger.
    malloc_trim(0);
#endif
}

bool CVideoCapture::Build(ISampleGrabberCB* callback, const WCHAR* deviceName, LONG width,
                          LONG height, LONG rate) {
    if (!CreateGraph()) {
        return false;
    }
    if (deviceName == nullptr) {
        return false;
    }
    if (!AddSource(deviceName) || !SetStreamFormat(width, height, rate) || !AddGrabber(callback) ||
        !AddRenderer()) {
        return false;
    }
    m_lastResult = m_builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, m_source,
                                           m_grabberFilter, m_renderer);
    return m_lastResult == S_OK;
}

bool CVideoCapture::CreateGraph() {
    const DWORD context = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
    m_lastResult = CoCreateInstance(CLSID_FilterGraph, nullptr, context, IID_IGraphBuilder,
                                    reinterpret_cast<void**>(&m_graph));
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult =
        CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, context, IID_ICaptureGraphBuilder2,
                         reinterpret_cast<void**>(&m_builder));
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = m_builder->SetFiltergraph(m_graph);
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_control));
    return m_lastResult == S_OK;
}

bool CVideoCapture::AddSource(const WCHAR* deviceName) {
    IMoniker* device = FindDevice(deviceName);
    if (device == nullptr) {
        return false;
    }
    m_lastResult = device->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                        reinterpret_cast<void**>(&m_source));
    device->Release();
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = m_graph->AddFilter(m_source, u"VideoCapture");
    return m_lastResult == S_OK;
}

bool CVideoCapture::SetStreamFormat(LONG width, LONG height, LONG rate) {
    IAMStreamConfig* config = nullptr;
    m_lastResult = m_builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, m_source,
                                            IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    if (m_lastResult != S_OK) {
        // A success code other than S_OK may still have handed out the interface.
        ReleaseAndNull(config);
        return false;
    }
    AM_MEDIA_TYPE* type = nullptr;
    m_lastResult = config->GetFormat(&type);
    if (m_lastResult != S_OK) {
        if (type != nullptr) {
            FreeFormat(type);
        }
        config->Release();
        return false;
    }
    bool ok = false;
    // A rate of 0 (or below) has no frame interval; the device is not asked at all.
    if (rate > 0 && type != nullptr) {
        const REFERENCE_TIME interval = 10000000LL / rate;
        if (type->formattype == FORMAT_VideoInfo && type->pbFormat != nullptr &&
            type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
            info->bmiHeader.biWidth = width;
            info->bmiHeader.biHeight = height;
            info->AvgTimePerFrame = interval;
            m_lastResult = config->SetFormat(type);
            ok = m_lastResult == S_OK;
        } else if (type->formattype == FORMAT_VideoInfo2 && type->pbFormat != nullptr &&
                   type->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
            auto* info = reinterpret_cast<VIDEOINFOHEADER2*>(type->pbFormat);
            info->bmiHeader.biWidth = width;
            info->bmiHeader.biHeight = height;
            info->AvgTimePerFrame = interval;
            m_lastResult = config->SetFormat(type);
            ok = m_lastResult == S_OK;
        }
    }
    if (type != nullptr) {
        FreeFormat(type);
    }
    config->Release();
    return ok;
}

bool CVideoCapture::AddGrabber(ISampleGrabberCB* callback) {
    m_lastResult = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IBaseFilter, reinterpret_cast<void**>(&m_grabberFilter));
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult = m_graph->AddFilter(m_grabberFilter, u"SampleGrabber");
    if (m_lastResult != S_OK) {
        return false;
    }
    m_lastResult =
        m_grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&m_grabber));
    if (m_lastResult != S_OK) {
        // Held only while this step runs, even when a success code handed it out.
        ReleaseAndNull(m_grabber);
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
    ReleaseAndNull(m_grabber);
    return m_lastResult == S_OK;
}

bool CVideoCapture::AddRenderer() {
    m_lastResult = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IBaseFilter, reinterpret_cast<void**>(&m_renderer));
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
    ISpecifyPropertyPages* pages = nullptr;
    m_lastResult =
        m_source->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages));
    if (m_lastResult != S_OK) {
        ReleaseAndNull(pages);
        return false;
    }
    FILTER_INFO info;
    std::memset(&info, 0, sizeof info);
    m_lastResult = m_source->QueryFilterInfo(&info);
    if (m_lastResult != S_OK) {
        pages->Release();
        ReleaseAndNull(info.pGraph);
        return false;
    }
    CAUUID pageList;
    std::memset(&pageList, 0, sizeof pageList);
    m_lastResult = pages->GetPages(&pageList);
    if (m_lastResult != S_OK) {
        pages->Release();
        ReleaseAndNull(info.pGraph);
        CoTaskMemFree(pageList.pElems);
        return false;
    }
    pages->Release();
    OleCreatePropertyFrame(owner, 0, 0, info.achName, 1, reinterpret_cast<IUnknown**>(&m_source),
                           pageList.cElems, pageList.pElems, 0, 0, nullptr);
    CoTaskMemFree(pageList.pElems);
    ReleaseAndNull(info.pGraph);
    return true;
}

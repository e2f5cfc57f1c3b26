// SPDX-License-Identifier: MIT
// The sample grabber: every frame as bottom-up BGR to BufferCB, and what it keeps of the last one.
#include "platform/dshow/filters/SampleGrabber.h"

#include <cstring>

#include "platform/dshow/testing/CallResults.h"

namespace platform::dshow {

SampleGrabber::~SampleGrabber() {
    if (ISampleGrabberCB* callback = m_callback.exchange(nullptr)) {
        callback->Release();
    }
}

HRESULT SampleGrabber::QueryInterface(REFIID riid, void** object) {
    return QueryFromTable(riid, object,
                          {{&IID_IUnknown, static_cast<IBaseFilter*>(this)},
                           {&IID_IBaseFilter, static_cast<IBaseFilter*>(this)},
                           {&IID_ISampleGrabber, static_cast<ISampleGrabber*>(this),
                            &HandUnlessInjected<Call::QuerySampleGrabber>}});
}

HRESULT SampleGrabber::SetOneShot(BOOL oneShot) {
    return UnlessInjected(Call::SetOneShot, [&] {
        m_oneShot = oneShot != FALSE;
        return S_OK;
    });
}

HRESULT SampleGrabber::SetMediaType(const AM_MEDIA_TYPE* type) {
    return UnlessInjected(Call::SetMediaType, [&]() -> HRESULT {
        if (type == nullptr) {
            return E_POINTER;
        }
        m_majortype = type->majortype;
        m_subtype = type->subtype;
        return S_OK;
    });
}

bool SampleGrabber::AcceptsRgb24() const {
    return (m_majortype == GUID_NULL || m_majortype == MEDIATYPE_Video) &&
           (m_subtype == GUID_NULL || m_subtype == MEDIASUBTYPE_RGB24);
}

HRESULT SampleGrabber::GetConnectedMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) {
        return E_POINTER;
    }
    if (m_width <= 0 || m_height <= 0) {
        return VFW_E_NOT_CONNECTED;
    }
    std::memset(type, 0, sizeof *type);
    auto* info = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (info == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memset(info, 0, sizeof *info);
    info->AvgTimePerFrame = m_deliverEvery;
    info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->bmiHeader.biWidth = m_width;
    info->bmiHeader.biHeight = m_height;
    info->bmiHeader.biPlanes = 1;
    info->bmiHeader.biBitCount = 24;
    info->bmiHeader.biCompression = BI_RGB;
    info->bmiHeader.biSizeImage = DWORD(m_width) * DWORD(m_height) * 3;
    type->majortype = MEDIATYPE_Video;
    type->subtype = MEDIASUBTYPE_RGB24;
    type->bFixedSizeSamples = TRUE;
    type->lSampleSize = info->bmiHeader.biSizeImage;
    type->formattype = FORMAT_VideoInfo;
    type->cbFormat = sizeof(VIDEOINFOHEADER);
    type->pbFormat = reinterpret_cast<BYTE*>(info);
    return S_OK;
}

HRESULT SampleGrabber::SetBufferSamples(BOOL buffer) {
    return UnlessInjected(Call::SetBufferSamples, [&] {
        m_bufferSamples = buffer != FALSE;
        return S_OK;
    });
}

HRESULT SampleGrabber::GetCurrentBuffer(LONG* size, LONG* buffer) {
    if (size == nullptr) {
        return E_POINTER;
    }
    if (!m_bufferSamples) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(m_frameLock);
    if (!m_frameValid) {
        return VFW_E_WRONG_STATE;
    }
    const LONG bytes = static_cast<LONG>(m_frame.size());
    if (buffer == nullptr) {
        *size = bytes;
        return S_OK;
    }
    if (*size < bytes) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(buffer, m_frame.data(), m_frame.size());
    *size = bytes;
    return S_OK;
}

HRESULT SampleGrabber::GetCurrentSample(IMediaSample** sample) {
    if (sample != nullptr) {
        *sample = nullptr;
    }
    return E_NOTIMPL;
}

HRESULT SampleGrabber::SetCallback(ISampleGrabberCB* callback, LONG which) {
    return UnlessInjected(Call::SetCallback, [&]() -> HRESULT {
        // Samples as media sample objects are not carried; frames go to BufferCB.
        if (callback != nullptr && which != 1) {
            return E_NOTIMPL;
        }
        if (callback != nullptr) {
            callback->AddRef();
        }
        if (ISampleGrabberCB* old = m_callback.exchange(callback)) {
            old->Release();
        }
        return S_OK;
    });
}

namespace {

void DeleteLink(gpointer data) {
    delete static_cast<std::shared_ptr<SinkLink>*>(data);
}

} // namespace

ElementPtr SampleGrabber::CreateSink(LONG width, LONG height, REFERENCE_TIME deliverEvery,
                                     bool sync, const std::shared_ptr<SinkLink>& link) {
    ElementPtr sink = Adopt(gst_element_factory_make("appsink", "grabber"));
    if (!sink) {
        return nullptr;
    }
    m_width = width;
    m_height = height;
    m_deliverEvery = deliverEvery;
    {
        std::lock_guard<std::mutex> guard(m_frameLock);
        m_frame.assign(size_t(width) * size_t(height) * 3, 0);
        m_frameValid = false;
    }
    CapsPtr caps(gst_caps_from_string(FramePath::DirectFormats()));
    // Nothing is kept back: no last-sample reference, frames are taken as they come.
    g_object_set(sink.get(), "caps", caps.get(), "sync", gboolean(sync), "max-buffers", 1u, "drop",
                 FALSE, "enable-last-sample", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &SampleGrabber::OnNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks,
                               new std::shared_ptr<SinkLink>(link), &DeleteLink);
    return sink;
}

void SampleGrabber::Restart() {
    m_nextDue = GST_CLOCK_TIME_NONE;
    m_timed = true;
    m_done = false;
}

GstFlowReturn SampleGrabber::OnNewSample(GstAppSink* sink, gpointer data) {
    const SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample) {
        return GST_FLOW_EOS;
    }
    SinkLink& link = **static_cast<std::shared_ptr<SinkLink>*>(data);
    GstFlowReturn result = GST_FLOW_OK;
    {
        std::lock_guard<std::mutex> guard(link.lock);
        if (link.grabber != nullptr) {
            bool delivered = false;
            try {
                result = link.grabber->Deliver(sample.get(), &delivered);
            } catch (...) {
                // Nothing may unwind into GStreamer's C frames: the frame is dropped, the next
                // comes.
            }
            // A frame that reached the callback counts as the first, whatever became of it.
            if (delivered && link.firstFrame) {
                link.firstFrame();
                link.firstFrame = nullptr;
            }
        }
    }
    return result;
}

bool SampleGrabber::Due(GstClockTime pts) {
    if (m_deliverEvery <= 0) {
        return true;
    }
    // Some sources stamp only their first frame (PipeWire's does): the others are thinned by
    // the time they arrive.
    const bool timed = GST_CLOCK_TIME_IS_VALID(pts);
    if (!timed) {
        pts = GstClockTime(g_get_monotonic_time()) * GST_USECOND;
    }
    if (timed != m_timed) {
        m_timed = timed;
        m_nextDue = GST_CLOCK_TIME_NONE;
    }
    const GstClockTime interval = GstClockTime(m_deliverEvery) * 100;
    // A little early still counts, so timestamp jitter does not cost a frame.
    const GstClockTime slack = interval / 16;
    if (GST_CLOCK_TIME_IS_VALID(m_nextDue) && pts + slack < m_nextDue) {
        return false;
    }
    // After a gap, count afresh from this frame instead of delivering a burst.
    if (!GST_CLOCK_TIME_IS_VALID(m_nextDue) || pts > m_nextDue + interval) {
        m_nextDue = pts;
    }
    m_nextDue += interval;
    return true;
}

GstFlowReturn SampleGrabber::Deliver(GstSample* sample, bool* delivered) {
    if (m_oneShot && m_done) {
        return GST_FLOW_OK;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (buffer == nullptr || caps == nullptr) {
        return GST_FLOW_OK;
    }
    if (!FollowCaps(caps)) {
        return GST_FLOW_NOT_NEGOTIATED;
    }
    // Frames of another size than the one set would break the frame layout: skip them.
    if (m_path.Width() != m_width || m_path.Height() != m_height) {
        return GST_FLOW_OK;
    }
    if (!Due(GST_BUFFER_PTS(buffer))) {
        return GST_FLOW_OK;
    }
    uint8_t* frame = Keep(buffer);
    if (frame == nullptr) {
        return GST_FLOW_OK;
    }
    m_done = true;
    if (delivered != nullptr) {
        *delivered = true;
    }
    CallBufferCB(buffer, frame);
    return GST_FLOW_OK;
}

bool SampleGrabber::FollowCaps(GstCaps* caps) {
    if (caps != m_pathCaps.get()) {
        m_pathCaps.reset(gst_caps_ref(caps));
        if (!m_path.Configure(caps)) {
            m_pathCaps.reset();
            return false;
        }
    }
    return true;
}

uint8_t* SampleGrabber::Keep(GstBuffer* buffer) {
    std::lock_guard<std::mutex> guard(m_frameLock);
    if (m_frame.size() != m_path.FrameBytes() || !m_path.Convert(buffer, m_frame.data())) {
        return nullptr;
    }
    m_frameValid = true;
    return m_frame.data();
}

void SampleGrabber::CallBufferCB(GstBuffer* buffer, uint8_t* frame) {
    if (ISampleGrabberCB* callback = m_callback.load()) {
        const double time = GST_BUFFER_PTS_IS_VALID(buffer)
                                ? double(GST_BUFFER_PTS(buffer)) / double(GST_SECOND)
                                : 0.0;
        callback->BufferCB(time, frame, static_cast<LONG>(m_path.FrameBytes()));
    }
}

HRESULT CreateSampleGrabber(REFIID riid, void** object) {
    return UnlessInjected(Call::CreateSampleGrabber,
                          [&] { return CreateObject<SampleGrabber>(riid, object); });
}

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// The filter graph's faces: its filters, its media control, its events and its diagnostics.
#include "platform/dshow/FilterGraph.h"

#include <chrono>
#include <string>

#include "platform/dshow/Log.h"
#include "platform/dshow/NullRenderer.h"
#include "platform/dshow/SourceFilter.h"
#include "platform/dshow/TestHooks.h"
#include "platform/dshow/Utf16.h"

namespace platform::dshow {

FilterGraph::~FilterGraph() {
    // Nothing waits here for a device that is slow to let go: its pipeline's thread does.
    EndEverything(false);
    for (auto& entry : m_filters) {
        entry.filter->JoinFilterGraph(nullptr, nullptr);
        entry.filter->Release();
    }
}

HRESULT FilterGraph::QueryInterface(REFIID riid, void** object) {
    return QueryFromTable(riid, object,
                          {{&IID_IUnknown, static_cast<IGraphBuilder*>(this)},
                           {&IID_IFilterGraph, static_cast<IGraphBuilder*>(this)},
                           {&IID_IGraphBuilder, static_cast<IGraphBuilder*>(this)},
                           {&IID_IMediaControl, static_cast<IMediaControl*>(this),
                            &HandUnlessInjected<Call::QueryMediaControl>},
                           {&IID_IMediaEventEx, static_cast<IMediaEventEx*>(this)},
                           {&IID_ICaptureDiagnostics, static_cast<ICaptureDiagnostics*>(this)}});
}

HRESULT FilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
    return UnlessInjected(Call::AddFilter, [&]() -> HRESULT {
        if (filter == nullptr) {
            return E_POINTER;
        }
        for (const auto& entry : m_filters) {
            if (entry.filter == filter) {
                return E_INVALIDARG;
            }
        }
        std::u16string unique = name != nullptr ? std::u16string(name) : std::u16string();
        HRESULT result = S_OK;
        for (int n = 1; Named(unique); ++n) {
            unique = (name != nullptr ? std::u16string(name) : std::u16string()) + u" " +
                     Utf16FromUtf8(std::to_string(n).c_str());
            result = VFW_S_DUPLICATE_NAME;
        }
        filter->AddRef();
        m_filters.push_back({filter, unique});
        filter->JoinFilterGraph(this, unique.c_str());
        return result;
    });
}

HRESULT FilterGraph::RemoveFilter(IBaseFilter* filter) {
    for (auto it = m_filters.begin(); it != m_filters.end(); ++it) {
        if (it->filter == filter) {
            if (m_connected) {
                return VFW_E_WRONG_STATE;
            }
            filter->JoinFilterGraph(nullptr, nullptr);
            filter->Release();
            m_filters.erase(it);
            return S_OK;
        }
    }
    return VFW_E_NOT_IN_GRAPH;
}

bool FilterGraph::Named(const std::u16string& name) const {
    for (const auto& entry : m_filters) {
        if (entry.name == name) {
            return true;
        }
    }
    return false;
}

HRESULT FilterGraph::Run() {
    return UnlessInjected(Call::Run, [&] { return RunConnected(); });
}

HRESULT FilterGraph::RunConnected() {
    if (!m_connected) {
        return VFW_E_NOT_CONNECTED;
    }
    EndEverything(true);
    SetDiagnosis({});
    const HRESULT built = BeginRun();
    if (built != S_OK) {
        SetDiagnosis("its pipeline could not be built");
        return built;
    }
    const RunNews news = AwaitFirstMoment();
    if (news.failed) {
        CAPTURE_WARNING("%s did not start: %s", m_source->Identity().Describe().c_str(),
                        news.reason.c_str());
        SetDiagnosis(news.reason);
        EndRun();
        return E_FAIL;
    }
    StartWatch(news.frame);
    return news.frame ? S_OK : S_FALSE;
}

HRESULT FilterGraph::Stop() {
    return UnlessInjected(Call::Stop, [&]() -> HRESULT {
        EndEverything(true);
        return S_OK;
    });
}

HRESULT FilterGraph::GetState(LONG, OAFilterState* state) {
    if (state == nullptr) {
        return E_POINTER;
    }
    *state = m_running ? State_Running : State_Stopped;
    return S_OK;
}

HRESULT FilterGraph::GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeoutMs) {
    if (code == nullptr || param1 == nullptr || param2 == nullptr) {
        return E_POINTER;
    }
    std::unique_lock<std::mutex> guard(m_shared->lock);
    if (!m_shared->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                                    [&] { return !m_shared->events.empty(); })) {
        return E_ABORT;
    }
    const GraphEvent event = m_shared->events.front();
    m_shared->events.pop_front();
    *code = event.code;
    *param1 = event.param1;
    *param2 = event.param2;
    return S_OK;
}

HRESULT FilterGraph::SetNotifyCallback(void (*notify)(void*), void* context) {
    std::lock_guard<std::mutex> guard(m_notifyLock);
    m_notify = notify;
    m_notifyContext = context;
    return S_OK;
}

HRESULT FilterGraph::GetReason(BSTR* reason) {
    if (reason == nullptr) {
        return E_POINTER;
    }
    *reason = nullptr;
    std::string text;
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        text = m_shared->diagnosis;
    }
    if (text.empty()) {
        return FiltersReason(reason);
    }
    const std::u16string wide = Utf16FromUtf8(text.c_str());
    *reason = SysAllocStringLen(wide.data(), UINT(wide.size()));
    return *reason != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The first reason one of the filters gives; S_FALSE when none has one.
HRESULT FilterGraph::FiltersReason(BSTR* reason) {
    for (const auto& entry : m_filters) {
        ICaptureDiagnostics* filter = nullptr;
        if (entry.filter->QueryInterface(IID_ICaptureDiagnostics,
                                         reinterpret_cast<void**>(&filter)) == S_OK) {
            const HRESULT result = filter->GetReason(reason);
            filter->Release();
            if (result == S_OK) {
                return S_OK;
            }
        }
    }
    return S_FALSE;
}

HRESULT FilterGraph::Connect(SourceFilter* source, SampleGrabber* grabber, NullRenderer*) {
    if (m_connected) {
        return VFW_E_ALREADY_CONNECTED;
    }
    const GstCaps* format = source->Format();
    if (format == nullptr || !grabber->AcceptsRgb24()) {
        return VFW_E_CANNOT_CONNECT;
    }
    const GstStructure* s = gst_caps_get_structure(format, 0);
    if (!gst_structure_get_int(s, "width", &m_width) ||
        !gst_structure_get_int(s, "height", &m_height)) {
        return VFW_E_CANNOT_CONNECT;
    }
    m_jpeg = gst_structure_has_name(s, "image/jpeg");
    m_source = source;
    m_grabber = grabber;
    // A trial build: the chain links now or never. It never leaves the NULL state.
    ElementPtr trial;
    bool pipewire = false;
    const HRESULT result = BuildPipeline(0, trial, pipewire);
    m_link.reset();
    m_arrivals.reset();
    if (result != S_OK) {
        gchar* caps = gst_caps_to_string(format);
        CAPTURE_WARNING("%s cannot be connected in %s", source->Identity().Describe().c_str(),
                        caps);
        g_free(caps);
        m_source = nullptr;
        m_grabber = nullptr;
        return result;
    }
    m_connected = true;
    source->MarkConnected();
    return S_OK;
}

void FilterGraph::SetDiagnosis(const std::string& reason) {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->diagnosis = reason;
}

void FilterGraph::TellLostAgain(const std::string& reason) {
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        if (m_shared->diagnosis == reason) {
            return;
        }
        m_shared->diagnosis = reason;
    }
    Post(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(m_source), 0);
}

void FilterGraph::Post(LONG code, LONG_PTR param1, LONG_PTR param2) {
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        m_shared->events.push_back({code, param1, param2});
        m_shared->changed.notify_all();
    }
    std::lock_guard<std::mutex> guard(m_notifyLock);
    if (m_notify != nullptr) {
        m_notify(m_notifyContext);
    }
}

HRESULT CreateFilterGraph(REFIID riid, void** object) {
    return UnlessInjected(Call::CreateFilterGraph,
                          [&] { return CreateObject<FilterGraph>(riid, object); });
}

} // namespace platform::dshow

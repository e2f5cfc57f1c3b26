// SPDX-License-Identifier: MIT
// The filter graph with its media control (a GStreamer pipeline), and the capture graph builder.
#include "platform/dshow/Filters.h"

#include <atomic>
#include <string>
#include <vector>

namespace orvelle::dshow {

namespace {

// What the bus tells about a running pipeline. Messages are dropped as they are posted, so
// nothing piles up over a long run; an error (a camera unplugged, say) is only remembered.
struct BusWatch {
    std::atomic<bool> failed{false};
};

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        static_cast<BusWatch*>(data)->failed = true;
    }
    // A dropped message is the handler's to free; each one holds its source, and so the
    // whole pipeline, alive.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// How long Run waits for a camera's first frame (or its failure) before it calls it starting.
constexpr gint64 StartWait = 4 * G_USEC_PER_SEC;

void DeleteBusWatch(gpointer data) {
    delete static_cast<BusWatch*>(data);
}

class FilterGraph final : public ComObject<IGraphBuilder, IMediaControl> {
public:
    ~FilterGraph() override {
        TearDown();
        for (auto& entry : m_filters) {
            entry.filter->JoinFilterGraph(nullptr, nullptr);
            entry.filter->Release();
        }
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
            return Hand(static_cast<IGraphBuilder*>(this), object);
        }
        if (riid == IID_IMediaControl) {
            return Guarded(Call::QueryMediaControl,
                           [&] { return Hand(static_cast<IMediaControl*>(this), object); });
        }
        return E_NOINTERFACE;
    }

    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
        return Guarded(Call::AddFilter, [&]() -> HRESULT {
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

    HRESULT RemoveFilter(IBaseFilter* filter) override {
        for (auto it = m_filters.begin(); it != m_filters.end(); ++it) {
            if (it->filter == filter) {
                if (m_pipeline) {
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

    HRESULT Run() override {
        return Guarded(Call::Run, [&]() -> HRESULT {
            if (!m_pipeline) {
                return VFW_E_NOT_CONNECTED;
            }
            m_grabber->Restart();
            m_busWatch->failed = false;
            if (gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING) ==
                GST_STATE_CHANGE_FAILURE) {
                // The device could not be opened or is gone: leave nothing half started.
                gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
                return E_FAIL;
            }
            return AwaitRunning();
        });
    }

    HRESULT Pause() override {
        if (!m_pipeline) {
            return VFW_E_NOT_CONNECTED;
        }
        return gst_element_set_state(m_pipeline.get(), GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE
                   ? E_FAIL
                   : S_OK;
    }

    HRESULT Stop() override {
        return Guarded(Call::Stop, [&]() -> HRESULT {
            if (!m_pipeline) {
                return S_OK;
            }
            // Setting NULL joins the streaming threads: no BufferCB runs once this returns.
            return gst_element_set_state(m_pipeline.get(), GST_STATE_NULL) ==
                           GST_STATE_CHANGE_FAILURE
                       ? E_FAIL
                       : S_OK;
        });
    }

    HRESULT GetState(LONG, OAFilterState* state) override {
        if (state == nullptr) {
            return E_POINTER;
        }
        *state = State_Stopped;
        if (m_pipeline) {
            GstState current = GST_STATE_NULL;
            GstState pending = GST_STATE_VOID_PENDING;
            gst_element_get_state(m_pipeline.get(), &current, &pending, 0);
            const GstState target = pending != GST_STATE_VOID_PENDING ? pending : current;
            *state = target == GST_STATE_PLAYING  ? State_Running
                     : target == GST_STATE_PAUSED ? State_Paused
                                                  : State_Stopped;
        }
        return S_OK;
    }

    HRESULT Connect(SourceFilter* source, SampleGrabber* grabber, NullRenderer* renderer);

private:
    struct Entry {
        IBaseFilter* filter; // one reference
        std::u16string name;
    };

    bool Named(const std::u16string& name) const {
        for (const auto& entry : m_filters) {
            if (entry.name == name) {
                return true;
            }
        }
        return false;
    }

    // A camera held by another program, or one that refuses the format once it streams, fails
    // on the streaming thread after the state change has begun: wait for the first frame or
    // such an error, so that Run can tell a camera that runs from one that never will. A camera
    // that is merely slow (a capture card without a signal) is still starting: S_FALSE.
    HRESULT AwaitRunning() {
        const gint64 deadline = g_get_monotonic_time() + StartWait;
        for (;;) {
            GstState state = GST_STATE_NULL;
            const GstStateChangeReturn change =
                gst_element_get_state(m_pipeline.get(), &state, nullptr, 20 * GST_MSECOND);
            if (change == GST_STATE_CHANGE_FAILURE || m_busWatch->failed) {
                gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
                return E_FAIL;
            }
            if (change != GST_STATE_CHANGE_ASYNC && state == GST_STATE_PLAYING) {
                return S_OK;
            }
            if (g_get_monotonic_time() >= deadline) {
                return S_FALSE;
            }
        }
    }

    void TearDown() {
        if (m_pipeline) {
            gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
            m_pipeline.reset();
        }
    }

    std::vector<Entry> m_filters;
    ElementPtr m_pipeline;
    SampleGrabber* m_grabber = nullptr; // one of m_filters while m_pipeline exists
    BusWatch* m_busWatch = nullptr;     // owned by the pipeline's bus while m_pipeline exists
};

// Builds source ! caps [! jpegdec] ! videoconvert ! appsink. The converter only works when
// the device's raw format is not one the frame path takes as it is; otherwise it passes through.
HRESULT FilterGraph::Connect(SourceFilter* source, SampleGrabber* grabber, NullRenderer*) {
    if (m_pipeline) {
        return VFW_E_ALREADY_CONNECTED;
    }
    const GstCaps* format = source->Format();
    if (format == nullptr || !grabber->AcceptsRgb24()) {
        return VFW_E_CANNOT_CONNECT;
    }
    const GstStructure* s = gst_caps_get_structure(format, 0);
    gint width = 0;
    gint height = 0;
    if (!gst_structure_get_int(s, "width", &width) ||
        !gst_structure_get_int(s, "height", &height)) {
        return VFW_E_CANNOT_CONNECT;
    }
    const bool jpeg = gst_structure_has_name(s, "image/jpeg");

    ElementPtr pipeline = Adopt(gst_pipeline_new("capture"));
    ElementPtr device = source->CreateSource();
    ElementPtr filter = Adopt(gst_element_factory_make("capsfilter", "format"));
    ElementPtr decoder = jpeg ? Adopt(gst_element_factory_make("jpegdec", "decoder")) : nullptr;
    ElementPtr convert = Adopt(gst_element_factory_make("videoconvert", "convert"));
    ElementPtr sink =
        grabber->CreateSink(width, height, source->DeliverEvery(), source->NeedsClockSync());
    if (!pipeline || !device || !filter || (jpeg && !decoder) || !convert || !sink) {
        return VFW_E_CANNOT_CONNECT;
    }
    g_object_set(filter.get(), "caps", format, nullptr);
    std::vector<GstElement*> chain{device.get(), filter.get()};
    if (decoder) {
        chain.push_back(decoder.get());
    }
    chain.push_back(convert.get());
    chain.push_back(sink.get());
    for (GstElement* element : chain) {
        // The bin takes a reference of its own; ours go when this returns.
        if (!gst_bin_add(GST_BIN(pipeline.get()), element)) {
            return VFW_E_CANNOT_CONNECT;
        }
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        if (!gst_element_link(chain[i - 1], chain[i])) {
            return VFW_E_CANNOT_CONNECT;
        }
    }
    BusPtr bus(gst_element_get_bus(pipeline.get()));
    m_busWatch = new BusWatch;
    gst_bus_set_sync_handler(bus.get(), &OnBusMessage, m_busWatch, &DeleteBusWatch);

    m_pipeline = std::move(pipeline);
    m_grabber = grabber;
    source->MarkConnected();
    return S_OK;
}

class CaptureGraphBuilder final : public ComObject<ICaptureGraphBuilder2> {
public:
    ~CaptureGraphBuilder() override {
        if (m_graph != nullptr) {
            m_graph->Release();
        }
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_ICaptureGraphBuilder2) {
            return Hand(static_cast<ICaptureGraphBuilder2*>(this), object);
        }
        return E_NOINTERFACE;
    }

    HRESULT SetFiltergraph(IGraphBuilder* graph) override {
        return Guarded(Call::SetFiltergraph, [&]() -> HRESULT {
            if (graph == nullptr) {
                return E_POINTER;
            }
            if (m_graph != nullptr) {
                return E_UNEXPECTED;
            }
            graph->AddRef();
            m_graph = graph;
            return S_OK;
        });
    }

    HRESULT GetFiltergraph(IGraphBuilder** graph) override {
        if (graph == nullptr) {
            return E_POINTER;
        }
        *graph = m_graph;
        if (m_graph == nullptr) {
            return E_UNEXPECTED;
        }
        m_graph->AddRef();
        return S_OK;
    }

    HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                          void** object) override {
        return Guarded(Call::FindInterface, [&]() -> HRESULT {
            if (object == nullptr) {
                return E_POINTER;
            }
            *object = nullptr;
            if (filter == nullptr) {
                return E_POINTER;
            }
            if ((category != nullptr && !(*category == PIN_CATEGORY_CAPTURE)) ||
                (type != nullptr && !(*type == MEDIATYPE_Video))) {
                return E_NOINTERFACE;
            }
            // The capture output's interfaces live on the source filter itself.
            if (dynamic_cast<SourceFilter*>(filter) == nullptr) {
                return E_NOINTERFACE;
            }
            return filter->QueryInterface(riid, object);
        });
    }

    HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                         IBaseFilter* intermediate, IBaseFilter* sink) override {
        return Guarded(Call::RenderStream, [&]() -> HRESULT {
            if (m_graph == nullptr) {
                return E_UNEXPECTED;
            }
            if (source == nullptr) {
                return E_POINTER;
            }
            if ((category != nullptr && !(*category == PIN_CATEGORY_CAPTURE)) ||
                (type != nullptr && !(*type == MEDIATYPE_Video))) {
                return E_INVALIDARG;
            }
            IBaseFilter* sourceFilter = nullptr;
            if (source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&sourceFilter)) !=
                S_OK) {
                return E_INVALIDARG;
            }
            auto* device = dynamic_cast<SourceFilter*>(sourceFilter);
            sourceFilter->Release();
            auto* grabber = dynamic_cast<SampleGrabber*>(intermediate);
            auto* renderer = dynamic_cast<NullRenderer*>(sink);
            auto* graph = dynamic_cast<FilterGraph*>(m_graph);
            if (device == nullptr || grabber == nullptr || renderer == nullptr ||
                graph == nullptr) {
                return VFW_E_CANNOT_CONNECT;
            }
            IFilterGraph* mine = static_cast<IGraphBuilder*>(graph);
            if (device->Graph() != mine || grabber->Graph() != mine || renderer->Graph() != mine) {
                return VFW_E_NOT_IN_GRAPH;
            }
            return graph->Connect(device, grabber, renderer);
        });
    }

private:
    IGraphBuilder* m_graph = nullptr; // one reference
};

} // namespace

HRESULT CreateFilterGraph(REFIID riid, void** object) {
    return CreateObject<FilterGraph>(Call::CreateFilterGraph, riid, object);
}

HRESULT CreateCaptureGraphBuilder(REFIID riid, void** object) {
    return CreateObject<CaptureGraphBuilder>(Call::CreateCaptureGraphBuilder, riid, object);
}

} // namespace orvelle::dshow

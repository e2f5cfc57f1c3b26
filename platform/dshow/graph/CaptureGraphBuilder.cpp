// SPDX-License-Identifier: MIT
// The capture graph builder: finds the capture output's interfaces and connects the graph.
#include "platform/dshow/graph/CaptureGraphBuilder.h"

#include "platform/dshow/DShow.h"
#include "platform/dshow/filters/NullRenderer.h"
#include "platform/dshow/filters/SampleGrabber.h"
#include "platform/dshow/filters/SourceFilter.h"
#include "platform/dshow/graph/FilterGraph.h"
#include "platform/dshow/plumbing/ComObject.h"
#include "platform/dshow/testing/CallResults.h"

namespace platform::dshow {

namespace {

class CaptureGraphBuilder final : public ComObject<ICaptureGraphBuilder2> {
public:
    ~CaptureGraphBuilder() override {
        if (m_graph != nullptr) {
            m_graph->Release();
        }
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return QueryFromTable(
            riid, object,
            {{&IID_IUnknown, static_cast<ICaptureGraphBuilder2*>(this)},
             {&IID_ICaptureGraphBuilder2, static_cast<ICaptureGraphBuilder2*>(this)}});
    }

    HRESULT SetFiltergraph(IGraphBuilder* graph) override {
        return UnlessInjected(Call::SetFiltergraph, [&]() -> HRESULT {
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
        return UnlessInjected(Call::FindInterface, [&]() -> HRESULT {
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
        return UnlessInjected(Call::RenderStream, [&]() -> HRESULT {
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

HRESULT CreateCaptureGraphBuilder(REFIID riid, void** object) {
    return UnlessInjected(Call::CreateCaptureGraphBuilder,
                          [&] { return CreateObject<CaptureGraphBuilder>(riid, object); });
}

} // namespace platform::dshow

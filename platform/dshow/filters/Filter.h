// SPDX-License-Identifier: MIT
// IBaseFilter's bookkeeping, shared by the layer's three filters.
#pragma once

#include <string>

#include "platform/dshow/DShow.h"
#include "platform/dshow/plumbing/ComObject.h"

namespace platform::dshow {

// QueryFilterInfo of a filter of that name in that graph (null when it is in none).
HRESULT FilterInfo(const std::u16string& name, IFilterGraph* graph, FILTER_INFO* info);

// IBaseFilter's bookkeeping, shared by the three filters. The graph pointer is not a
// reference: the graph holds its filters and tells them when it lets them go.
template <class... Extra> class Filter : public ComObject<IBaseFilter, Extra...> {
public:
    HRESULT QueryFilterInfo(FILTER_INFO* info) override {
        return FilterInfo(m_name, m_graph, info);
    }
    HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
        m_graph = graph;
        m_name = graph != nullptr && name != nullptr ? std::u16string(name) : std::u16string();
        return S_OK;
    }
    IFilterGraph* Graph() const { return m_graph; }

private:
    IFilterGraph* m_graph = nullptr;
    std::u16string m_name;
};

} // namespace platform::dshow

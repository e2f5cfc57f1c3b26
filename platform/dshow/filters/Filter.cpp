// SPDX-License-Identifier: MIT
// The bookkeeping shared by the layer's filters.
#include "platform/dshow/filters/Filter.h"

#include <algorithm>

#include "platform/dshow/testing/CallResults.h"

namespace platform::dshow {

HRESULT FilterInfo(const std::u16string& name, IFilterGraph* graph, FILTER_INFO* info) {
    return UnlessInjected(Call::QueryFilterInfo, [&]() -> HRESULT {
        if (info == nullptr) {
            return E_POINTER;
        }
        const size_t length = std::min<size_t>(name.size(), 127);
        std::copy_n(name.data(), length, info->achName);
        info->achName[length] = 0;
        info->pGraph = graph;
        if (graph != nullptr) {
            graph->AddRef();
        }
        return S_OK;
    });
}

} // namespace platform::dshow

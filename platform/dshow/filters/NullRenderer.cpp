// SPDX-License-Identifier: MIT
// The null renderer: the sink that discards what reaches it.
#include "platform/dshow/filters/NullRenderer.h"

#include "platform/dshow/testing/CallResults.h"

namespace platform::dshow {

HRESULT NullRenderer::QueryInterface(REFIID riid, void** object) {
    return QueryFromTable(riid, object,
                          {{&IID_IUnknown, static_cast<IBaseFilter*>(this)},
                           {&IID_IBaseFilter, static_cast<IBaseFilter*>(this)}});
}

HRESULT CreateNullRenderer(REFIID riid, void** object) {
    return UnlessInjected(Call::CreateNullRenderer,
                          [&] { return CreateObject<NullRenderer>(riid, object); });
}

} // namespace platform::dshow

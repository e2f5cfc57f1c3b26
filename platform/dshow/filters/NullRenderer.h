// SPDX-License-Identifier: MIT
// The null renderer: the sink that discards what reaches it.
#pragma once

#include "platform/dshow/filters/Filter.h"

namespace platform::dshow {

class NullRenderer final : public Filter<> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
};

HRESULT CreateNullRenderer(REFIID riid, void** object);

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// The one settings record, race-free access to its live options, and the size of each format index.
#include "capture/CaptureSettings.h"

#include <atomic>
#include <iterator>

#include "platform/dshow/formats/FormatSizes.h"

CaptureSettings CurrentSettings;

int32_t LoadOption(int32_t& field) {
    return std::atomic_ref<int32_t>(field).load(std::memory_order_relaxed);
}

void StoreOption(int32_t& field, int32_t value) {
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
}

static_assert(std::size(platform::dshow::FormatListSizes) == ResolutionCount);

Resolution ResolutionFor(int32_t formatIndex) {
    if (formatIndex < 0 || formatIndex >= ResolutionCount) {
        return {0, 0};
    }
    const platform::dshow::FrameSize& size = platform::dshow::FormatListSizes[formatIndex];
    return {size.width, size.height};
}

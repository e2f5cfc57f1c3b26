// SPDX-License-Identifier: MIT
// The one settings record, race-free access to its live options, and the resolution table.
#include "capture/CaptureSettings.h"

#include <atomic>

CaptureSettings CurrentSettings;

int32_t LoadOption(int32_t& field) {
    return std::atomic_ref<int32_t>(field).load(std::memory_order_relaxed);
}

void StoreOption(int32_t& field, int32_t value) {
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
}

namespace {

// 1600 x 1190 at index 11 is what the format list has always offered; it stays for stored settings.
constexpr Resolution Resolutions[ResolutionCount] = {
    {160, 120},  {176, 144},  {320, 240},  {352, 288},   {640, 480},   {704, 576},   {800, 600},
    {1024, 768}, {1280, 720}, {1280, 960}, {1280, 1024}, {1600, 1190}, {1600, 1200}, {1920, 1080},
};

} // namespace

Resolution ResolutionFor(int32_t formatIndex) {
    if (formatIndex < 0 || formatIndex >= ResolutionCount) {
        return {0, 0};
    }
    return Resolutions[formatIndex];
}

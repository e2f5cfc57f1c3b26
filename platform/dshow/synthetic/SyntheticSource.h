// SPDX-License-Identifier: MIT
// The synthetic cameras' source element: the prepared frames pushed through appsrc at their times.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/dshow/plumbing/GstPtr.h"
#include "platform/dshow/synthetic/SyntheticFrames.h"

namespace platform::dshow::synthetic {

// The camera's settings, changed from the property dialog while frames flow.
struct PatternState {
    std::atomic<int32_t> pattern{Bands};
    std::atomic<int32_t> movingBar{1};
    std::atomic<bool> present{true};
    std::atomic<bool> frozen{false}; // listed, but its streams send nothing until it resumes
};

// A new source element that delivers the fixed format: YUY2 frames of the pattern state says,
// encoded as JPEG when jpeg. Null when the format is not one the camera makes (an odd width), or
// an element cannot be made or joined.
ElementPtr CreatePatternSource(const GstCaps* format, const std::shared_ptr<PatternState>& state,
                               bool jpeg);

} // namespace platform::dshow::synthetic

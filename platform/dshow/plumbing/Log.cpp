// SPDX-License-Identifier: MIT
// The capture layer's debug category.
#include "platform/dshow/plumbing/Log.h"

#include <mutex>

GST_DEBUG_CATEGORY_STATIC(orvelle_capture_debug);

namespace platform::dshow {

GstDebugCategory* CaptureLog() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        GST_DEBUG_CATEGORY_INIT(orvelle_capture_debug, "orvelle-capture", 0,
                                "Capture devices: start failures, losses and take-ups");
    });
    return orvelle_capture_debug;
}

} // namespace platform::dshow

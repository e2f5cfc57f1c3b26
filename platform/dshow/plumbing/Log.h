// SPDX-License-Identifier: MIT
// The capture layer's debug category, "orvelle-capture": why a start failed, why a camera counts
// as lost, each attempt to take it up again. Silent unless asked for (GST_DEBUG=orvelle*:5).
#pragma once

#include <gst/gst.h>

namespace platform::dshow {

// The category, registered on first use (after gst_init).
GstDebugCategory* CaptureLog();

} // namespace platform::dshow

// printf-style; the arguments are not evaluated while the category is silent at that level. The
// category is registered before the level is looked at, so that a threshold set by name after
// start-up (gst_debug_set_threshold_for_name) reaches it.
#define CAPTURE_LOG(level, ...)                                                                    \
    do {                                                                                           \
        GstDebugCategory* const captureCategory = ::platform::dshow::CaptureLog();                 \
        GST_CAT_LEVEL_LOG(captureCategory, level, nullptr, __VA_ARGS__);                           \
    } while (false)
#define CAPTURE_WARNING(...) CAPTURE_LOG(GST_LEVEL_WARNING, __VA_ARGS__)
#define CAPTURE_INFO(...) CAPTURE_LOG(GST_LEVEL_INFO, __VA_ARGS__)
#define CAPTURE_DEBUG(...) CAPTURE_LOG(GST_LEVEL_DEBUG, __VA_ARGS__)

// SPDX-License-Identifier: MIT
// The capture layer's debug category, "orvelle-capture": why a start failed, why a camera counts
// as lost, each attempt to take it up again. Silent unless asked for (GST_DEBUG=orvelle*:5).
#pragma once

#include <gst/gst.h>

namespace platform::dshow {

// The category, registered on first use (after gst_init).
GstDebugCategory* CaptureLog();

} // namespace platform::dshow

// printf-style; the arguments are not evaluated while the category is silent at that level.
#define CAPTURE_WARNING(...) GST_CAT_WARNING(::platform::dshow::CaptureLog(), __VA_ARGS__)
#define CAPTURE_INFO(...) GST_CAT_INFO(::platform::dshow::CaptureLog(), __VA_ARGS__)
#define CAPTURE_DEBUG(...) GST_CAT_DEBUG(::platform::dshow::CaptureLog(), __VA_ARGS__)

// SPDX-License-Identifier: MIT
// Owners for GStreamer objects, so every path releases what it took.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace platform::dshow {

struct GstObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            gst_object_unref(object);
        }
    }
};
struct GstCapsUnref {
    void operator()(GstCaps* caps) const {
        if (caps != nullptr) {
            gst_caps_unref(caps);
        }
    }
};

using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using DevicePtr = std::unique_ptr<GstDevice, GstObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, GstObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, GstObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;

// Takes ownership of a new element, sinking its floating reference.
inline ElementPtr Adopt(GstElement* element) {
    if (element != nullptr) {
        gst_object_ref_sink(element);
    }
    return ElementPtr(element);
}

} // namespace platform::dshow

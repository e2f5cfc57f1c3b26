// SPDX-License-Identifier: MIT
// Owners for GStreamer and GLib objects, so every path releases what it took.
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
// Messages, samples and buffers: GStreamer's mini objects.
struct GstMiniUnref {
    template <class T> void operator()(T* object) const {
        if (object != nullptr) {
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(object));
        }
    }
};
struct GstStructureFree {
    void operator()(GstStructure* structure) const {
        if (structure != nullptr) {
            gst_structure_free(structure);
        }
    }
};
// Text and arrays GLib allocated.
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
struct GErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};
// A list of objects, each holding a reference.
struct GstObjectListFree {
    void operator()(GList* list) const { g_list_free_full(list, gst_object_unref); }
};

using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using DevicePtr = std::unique_ptr<GstDevice, GstObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, GstObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, GstObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;
using ClockPtr = std::unique_ptr<GstClock, GstObjectUnref>;
using MonitorPtr = std::unique_ptr<GstDeviceMonitor, GstObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, GstMiniUnref>;
using SamplePtr = std::unique_ptr<GstSample, GstMiniUnref>;
using BufferPtr = std::unique_ptr<GstBuffer, GstMiniUnref>;
using StructurePtr = std::unique_ptr<GstStructure, GstStructureFree>;
using TextPtr = std::unique_ptr<gchar, GFree>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ObjectListPtr = std::unique_ptr<GList, GstObjectListFree>;

// Takes ownership of a new element, sinking its floating reference.
inline ElementPtr Adopt(GstElement* element) {
    if (element != nullptr) {
        gst_object_ref_sink(element);
    }
    return ElementPtr(element);
}

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// The synthetic cameras' source: appsrc pushing the prepared frames, paced, JPEG where asked.
#include "platform/dshow/synthetic/SyntheticSource.h"

#include <gst/app/gstappsrc.h>

#include "platform/dshow/plumbing/GstPtr.h"

namespace platform::dshow::synthetic {

namespace {

// One running source: pushes the next prepared frame whenever appsrc asks for one.
struct Stream {
    std::shared_ptr<PatternState> state;
    int width = 0;
    int height = 0;
    GstClockTime interval = 0;
    uint64_t number = 0;
    std::shared_ptr<Frames> frames; // the streaming thread's own
};

void ReleaseFrames(gpointer data) {
    delete static_cast<std::shared_ptr<Frames>*>(data);
}

void PushNextFrame(GstAppSrc* source, Stream* stream);

// Called from GStreamer's C code, which an exception must not cross: a frame that cannot be
// made (no memory for the pattern) is not pushed, and the camera reports an error instead.
void OnNeedData(GstAppSrc* source, guint, gpointer data) {
    try {
        PushNextFrame(source, static_cast<Stream*>(data));
    } catch (...) {
        GST_ELEMENT_ERROR(source, RESOURCE, FAILED, ("cannot make the next frame"), (nullptr));
    }
}

void PushNextFrame(GstAppSrc* source, Stream* stream) {
    // A stream of a device that went away pushes nothing more, and so appsrc never asks again.
    if (!stream->state->present) {
        return;
    }
    // A frozen camera sends nothing, and goes on at once when it resumes, as a webcam does; the
    // wait ends when the source stops (its pad flushes).
    if (stream->state->frozen) {
        const PadPtr pad(gst_element_get_static_pad(GST_ELEMENT(source), "src"));
        while (stream->state->frozen && !GST_PAD_IS_FLUSHING(pad.get())) {
            g_usleep(2000);
        }
    }
    const int pattern = stream->state->pattern.load();
    const int movingBar = stream->state->movingBar.load();
    if (!stream->frames ||
        !stream->frames->Is(stream->width, stream->height, pattern, movingBar != 0 ? 1 : 0)) {
        stream->frames = PreparedFrames(stream->width, stream->height, pattern, movingBar != 0);
    }
    // Stamp frames on the pipeline's running time; after a stop and a new run, start again.
    GstElement* element = GST_ELEMENT(source);
    if (const ClockPtr clock{gst_element_get_clock(element)}) {
        const GstClockTime now = gst_clock_get_time(clock.get());
        const GstClockTime base = gst_element_get_base_time(element);
        const GstClockTime running = now > base ? now - base : 0;
        const GstClockTime next = stream->number * stream->interval;
        if (next > running + 2 * stream->interval || next + 2 * stream->interval < running) {
            stream->number = running / stream->interval;
        }
    }
    Frames& frames = *stream->frames;
    // Read-only for GStreamer: the buffer's memory is flagged so.
    auto* frame =
        const_cast<uint8_t*>(frames.Frame(int(stream->number % uint64_t(frames.Count()))));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, frame, frames.FrameBytes(), 0, frames.FrameBytes(),
        new std::shared_ptr<Frames>(stream->frames), &ReleaseFrames);
    GST_BUFFER_PTS(buffer) = stream->number * stream->interval;
    GST_BUFFER_DURATION(buffer) = stream->interval;
    ++stream->number;
    gst_app_src_push_buffer(source, buffer);
}

void DeleteStream(gpointer data) {
    delete static_cast<Stream*>(data);
}

// The stream a fixed format asks for, and its rate num/den; null when the camera cannot make
// it (an odd width).
std::unique_ptr<Stream> StreamOf(const GstCaps* format, gint& num, gint& den) {
    if (format == nullptr || gst_caps_get_size(format) == 0) {
        return nullptr;
    }
    const GstStructure* s = gst_caps_get_structure(format, 0);
    auto stream = std::make_unique<Stream>();
    if (!gst_structure_get_int(s, "width", &stream->width) ||
        !gst_structure_get_int(s, "height", &stream->height) ||
        !gst_structure_get_fraction(s, "framerate", &num, &den) || num <= 0 || den <= 0 ||
        stream->width <= 0 || stream->height <= 0 || stream->width % 2 != 0) {
        return nullptr;
    }
    stream->interval = gst_util_uint64_scale(GST_SECOND, guint64(den), guint64(num));
    return stream;
}

// An appsrc that pushes the stream's frames, raw YUY2 at its size and the rate num/den; the
// stream goes with it.
ElementPtr AppSource(std::unique_ptr<Stream> stream, gint num, gint den) {
    ElementPtr source = Adopt(gst_element_factory_make("appsrc", nullptr));
    if (!source) {
        return nullptr;
    }
    CapsPtr raw(gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "YUY2", "width", G_TYPE_INT, stream->width,
        "height", G_TYPE_INT, stream->height, "framerate", GST_TYPE_FRACTION, num, den,
        "colorimetry", G_TYPE_STRING, "bt601", "interlace-mode", G_TYPE_STRING, "progressive",
        "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
    const guint64 frameBytes = guint64(stream->width) * guint64(stream->height) * 2;
    g_object_set(source.get(), "caps", raw.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
                 "do-timestamp", FALSE, "max-bytes", 2 * frameBytes, "min-latency", gint64(0),
                 nullptr);
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = &OnNeedData;
    gst_app_src_set_callbacks(GST_APP_SRC(source.get()), &callbacks, stream.release(),
                              &DeleteStream);
    return source;
}

// Adds element to the bin, linked after last, and makes it the last; false when it was not made,
// or the bin or the link refuses it.
bool Append(GstElement* bin, const ElementPtr& element, GstElement*& last) {
    if (!element || !gst_bin_add(GST_BIN(bin), element.get()) ||
        !gst_element_link(last, element.get())) {
        return false;
    }
    last = element.get(); // held by the bin from here on
    return true;
}

// The bin's source pad, standing for the last element's; false when it cannot be made or added.
bool AddGhostPad(GstElement* bin, GstElement* last) {
    PadPtr pad(gst_element_get_static_pad(last, "src"));
    GstPad* ghost = pad ? gst_ghost_pad_new("src", pad.get()) : nullptr;
    // The bin sinks the new pad's floating reference, also when it refuses it.
    return ghost != nullptr && gst_element_add_pad(bin, ghost);
}

} // namespace

ElementPtr CreatePatternSource(const GstCaps* format, const std::shared_ptr<PatternState>& state,
                               bool jpeg) {
    gint num = 0;
    gint den = 1;
    std::unique_ptr<Stream> stream = StreamOf(format, num, den);
    if (!stream) {
        return nullptr;
    }
    stream->state = state;

    // A plugin missing from the machine, or a bin that refuses an element, fails the source: the
    // graph then fails to connect.
    ElementPtr bin = Adopt(gst_bin_new(nullptr));
    ElementPtr source = AppSource(std::move(stream), num, den);
    if (!bin || !source || !gst_bin_add(GST_BIN(bin.get()), source.get())) {
        return nullptr;
    }
    GstElement* last = source.get(); // held by the bin from here on
    // The camera paces itself, as a real one does: each frame goes on at its time. A sink that
    // followed the clock instead would hold every frame back by its processing deadline (20 ms),
    // the first one included.
    ElementPtr pace = Adopt(gst_element_factory_make("identity", nullptr));
    if (!pace) {
        return nullptr;
    }
    g_object_set(pace.get(), "sync", TRUE, "silent", TRUE, nullptr);
    if (!Append(bin.get(), pace, last)) {
        return nullptr;
    }
    if (jpeg && !Append(bin.get(), Adopt(gst_element_factory_make("jpegenc", nullptr)), last)) {
        return nullptr;
    }
    if (!AddGhostPad(bin.get(), last)) {
        return nullptr;
    }
    return bin;
}

} // namespace platform::dshow::synthetic

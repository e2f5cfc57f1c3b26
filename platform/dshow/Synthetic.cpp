// SPDX-License-Identifier: MIT
// The synthetic cameras: prepared YUY2 pattern frames pushed through appsrc, and their controls.
#include "platform/dshow/DeviceList.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dshow/FormatSizes.h"
#include "platform/dshow/Formats.h"
#include "platform/dshow/SyntheticDevice.h"
#include "platform/dshow/TestHooks.h"

namespace platform::dshow {

namespace {

enum Pattern : int32_t { Bands = 0, Ramp = 1, Dark = 2, Texture = 3 };
static_assert(Texture == int32_t(SyntheticDevice::Pattern::Texture));
constexpr uint32_t PatternControl = 1;
constexpr uint32_t MovingBarControl = 2;

// The camera's settings, changed from the property dialog while frames flow.
struct PatternState {
    std::atomic<int32_t> pattern{Bands};
    std::atomic<int32_t> movingBar{1};
    std::atomic<bool> present{true};
};

struct Yuv {
    uint8_t y, u, v;
};
// BT.601, limited range, as webcams send it.
constexpr Yuv Red{81, 90, 240};
constexpr Yuv Green{145, 54, 34};
constexpr Yuv Blue{41, 240, 110};
constexpr Yuv White{235, 128, 128};
constexpr Yuv Black{16, 128, 128};
constexpr Yuv Gray{126, 128, 128};

void FillPair(uint8_t* pixel, Yuv left, Yuv right) {
    pixel[0] = left.y;
    pixel[1] = uint8_t((left.u + right.u) / 2);
    pixel[2] = right.y;
    pixel[3] = uint8_t((left.v + right.v) / 2);
}

// Texture: a soft diagonal gradient under fine luma noise, different for every prepared frame.
// The noise's amplitude sets the JPEG's size: 32 levels give about 150 KB at 720p, quality 75.
void DrawTexture(uint8_t* frame, int width, int height, uint32_t seed) {
    constexpr int kAmplitude = 32;
    uint32_t random = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame + size_t(y) * size_t(width) * 2;
        for (int x = 0; x < width; x += 2) {
            const int base =
                70 + (100 * x) / (width > 0 ? width : 1) + (50 * y) / (height > 0 ? height : 1);
            for (int k = 0; k < 2; ++k) {
                // xorshift: cheap, and different enough from one pixel to the next.
                random ^= random << 13;
                random ^= random >> 17;
                random ^= random << 5;
                const int level = base + int(random & 0xFF) * kAmplitude / 256 - kAmplitude / 2;
                row[size_t(x) * 2 + size_t(k) * 2] = uint8_t(level < 16    ? 16
                                                             : level > 235 ? 235
                                                                           : level);
            }
            row[size_t(x) * 2 + 1] = 118;
            row[size_t(x) * 2 + 3] = 138;
        }
    }
}

// One YUY2 frame. Bands: top eighth red, green and blue thirds, bottom eighth white, black in
// between; the moving bar is a gray column whose place depends on the frame number.
void DrawFrame(uint8_t* frame, int width, int height, int pattern, int barLeft, int barWidth,
               int index) {
    if (pattern == Texture) {
        DrawTexture(frame, width, height, uint32_t(index));
        return;
    }
    const int band = height / 8 > 0 ? height / 8 : 1;
    const int third = (width / 3) & ~1;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame + size_t(y) * size_t(width) * 2;
        for (int x = 0; x < width; x += 2) {
            Yuv colour = Black;
            if (pattern == Bands) {
                if (y < band) {
                    colour = x < third ? Red : x < 2 * third ? Green : Blue;
                } else if (y >= height - band) {
                    colour = White;
                }
            } else if (pattern == Ramp) {
                const auto level = uint8_t(16 + (219 * x) / (width > 1 ? width - 1 : 1));
                colour = {level, 128, 128};
            }
            if (barWidth > 0 && y >= band && y < height - band && x >= barLeft &&
                x < barLeft + barWidth) {
                colour = Gray;
            }
            FillPair(row + size_t(x) * 2, colour, colour);
        }
    }
}

// Memory for one set of prepared frames is capped; a large picture gets fewer bar positions.
constexpr size_t FrameMemory = 32u << 20;
constexpr int MaxBarPositions = 16;
// The sets kept for later starts, most recently used first, within this much memory; the one in
// use is always kept.
constexpr size_t CacheMemory = 96u << 20;

// The prepared frames of one size and pattern, drawn once for the process and shared by every
// stream and buffer that points into them. Each frame is drawn the first time a stream needs it,
// so a start waits for one frame rather than all, and never changes after.
class Frames {
public:
    Frames(int width, int height, int pattern, bool movingBar)
        : m_width(width), m_height(height), m_pattern(pattern), m_movingBar(movingBar ? 1 : 0),
          m_frameBytes(size_t(width) * size_t(height) * 2) {
        // The texture changes from frame to frame, bar or not, as a real picture's noise does.
        if (movingBar || pattern == Texture) {
            const size_t fit = FrameMemory / m_frameBytes;
            m_count = fit < 2 ? 2 : fit > size_t(MaxBarPositions) ? MaxBarPositions : int(fit);
        }
        m_barWidth = movingBar ? ((width / 16) & ~1) : 0;
        // Left unfilled: each frame's pages are touched when it is drawn.
        m_data.reset(new uint8_t[m_frameBytes * size_t(m_count)]);
        m_drawn.reset(new std::atomic<bool>[size_t(m_count)]);
        for (int i = 0; i < m_count; ++i) {
            m_drawn[size_t(i)].store(false, std::memory_order_relaxed);
        }
    }
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;

    bool Is(int width, int height, int pattern, int movingBar) const {
        return m_width == width && m_height == height && m_pattern == pattern &&
               m_movingBar == movingBar;
    }
    size_t FrameBytes() const { return m_frameBytes; }
    size_t Bytes() const { return m_frameBytes * size_t(m_count); }
    int Count() const { return m_count; }

    // Frame index, drawn now if no stream has needed it before.
    const uint8_t* Frame(int index) {
        uint8_t* frame = m_data.get() + m_frameBytes * size_t(index);
        std::atomic<bool>& drawn = m_drawn[size_t(index)];
        if (!drawn.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> guard(m_drawing);
            if (!drawn.load(std::memory_order_relaxed)) {
                const int barLeft = ((m_width - m_barWidth) * index / m_count) & ~1;
                DrawFrame(frame, m_width, m_height, m_pattern, barLeft, m_barWidth, index);
                drawn.store(true, std::memory_order_release);
            }
        }
        return frame;
    }

private:
    int m_width;
    int m_height;
    int m_pattern;
    int m_movingBar;
    size_t m_frameBytes;
    int m_count = 1;
    int m_barWidth = 0;
    std::unique_ptr<uint8_t[]> m_data;
    std::unique_ptr<std::atomic<bool>[]> m_drawn;
    std::mutex m_drawing;
};

// The prepared sets, most recently used first.
std::mutex framesLock;
std::vector<std::shared_ptr<Frames>>& PreparedSets() {
    static std::vector<std::shared_ptr<Frames>> sets;
    return sets;
}

std::shared_ptr<Frames> PreparedFrames(int width, int height, int pattern, bool movingBar) {
    std::lock_guard<std::mutex> guard(framesLock);
    std::vector<std::shared_ptr<Frames>>& sets = PreparedSets();
    auto found = std::find_if(sets.begin(), sets.end(), [&](const std::shared_ptr<Frames>& f) {
        return f->Is(width, height, pattern, movingBar ? 1 : 0);
    });
    if (found != sets.end()) {
        std::rotate(sets.begin(), found, found + 1);
        return sets.front();
    }
    sets.insert(sets.begin(), std::make_shared<Frames>(width, height, pattern, movingBar));
    // The sets past the cap go; streams and buffers still using one keep it until they are done.
    size_t bytes = 0;
    for (size_t i = 0; i < sets.size(); ++i) {
        bytes += sets[i]->Bytes();
        if (i > 0 && bytes > CacheMemory) {
            sets.resize(i);
            break;
        }
    }
    return sets.front();
}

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
    const int pattern = stream->state->pattern.load();
    const int movingBar = stream->state->movingBar.load();
    if (!stream->frames ||
        !stream->frames->Is(stream->width, stream->height, pattern, movingBar != 0 ? 1 : 0)) {
        stream->frames = PreparedFrames(stream->width, stream->height, pattern, movingBar != 0);
    }
    // Stamp frames on the pipeline's running time; after a stop and a new run, start again.
    GstElement* element = GST_ELEMENT(source);
    if (GstClock* clock = gst_element_get_clock(element)) {
        const GstClockTime now = gst_clock_get_time(clock);
        const GstClockTime base = gst_element_get_base_time(element);
        gst_object_unref(clock);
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

class PatternControls final : public ControlSet {
public:
    explicit PatternControls(std::shared_ptr<PatternState> state) : m_state(std::move(state)) {}

    std::vector<Control> List() override {
        Control pattern;
        pattern.id = PatternControl;
        pattern.name = "Pattern";
        pattern.kind = Control::Kind::Menu;
        pattern.minimum = Bands;
        pattern.maximum = Texture;
        pattern.defaultValue = Bands;
        pattern.menu = {{Bands, "Colour bands"},
                        {Ramp, "Gray ramp"},
                        {Dark, "Black"},
                        {Texture, "Webcam-like texture"}};
        Control bar;
        bar.id = MovingBarControl;
        bar.name = "Moving bar";
        bar.kind = Control::Kind::Boolean;
        bar.minimum = 0;
        bar.maximum = 1;
        bar.defaultValue = 1;
        return {pattern, bar};
    }

    bool Get(uint32_t id, int32_t& value) override {
        if (id == PatternControl) {
            value = m_state->pattern;
            return true;
        }
        if (id == MovingBarControl) {
            value = m_state->movingBar;
            return true;
        }
        return false;
    }

    bool Set(uint32_t id, int32_t value) override {
        if (id == PatternControl && value >= Bands && value <= Texture) {
            m_state->pattern = value;
            return true;
        }
        if (id == MovingBarControl && (value == 0 || value == 1)) {
            m_state->movingBar = value;
            return true;
        }
        return false;
    }

private:
    std::shared_ptr<PatternState> m_state;
};

class SyntheticCamera final : public Device {
public:
    explicit SyntheticCamera(SyntheticDevice config)
        : m_config(std::move(config)), m_state(std::make_shared<PatternState>()) {
        m_state->pattern = int32_t(m_config.pattern);
        if (m_config.sizes.empty()) {
            for (const FrameSize& size : FormatListSizes) {
                m_config.sizes.push_back({size.width, size.height});
            }
        }
        if (m_config.minRate < 1) {
            m_config.minRate = 1;
        }
        if (m_config.maxRate < m_config.minRate) {
            m_config.maxRate = m_config.minRate;
        }
    }

    std::u16string Name() const override { return m_config.name; }
    bool Present() const { return m_state->present; }
    void SetPresent(bool present) { m_state->present = present; }
    bool IsVideo() const override { return !m_config.audio; }
    const SyntheticDevice& Config() const { return m_config; }
    bool UsesVideoInfo2() const override { return m_config.videoInfo2; }

    CapsPtr Formats() const override {
        CapsPtr caps(gst_caps_new_empty());
        const bool jpeg = m_config.encoding == SyntheticDevice::Encoding::Mjpeg;
        for (const auto& size : m_config.sizes) {
            GstStructure* s =
                jpeg ? gst_structure_new_empty("image/jpeg")
                     : gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "YUY2", nullptr);
            gst_structure_set(s, "width", G_TYPE_INT, gint(size.width), "height", G_TYPE_INT,
                              gint(size.height), nullptr);
            if (m_config.minRate == m_config.maxRate) {
                gst_structure_set(s, "framerate", GST_TYPE_FRACTION, gint(m_config.maxRate), 1,
                                  nullptr);
            } else {
                gst_structure_set(s, "framerate", GST_TYPE_FRACTION_RANGE, gint(m_config.minRate),
                                  1, gint(m_config.maxRate), 1, nullptr);
            }
            gst_caps_append_structure(caps.get(), s);
        }
        return caps;
    }

    CapsPtr CurrentFormat() const override {
        CapsPtr formats = Formats();
        return DefaultFormat(formats.get());
    }

    ElementPtr CreateSource(const GstCaps* format) override {
        if (format == nullptr || gst_caps_get_size(format) == 0) {
            return nullptr;
        }
        const GstStructure* s = gst_caps_get_structure(format, 0);
        auto stream = std::make_unique<Stream>();
        gint num = 0;
        gint den = 1;
        if (!gst_structure_get_int(s, "width", &stream->width) ||
            !gst_structure_get_int(s, "height", &stream->height) ||
            !gst_structure_get_fraction(s, "framerate", &num, &den) || num <= 0 || den <= 0 ||
            stream->width <= 0 || stream->height <= 0 || stream->width % 2 != 0) {
            return nullptr;
        }
        stream->interval = gst_util_uint64_scale(GST_SECOND, guint64(den), guint64(num));
        stream->state = m_state;

        // A plugin missing from the machine, or a bin that refuses an element, fails the
        // source: the graph then fails to connect.
        ElementPtr bin = Adopt(gst_bin_new(nullptr));
        ElementPtr source = Adopt(gst_element_factory_make("appsrc", nullptr));
        if (!bin || !source) {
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
        if (!gst_bin_add(GST_BIN(bin.get()), source.get())) {
            return nullptr;
        }
        GstElement* last = source.get(); // held by the bin from here on
        // The camera paces itself, as a real one does: each frame goes on at its time. A sink
        // that followed the clock instead would hold every frame back by its processing
        // deadline (20 ms), the first one included.
        ElementPtr pace = Adopt(gst_element_factory_make("identity", nullptr));
        if (!pace) {
            return nullptr;
        }
        g_object_set(pace.get(), "sync", TRUE, "silent", TRUE, nullptr);
        if (!gst_bin_add(GST_BIN(bin.get()), pace.get()) || !gst_element_link(last, pace.get())) {
            return nullptr;
        }
        last = pace.get();
        if (m_config.encoding == SyntheticDevice::Encoding::Mjpeg) {
            ElementPtr encoder = Adopt(gst_element_factory_make("jpegenc", nullptr));
            if (!encoder || !gst_bin_add(GST_BIN(bin.get()), encoder.get()) ||
                !gst_element_link(last, encoder.get())) {
                return nullptr;
            }
            last = encoder.get();
        }
        PadPtr pad(gst_element_get_static_pad(last, "src"));
        GstPad* ghost = pad ? gst_ghost_pad_new("src", pad.get()) : nullptr;
        // The bin sinks the new pad's floating reference, also when it refuses it.
        if (ghost == nullptr || !gst_element_add_pad(bin.get(), ghost)) {
            return nullptr;
        }
        return bin;
    }

    std::unique_ptr<ControlSet> OpenControls() override {
        return std::make_unique<PatternControls>(m_state);
    }

private:
    SyntheticDevice m_config;
    std::shared_ptr<PatternState> m_state;
};

// Guards the registered devices; tests change them between walks.
std::mutex syntheticLock;
std::vector<std::shared_ptr<SyntheticCamera>>& Registered() {
    static std::vector<std::shared_ptr<SyntheticCamera>> devices;
    return devices;
}

bool TestCameraEnabled() {
    const char* value = std::getenv("ORVELLE_TEST_CAMERA");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::shared_ptr<SyntheticCamera> TheTestCamera() {
    // One camera for the process, so its settings outlive a session.
    static const std::shared_ptr<SyntheticCamera> camera =
        std::make_shared<SyntheticCamera>(BuiltInTestCamera());
    return camera;
}

} // namespace

bool FailsPropertyBag(const Device& device) {
    const auto* camera = dynamic_cast<const SyntheticCamera*>(&device);
    return camera != nullptr && camera->Config().failPropertyBag;
}

bool FailsFriendlyName(const Device& device) {
    const auto* camera = dynamic_cast<const SyntheticCamera*>(&device);
    return camera != nullptr && camera->Config().failFriendlyName;
}

SyntheticDevice BuiltInTestCamera() {
    SyntheticDevice camera;
    camera.name = u"Test Pattern Camera";
    return camera;
}

void AddSyntheticDevice(const SyntheticDevice& device) {
    std::lock_guard<std::mutex> guard(syntheticLock);
    Registered().push_back(std::make_shared<SyntheticCamera>(device));
}

void RemoveSyntheticDevices() {
    TheTestCamera()->SetPresent(true);
    std::lock_guard<std::mutex> guard(syntheticLock);
    Registered().clear();
}

void MarkSyntheticDevicePresent(const std::u16string& name, bool present) {
    if (TheTestCamera()->Name() == name) {
        TheTestCamera()->SetPresent(present);
    }
    std::lock_guard<std::mutex> guard(syntheticLock);
    for (const auto& device : Registered()) {
        if (device->Name() == name) {
            device->SetPresent(present);
        }
    }
}

std::vector<std::shared_ptr<Device>> SyntheticDevices(bool audio) {
    std::vector<std::shared_ptr<Device>> devices;
    if (!audio && TestCameraEnabled() && TheTestCamera()->Present()) {
        devices.push_back(TheTestCamera());
    }
    std::lock_guard<std::mutex> guard(syntheticLock);
    for (const auto& device : Registered()) {
        if (device->IsVideo() != audio && device->Present()) {
            devices.push_back(device);
        }
    }
    return devices;
}

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// The system's capture devices through GstDeviceMonitor: V4L2 cameras, capture cards, PipeWire.
#include "platform/dshow/devices/DeviceList.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>

#include "platform/base/FileDescriptor.h"
#include "platform/dshow/devices/DeviceMonitor.h"
#include "platform/dshow/formats/Formats.h"
#include "platform/dshow/frames/FrameFormats.h"
#include "platform/dshow/plumbing/GstPtr.h"
#include "platform/dshow/plumbing/Utf16.h"

namespace platform::dshow {

namespace {

// A new caps structure for a V4L2 pixel format, without size or rate; null for one the capture
// path does not take.
GstStructure* StructureOfPixelFormat(__u32 pixelFormat) {
    if (pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG) {
        return gst_structure_new_empty("image/jpeg");
    }
    if (const FrameFormat* format = FindV4l2FrameFormat(pixelFormat)) {
        return gst_structure_new("video/x-raw", "format", G_TYPE_STRING, format->name, nullptr);
    }
    return nullptr;
}

// What a V4L2 node is set to now: its format, and its frame interval when it tells one.
struct V4l2Setting {
    v4l2_pix_format pix{};
    v4l2_fract timePerFrame{}; // zero when the node does not tell
};

std::optional<V4l2Setting> ReadV4l2Setting(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
        return std::nullopt;
    }
    v4l2_format format;
    std::memset(&format, 0, sizeof format);
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd.Get(), VIDIOC_G_FMT, &format) != 0) {
        return std::nullopt;
    }
    V4l2Setting setting;
    setting.pix = format.fmt.pix;
    v4l2_streamparm parm;
    std::memset(&parm, 0, sizeof parm);
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd.Get(), VIDIOC_G_PARM, &parm) == 0 &&
        parm.parm.capture.timeperframe.numerator > 0 &&
        parm.parm.capture.timeperframe.denominator > 0) {
        setting.timePerFrame = parm.parm.capture.timeperframe;
    }
    return setting;
}

// The caps of what a V4L2 node is set to now; null when it cannot tell.
CapsPtr V4l2CurrentFormat(const std::string& path) {
    if (path.empty()) {
        return nullptr;
    }
    const std::optional<V4l2Setting> setting = ReadV4l2Setting(path);
    if (!setting) {
        return nullptr;
    }
    GstStructure* s = StructureOfPixelFormat(setting->pix.pixelformat);
    if (s == nullptr) {
        return nullptr;
    }
    gst_structure_set(s, "width", G_TYPE_INT, gint(setting->pix.width), "height", G_TYPE_INT,
                      gint(setting->pix.height), nullptr);
    if (setting->timePerFrame.numerator > 0) {
        // The driver gives seconds per frame.
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION,
                          gint(setting->timePerFrame.denominator),
                          gint(setting->timePerFrame.numerator), nullptr);
    }
    return CapsPtr(gst_caps_new_full(s, nullptr));
}

class RealDevice final : public Device {
public:
    explicit RealDevice(GstDevice* device) : m_device(GST_DEVICE(gst_object_ref(device))) {
        m_video = gst_device_has_classes(device, "Video/Source");
        const TextPtr name(gst_device_get_display_name(device));
        m_name = Utf16FromUtf8(name.get());
        m_identity = IdentityOfDevice(device);
        if (const StructurePtr owned{gst_device_get_properties(device)}) {
            const GstStructure* properties = owned.get();
            // V4L2 devices name their node one way; a PipeWire camera backed by a V4L2 device
            // names it in its node's properties, "v4l2:/dev/video0" in object.path.
            for (const char* key : {"device.path", "api.v4l2.path", "object.path"}) {
                const char* path = gst_structure_get_string(properties, key);
                if (path != nullptr && g_str_has_prefix(path, "v4l2:")) {
                    path += 5;
                }
                if (path != nullptr && g_str_has_prefix(path, "/dev/")) {
                    m_path = path;
                    break;
                }
            }
        }
        CapsPtr caps(gst_device_get_caps(device));
        m_formats = UsableFormats(caps.get());
    }

    std::u16string Name() const override { return m_name; }
    bool IsVideo() const override { return m_video; }
    std::string DevicePath() const override { return m_path; }
    DeviceIdentity Identity() const override { return m_identity; }
    const void* Handle() const override { return m_device.get(); }

    CapsPtr Formats() const override { return CapsPtr(gst_caps_copy(m_formats.get())); }

    CapsPtr CurrentFormat() const override {
        // What the driver is set to now, when it is one of the formats on offer.
        if (CapsPtr current = V4l2CurrentFormat(m_path)) {
            CapsPtr offered(gst_caps_intersect(m_formats.get(), current.get()));
            if (!gst_caps_is_empty(offered.get())) {
                return CapsPtr(gst_caps_fixate(offered.release()));
            }
        }
        return DefaultFormat(m_formats.get());
    }

    ElementPtr CreateSource(const GstCaps*) override {
        ElementPtr element = Adopt(gst_device_create_element(m_device.get(), nullptr));
        // A PipeWire stream that does not say it is video is never linked to a camera by the
        // session manager (WirePlumber matches the media type).
        if (element && g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()),
                                                    "stream-properties") != nullptr) {
            const StructurePtr properties(gst_structure_new(
                "properties", "media.type", G_TYPE_STRING, "Video", "media.category", G_TYPE_STRING,
                "Capture", "media.role", G_TYPE_STRING, "Camera", nullptr));
            g_object_set(element.get(), "stream-properties", properties.get(), nullptr);
        }
        return element;
    }

    std::unique_ptr<ControlSet> OpenControls() override {
        if (m_path.empty()) {
            return nullptr;
        }
        return OpenV4l2Controls(m_path);
    }

private:
    DevicePtr m_device;
    bool m_video = false;
    std::u16string m_name;
    std::string m_path;
    DeviceIdentity m_identity;
    CapsPtr m_formats;
};

} // namespace

std::vector<std::shared_ptr<Device>> RealDevices(bool audio) {
    std::vector<std::shared_ptr<Device>> devices;
    GstDeviceMonitor* monitor = StartedDeviceMonitor(audio);
    if (monitor == nullptr) {
        return devices;
    }
    const ObjectListPtr list(gst_device_monitor_get_devices(monitor));
    for (GList* item = list.get(); item != nullptr; item = item->next) {
        devices.push_back(std::make_shared<RealDevice>(GST_DEVICE(item->data)));
    }
    return devices;
}

} // namespace platform::dshow

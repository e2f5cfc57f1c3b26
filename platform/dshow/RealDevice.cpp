// SPDX-License-Identifier: MIT
// The system's capture devices through GstDeviceMonitor: V4L2 cameras, capture cards, PipeWire.
#include "platform/dshow/DeviceList.h"
#include "platform/dshow/TestDevices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/base/FileDescriptor.h"
#include "platform/dshow/Formats.h"
#include "platform/dshow/Log.h"
#include "platform/dshow/TestHooks.h"
#include "platform/dshow/Utf16.h"

namespace platform::dshow {

namespace {

// The raw formats of V4L2 pixel formats, by their GStreamer names; JPEG apart.
struct PixelFormat {
    __u32 v4l2;
    const char* raw;
};
constexpr PixelFormat RawFormats[] = {
    {V4L2_PIX_FMT_YUYV, "YUY2"}, {V4L2_PIX_FMT_UYVY, "UYVY"},   {V4L2_PIX_FMT_NV12, "NV12"},
    {V4L2_PIX_FMT_NV21, "NV21"}, {V4L2_PIX_FMT_YUV420, "I420"}, {V4L2_PIX_FMT_YVU420, "YV12"},
    {V4L2_PIX_FMT_BGR24, "BGR"}, {V4L2_PIX_FMT_RGB24, "RGB"},
};

// A new caps structure for a V4L2 pixel format, without size or rate; null for one the capture
// path does not take.
GstStructure* StructureOfPixelFormat(__u32 pixelFormat) {
    if (pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG) {
        return gst_structure_new_empty("image/jpeg");
    }
    for (const PixelFormat& format : RawFormats) {
        if (format.v4l2 == pixelFormat) {
            return gst_structure_new("video/x-raw", "format", G_TYPE_STRING, format.raw, nullptr);
        }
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

DeviceIdentity IdentityOfDevice(GstDevice* device) {
    gchar* display = gst_device_get_display_name(device);
    std::u16string name = Utf16FromUtf8(display);
    g_free(display);
    GstStructure* properties = gst_device_get_properties(device);
    DeviceIdentity identity = IdentityOfProperties(std::move(name), properties);
    if (properties != nullptr) {
        gst_structure_free(properties);
    }
    return identity;
}

class RealDevice final : public Device {
public:
    explicit RealDevice(GstDevice* device) : m_device(GST_DEVICE(gst_object_ref(device))) {
        m_video = gst_device_has_classes(device, "Video/Source");
        gchar* name = gst_device_get_display_name(device);
        m_name = Utf16FromUtf8(name);
        g_free(name);
        m_identity = IdentityOfDevice(device);
        if (GstStructure* properties = gst_device_get_properties(device)) {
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
            gst_structure_free(properties);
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
            GstStructure* properties = gst_structure_new(
                "properties", "media.type", G_TYPE_STRING, "Video", "media.category", G_TYPE_STRING,
                "Capture", "media.role", G_TYPE_STRING, "Camera", nullptr);
            g_object_set(element.get(), "stream-properties", properties, nullptr);
            gst_structure_free(properties);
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

// The process's device monitors, one a category, started on first use and kept for the life of
// the process. PipeWire's provider must never be stopped while its connection lives: its stop
// races its own thread (a node that goes away meanwhile is freed twice, or its listener runs on
// freed memory), and a stop while one of its sources lives leaves listeners on the connection
// the source shares. The provider is one object for the process, so one monitor stopped
// anywhere stops it for all. A monitor is replaced as a whole only once its PipeWire connection
// is gone (PipeWire made its socket anew) and no PipeWire source lives.
//
// A monitor starts on a thread of its own: PipeWire's provider waits for the daemon, which may
// not answer for a minute (a daemon that is stopped), and the caller may be a window.
struct Slot {
    GstDeviceMonitor* monitor = nullptr; // started; never unreferenced while it may be in use
    bool starting = false;               // a start thread runs
    bool gone = false;                   // its PipeWire connection is gone: it lists nothing
    bool wanted = false;                 // a walk asked for it
};

// The longest a walk waits for a monitor that is still starting; it then lists what the
// started monitors know, and the rest is told when it comes (device change notification).
constexpr auto MonitorWait = std::chrono::milliseconds(250);

std::mutex monitorsLock; // guards slots
std::condition_variable monitorsChanged;
Slot slots[2]; // video, audio

// Whoever waits for news of a device; guarded by newsLock.
std::mutex newsLock;
std::vector<DeviceNews*> listeners;
void (*changeNotify)(void*) = nullptr;
void* changeContext = nullptr;

// Tells whoever follows the list that it may have changed. newsLock must not be held.
void TellListChanged() {
    std::lock_guard<std::mutex> guard(newsLock);
    if (changeNotify != nullptr) {
        changeNotify(changeContext);
    }
}

// Runs on the provider's thread as it posts: the news is handed on and nothing queues up.
GstBusSyncReply OnMonitorMessage(GstBus*, GstMessage* message, gpointer) {
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED) {
        GstDevice* device = nullptr;
        if (type == GST_MESSAGE_DEVICE_ADDED) {
            gst_message_parse_device_added(message, &device);
        } else {
            gst_message_parse_device_removed(message, &device);
        }
        if (device != nullptr) {
            const DeviceIdentity identity = IdentityOfDevice(device);
            CAPTURE_INFO("the system %s device %s",
                         type == GST_MESSAGE_DEVICE_ADDED ? "added" : "removed",
                         identity.Describe().c_str());
            {
                std::lock_guard<std::mutex> guard(newsLock);
                for (DeviceNews* news : listeners) {
                    news->Tell(identity, device, type == GST_MESSAGE_DEVICE_ADDED);
                }
            }
            // Only compared with: whoever follows this object holds a reference to it.
            gst_object_unref(device);
            TellListChanged();
        }
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// A new monitor of the category, started; null when none of its providers starts.
GstDeviceMonitor* StartedMonitor(bool audio) {
    std::unique_ptr<GstDeviceMonitor, GstObjectUnref> created(gst_device_monitor_new());
    if (!created) {
        return nullptr;
    }
    gst_device_monitor_add_filter(created.get(), audio ? "Audio/Source" : "Video/Source", nullptr);
    BusPtr bus(gst_device_monitor_get_bus(created.get()));
    gst_bus_set_sync_handler(bus.get(), &OnMonitorMessage, nullptr, nullptr);
    if (!gst_device_monitor_start(created.get())) {
        return nullptr;
    }
    return created.release();
}

// Starts the category's monitor on its own thread; monitorsLock is held by the caller.
void BeginStart(bool audio) {
    Slot& slot = slots[audio ? 1 : 0];
    slot.starting = true;
    std::thread([audio] {
        GstDeviceMonitor* monitor = StartedMonitor(audio);
        {
            std::lock_guard<std::mutex> guard(monitorsLock);
            Slot& started = slots[audio ? 1 : 0];
            started.monitor = monitor;
            started.starting = false;
            monitorsChanged.notify_all();
        }
        CAPTURE_INFO("the %s device monitor %s", audio ? "audio" : "video",
                     monitor != nullptr ? "started" : "did not start");
        {
            // Devices it lists may be the ones a graph waits for.
            std::lock_guard<std::mutex> guard(newsLock);
            for (DeviceNews* news : listeners) {
                news->Rescan();
            }
        }
        TellListChanged();
    }).detach();
}

void WatchPipeWireSocket();

// The started monitor of the category, once it started within a moment; null otherwise (and
// when none of its providers starts: tried again on the next call).
GstDeviceMonitor* Monitor(bool audio, bool wait = true) {
    WatchPipeWireSocket();
    std::unique_lock<std::mutex> guard(monitorsLock);
    Slot& slot = slots[audio ? 1 : 0];
    slot.wanted = true;
    if (slot.monitor == nullptr && !slot.starting) {
        BeginStart(audio);
    }
    if (wait) {
        monitorsChanged.wait_for(guard, MonitorWait, [&] { return !slot.starting; });
    }
    return slot.gone ? nullptr : slot.monitor;
}

// Replaces every monitor whose PipeWire connection is gone: first it lists nothing, so that
// graphs let go of its devices; once no PipeWire source lives (it shares the connection), it is
// stopped and a new one starts.
void ReplaceMonitors() {
    {
        std::lock_guard<std::mutex> guard(monitorsLock);
        for (Slot& slot : slots) {
            slot.gone = slot.monitor != nullptr;
        }
    }
    TellListChanged();
    while (LivePipeWirePipelines() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int audio = 0; audio < 2; ++audio) {
        GstDeviceMonitor* old = nullptr;
        {
            std::lock_guard<std::mutex> guard(monitorsLock);
            Slot& slot = slots[audio];
            if (slot.wanted && slot.monitor == nullptr && !slot.starting) {
                // None of its providers started before (PipeWire was not there yet): try now.
                BeginStart(audio != 0);
                continue;
            }
            if (!slot.gone || slot.starting) {
                continue;
            }
            old = std::exchange(slot.monitor, nullptr);
            slot.gone = false;
            // No walk starts another meanwhile.
            slot.starting = true;
        }
        CAPTURE_INFO("PipeWire came back: the %s device monitor starts anew",
                     audio != 0 ? "audio" : "video");
        // Its devices going with it is no news: a camera of another provider streams on.
        BusPtr bus(gst_device_monitor_get_bus(old));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
        gst_device_monitor_stop(old);
        gst_object_unref(old);
        std::lock_guard<std::mutex> guard(monitorsLock);
        BeginStart(audio != 0);
    }
}

// The name of PipeWire's socket in its runtime folder, and that folder; empty when there is
// none to watch.
std::pair<std::string, std::string> PipeWireSocket() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    std::string folder;
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            folder = value;
            break;
        }
    }
    if (name.front() == '/') {
        const size_t slash = name.rfind('/');
        folder = name.substr(0, slash);
        name = name.substr(slash + 1);
    }
    if (folder.empty()) {
        return {};
    }
    return {folder, name};
}

// PipeWire makes its socket when it starts: the first time after this process (a login where
// the program was quicker), or again after it ended or crashed. Either way the monitors'
// connection, if any, is gone, and they are replaced. Watched once for the process.
void WatchPipeWireSocket() {
    static std::once_flag watching;
    std::call_once(watching, [] {
        const auto [folder, name] = PipeWireSocket();
        if (folder.empty()) {
            return;
        }
        const int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // The watch is in place before any monitor connects, so no new socket goes unseen.
        if (inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            close(fd);
            return;
        }
        std::thread([fd, socket = name] {
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got <= 0) {
                    if (got < 0 && errno == EINTR) {
                        continue;
                    }
                    break;
                }
                bool made = false;
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    made = made || (event->len > 0 && socket == event->name);
                    at += ssize_t(sizeof(inotify_event) + event->len);
                }
                if (made) {
                    CAPTURE_INFO("PipeWire made its socket %s", socket.c_str());
                    ReplaceMonitors();
                }
            }
            close(fd);
        }).detach();
    });
}

} // namespace

DeviceNews::DeviceNews(DeviceIdentity identity, const void* handle)
    : m_identity(std::move(identity)), m_handle(handle) {
    Monitor(false, false);
    std::lock_guard<std::mutex> guard(newsLock);
    listeners.push_back(this);
}

DeviceNews::~DeviceNews() {
    std::lock_guard<std::mutex> guard(newsLock);
    listeners.erase(std::find(listeners.begin(), listeners.end(), this));
}

void DeviceNews::Tell(const DeviceIdentity& identity, const void* handle, bool added) {
    if (added) {
        m_added = m_added || m_identity.Matches(identity);
    } else {
        // Two devices of one name and no identity are still two objects.
        m_removed =
            m_removed || (m_handle != nullptr ? handle == m_handle : m_identity.Matches(identity));
    }
}

void DeviceNews::Rescan() {
    m_added = true;
}

void DeviceNews::Follow(const void* handle) {
    std::lock_guard<std::mutex> guard(newsLock);
    m_handle = handle;
}

void DeviceNews::Take(bool& added, bool& removed) {
    std::lock_guard<std::mutex> guard(newsLock);
    added = std::exchange(m_added, false);
    removed = std::exchange(m_removed, false);
}

std::vector<std::shared_ptr<Device>> RealDevices(bool audio) {
    std::vector<std::shared_ptr<Device>> devices;
    GstDeviceMonitor* monitor = Monitor(audio);
    if (monitor == nullptr) {
        return devices;
    }
    GList* list = gst_device_monitor_get_devices(monitor);
    for (GList* item = list; item != nullptr; item = item->next) {
        devices.push_back(std::make_shared<RealDevice>(GST_DEVICE(item->data)));
    }
    g_list_free_full(list, gst_object_unref);
    return devices;
}

bool ForgetDeviceMonitors() {
    if (LivePipelines() > 0) {
        return false;
    }
    std::unique_lock<std::mutex> guard(monitorsLock);
    for (Slot& slot : slots) {
        monitorsChanged.wait(guard, [&] { return !slot.starting; });
        if (slot.monitor != nullptr) {
            gst_device_monitor_stop(slot.monitor);
            gst_object_unref(slot.monitor);
            slot.monitor = nullptr;
        }
        slot.gone = false;
    }
    return true;
}

void SetDeviceChangeNotify(void (*notify)(void*), void* context) {
    std::lock_guard<std::mutex> guard(newsLock);
    changeNotify = notify;
    changeContext = context;
}

} // namespace platform::dshow

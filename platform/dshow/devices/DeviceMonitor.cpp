// SPDX-License-Identifier: MIT
// The process's device monitors and their news: started off the caller's thread, replaced when
// PipeWire makes its socket anew, and what they tell of a followed device.
#include "platform/dshow/devices/DeviceMonitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dshow/DShow.h"
#include "platform/dshow/devices/PipeWireSocket.h"
#include "platform/dshow/plumbing/GstPtr.h"
#include "platform/dshow/plumbing/LayerState.h"
#include "platform/dshow/plumbing/Log.h"
#include "platform/dshow/plumbing/OwnedThreads.h"

namespace platform::dshow {

namespace {

// The process's device monitors, one a category, started on first use and kept while their
// PipeWire connection lives. PipeWire's provider must never be stopped while its connection lives:
// its stop races its own thread (a node that goes away meanwhile is freed twice, or its listener
// runs on freed memory), and a stop while one of its sources lives leaves listeners on the
// connection the source shares. The provider is one object for the process, so one monitor stopped
// anywhere stops it for all. A monitor is replaced as a whole only once its PipeWire connection
// is gone (PipeWire made its socket anew) and no PipeWire source lives.
//
// A monitor starts on a thread of its own: PipeWire's provider waits for the daemon, which may
// not answer for a minute (a daemon that is stopped), and the caller may be a window.
struct Slot {
    MonitorPtr monitor;    // started; never unreferenced while it may be in use
    bool starting = false; // a start thread runs
    bool gone = false;     // its PipeWire connection is gone: it lists nothing
    bool wanted = false;   // a walk asked for it
};

// The longest a walk waits for a monitor that is still starting; it then lists what the
// started monitors know, and the rest is told when it comes (device change notification).
constexpr auto MonitorWait = std::chrono::milliseconds(250);

std::mutex monitorsLock; // guards slots
// Never destroyed: a start thread left behind at exit may still signal it.
std::condition_variable& monitorsChanged = *new std::condition_variable;
// Video, audio. Never destroyed: a monitor is stopped and dropped only where nothing uses it,
// never at exit, where PipeWire's provider may still run.
std::array<Slot, 2>& slots = *new std::array<Slot, 2>;
// The start threads; the process's exit waits for one as long as a walk does.
OwnedThreads startThreads("device monitor start", MonitorWait);

// Whoever waits for news of a device; guarded by newsLock.
std::mutex newsLock; // guards listeners, changeNotify, changeContext, and every DeviceNews's flags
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
GstBusSyncReply OnMonitorMessage(GstBus*, GstMessage* posted, gpointer) {
    // A dropped message is the handler's to free.
    const MessagePtr owned(posted);
    GstMessage* message = owned.get();
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED) {
        GstDevice* parsed = nullptr;
        if (type == GST_MESSAGE_DEVICE_ADDED) {
            gst_message_parse_device_added(message, &parsed);
        } else {
            gst_message_parse_device_removed(message, &parsed);
        }
        // Only compared with: whoever follows this object holds a reference to it.
        const DevicePtr ownedDevice(parsed);
        if (GstDevice* device = ownedDevice.get()) {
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
            TellListChanged();
        }
    }
    return GST_BUS_DROP;
}

// A new monitor of the category, started; null when none of its providers starts.
MonitorPtr StartedMonitor(bool audio) {
    MonitorPtr created(gst_device_monitor_new());
    if (!created) {
        return nullptr;
    }
    gst_device_monitor_add_filter(created.get(), audio ? "Audio/Source" : "Video/Source", nullptr);
    BusPtr bus(gst_device_monitor_get_bus(created.get()));
    gst_bus_set_sync_handler(bus.get(), &OnMonitorMessage, nullptr, nullptr);
    if (!gst_device_monitor_start(created.get())) {
        return nullptr;
    }
    return created;
}

// Starts the category's monitor on its own thread; monitorsLock is held by the caller.
void BeginStart(bool audio) {
    Slot& slot = slots[audio ? 1 : 0];
    slot.starting = true;
    startThreads.Start([audio] {
        MonitorPtr monitor = StartedMonitor(audio);
        const bool didStart = monitor != nullptr;
        {
            std::lock_guard<std::mutex> guard(monitorsLock);
            Slot& started = slots[audio ? 1 : 0];
            started.monitor = std::move(monitor);
            started.starting = false;
            monitorsChanged.notify_all();
        }
        CAPTURE_INFO("the %s device monitor %s", audio ? "audio" : "video",
                     didStart ? "started" : "did not start");
        {
            // Devices it lists may be the ones a graph waits for.
            std::lock_guard<std::mutex> guard(newsLock);
            for (DeviceNews* news : listeners) {
                news->Rescan();
            }
        }
        TellListChanged();
    });
}

// Marks every started monitor as gone: it lists nothing from now on, so that graphs let go of
// its devices.
void MarkMonitorsGone() {
    {
        std::lock_guard<std::mutex> guard(monitorsLock);
        for (Slot& slot : slots) {
            slot.gone = slot.monitor != nullptr;
        }
    }
    TellListChanged();
}

// Stops the category's gone monitor and starts a new one; starts one that never started.
void ReplaceMonitor(bool audio) {
    MonitorPtr old;
    {
        std::lock_guard<std::mutex> guard(monitorsLock);
        Slot& slot = slots[audio ? 1 : 0];
        if (slot.wanted && slot.monitor == nullptr && !slot.starting) {
            // None of its providers started before (PipeWire was not there yet): try now.
            BeginStart(audio);
            return;
        }
        if (!slot.gone || slot.starting) {
            return;
        }
        old = std::move(slot.monitor);
        slot.gone = false;
        // No walk starts another meanwhile.
        slot.starting = true;
    }
    CAPTURE_INFO("PipeWire came back: the %s device monitor starts anew",
                 audio ? "audio" : "video");
    // Its devices going with it is no news: a camera of another provider streams on.
    BusPtr bus(gst_device_monitor_get_bus(old.get()));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    gst_device_monitor_stop(old.get());
    old.reset();
    std::lock_guard<std::mutex> guard(monitorsLock);
    BeginStart(audio);
}

// Replaces every monitor whose PipeWire connection is gone: first it lists nothing, so that
// graphs let go of its devices; once no PipeWire source lives (it shares the connection), it is
// stopped and a new one starts.
void ReplaceMonitors() {
    MarkMonitorsGone();
    while (LivePipeWirePipelines() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ReplaceMonitor(false);
    ReplaceMonitor(true);
}

// The started monitor of the category, once it started within a moment; null otherwise (and
// when none of its providers starts: tried again on the next call).
GstDeviceMonitor* Monitor(bool audio, bool wait) {
    WatchPipeWire(&TellPipeWireGone, &ReplaceMonitors);
    std::unique_lock<std::mutex> guard(monitorsLock);
    Slot& slot = slots[audio ? 1 : 0];
    slot.wanted = true;
    if (slot.monitor == nullptr && !slot.starting) {
        BeginStart(audio);
    }
    if (wait) {
        monitorsChanged.wait_for(guard, MonitorWait, [&] { return !slot.starting; });
    }
    return slot.gone ? nullptr : slot.monitor.get();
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
        // One of the name may be this device plugged in elsewhere: worth a look at once.
        m_added = m_added || identity.name == m_identity.name;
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

void DeviceNews::Take(bool& added, bool& removed, bool& pipewireGone) {
    std::lock_guard<std::mutex> guard(newsLock);
    added = std::exchange(m_added, false);
    removed = std::exchange(m_removed, false);
    pipewireGone = std::exchange(m_pipewireGone, false);
}

void TellPipeWireGone() {
    CAPTURE_INFO("PipeWire stopped: its cameras are gone until it answers again");
    {
        std::lock_guard<std::mutex> guard(newsLock);
        for (DeviceNews* news : listeners) {
            news->m_pipewireGone = true;
        }
    }
    MarkMonitorsGone();
}

GstDeviceMonitor* StartedDeviceMonitor(bool audio) {
    return Monitor(audio, true);
}

bool ForgetDeviceMonitors() {
    if (LivePipelines() > 0) {
        return false;
    }
    std::unique_lock<std::mutex> guard(monitorsLock);
    for (Slot& slot : slots) {
        monitorsChanged.wait(guard, [&] { return !slot.starting; });
        if (slot.monitor != nullptr) {
            gst_device_monitor_stop(slot.monitor.get());
            slot.monitor.reset();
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

// SPDX-License-Identifier: MIT
// The watch on PipeWire: a core connection of the process's own, made again after it breaks.
#include "platform/dshow/devices/PipeWireSocket.h"

#include <pipewire/pipewire.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/base/FileDescriptor.h"
#include "platform/dshow/plumbing/Log.h"
#include "platform/dshow/plumbing/OwnedThreads.h"

namespace platform::dshow {

namespace {

// How long the watch waits between tries to reach a daemon that is not there, unless its
// socket is made first.
constexpr int RetryMs = 1000;

std::atomic<bool> pipewireGone{false};

// The folder of PipeWire's socket; empty when there is none to watch.
std::string SocketFolder() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    if (remote != nullptr && *remote == '/') {
        const std::string path(remote);
        return path.substr(0, path.rfind('/'));
    }
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

// One connection to the daemon: whether it answered, and whether it broke.
struct Connection {
    pw_main_loop* loop;
    int sync = 0;
    bool answered = false;
    void (*back)() = nullptr; // called once it answers, when set
};

void OnDone(void* data, uint32_t id, int seq) {
    auto* connection = static_cast<Connection*>(data);
    if (id != PW_ID_CORE || seq != connection->sync || connection->answered) {
        return;
    }
    connection->answered = true;
    CAPTURE_INFO("PipeWire answers");
    if (connection->back != nullptr) {
        pipewireGone = false;
        connection->back();
    }
}

void OnError(void* data, uint32_t id, int, int result, const char* message) {
    auto* connection = static_cast<Connection*>(data);
    if (id == PW_ID_CORE && result == -EPIPE) {
        CAPTURE_INFO("PipeWire's connection broke: %s", message != nullptr ? message : "");
        pw_main_loop_quit(connection->loop);
    }
}

// The watch's state, made on the caller's thread and then the watch thread's alone, but for
// the stop.
struct Watch {
    void (*gone)() = nullptr;
    void (*back)() = nullptr;
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr; // the first try's, made before any monitor starts
    UniqueFd news;           // inotify on the socket's folder; none without one
    bool seenDaemon = false; // a daemon was there when the process started, or answered since
    // The process exits: set, then the event written, which ends a connection's loop or a pause.
    std::atomic<bool> stopping{false};
    UniqueFd stop{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    static void OnStop(void* data, int, uint32_t) {
        pw_main_loop_quit(static_cast<Watch*>(data)->loop);
    }

    void Stop() {
        stopping = true;
        const uint64_t one = 1;
        if (write(stop.Get(), &one, sizeof one) < 0) {
            CAPTURE_WARNING("the PipeWire watch cannot be told to stop");
        }
    }

    // Follows one connection until it breaks; false when it could not be made.
    bool Follow(pw_core* made) {
        if (made == nullptr) {
            return false;
        }
        Connection connection{loop};
        // Only a daemon that answers after one was gone or missing is news.
        connection.back = seenDaemon ? (pipewireGone ? back : nullptr) : back;
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = &OnDone;
        events.error = &OnError;
        spa_hook listener{};
        pw_core_add_listener(made, &listener, &events, &connection);
        connection.sync = pw_core_sync(made, PW_ID_CORE, 0);
        pw_main_loop_run(loop);
        spa_hook_remove(&listener);
        pw_core_disconnect(made);
        if (stopping) {
            return true;
        }
        if (connection.answered || seenDaemon) {
            seenDaemon = true;
            if (!pipewireGone.exchange(true)) {
                gone();
            }
        }
        return true;
    }

    // Waits for the socket to be made, or a moment (poll passes over a descriptor of -1).
    void Pause() const {
        pollfd waits[2]{{news.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
        if (poll(waits, 2, RetryMs) > 0 && (waits[0].revents & POLLIN) != 0) {
            alignas(inotify_event) char buffer[4096];
            while (read(news.Get(), buffer, sizeof buffer) > 0) {
            }
        }
    }

    // Until the process exits.
    void Run() {
        pw_core* first = core;
        core = nullptr;
        while (!stopping) {
            if (!Follow(first)) {
                Pause();
            }
            first = stopping ? nullptr : pw_context_connect(context, nullptr, 0);
        }
        if (first != nullptr) {
            pw_core_disconnect(first);
        }
        pw_context_destroy(context);
        pw_main_loop_destroy(loop);
    }
};

// Made once and never destroyed: a thread left behind at exit may still use it.
Watch* theWatch = nullptr;
// At exit, the watch is told to stop first (it then ends within a moment), then joined.
OwnedThreads watchThread("PipeWire watch", std::chrono::milliseconds(RetryMs));
struct StopAtExit {
    ~StopAtExit() {
        if (theWatch != nullptr) {
            theWatch->Stop();
        }
    }
} stopAtExit;

} // namespace

bool PipeWireGone() {
    return pipewireGone;
}

void WatchPipeWire(void (*gone)(), void (*back)()) {
    static std::once_flag watching;
    std::call_once(watching, [gone, back] {
        pw_init(nullptr, nullptr);
        auto* watch = new Watch;
        watch->gone = gone;
        watch->back = back;
        watch->loop = pw_main_loop_new(nullptr);
        if (watch->loop != nullptr) {
            watch->context = pw_context_new(pw_main_loop_get_loop(watch->loop), nullptr, 0);
        }
        if (watch->context == nullptr) {
            CAPTURE_INFO("PipeWire cannot be watched: no context");
            return;
        }
        if (!watch->stop.Valid() ||
            pw_loop_add_io(pw_main_loop_get_loop(watch->loop), watch->stop.Get(), SPA_IO_IN, false,
                           &Watch::OnStop, watch) == nullptr) {
            CAPTURE_INFO("PipeWire cannot be watched: no way to stop the watch");
            return;
        }
        const std::string folder = SocketFolder();
        watch->news = UniqueFd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (watch->news.Valid() &&
            (folder.empty() ||
             inotify_add_watch(watch->news.Get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)) {
            watch->news.Reset();
        }
        // Tried before any monitor connects: a daemon there now is no news later.
        watch->core = pw_context_connect(watch->context, nullptr, 0);
        watch->seenDaemon = watch->core != nullptr;
        theWatch = watch;
        // The watch lives until the process exits.
        watchThread.Start([watch] { watch->Run(); });
    });
}

} // namespace platform::dshow

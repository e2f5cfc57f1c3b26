// SPDX-License-Identifier: MIT
// The watch on PipeWire's socket: a socket made anew means the monitors' connection is gone.
#include "platform/dshow/PipeWireSocket.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/dshow/Log.h"

namespace platform::dshow {

namespace {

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

// Reads the folder's news until the watch fails, calling made whenever the socket is made anew.
void ReadSocketNews(int fd, const std::string& socket, void (*made)()) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        bool madeNow = false;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            madeNow = madeNow || (event->len > 0 && socket == event->name);
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
        if (madeNow) {
            CAPTURE_INFO("PipeWire made its socket %s", socket.c_str());
            made();
        }
    }
    close(fd);
}

} // namespace

void WatchPipeWireSocket(void (*made)()) {
    static std::once_flag watching;
    std::call_once(watching, [made] {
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
        std::thread(ReadSocketNews, fd, name, made).detach();
    });
}

} // namespace platform::dshow

// SPDX-License-Identifier: MIT
// WatchStopSignals: a handler that writes one byte to a socket pair, the only safe way out of it.
#include "platform/shell/Signals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Written by WatchStopSignals before the handler is installed, read by the handler.
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

} // namespace

int WatchStopSignals() {
    if (signalPipe[0] != -1) {
        return signalPipe[0];
    }
    // Close-on-exec: a program started from the window must not hold the pair.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return -1;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    return signalPipe[0];
}

void TakeStopSignal(int descriptor) {
    char byte = 0;
    [[maybe_unused]] const ssize_t got = read(descriptor, &byte, 1);
}

} // namespace platform

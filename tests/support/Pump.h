// SPDX-License-Identifier: MIT
// Waiting while the application's events run. Header only: for programs that link Qt.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace testqt {

// Waits while the window's queued events are delivered; false when ready did not become true
// within the bound.
inline bool Pump(const std::function<bool()>& ready, std::chrono::steady_clock::duration bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace testqt

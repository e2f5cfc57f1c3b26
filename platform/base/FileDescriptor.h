// SPDX-License-Identifier: MIT
// File descriptors: an owner that closes once, and ioctl retried across signals.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

// Owns one file descriptor (or none, -1) and closes it once.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Closes now and reports whether the close succeeded (a late write error shows here).
    bool Reset() {
        bool ok = true;
        if (m_fd >= 0) {
            ok = ::close(m_fd) == 0;
            m_fd = -1;
        }
        return ok;
    }

private:
    int m_fd;
};

// ioctl that retries when a signal interrupts it.
inline int Ioctl(int fd, unsigned long request, void* argument) {
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result == -1 && errno == EINTR);
    return result;
}

} // namespace platform

// SPDX-License-Identifier: MIT
// The synthetic cameras' prepared pattern frames: drawn once a size and pattern for the process,
// and shared by every stream and buffer that points into them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform::dshow::synthetic {

// The "Pattern" control's values, as SyntheticDevice::Pattern counts them.
enum Pattern : int32_t { Bands = 0, Ramp = 1, Dark = 2, Texture = 3 };

// The prepared frames of one size and pattern, drawn once for the process and shared by every
// stream and buffer that points into them. Each frame is drawn the first time a stream needs it,
// so a start waits for one frame rather than all, and never changes after.
class Frames {
public:
    Frames(int width, int height, int pattern, bool movingBar);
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
    const uint8_t* Frame(int index);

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
    std::mutex m_drawing; // guards drawing m_data: a frame is drawn once, by whoever asks first
};

// The prepared frames of a size and pattern: the set already drawn when one is kept, else a new
// one; the sets kept for later starts are capped in memory.
std::shared_ptr<Frames> PreparedFrames(int width, int height, int pattern, bool movingBar);

} // namespace platform::dshow::synthetic

// SPDX-License-Identifier: MIT
// The synthetic cameras' pattern frames: the YUY2 patterns drawn, and the sets kept for later.
#include "platform/dshow/synthetic/SyntheticFrames.h"

#include <algorithm>
#include <vector>

namespace platform::dshow::synthetic {

namespace {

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

} // namespace

Frames::Frames(int width, int height, int pattern, bool movingBar)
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

const uint8_t* Frames::Frame(int index) {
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

namespace {

// The prepared sets, most recently used first.
std::mutex framesLock; // guards PreparedSets()
std::vector<std::shared_ptr<Frames>>& PreparedSets() {
    static std::vector<std::shared_ptr<Frames>> sets;
    return sets;
}

} // namespace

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

} // namespace platform::dshow::synthetic

// SPDX-License-Identifier: MIT
// A session that counts the frames its camera delivers. Header only: for programs that link the
// capture library.
#pragma once

#include <atomic>

#include "capture/VideoIn.h"

namespace testsession {

class CountingVideoIn : public CVideoIn {
public:
    using CVideoIn::CVideoIn;
    HRESULT BufferCB(double time, BYTE* buffer, LONG length) override {
        m_frames.fetch_add(1, std::memory_order_relaxed);
        return CVideoIn::BufferCB(time, buffer, length);
    }
    int Frames() const { return m_frames.load(std::memory_order_relaxed); }

private:
    std::atomic<int> m_frames{0};
};

} // namespace testsession

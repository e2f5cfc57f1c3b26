// SPDX-License-Identifier: MIT
// CFrame: one frame as a part of the stream, made once and shared by every viewer that sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/uio.h>

// The part's header, the JPEG bytes and CR LF. It goes when the last viewer is done with it.
class CFrame {
public:
    // Copies the JPEG bytes; number counts the frames broadcast, from 1.
    CFrame(const char* data, int length, uint64_t number);
    CFrame(const CFrame&) = delete;
    CFrame& operator=(const CFrame&) = delete;

    uint64_t Number() const { return m_number; }
    const char* Jpeg() const { return m_jpeg.get(); }
    size_t Length() const { return m_length; }
    // The whole part's bytes on the wire.
    size_t PartBytes() const { return m_headerLength + m_length + 2; }
    // The part as the three pieces of one gather send.
    void Pieces(iovec (&pieces)[3]) const;

private:
    uint64_t m_number;
    std::unique_ptr<char[]> m_jpeg;
    size_t m_length;
    size_t m_headerLength;
    // The longest header, with a ten-digit length, takes 70 bytes and its NUL.
    char m_header[72];
};

using FramePtr = std::shared_ptr<const CFrame>;

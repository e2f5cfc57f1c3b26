// SPDX-License-Identifier: MIT
// CFrame: the part's header formatted and the JPEG bytes copied once.
#include "server/Frame.h"

#include <cstdio>
#include <cstring>

namespace {

const char kPartFormat[] = "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n";
char kEnd[] = "\r\n";

} // namespace

CFrame::CFrame(const char* data, int length, uint64_t number)
    : m_number(number), m_jpeg(new char[static_cast<size_t>(length) + 1]),
      m_length(static_cast<size_t>(length)) {
    if (length > 0) {
        std::memcpy(m_jpeg.get(), data, m_length);
    }
    const int headerLength =
        std::snprintf(m_header, sizeof m_header, kPartFormat, static_cast<unsigned>(length));
    m_headerLength = static_cast<size_t>(headerLength);
}

void CFrame::Pieces(iovec (&pieces)[3]) const {
    pieces[0] = {const_cast<char*>(m_header), m_headerLength};
    pieces[1] = {m_jpeg.get(), m_length};
    pieces[2] = {kEnd, 2};
}

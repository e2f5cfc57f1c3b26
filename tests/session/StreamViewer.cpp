// SPDX-License-Identifier: MIT
// A viewer of the Motion JPEG stream for tests, and a JPEG decoder over libjpeg.
#include "StreamViewer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace {

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

StreamViewer::StreamViewer(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port);
    if (m_fd >= 0 &&
        connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

StreamViewer::~StreamViewer() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool StreamViewer::ReadExactly(void* data, size_t size, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, Remaining(deadline)) <= 0) {
            return false;
        }
        const ssize_t n = recv(m_fd, bytes, size, 0);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool StreamViewer::ReadLine(std::string& line, int timeoutMs) {
    line.clear();
    char c = 0;
    while (line.size() < 200) {
        if (!ReadExactly(&c, 1, timeoutMs)) {
            return false;
        }
        line += c;
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
            line.resize(line.size() - 2);
            return true;
        }
    }
    return false;
}

bool StreamViewer::ReadHead(std::string& head, int timeoutMs) {
    head.assign(83, '\0');
    return ReadExactly(head.data(), head.size(), timeoutMs);
}

bool StreamViewer::ReadPart(std::vector<uint8_t>& jpeg, int timeoutMs) {
    std::string boundary, type, length, empty;
    if (!ReadLine(boundary, timeoutMs) || boundary != "--myboundary" ||
        !ReadLine(type, timeoutMs) || type != "Content-Type: image/jpeg" ||
        !ReadLine(length, timeoutMs) || length.rfind("Content-Length: ", 0) != 0 ||
        !ReadLine(empty, timeoutMs) || !empty.empty()) {
        return false;
    }
    const unsigned long size = std::strtoul(length.c_str() + 16, nullptr, 10);
    jpeg.resize(size);
    char end[2] = {};
    return ReadExactly(jpeg.data(), size, timeoutMs) && ReadExactly(end, 2, timeoutMs) &&
           end[0] == '\r' && end[1] == '\n';
}

bool StreamViewer::WaitClosed(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, Remaining(deadline)) <= 0) {
            return false;
        }
        if (recv(m_fd, buffer, sizeof buffer, 0) <= 0) {
            return true;
        }
    }
}

bool StreamViewer::Quiet(int timeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 0;
}

bool ConnectionRefused(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port);
    const bool refused =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    close(fd);
    return refused;
}

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void OnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

} // namespace

bool DecodeJpeg(const std::vector<uint8_t>& jpeg, DecodedJpeg& out) {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    out.lumaQuant0 = info.quant_tbl_ptrs[0] != nullptr ? info.quant_tbl_ptrs[0]->quantval[0] : 0;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.components = info.output_components;
    const size_t stride = size_t(out.width) * size_t(out.components);
    out.pixels.resize(stride * size_t(out.height));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.pixels.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

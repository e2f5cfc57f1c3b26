// SPDX-License-Identifier: MIT
// The response head every viewer of the stream gets first, and HEAD of the stream gets alone.
#pragma once

#include <cstddef>

inline constexpr char kStreamHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n"
    "\r\n";
inline constexpr size_t kStreamHeadBytes = sizeof kStreamHead - 1;
static_assert(kStreamHeadBytes == 83);

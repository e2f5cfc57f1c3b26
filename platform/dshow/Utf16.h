// SPDX-License-Identifier: MIT
// Device and element names from GStreamer's UTF-8 into the system's UTF-16.
#pragma once

#include <string>

namespace platform::dshow {

// The UTF-16 text of text; empty for null or text that is not UTF-8.
std::u16string Utf16FromUtf8(const char* text);

} // namespace platform::dshow

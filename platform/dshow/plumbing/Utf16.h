// SPDX-License-Identifier: MIT
// Device and element names between GStreamer's UTF-8 and the system's UTF-16.
#pragma once

#include <string>

namespace platform::dshow {

// The UTF-16 text of text; empty for null or text that is not UTF-8.
std::u16string Utf16FromUtf8(const char* text);
// The UTF-8 text of text; empty for text that is not UTF-16.
std::string Utf8FromUtf16(const std::u16string& text);

} // namespace platform::dshow

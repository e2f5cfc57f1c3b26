// SPDX-License-Identifier: MIT
// TIniFile over the profile functions, and the integer reading it uses.
#include "platform/profile/IniFiles.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/profile/Profile.h"

namespace {

// Longer values are cut; no integer comes near it.
constexpr DWORD kValueBuffer = 2048;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool ParseHex(std::string_view digits, int& value) {
    if (digits.empty()) {
        return false;
    }
    uint64_t result = 0;
    for (char c : digits) {
        int digit = HexDigit(c);
        if (digit < 0) {
            return false;
        }
        result = result * 16 + static_cast<uint64_t>(digit);
        if (result > 0xFFFFFFFFu) {
            return false;
        }
    }
    value = static_cast<int>(static_cast<uint32_t>(result));
    return true;
}

bool ParseDecimal(std::string_view text, int& value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    // Magnitude limit: one more for the negative side.
    const int64_t limit = int64_t{std::numeric_limits<int>::max()} + (negative ? 1 : 0);
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
        if (result > limit) {
            return false;
        }
    }
    value = static_cast<int>(negative ? -result : result);
    return true;
}

} // namespace

bool TryStrToInt(std::string_view text, int& value) {
    if (text.starts_with('$')) {
        return ParseHex(text.substr(1), value);
    }
    if (text.starts_with("0x") || text.starts_with("0X")) {
        return ParseHex(text.substr(2), value);
    }
    return ParseDecimal(text, value);
}

int StrToIntDef(std::string_view text, int def) {
    int value = 0;
    return TryStrToInt(text, value) ? value : def;
}

TIniFile::TIniFile(std::string fileName) : m_fileName(std::move(fileName)) {}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& def) const {
    std::vector<char> buffer(kValueBuffer);
    DWORD length = GetPrivateProfileString(section.c_str(), ident.c_str(), def.c_str(),
                                           buffer.data(), kValueBuffer, m_fileName.c_str());
    return std::string(buffer.data(), length);
}

int TIniFile::ReadInteger(const std::string& section, const std::string& ident, int def) const {
    return StrToIntDef(ReadString(section, ident, ""), def);
}

void TIniFile::WriteString(const std::string& section, const std::string& ident,
                           const std::string& value) {
    if (!WritePrivateProfileString(section.c_str(), ident.c_str(), value.c_str(),
                                   m_fileName.c_str())) {
        throw EIniFileException("Unable to write to " + m_fileName);
    }
}

void TIniFile::WriteInteger(const std::string& section, const std::string& ident, int value) {
    WriteString(section, ident, std::to_string(value));
}

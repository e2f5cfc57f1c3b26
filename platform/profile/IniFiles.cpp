// SPDX-License-Identifier: MIT
// TIniFile over the profile functions, and the integer reading it uses.
#include "platform/profile/IniFiles.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/profile/Profile.h"

namespace {

// Longer values are cut; no integer comes near it.
constexpr DWORD ValueBuffer = 2048;

// The whole of text as a number of type T in base, or false with value untouched; from_chars
// takes no '+' and, for an unsigned T, no '-'.
template <typename T> bool ParseWhole(std::string_view text, int base, T& value) {
    const char* end = text.data() + text.size();
    T parsed{};
    const auto [stop, error] = std::from_chars(text.data(), end, parsed, base);
    if (error != std::errc() || stop != end) {
        return false;
    }
    value = parsed;
    return true;
}

// Up to 32 bits, taken as they stand: "FFFFFFFF" is -1.
bool ParseHex(std::string_view digits, int& value) {
    uint32_t bits = 0;
    if (!ParseWhole(digits, 16, bits)) {
        return false;
    }
    value = static_cast<int>(bits);
    return true;
}

bool ParseDecimal(std::string_view text, int& value) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return false;
        }
    }
    return ParseWhole(text, 10, value);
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
    std::vector<char> buffer(ValueBuffer);
    DWORD length = GetPrivateProfileString(section.c_str(), ident.c_str(), def.c_str(),
                                           buffer.data(), ValueBuffer, m_fileName.c_str());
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

TMemIniFile::TMemIniFile(std::string fileName, const std::string& looseSection)
    : m_fileName(std::move(fileName)),
      m_text(std::make_unique<ProfileText>(m_fileName.c_str(), looseSection)) {}

TMemIniFile::~TMemIniFile() = default;

std::string TMemIniFile::ReadString(const std::string& section, const std::string& ident,
                                    const std::string& def) const {
    return m_text->Value(section, ident).value_or(def);
}

int TMemIniFile::ReadInteger(const std::string& section, const std::string& ident, int def) const {
    return StrToIntDef(ReadString(section, ident, ""), def);
}

void TMemIniFile::WriteString(const std::string& section, const std::string& ident,
                              const std::string& value) {
    if (!m_text->Set(section, ident, value)) {
        throw EIniFileException("Unable to write to " + m_fileName);
    }
}

void TMemIniFile::WriteInteger(const std::string& section, const std::string& ident, int value) {
    WriteString(section, ident, std::to_string(value));
}

void TMemIniFile::UpdateFile() {
    if (!m_text->Write()) {
        throw EIniFileException("Unable to write to " + m_fileName);
    }
}

// SPDX-License-Identifier: MIT
// TIniFile: named values of an INI file, read and written one key at a time.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// Raised when a key cannot be written; what() is "Unable to write to " and the file name.
class EIniFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An INI file by name. Nothing is held open or cached: every call reads or writes the file.
class TIniFile {
public:
    explicit TIniFile(std::string fileName);
    virtual ~TIniFile() = default;

    const std::string& FileName() const { return m_fileName; }

    // The key's text, or def when the file, the section or the key is missing.
    std::string ReadString(const std::string& section, const std::string& ident,
                           const std::string& def) const;
    // The key's integer: decimal with an optional sign, or hexadecimal after "0x", "0X" or "$";
    // def for a missing key and any other text.
    int ReadInteger(const std::string& section, const std::string& ident, int def) const;

    // Both raise EIniFileException when the file cannot be written.
    void WriteString(const std::string& section, const std::string& ident,
                     const std::string& value);
    void WriteInteger(const std::string& section, const std::string& ident, int value);

private:
    std::string m_fileName;
};

class ProfileText;

// An INI file read once into memory and written back whole by UpdateFile: a reader never sees
// some of the keys written and not others. Keys above the first section line are read as
// looseSection's, and UpdateFile puts them under its one section line; with an empty
// looseSection they belong to no section, as for TIniFile.
class TMemIniFile {
public:
    TMemIniFile(std::string fileName, const std::string& looseSection);
    ~TMemIniFile();

    const std::string& FileName() const { return m_fileName; }

    // As TIniFile's, from the text read at creation and the writes since.
    std::string ReadString(const std::string& section, const std::string& ident,
                           const std::string& def) const;
    int ReadInteger(const std::string& section, const std::string& ident, int def) const;
    // Change the text in memory; a name or value that would break the layout raises
    // EIniFileException.
    void WriteString(const std::string& section, const std::string& ident,
                     const std::string& value);
    void WriteInteger(const std::string& section, const std::string& ident, int value);
    // Replaces the file by the text; raises EIniFileException when it cannot be written.
    void UpdateFile();

private:
    std::string m_fileName;
    std::unique_ptr<ProfileText> m_text;
};

// Reads text as a 32-bit integer by the rules of TIniFile::ReadInteger; false when it is none.
// Hexadecimal takes up to 32 bits, so "$FFFFFFFF" is -1.
bool TryStrToInt(std::string_view text, int& value);
int StrToIntDef(std::string_view text, int def);

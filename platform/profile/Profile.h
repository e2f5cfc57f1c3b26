// SPDX-License-Identifier: MIT
// The profile functions: reading and writing one key of an INI file, with the Windows rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Types.h"

// Section and key names match without regard to ASCII letter case; blanks (spaces, tabs) around
// names and values are ignored; lines starting with ';' are comments. The first matching section
// and the first matching key in it count. Lines may end in LF or CR LF.

// Copies the value of key in section of file into buffer (size bytes, always zero-terminated) and
// returns the number of characters copied, without the terminating zero. A missing file, section
// or key gives defaultValue (null: empty) without its trailing blanks; a value longer than the
// buffer is cut to size - 1 characters. A null section or key gives the empty text: listing the
// names of a file is not carried.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* file);

// Sets key in section of file to value. Only that key's line changes; the file, the section and
// the key line are created when missing, every other line stays byte for byte. The new file is
// written beside the old one and renamed over it, so a failure never leaves half a file.
// Returns FALSE (errno set) when the file or its directory cannot be written, and for null or
// empty names and texts that would break the line layout (line breaks; '=' in a key; ']' in a
// section); deleting keys and sections (null key or value) is not carried.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);

// A file's text held in memory: read once, changed key by key, written back whole by one
// replacement, so that every write leaves either the old text or the new one. The rules above
// hold, and a UTF-8 byte-order mark at the start is skipped (and kept). Key lines above the
// first section line count as looseSection's own, before its other keys, and a later section
// of that name is taken into the first: the next write moves them under one section line.
class ProfileText {
public:
    ProfileText(const char* file, std::string looseSection);

    // The key's value, unquoted; nothing when the section or the key is missing.
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;
    // False, changing nothing, for names and texts that would break the line layout.
    bool Set(std::string_view section, std::string_view key, std::string_view value);
    // Replaces the file by the text; FALSE (errno set) when the file or its folder cannot be
    // written, or a file that may not be written stands under the name.
    BOOL Write() const;

private:
    std::string m_file;
    bool m_mark = false; // the file began with a byte-order mark
    std::string m_text;  // without the mark
};

// Removes the temporary files left beside file by writes of processes that have ended (killed
// while writing, or the machine lost power).
void RemoveStaleTemporaries(const char* file);

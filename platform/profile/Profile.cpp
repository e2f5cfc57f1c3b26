// SPDX-License-Identifier: MIT
// The profile functions over a POSIX file: parse into lines, change one, write beside and rename.
#include "platform/profile/Profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/AsciiText.h"
#include "platform/base/FileDescriptor.h"

namespace {

using platform::UniqueFd;

// One line of the file: its text and its line end ("", "\n" or "\r\n") as they were.
struct Line {
    std::string text;
    std::string end;
};

using platform::IsBlank;
using platform::Trim;

std::vector<Line> SplitLines(const std::string& content) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t newline = content.find('\n', start);
        if (newline == std::string::npos) {
            lines.push_back({content.substr(start), ""});
            break;
        }
        size_t textEnd = newline;
        if (textEnd > start && content[textEnd - 1] == '\r') {
            --textEnd;
        }
        lines.push_back({content.substr(start, textEnd - start),
                         content.substr(textEnd, newline + 1 - textEnd)});
        start = newline + 1;
    }
    return lines;
}

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// Drops a UTF-8 byte-order mark from the start of content; whether there was one.
bool TakeMark(std::string& content) {
    if (!content.starts_with(ByteOrderMark)) {
        return false;
    }
    content.erase(0, ByteOrderMark.size());
    return true;
}

std::string JoinLines(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines) {
        text += line.text;
        text += line.end;
    }
    return text;
}

// The section name of a section line ("[name]", blanks allowed), or nothing for other lines.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') {
        return std::nullopt;
    }
    line.remove_prefix(1);
    size_t close = line.find(']');
    return Trim(close == std::string_view::npos ? line : line.substr(0, close));
}

// The key name and value of a key line, or nothing for comments and lines without '='.
struct KeyLine {
    std::string_view key;
    std::string_view value;
};
std::optional<KeyLine> ParseKeyLine(std::string_view line) {
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '[') {
        return std::nullopt;
    }
    size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    return KeyLine{Trim(trimmed.substr(0, equals)), Trim(trimmed.substr(equals + 1))};
}

// Where a section's lines lie: its header line and the first line after its last line.
struct SectionSpan {
    size_t header;
    size_t end;
};
std::optional<SectionSpan> FindSection(const std::vector<Line>& lines, std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        std::optional<std::string_view> name = SectionName(lines[i].text);
        if (!name || !platform::SameLetters(*name, section)) {
            continue;
        }
        size_t end = i + 1;
        while (end < lines.size() && !SectionName(lines[end].text)) {
            ++end;
        }
        return SectionSpan{i, end};
    }
    return std::nullopt;
}

std::optional<size_t> FindKey(const std::vector<Line>& lines, SectionSpan span,
                              std::string_view key) {
    for (size_t i = span.header + 1; i < span.end; ++i) {
        std::optional<KeyLine> parsed = ParseKeyLine(lines[i].text);
        if (parsed && platform::SameLetters(parsed->key, key)) {
            return i;
        }
    }
    return std::nullopt;
}

// A value in matching quotes is read without them, as the Windows functions do.
std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

bool ReadAll(int fd, std::string& content) {
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        content.append(chunk, static_cast<size_t>(got));
    }
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t put = write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

// The file's text, or nothing when it cannot be read as a regular file. Opened without
// blocking, so that a pipe or device under the name cannot hang the caller.
std::optional<std::string> ReadProfileFile(const char* file) {
    UniqueFd fd(open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info;
    if (fd.Get() < 0 || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::string content;
    if (!ReadAll(fd.Get(), content)) {
        return std::nullopt;
    }
    return content;
}

// The value of key in section of the text (without a byte-order mark), if it has it.
std::optional<std::string> ValueIn(const std::string& text, std::string_view section,
                                   std::string_view key) {
    std::vector<Line> lines = SplitLines(text);
    std::optional<SectionSpan> span = FindSection(lines, Trim(section));
    if (!span) {
        return std::nullopt;
    }
    std::optional<size_t> at = FindKey(lines, *span, Trim(key));
    if (!at) {
        return std::nullopt;
    }
    return std::string(Unquote(ParseKeyLine(lines[*at].text)->value));
}

// The value of key in section, if the file has it.
std::optional<std::string> FindValue(const char* section, const char* key, const char* file) {
    std::optional<std::string> content = ReadProfileFile(file);
    if (!content) {
        return std::nullopt;
    }
    TakeMark(*content);
    return ValueIn(*content, section, key);
}

// The path to write: the target of a symbolic link, so that a link is never replaced by a file.
// A link whose target does not exist yet is written through too: the file is created where the
// link points, and when that folder does not exist the write fails with that error.
std::string WritePath(const char* file) {
    std::string path = file;
    for (int depth = 0; depth < 40; ++depth) { // the system's own limit on nested links
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return path;
        }
        if (char* resolved = realpath(path.c_str(), nullptr)) {
            std::string target(resolved);
            free(resolved);
            return target;
        }
        // Dangling: follow this link by hand, relative to the folder that holds it.
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) {
            return path;
        }
        std::string next(target, size_t(length));
        const size_t slash = path.rfind('/');
        if (next.front() != '/' && slash != std::string::npos) {
            next = path.substr(0, slash + 1) + next;
        }
        path = std::move(next);
    }
    return path;
}

// Creates a new, empty file beside path, with the mode the process gives new files.
UniqueFd CreateTemporary(const std::string& path, std::string& name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(counter++);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return UniqueFd(fd);
        }
    }
    return UniqueFd();
}

// Replaces path by content: a new file beside it, flushed to disk, then renamed over it.
// existingMode is the mode of the file being replaced, if there is one.
bool ReplaceFile(const std::string& path, const std::string& content,
                 std::optional<mode_t> existingMode) {
    std::string temporary;
    UniqueFd fd = CreateTemporary(path, temporary);
    if (fd.Get() < 0) {
        return false;
    }
    bool ok = (!existingMode || fchmod(fd.Get(), *existingMode) == 0) &&
              WriteAll(fd.Get(), content) && fsync(fd.Get()) == 0;
    ok = fd.Reset() && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) {
        return true;
    }
    int error = errno;
    unlink(temporary.c_str());
    errno = error;
    return false;
}

// Checks that the file at path may be replaced, taking its mode (none for a missing file) and,
// when content is given, its text. Opened for writing too: a file that may not be written is not
// replaced behind its back. False (errno set) for one that cannot be, or is no regular file.
bool ReadForReplace(const std::string& path, std::optional<mode_t>& mode, std::string* content) {
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) {
        return errno == ENOENT;
    }
    struct stat info;
    if (fstat(fd.Get(), &info) != 0) {
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (content != nullptr && !ReadAll(fd.Get(), *content)) {
        return false;
    }
    mode = info.st_mode & 07777;
    return true;
}

// The line end for new lines: the file's own, LF for a new file.
std::string LineEnd(const std::vector<Line>& lines) {
    for (const Line& line : lines) {
        if (!line.end.empty()) {
            return line.end;
        }
    }
    return "\n";
}

void InsertLine(std::vector<Line>& lines, size_t at, std::string text, const std::string& end) {
    if (at > 0 && lines[at - 1].end.empty()) {
        lines[at - 1].end = end; // the old last line had no line end
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{std::move(text), end});
}

// Built by appending: GCC 12 at -O3 misreads "[" + std::string(...) as an overlapping copy.
std::string SectionLine(std::string_view section) {
    std::string line;
    line.reserve(section.size() + 2);
    line += '[';
    line += section;
    line += ']';
    return line;
}

void SetKey(std::vector<Line>& lines, std::string_view section, std::string_view key,
            std::string_view value) {
    std::string keyLine = std::string(key) + "=" + std::string(value);
    std::string end = LineEnd(lines);
    std::optional<SectionSpan> span = FindSection(lines, section);
    if (!span) {
        if (!lines.empty() && !Trim(lines.back().text).empty()) {
            InsertLine(lines, lines.size(), "", end);
        }
        InsertLine(lines, lines.size(), SectionLine(section), end);
        InsertLine(lines, lines.size(), std::move(keyLine), end);
        return;
    }
    if (std::optional<size_t> at = FindKey(lines, *span, key)) {
        lines[*at].text = std::move(keyLine);
        return;
    }
    // After the section's last line that is not blank, so blank lines before the next stay.
    size_t after = span->header + 1;
    for (size_t i = span->header + 1; i < span->end; ++i) {
        if (!Trim(lines[i].text).empty()) {
            after = i + 1;
        }
    }
    InsertLine(lines, after, std::move(keyLine), end);
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != text.npos;
}

bool ValidNames(const char* section, const char* key, const char* value) {
    if (!section || !key || !value) {
        return false;
    }
    std::string_view s(section), k(key), v(value);
    return !Trim(s).empty() && !Trim(k).empty() && !HasLineBreak(s) && !HasLineBreak(k) &&
           !HasLineBreak(v) && s.find(']') == s.npos && k.find('=') == k.npos &&
           Trim(k).front() != ';' && Trim(k).front() != '[';
}

} // namespace

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* file) {
    if (!buffer || size == 0) {
        return 0;
    }
    std::optional<std::string> value;
    if (section && key && file) {
        value = FindValue(section, key, file);
    } else {
        defaultValue = "";
    }
    if (!value) {
        std::string_view fallback = defaultValue ? defaultValue : "";
        while (!fallback.empty() && IsBlank(fallback.back())) {
            fallback.remove_suffix(1);
        }
        value = std::string(fallback);
    }
    size_t length = std::min<size_t>(value->size(), size - 1);
    memcpy(buffer, value->data(), length);
    buffer[length] = '\0';
    return static_cast<DWORD>(length);
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file) {
    if (!file || !ValidNames(section, key, value)) {
        errno = EINVAL;
        return FALSE;
    }
    std::string path = WritePath(file);
    std::string content;
    std::optional<mode_t> mode;
    if (!ReadForReplace(path, mode, &content)) {
        return FALSE;
    }
    const bool mark = TakeMark(content);
    std::vector<Line> lines = SplitLines(content);
    SetKey(lines, Trim(section), Trim(key), value);
    std::string updated = mark ? std::string(ByteOrderMark) : std::string();
    updated += JoinLines(lines);
    return ReplaceFile(path, updated, mode) ? TRUE : FALSE;
}

namespace {

// Puts key lines above the first section line under a section line of their own, named section,
// and takes every later section of that name into the first one: its keys that the first lacks
// go to the first's end, the rest of its lines (comments, blanks, keys already there) go.
void GatherSection(std::vector<Line>& lines, std::string_view section) {
    if (section.empty()) {
        return;
    }
    const std::string end = LineEnd(lines);
    for (const Line& line : lines) {
        if (SectionName(line.text)) {
            break;
        }
        if (ParseKeyLine(line.text)) {
            lines.insert(lines.begin(), Line{SectionLine(section), end});
            break;
        }
    }
    std::optional<SectionSpan> first = FindSection(lines, section);
    if (!first) {
        return;
    }
    bool merged = false;
    for (size_t i = first->end; i < lines.size();) {
        std::optional<std::string_view> name = SectionName(lines[i].text);
        if (!name || !platform::SameLetters(*name, section)) {
            ++i;
            continue;
        }
        size_t stop = i + 1;
        while (stop < lines.size() && !SectionName(lines[stop].text)) {
            ++stop;
        }
        std::vector<Line> taken;
        for (size_t k = i + 1; k < stop; ++k) {
            std::optional<KeyLine> parsed = ParseKeyLine(lines[k].text);
            if (parsed && !FindKey(lines, *first, parsed->key)) {
                taken.push_back(Line{lines[k].text, end});
            }
        }
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i),
                    lines.begin() + static_cast<std::ptrdiff_t>(stop));
        merged = true;
        size_t after = first->header + 1;
        for (size_t k = first->header + 1; k < first->end; ++k) {
            if (!Trim(lines[k].text).empty()) {
                after = k + 1;
            }
        }
        for (Line& line : taken) {
            InsertLine(lines, after++, std::move(line.text), end);
        }
        first->end += taken.size();
        i = std::max(i + taken.size(), first->end);
    }
    // A section taken from the end leaves the blank lines that led to it.
    while (merged && !lines.empty() && Trim(lines.back().text).empty()) {
        lines.pop_back();
    }
}

// "NAME.tmpPID.N" beside the file: the writer's process number, or 0 for other names.
pid_t TemporaryWriter(std::string_view entry, std::string_view base) {
    if (!entry.starts_with(base) || !entry.substr(base.size()).starts_with(".tmp")) {
        return 0;
    }
    std::string_view rest = entry.substr(base.size() + 4);
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) {
        return 0;
    }
    long pid = 0;
    for (char c : rest.substr(0, dot)) {
        if (c < '0' || c > '9' || pid > 1'000'000'000) {
            return 0;
        }
        pid = pid * 10 + (c - '0');
    }
    for (char c : rest.substr(dot + 1)) {
        if (c < '0' || c > '9') {
            return 0;
        }
    }
    return static_cast<pid_t>(pid);
}

} // namespace

ProfileText::ProfileText(const char* file, std::string looseSection) : m_file(file) {
    std::optional<std::string> content = ReadProfileFile(file);
    if (!content) {
        return;
    }
    m_mark = TakeMark(*content);
    std::vector<Line> lines = SplitLines(*content);
    GatherSection(lines, Trim(looseSection));
    m_text = JoinLines(lines);
}

std::optional<std::string> ProfileText::Value(std::string_view section,
                                              std::string_view key) const {
    return ValueIn(m_text, section, key);
}

bool ProfileText::Set(std::string_view section, std::string_view key, std::string_view value) {
    const std::string s(section), k(key), v(value);
    if (!ValidNames(s.c_str(), k.c_str(), v.c_str())) {
        return false;
    }
    std::vector<Line> lines = SplitLines(m_text);
    SetKey(lines, Trim(section), Trim(key), value);
    m_text = JoinLines(lines);
    return true;
}

BOOL ProfileText::Write() const {
    std::string path = WritePath(m_file.c_str());
    std::optional<mode_t> mode;
    if (!ReadForReplace(path, mode, nullptr)) {
        return FALSE;
    }
    std::string updated = m_mark ? std::string(ByteOrderMark) : std::string();
    updated += m_text;
    return ReplaceFile(path, updated, mode) ? TRUE : FALSE;
}

void RemoveStaleTemporaries(const char* file) {
    const std::string path = WritePath(file);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const pid_t writer = TemporaryWriter(entry->d_name, base);
        if (writer > 0 && writer != getpid() && kill(writer, 0) != 0 && errno == ESRCH) {
            unlinkat(dirfd(dir), entry->d_name, 0);
        }
    }
    closedir(dir);
}

// SPDX-License-Identifier: MIT
// CPasswords: reading the password file as a file only, and hashing with the system's crypt.
#include "server/Passwords.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr off_t kMostBytes = 1 << 20;

// The longest password handed to crypt; longer ones can be no account's (bcrypt reads 72
// bytes, and nobody types more than this).
constexpr size_t kMostPassword = 1024;

bool IsSaltChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/';
}

bool AllSaltChars(std::string_view text) {
    return std::all_of(text.begin(), text.end(), IsSaltChar);
}

// "$6$" ["rounds=" digits "$"] salt of 1 to 16 "$" 86 characters.
bool IsSha512Crypt(std::string_view hash) {
    hash.remove_prefix(3);
    if (hash.substr(0, 7) == "rounds=") {
        const size_t dollar = hash.find('$');
        const std::string_view digits =
            hash.substr(7, dollar == std::string_view::npos ? 0 : dollar - 7);
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        hash.remove_prefix(dollar + 1);
    }
    const size_t dollar = hash.find('$');
    if (dollar == std::string_view::npos || dollar == 0 || dollar > 16) {
        return false;
    }
    const std::string_view salt = hash.substr(0, dollar);
    const std::string_view sum = hash.substr(dollar + 1);
    return AllSaltChars(salt) && sum.size() == 86 && AllSaltChars(sum);
}

// "$2b$" two-digit cost "$" 53 characters (22 of salt, 31 of sum).
bool IsBcrypt(std::string_view hash) {
    if (hash.size() != 60 || hash[6] != '$') {
        return false;
    }
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    return hash[4] >= '0' && hash[4] <= '9' && hash[5] >= '0' && hash[5] <= '9' && cost >= 4 &&
           cost <= 31 && AllSaltChars(hash.substr(7));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Every byte looked at whatever the first difference: the time tells nothing of where it is.
bool SameBytes(const char* a, std::string_view b) {
    const size_t length = std::strlen(a);
    unsigned char difference = length == b.size() ? 0 : 1;
    for (size_t i = 0; i < b.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i < length ? i : 0] ^ b[i]);
    }
    return difference == 0;
}

// Hashes phrase with setting into a zeroed crypt work area of its own, so threads never share
// one; the area is wiped after. Whether the result equals setting, compared in constant time.
bool HashMatches(const char* phrase, const std::string& setting) {
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(phrase, setting.c_str(), data.get(), sizeof *data);
    // A failure may give a short "*" text, never equal to a stored hash.
    const bool same = out != nullptr && SameBytes(out, setting);
    explicit_bzero(data.get(), sizeof *data);
    return same;
}

// Whether the open file is a regular one of at most kMostBytes; why says what else it is.
bool IsSmallRegularFile(int fd, const std::string& path, std::string& why) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        why = "the password file " + path + " is not a regular file";
        return false;
    }
    if (status.st_size > kMostBytes) {
        why = "the password file " + path + " is larger than 1 MiB";
        return false;
    }
    return true;
}

// Appends what is left of the file to content, refusing more than kMostBytes in all: the file
// may have grown since it was looked at.
bool ReadRest(int fd, const std::string& path, std::string& content, std::string& why) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = "cannot read the password file " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (content.size() + static_cast<size_t>(n) > static_cast<size_t>(kMostBytes)) {
            why = "the password file " + path + " is larger than 1 MiB";
            return false;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

// The file's bytes, if it is a regular file that can be read.
bool ReadWhole(const std::string& path, std::string& content, std::string& why) {
    // Non-blocking, so a pipe or a device named here cannot stall the start before it is seen
    // not to be a regular file; no controlling terminal from a terminal device either.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = "cannot open the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    content.clear();
    const bool ok = IsSmallRegularFile(fd, path, why) && ReadRest(fd, path, content, why);
    close(fd);
    if (!ok) {
        explicit_bzero(content.data(), content.size());
    }
    return ok;
}

} // namespace

std::unique_ptr<CPasswords> CPasswords::Load(const std::string& path, std::string& why) {
    why.clear();
    std::string content;
    if (!ReadWhole(path, content, why)) {
        return nullptr;
    }
    std::unique_ptr<CPasswords> passwords(new CPasswords);
    std::string_view rest(content);
    for (int number = 1; !rest.empty(); ++number) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        passwords->TakeLine(line, number);
    }
    // Clear-text passwords may have been in it; they leave no copy behind.
    explicit_bzero(content.data(), content.size());
    if (passwords->m_accounts.empty() || !passwords->MakeStandIn()) {
        why = "the password file " + path + " holds no usable account";
        if (!passwords->m_skipped.empty()) {
            why += " (" + passwords->m_skipped.front() + ")";
        }
        return nullptr;
    }
    return passwords;
}

CPasswords::~CPasswords() {
    for (Account& account : m_accounts) {
        explicit_bzero(account.hash.data(), account.hash.size());
    }
}

std::string CPasswords::Refusal(std::string_view hash) {
    if (StartsWith(hash, "$6$")) {
        return IsSha512Crypt(hash) ? "" : "its SHA-512 hash is malformed";
    }
    if (StartsWith(hash, "$2y$") || StartsWith(hash, "$2b$") || StartsWith(hash, "$2a$")) {
        return IsBcrypt(hash) ? "" : "its bcrypt hash is malformed";
    }
    if (StartsWith(hash, "$apr1$") || StartsWith(hash, "$1$")) {
        return "its hash is MD5, which is too weak";
    }
    if (StartsWith(hash, "{SHA}")) {
        return "its hash is unsalted SHA-1, which is too weak";
    }
    if (StartsWith(hash, "$5$")) {
        return "its hash is SHA-256; only SHA-512 and bcrypt are taken";
    }
    if (StartsWith(hash, "$")) {
        return "its hash is of a kind not taken; only SHA-512 and bcrypt are";
    }
    return "it holds no hash (clear text, or an old crypt form), which is not taken";
}

void CPasswords::TakeLine(std::string_view line, int number) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
        return;
    }
    const std::string where = "line " + std::to_string(number);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        m_skipped.push_back(where + " is not user:hash");
        return;
    }
    const std::string user(line.substr(0, colon));
    const std::string_view hash = line.substr(colon + 1);
    const std::string who = where + ", user \"" + user + "\"";
    if (const std::string refusal = Refusal(hash); !refusal.empty()) {
        m_skipped.push_back(who + ": " + refusal + "; make it again with htpasswd -B");
        return;
    }
    if (std::any_of(m_accounts.begin(), m_accounts.end(),
                    [&](const Account& account) { return account.user == user; })) {
        m_skipped.push_back(who + ": the user is listed before; the first line counts");
        return;
    }
    m_accounts.push_back({user, std::string(hash)});
}

// The stand-in takes the first account's kind and cost, so an unknown user costs what a known
// one does. An account whose setting the crypt library refuses could never log in: it is left
// out, and the next one tried.
bool CPasswords::MakeStandIn() {
    std::random_device random;
    while (!m_accounts.empty()) {
        char phrase[33];
        for (size_t i = 0; i + 1 < sizeof phrase; ++i) {
            phrase[i] = static_cast<char>('a' + random() % 26);
        }
        phrase[sizeof phrase - 1] = 0;
        auto data = std::make_unique<crypt_data>();
        const char* out =
            crypt_rn(phrase, m_accounts.front().hash.c_str(), data.get(), sizeof *data);
        if (out != nullptr && out[0] == '$') {
            m_standIn = out;
            explicit_bzero(data.get(), sizeof *data);
            return true;
        }
        explicit_bzero(data.get(), sizeof *data);
        m_skipped.push_back("user \"" + m_accounts.front().user +
                            "\": the system's crypt library cannot use its hash");
        m_accounts.erase(m_accounts.begin());
    }
    return false;
}

bool CPasswords::Check(std::string_view user, std::string_view password) const {
    const Account* found = nullptr;
    for (const Account& account : m_accounts) {
        if (found == nullptr && account.user == user) {
            found = &account;
        }
    }
    // The password as a C text for crypt: one with a NUL, or longer than any account's, is
    // wrong, but is hashed all the same so that it takes as long.
    char phrase[kMostPassword + 1];
    const size_t length = std::min(password.size(), kMostPassword);
    std::memcpy(phrase, password.data(), length);
    phrase[length] = 0;
    const bool usable =
        password.size() <= kMostPassword && std::memchr(phrase, 0, length) == nullptr;
    const bool matches = HashMatches(phrase, found != nullptr ? found->hash : m_standIn);
    explicit_bzero(phrase, sizeof phrase);
    return found != nullptr && usable && matches;
}

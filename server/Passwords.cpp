// SPDX-License-Identifier: MIT
// CPasswords: reading the password file as a file only, hashing with the system's crypt, and
// following the file's folder for changes.
#include "server/Passwords.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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

// Whether the open file is a regular one of at most kMostBytes; why says what else it is. mode
// gets its permission bits.
bool IsSmallRegularFile(int fd, const std::string& path, mode_t& mode, std::string& why) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        why = "cannot look at the password file " + path + ": " + std::strerror(errno);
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
    mode = status.st_mode;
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

// The file's bytes and permission bits, if it is a regular file that can be read.
bool ReadWhole(const std::string& path, std::string& content, mode_t& mode, std::string& why) {
    // Non-blocking, so a pipe or a device named here cannot stall the start before it is seen
    // not to be a regular file; no controlling terminal from a terminal device either.
    const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid()) {
        why = "cannot open the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    content.clear();
    const bool ok =
        IsSmallRegularFile(fd.Get(), path, mode, why) && ReadRest(fd.Get(), path, content, why);
    if (!ok) {
        explicit_bzero(content.data(), content.size());
    }
    return ok;
}

// Why a hash is not taken; empty when it is one of the accepted kinds, well formed.
std::string Refusal(std::string_view hash) {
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

// About what one check against hash costs, in units of a SHA-512 round: a bcrypt round of cost c
// is 2^c expansions, each worth some 234 SHA-512 rounds (3 ms at cost 5 against 2 ms for 5000).
double Cost(const std::string& hash) {
    if (StartsWith(hash, "$6$")) {
        double rounds = 5000;
        if (hash.compare(3, 7, "rounds=") == 0) {
            rounds = std::strtod(hash.c_str() + 10, nullptr);
        }
        // The library's own bounds on the rounds asked.
        return std::clamp(rounds, 1000.0, 999999999.0);
    }
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    return std::ldexp(234.0, cost);
}

// A random phrase of letters, hashed with setting: what an unknown user is checked against.
bool StandIn(const std::string& setting, std::string& standIn) {
    std::random_device random;
    char phrase[33];
    for (size_t i = 0; i + 1 < sizeof phrase; ++i) {
        phrase[i] = static_cast<char>('a' + random() % 26);
    }
    phrase[sizeof phrase - 1] = 0;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(phrase, setting.c_str(), data.get(), sizeof *data);
    const bool made = out != nullptr && out[0] == '$';
    if (made) {
        standIn = out;
    }
    explicit_bzero(data.get(), sizeof *data);
    explicit_bzero(phrase, sizeof phrase);
    return made;
}

} // namespace

CPasswords::Set::~Set() {
    for (Account& account : accounts) {
        explicit_bzero(account.hash.data(), account.hash.size());
    }
}

std::shared_ptr<CPasswords::Set> CPasswords::Read(const std::string& path,
                                                  std::vector<std::string>& skipped,
                                                  std::string& warning, std::string& why) {
    why.clear();
    warning.clear();
    skipped.clear();
    std::string content;
    mode_t mode = 0;
    if (!ReadWhole(path, content, mode, why)) {
        return nullptr;
    }
    if ((mode & (S_IRGRP | S_IROTH)) != 0) {
        warning = "the password file " + path +
                  " can be read by other users of this machine; chmod 600 it";
    }
    auto set = std::make_shared<Set>();
    std::string_view rest(content);
    // A byte-order mark, as some editors write, is no part of the first user's name.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
        rest.remove_prefix(3);
    }
    for (int number = 1; !rest.empty(); ++number) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string where = "line " + std::to_string(number);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            skipped.push_back(where + " is not user:hash");
            continue;
        }
        const std::string user(line.substr(0, colon));
        const std::string_view hash = line.substr(colon + 1);
        const std::string who = where + ", user \"" + user + "\"";
        if (const std::string refusal = Refusal(hash); !refusal.empty()) {
            skipped.push_back(who + ": " + refusal + "; make it again with htpasswd -B");
            continue;
        }
        if (std::any_of(set->accounts.begin(), set->accounts.end(),
                        [&](const Account& account) { return account.user == user; })) {
            skipped.push_back(who + ": the user is listed before; the first line counts");
            continue;
        }
        set->accounts.push_back({user, std::string(hash)});
    }
    // Clear-text passwords may have been in it; they leave no copy behind.
    explicit_bzero(content.data(), content.size());
    // The stand-in takes the costliest account's setting, so that an unknown user costs what the
    // slowest known one does. An account whose setting the crypt library refuses could never log
    // in: it is left out, and the next costliest tried.
    while (!set->accounts.empty()) {
        const auto costliest = std::max_element(
            set->accounts.begin(), set->accounts.end(),
            [](const Account& a, const Account& b) { return Cost(a.hash) < Cost(b.hash); });
        if (StandIn(costliest->hash, set->standIn)) {
            break;
        }
        skipped.push_back("user \"" + costliest->user +
                          "\": the system's crypt library cannot use its hash");
        set->accounts.erase(costliest);
    }
    if (set->accounts.empty()) {
        why = "the password file " + path + " holds no usable account";
        if (!skipped.empty()) {
            why += " (" + skipped.front() + ")";
        }
        return nullptr;
    }
    return set;
}

std::unique_ptr<CPasswords> CPasswords::Load(const std::string& path, std::string& why) {
    std::unique_ptr<CPasswords> passwords(new CPasswords(path));
    std::shared_ptr<Set> set = Read(path, passwords->m_skipped, passwords->m_warning, why);
    if (!set) {
        return nullptr;
    }
    {
        // Nobody else sees it yet; taken so the lock is the one way to it.
        platform::MutexLock lock(passwords->m_lock);
        passwords->m_set = std::move(set);
    }
    return passwords;
}

CPasswords::~CPasswords() {
    if (m_follower.joinable()) {
        const uint64_t one = 1;
        // The follower waits on this descriptor too: the write ends its wait.
        while (write(m_stop.Get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_follower.join();
    }
}

std::shared_ptr<const CPasswords::Set> CPasswords::Current() const {
    platform::MutexLock lock(m_lock);
    return m_set;
}

size_t CPasswords::Accounts() const {
    return Current()->accounts.size();
}

uint64_t CPasswords::Generation() const {
    return Current()->generation;
}

bool CPasswords::Check(std::string_view user, std::string_view password,
                       uint64_t* generation) const {
    const std::shared_ptr<const Set> set = Current();
    if (generation != nullptr) {
        *generation = set->generation;
    }
    const Account* found = nullptr;
    for (const Account& account : set->accounts) {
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
    const bool matches = HashMatches(phrase, found != nullptr ? found->hash : set->standIn);
    explicit_bzero(phrase, sizeof phrase);
    return found != nullptr && usable && matches;
}

bool CPasswords::Follow(Tell tell) {
    const size_t slash = m_path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : m_path.substr(0, slash));
    platform::UniqueFd inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    m_stop = platform::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Every way a file in the folder can come, change or go: many editors and tools write a new
    // file and rename it over the old one.
    const uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    if (!inotify.Valid() || !m_stop.Valid() ||
        inotify_add_watch(inotify.Get(), folder.c_str(), events) < 0) {
        tell("cannot follow the password file " + m_path + ": " + std::strerror(errno) +
             "; changes are taken at the next start");
        return false;
    }
    try {
        // The thread owns the watch, and closes it as it ends (or, if it cannot start, at once).
        m_follower = std::thread([this, inotify = std::move(inotify), tell = std::move(tell)] {
            Watch(inotify.Get(), m_stop.Get(), tell);
        });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void CPasswords::Watch(int inotify, int stop, const Tell& tell) {
    const size_t slash = m_path.rfind('/');
    const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    // A change is taken once the events have been quiet this long, so a file written in a few
    // steps is read once, whole.
    constexpr int kSettleMs = 100;
    bool pending = false;
    for (;;) {
        pollfd waits[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = poll(waits, 2, pending ? kSettleMs : -1);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (waits[1].revents != 0) {
            return;
        }
        if (ready == 0 && pending) {
            pending = false;
            Reload(tell);
            continue;
        }
        if (waits[0].revents == 0) {
            continue;
        }
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = read(inotify, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof *event + event->len);
                if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                    tell("the folder of the password file " + m_path +
                         " is gone; the accounts loaded last are kept, changes are taken at "
                         "the next start");
                    return;
                }
                if (event->len > 0 && name == event->name) {
                    pending = true;
                }
            }
        }
    }
}

void CPasswords::Reload(const Tell& tell) {
    std::vector<std::string> skipped;
    std::string warning;
    std::string why;
    std::shared_ptr<Set> set = Read(m_path, skipped, warning, why);
    if (!set) {
        tell(why + "; the " + std::to_string(Accounts()) + " users loaded before are kept");
        return;
    }
    const size_t users = set->accounts.size();
    {
        platform::MutexLock lock(m_lock);
        set->generation = m_set->generation + 1;
        m_set = std::move(set);
    }
    tell("the password file " + m_path + ": " + std::to_string(users) +
         (users == 1 ? " user loaded" : " users loaded"));
    for (const std::string& line : skipped) {
        tell("the password file " + m_path + ": left out " + line);
    }
    if (!warning.empty()) {
        tell(warning);
    }
}

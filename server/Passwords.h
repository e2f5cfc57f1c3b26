// SPDX-License-Identifier: MIT
// CPasswords: the accounts of a password file (htpasswd form), checking a user's password, and
// the file followed as it changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/ThreadSafety.h"

// Accounts as "user:hash" lines, with SHA-512 crypt ($6$) or bcrypt ($2y$, $2b$, $2a$) hashes;
// empty lines and lines starting with '#' are ignored, and a byte-order mark at the start is
// skipped. Any number of threads may check at once; once followed, the accounts are replaced as
// a whole when the file changes, and a check in progress keeps the set it started with.
class CPasswords {
public:
    // Where the news of a followed file goes: a line without its end.
    using Tell = std::function<void(const std::string& line)>;

    // Reads the file at path, which must be a regular file (no device, pipe or folder) of at
    // most 1 MiB. Null when it cannot be read or holds no usable account; why then says so,
    // naming the file and the cause. Lines left out (another kind of hash, clear text, a user
    // twice) are listed by Skipped(), by line number and user, never with what they hold.
    static std::unique_ptr<CPasswords> Load(const std::string& path, std::string& why);

    CPasswords(const CPasswords&) = delete;
    CPasswords& operator=(const CPasswords&) = delete;
    // Ends the following, if any.
    ~CPasswords();

    // Whether password is the user's. Takes one hash whether or not the user exists: a user
    // unknown here is checked against a stand-in as costly as the file's costliest account, and
    // compares in constant time, so the time taken tells little of either. A hash costs CPU time
    // (SHA-512 at its default 5000 rounds about 2 ms, bcrypt at htpasswd's cost 5 about 3 ms, at
    // cost 12 about 250 ms): call it off any thread that serves others. generation, when not
    // null, gets the number of the set that answered.
    bool Check(std::string_view user, std::string_view password,
               uint64_t* generation = nullptr) const;

    // Watches the file's folder (editors replace the file by another) and loads the file again
    // each time it changes, telling how many accounts it now holds; a file that can no longer be
    // read, or holds no usable account, leaves the last good set in place, with a warning. False
    // when the folder cannot be watched (told too). Call once.
    bool Follow(Tell tell);

    // The accounts now, and the number of their set: 1 for the first, one more each time the
    // file was taken again.
    size_t Accounts() const;
    uint64_t Generation() const;
    // Of the first load: the lines left out, and a warning when others may read the file.
    const std::vector<std::string>& Skipped() const { return m_skipped; }
    const std::string& Warning() const { return m_warning; }

private:
    struct Account {
        std::string user;
        std::string hash;
    };
    struct Set {
        std::vector<Account> accounts;
        // The hash of a random phrase with the costliest account's setting, for users not in
        // the file.
        std::string standIn;
        uint64_t generation = 1;
        ~Set();
    };

    explicit CPasswords(std::string path) : m_path(std::move(path)) {}
    // The file read into a set; null with why when it cannot serve.
    static std::shared_ptr<Set> Read(const std::string& path, std::vector<std::string>& skipped,
                                     std::string& warning, std::string& why);
    std::shared_ptr<const Set> Current() const;
    void Reload(const Tell& tell);
    void Watch(int inotify, int stop, const Tell& tell);

    const std::string m_path;
    std::vector<std::string> m_skipped;
    std::string m_warning;
    // Guards m_set: swapped by the follower, taken by every check.
    mutable platform::Mutex m_lock;
    std::shared_ptr<const Set> m_set ORVELLE_GUARDED_BY(m_lock);
    // The follower's stop (an eventfd) and thread.
    platform::UniqueFd m_stop;
    std::thread m_follower;
};

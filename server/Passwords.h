// SPDX-License-Identifier: MIT
// CPasswords: the accounts of a password file (htpasswd form), and checking a user's password.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Accounts as "user:hash" lines, with SHA-512 crypt ($6$) or bcrypt ($2y$, $2b$, $2a$) hashes;
// empty lines and lines starting with '#' are ignored. Immutable once loaded, so any number of
// threads may check at once.
class CPasswords {
public:
    // Reads the file at path, which must be a regular file (no device, pipe or folder) of at
    // most 1 MiB. Null when it cannot be read or holds no usable account; why then says so,
    // naming the file and the cause. Lines left out (another kind of hash, clear text, a user
    // twice) are listed by Skipped(), by line number and user, never with what they hold.
    static std::unique_ptr<CPasswords> Load(const std::string& path, std::string& why);

    CPasswords(const CPasswords&) = delete;
    CPasswords& operator=(const CPasswords&) = delete;
    ~CPasswords();

    // Whether password is the user's. Takes one hash whether or not the user exists (a user
    // unknown here is checked against a stand-in of the same kind), and compares in constant
    // time, so the time taken tells neither. A hash costs CPU time (SHA-512 at its default 5000
    // rounds about 2 ms, bcrypt at htpasswd's cost 5 about 3 ms, at cost 12 about 250 ms): call
    // it off any thread that serves others.
    bool Check(std::string_view user, std::string_view password) const;

    size_t Accounts() const { return m_accounts.size(); }
    const std::vector<std::string>& Skipped() const { return m_skipped; }

private:
    struct Account {
        std::string user;
        std::string hash;
    };

    CPasswords() = default;
    // Why a hash is not taken; empty when it is one of the accepted kinds, well formed.
    static std::string Refusal(std::string_view hash);
    void TakeLine(std::string_view line, int number);
    bool MakeStandIn();

    std::vector<Account> m_accounts;
    std::vector<std::string> m_skipped;
    // The hash of a random phrase with the first account's setting, for users not in the file.
    std::string m_standIn;
};

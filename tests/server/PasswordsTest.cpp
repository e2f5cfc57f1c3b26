// SPDX-License-Identifier: MIT
// Tests of the password file: accepted and refused hashes, files that are no file, the checks.
#include "server/Passwords.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/Hashes.h"
#include "support/TestFiles.h"

namespace {

// A hash made by the system's own crypt, at the lowest cost each kind allows, so tests stay fast.
std::string Hash(const std::string& password, const char* prefix) {
    const unsigned long cost = std::string(prefix) == "$6$" ? 1000 : 4;
    const std::optional<std::string> hash = testpasswords::Hash(password, prefix, cost);
    if (!hash) {
        ADD_FAILURE() << "no setting for " << prefix;
        return {};
    }
    return *hash;
}

// The output of a tool when it runs here, else empty.
std::string ToolOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        if (pclose(pipe) != 0) {
            out.clear();
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

std::unique_ptr<CPasswords> LoadText(const testfiles::TempDir& dir, const std::string& text,
                                     std::string& why) {
    const std::string path = dir.File("passwords");
    testfiles::WriteFile(path, text);
    return CPasswords::Load(path, why);
}

TEST(PasswordsTest, EachAcceptedKindChecksItsPasswordAndNoOther) {
    testfiles::TempDir dir;
    const std::string text = "# cameras\n"
                             "\n"
                             "alice:" +
                             Hash("wonderland", "$6$") +
                             "\r\n"
                             "bob:" +
                             Hash("builder", "$2b$") +
                             "\n"
                             "carol:" +
                             Hash("c\xc3\xa9sar", "$2y$") +
                             "  \n"
                             "dave:" +
                             Hash("x", "$2a$");
    std::string why;
    const auto passwords = LoadText(dir, text, why);
    ASSERT_NE(passwords, nullptr) << why;
    EXPECT_EQ(passwords->Accounts(), 4u);
    EXPECT_TRUE(passwords->Skipped().empty());

    struct Case {
        const char* user;
        std::string password;
        bool good;
    };
    const Case cases[] = {
        {"alice", "wonderland", true},
        {"bob", "builder", true},
        {"carol", "c\xc3\xa9sar", true},
        {"dave", "x", true},
        {"alice", "builder", false}, // another account's password
        {"bob", "wonderland", false},
        {"alice", "wonderlan", false}, // one letter short
        {"alice", "", false},
        {"Alice", "wonderland", false},   // users are told apart by letter case
        {"mallory", "wonderland", false}, // not in the file
        {"", "", false},
        {"alice", std::string("wonderland\0x", 12), false}, // crypt would stop at the NUL
        {"alice", "wonderland" + std::string(2000, 'x'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passwords->Check(c.user, c.password), c.good) << c.user << " " << c.password;
    }
}

TEST(PasswordsTest, LinesOfOtherKindsAreLeftOutSayingWhyButNotWhatTheyHold) {
    testfiles::TempDir dir;
    const std::string good = Hash("secret", "$2b$");
    const struct {
        std::string line;
        const char* says;
    } skipped[] = {
        {"plain:hunter2", "clear text"},
        {"apache:$apr1$abcdefgh$0123456789abcdefghijkl", "MD5"},
        {"md5:$1$abcdefgh$0123456789abcdefghijkl", "MD5"},
        {"sha1:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", "SHA-1"},
        {"sha256:$5$saltsalt$" + std::string(43, 'a'), "SHA-256"},
        {"shortsha:$6$salt$tooshort", "malformed"},
        {"shortbcrypt:$2b$04$tooshort", "malformed"},
        {"badcost:$2b$99$" + std::string(53, 'a'), "malformed"},
        {"nocolon", "not user:hash"},
        {":" + good, "not user:hash"},
        {"ok:" + Hash("again", "$6$"), "listed before"},
    };
    std::string text = "ok:" + good + "\n";
    for (const auto& s : skipped) {
        text += s.line + "\n";
    }
    std::string why;
    const auto passwords = LoadText(dir, text, why);
    ASSERT_NE(passwords, nullptr) << why;
    EXPECT_EQ(passwords->Accounts(), 1u);
    ASSERT_EQ(passwords->Skipped().size(), std::size(skipped));
    for (size_t i = 0; i < std::size(skipped); ++i) {
        const std::string& reason = passwords->Skipped()[i];
        EXPECT_NE(reason.find("line " + std::to_string(i + 2)), std::string::npos) << reason;
        EXPECT_NE(reason.find(skipped[i].says), std::string::npos) << reason;
        EXPECT_EQ(reason.find("hunter2"), std::string::npos) << reason;
        EXPECT_EQ(reason.find('$'), std::string::npos) << reason;
    }
    // The first line of a user counts.
    EXPECT_TRUE(passwords->Check("ok", "secret"));
    EXPECT_FALSE(passwords->Check("ok", "again"));
    EXPECT_FALSE(passwords->Check("plain", "hunter2"));
}

TEST(PasswordsTest, AFileThatCannotServeRefusesNamingTheCause) {
    testfiles::TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir.File("big");
    testfiles::WriteFile(big, "u:" + Hash("p", "$6$") + "\n" + std::string(1 << 20, '#'));
    const std::string onlyPlain = dir.File("plain");
    testfiles::WriteFile(onlyPlain, "# none usable\nalice:wonderland\n");
    const std::string empty = dir.File("empty");
    testfiles::WriteFile(empty, "");

    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {dir.File("missing"), "cannot open the password file"},
        {dir.Path(), "is not a regular file"}, // a folder
        {fifo, "is not a regular file"},       // opened without waiting for a writer
        {"/dev/null", "is not a regular file"},
        {big, "larger than 1 MiB"},
        {onlyPlain, "holds no usable account (line 2, user \"alice\": it holds no hash"},
        {empty, "holds no usable account"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(CPasswords::Load(c.path, why), nullptr) << c.path;
        EXPECT_NE(why.find(c.path), std::string::npos) << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.find("wonderland"), std::string::npos) << why;
    }
}

// The hashes the usual tools make are read as they make them.
TEST(PasswordsTest, HashesOfTheUsualToolsAreTaken) {
    const std::string sha512 = ToolOutput("openssl passwd -6 -salt 0123456789abcdef 'open sesame'");
    const std::string htpasswd = ToolOutput("htpasswd -nbB -C 4 viewer 'open sesame'");
    if (sha512.empty() && htpasswd.empty()) {
        GTEST_SKIP() << "neither openssl nor htpasswd runs here";
    }
    testfiles::TempDir dir;
    std::string text;
    if (!sha512.empty()) {
        text += "admin:" + sha512 + "\n";
    }
    text += htpasswd + "\n";
    std::string why;
    const auto passwords = LoadText(dir, text, why);
    ASSERT_NE(passwords, nullptr) << why;
    EXPECT_TRUE(passwords->Skipped().empty()) << passwords->Skipped().front();
    if (!sha512.empty()) {
        EXPECT_TRUE(passwords->Check("admin", "open sesame"));
        EXPECT_FALSE(passwords->Check("admin", "open sesame!"));
    }
    if (!htpasswd.empty()) {
        EXPECT_TRUE(passwords->Check("viewer", "open sesame"));
    }
}

// Checks run on many threads at once, each with a work area of its own.
TEST(PasswordsTest, ConcurrentChecksGiveEachItsOwnAnswer) {
    testfiles::TempDir dir;
    std::string why;
    const auto passwords =
        LoadText(dir, "a:" + Hash("pa", "$6$") + "\nb:" + Hash("pb", "$2b$") + "\n", why);
    ASSERT_NE(passwords, nullptr) << why;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const bool mine = (i + t) % 2 == 0;
                const bool a = passwords->Check("a", mine ? "pa" : "pb");
                const bool b = passwords->Check("b", mine ? "pb" : "pa");
                const bool nobody = passwords->Check("c", "pa");
                if (a != mine || b != mine || nobody) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// An unknown user is checked against a stand-in as costly as the costliest account, wherever
// that account stands in the file: the time taken does not tell that the user exists.
TEST(PasswordsTest, AnUnknownUserCostsWhatTheCostliestAccountDoes) {
    testfiles::TempDir dir;
    std::string why;
    const auto passwords =
        LoadText(dir,
                 "cheap:" + Hash("a", "$2b$") + "\nsha:" + Hash("b", "$6$") +
                     "\ncareful:" + testpasswords::Hash("c", "$2b$", 10).value_or("") + "\n",
                 why);
    ASSERT_NE(passwords, nullptr) << why;
    using Clock = std::chrono::steady_clock;
    const auto time = [&](const char* user) {
        const auto start = Clock::now();
        EXPECT_FALSE(passwords->Check(user, "wrong"));
        return Clock::now() - start;
    };
    std::vector<Clock::duration> known;
    std::vector<Clock::duration> unknown;
    for (int i = 0; i < 7; ++i) {
        known.push_back(time("careful"));
        unknown.push_back(time("nobody"));
    }
    std::sort(known.begin(), known.end());
    std::sort(unknown.begin(), unknown.end());
    const double ratio = std::chrono::duration<double>(unknown[3]).count() /
                         std::chrono::duration<double>(known[3]).count();
    EXPECT_GT(ratio, 0.8);
    EXPECT_LT(ratio, 1.25);
}

// A byte-order mark is no part of the first user's name; a file others may read is taken, with a
// warning that names it.
TEST(PasswordsTest, AByteOrderMarkIsSkippedAndAnOpenFileWarnedOf) {
    const struct {
        const char* start;
        mode_t mode;
        bool warned;
    } cases[] = {
        {"\xEF\xBB\xBF", 0600, false},
        {"", 0644, true},
        {"", 0640, true},
    };
    for (const auto& c : cases) {
        testfiles::TempDir dir;
        const std::string path = dir.File("passwords");
        testfiles::WriteFile(path, std::string(c.start) + "alice:" + Hash("x", "$2b$") + "\n");
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string why;
        const auto passwords = CPasswords::Load(path, why);
        ASSERT_NE(passwords, nullptr) << why;
        EXPECT_TRUE(passwords->Check("alice", "x")) << c.mode;
        EXPECT_EQ(!passwords->Warning().empty(), c.warned) << c.mode;
        if (c.warned) {
            EXPECT_NE(passwords->Warning().find(path), std::string::npos);
        }
    }
}

// The followed file is taken again as it is edited in place, replaced by a rename, removed or
// spoilt: each good version is used within moments, with a line saying how many users it holds,
// and a bad one leaves the last good set with a warning.
TEST(PasswordsTest, AFollowedFileIsTakenAgainAsItChanges) {
    testfiles::TempDir dir;
    const std::string path = dir.File("passwords");
    const std::string alice = "alice:" + Hash("a", "$2b$") + "\n";
    const std::string bob = "bob:" + Hash("b", "$6$") + "\n";
    testfiles::WriteFile(path, alice + bob);
    std::string why;
    const auto passwords = CPasswords::Load(path, why);
    ASSERT_NE(passwords, nullptr) << why;
    std::mutex lock;
    std::vector<std::string> lines;
    ASSERT_TRUE(passwords->Follow([&](const std::string& line) {
        const std::lock_guard<std::mutex> hold(lock);
        lines.push_back(line);
    }));
    const auto told = [&](const std::string& text) {
        return testfiles::WaitFor([&] {
            const std::lock_guard<std::mutex> hold(lock);
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            });
        });
    };
    const auto replace = [&](const std::string& text) {
        const std::string next = dir.File(".passwords.new");
        testfiles::WriteFile(next, text);
        ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    };

    testfiles::WriteFile(path, alice);
    EXPECT_TRUE(testfiles::WaitFor([&] { return !passwords->Check("bob", "b"); }));
    EXPECT_TRUE(told(path + ": 1 user loaded"));
    EXPECT_TRUE(passwords->Check("alice", "a"));

    replace("\xEF\xBB\xBF" + bob + alice);
    EXPECT_TRUE(testfiles::WaitFor([&] { return passwords->Check("bob", "b"); }));
    EXPECT_TRUE(told(path + ": 2 users loaded"));
    EXPECT_EQ(passwords->Accounts(), 2u);

    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_TRUE(told("cannot open the password file " + path));
    EXPECT_TRUE(told("the 2 users loaded before are kept"));
    replace("# nothing\nalice:in clear\n");
    EXPECT_TRUE(told("holds no usable account"));
    EXPECT_TRUE(passwords->Check("bob", "b"));
    EXPECT_TRUE(passwords->Check("alice", "a"));

    const uint64_t before = passwords->Generation();
    replace(alice);
    EXPECT_TRUE(testfiles::WaitFor([&] { return !passwords->Check("bob", "b"); }));
    EXPECT_GT(passwords->Generation(), before);
    {
        const std::lock_guard<std::mutex> hold(lock);
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("in clear"), std::string::npos) << line;
        }
    }
}

} // namespace

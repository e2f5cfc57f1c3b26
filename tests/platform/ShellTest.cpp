// SPDX-License-Identifier: MIT
// Tests of OpenUrl and StartDetached against a stand-in xdg-open that records what it got.
#include "platform/shell/Shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "support/TestFiles.h"

namespace {

using platform::UniqueFd;
using testfiles::Exists;
using testfiles::ReadFile;
using testfiles::TempDir;
using testfiles::WaitFor;
using testfiles::WriteFile;

// Puts a stand-in xdg-open first on PATH. It writes its arguments, each ended by a NUL, to
// "args", with what it inherited to "inherited"; then, when "hold" exists, it waits (bounded)
// for "release" and writes "done".
class StandIn : public testing::Test {
protected:
    void SetUp() override {
        const char* path = getenv("PATH");
        m_oldPath = path ? path : "";
        std::string d = m_dir.Path();
        WriteFile(m_dir.File("xdg-open"),
                  "#!/bin/sh\n"
                  "d='" +
                      d +
                      "'\n"
                      "{ readlink /proc/$$/fd/0; [ -e /proc/$$/fd/${ORVELLE_TEST_FD:-99} ] && "
                      "echo leaked || echo closed; } > \"$d/inherited.tmp\"\n"
                      "mv \"$d/inherited.tmp\" \"$d/inherited\"\n"
                      "printf '%s\\0' \"$@\" > \"$d/args.tmp\"\n"
                      "mv \"$d/args.tmp\" \"$d/args\"\n"
                      "if [ -e \"$d/hold\" ]; then\n"
                      "  i=0; while [ ! -e \"$d/release\" ] && [ $i -lt 600 ]; do sleep 0.05; "
                      "i=$((i+1)); done\n"
                      "  touch \"$d/done\"\n"
                      "fi\n");
        ASSERT_EQ(chmod(m_dir.File("xdg-open").c_str(), 0755), 0);
        setenv("PATH", (d + ":" + m_oldPath).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", m_oldPath.c_str(), 1);
        unsetenv("ORVELLE_TEST_FD");
        // A held stand-in must not outlive the directory it writes to.
        WriteFile(m_dir.File("release"), "");
        if (Exists(m_dir.File("hold"))) {
            WaitFor([&] { return Exists(m_dir.File("done")); });
        }
    }

    // The arguments of the next run of the stand-in.
    std::vector<std::string> Recorded() {
        EXPECT_TRUE(WaitFor([&] { return Exists(m_dir.File("args")); })) << "xdg-open not run";
        std::string raw = ReadFile(m_dir.File("args"));
        unlink(m_dir.File("args").c_str());
        std::vector<std::string> args;
        size_t start = 0;
        for (size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
            args.push_back(raw.substr(start, end - start));
        }
        return args;
    }

    // True when this process has no child left, exited or not.
    static bool NoChildren() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

    TempDir m_dir;
    std::string m_oldPath;
};

TEST_F(StandIn, EachUrlArrivesAsTheOneArgument) {
    const std::string urls[] = {
        "http://192.168.1.10:8080",
        "http://:8088",
        "mailto:support@example.com",
        "http://www.example.com/a page with spaces",
        "http://x/'\"$(touch pwned)`touch pwned2`;touch pwned3|&<>*?~ \\ \t#",
        "--help",
        "",
    };
    for (const std::string& url : urls) {
        platform::OpenUrl(url);
        EXPECT_EQ(Recorded(), std::vector<std::string>{url});
    }
    EXPECT_FALSE(Exists("pwned") || Exists("pwned2") || Exists("pwned3") ||
                 Exists(m_dir.File("pwned")));
}

TEST_F(StandIn, StartDetachedPassesEveryArgumentAsItStands) {
    platform::StartDetached("xdg-open", {"a b", "", "*", "$HOME"});
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"a b", "", "*", "$HOME"}));
}

// The caller returns while the program still runs, and leaves no child behind: the program
// is no child of ours, so it cannot become our zombie.
TEST_F(StandIn, ReturnsWithoutWaitingAndLeavesNoChild) {
    WriteFile(m_dir.File("hold"), "");
    platform::OpenUrl("http://127.0.0.1:8088");
    EXPECT_EQ(Recorded(), std::vector<std::string>{"http://127.0.0.1:8088"});
    EXPECT_FALSE(Exists(m_dir.File("done")));
    EXPECT_TRUE(NoChildren());
    WriteFile(m_dir.File("release"), "");
    EXPECT_TRUE(WaitFor([&] { return Exists(m_dir.File("done")); }));
    EXPECT_TRUE(NoChildren());
}

// A socket or file of ours living on in a browser would hold our port after we closed it.
TEST_F(StandIn, InheritsNoDescriptorAndReadsNothing) {
    const UniqueFd fd(open(m_dir.File("xdg-open").c_str(), O_RDONLY)); // no close-on-exec
    ASSERT_GE(fd.Get(), 3);
    setenv("ORVELLE_TEST_FD", std::to_string(fd.Get()).c_str(), 1);
    platform::OpenUrl("http://x");
    Recorded();
    EXPECT_EQ(ReadFile(m_dir.File("inherited")), "/dev/null\nclosed\n");
}

TEST_F(StandIn, MissingProgramIsNoError) {
    setenv("PATH", m_dir.File("empty").c_str(), 1);
    platform::OpenUrl("http://x");
    platform::StartDetached("orvelle-no-such-program", {"x"});
    EXPECT_TRUE(NoChildren());
}

} // namespace

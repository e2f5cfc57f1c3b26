// SPDX-License-Identifier: MIT
// Tests of GetPrivateProfileString and WritePrivateProfileString on real files.
#include "platform/profile/Profile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "support/TestFiles.h"

namespace {

using namespace std::literals;
using testfiles::ListDir;
using testfiles::ReadFile;
using testfiles::TempDir;
using testfiles::Unwritable;
using testfiles::WriteFile;

std::string Read(const std::string& file, const char* section, const char* key,
                 const char* def = "none") {
    char buffer[256];
    DWORD length = GetPrivateProfileString(section, key, def, buffer, sizeof buffer, file.c_str());
    EXPECT_EQ(length, strlen(buffer));
    return std::string(buffer, length);
}

struct ReadCase {
    const char* name;
    std::string_view content;
    const char* section;
    const char* key;
    const char* expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProfileRead, FindsTheValue) {
    TempDir dir;
    WriteFile(dir.File("test.ini"), std::string(GetParam().content));
    EXPECT_EQ(Read(dir.File("test.ini"), GetParam().section, GetParam().key), GetParam().expected);
}

const ReadCase ReadCases[] = {
    {"plain", "[Init]\nRate=5\n", "Init", "Rate", "5"},
    {"names_ignore_case", "[iNIT]\nrATE=5\n", "Init", "RATE", "5"},
    {"blanks_around_names_and_values", "  [ Init ]  \n \t Rate \t=  7 \t\n", "Init", "Rate", "7"},
    {"blank_inside_value_kept", "[Init]\nName= a  b \n", "Init", "Name", "a  b"},
    {"crlf", "[Init]\r\nRate=5\r\nPort=9\r\n", "Init", "Port", "9"},
    {"no_final_newline", "[Init]\nRate=5", "Init", "Rate", "5"},
    {"empty_value", "[Init]\nRate=\n", "Init", "Rate", ""},
    {"quoted_value", "[Init]\nName=\" x \"\n", "Init", "Name", " x "},
    {"first_equals_splits", "[Init]\nA=b=c\n", "Init", "A", "b=c"},
    {"first_key_wins", "[Init]\nRate=1\nRate=2\n", "Init", "Rate", "1"},
    {"first_section_wins", "[Init]\nRate=1\n[Init]\nRate=2\nPort=3\n", "Init", "Port", "none"},
    {"comment_is_no_key", "[Init]\n;Rate=1\n", "Init", "Rate", "none"},
    {"key_of_other_section", "[Other]\nRate=1\n[Init]\n", "Init", "Rate", "none"},
    {"key_before_any_section", "Rate=1\n[Init]\n", "Init", "Rate", "none"},
    {"line_without_equals", "[Init]\nRate\n", "Init", "Rate", "none"},
    {"missing_section", "[Other]\nRate=1\n", "Init", "Rate", "none"},
    {"empty_file", "", "Init", "Rate", "none"},
    {"nul_bytes_elsewhere", "[Init]\nA=\0\0x\nRate=4\n"sv, "Init", "Rate", "4"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileRead, testing::ValuesIn(ReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileDefault, MissingFileGivesTheDefaultWithoutTrailingBlanks) {
    TempDir dir;
    EXPECT_EQ(Read(dir.File("absent.ini"), "Init", "Rate", "  75  "), "  75");
    EXPECT_EQ(Read(dir.File("absent.ini"), "Init", "Rate", nullptr), "");
    EXPECT_EQ(Read(dir.File("absent.ini"), nullptr, "Rate", "x"), "");
}

TEST(ProfileDefault, LongValueIsCutToTheBuffer) {
    TempDir dir;
    WriteFile(dir.File("test.ini"), "[Init]\nName=abcdefgh\n");
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(GetPrivateProfileString("Init", "Name", "", buffer, 4, dir.File("test.ini").c_str()),
              3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(GetPrivateProfileString("Init", "Name", "", buffer, 0, dir.File("test.ini").c_str()),
              0u);
}

TEST(ProfileDefault, DirectoryOrPipeUnderTheNameGivesTheDefault) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("dir.ini").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.File("fifo.ini").c_str(), 0644), 0);
    EXPECT_EQ(Read(dir.File("dir.ini"), "Init", "Rate"), "none");
    EXPECT_EQ(Read(dir.File("fifo.ini"), "Init", "Rate"), "none"); // must not block
}

struct WriteCase {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWrite, ChangesOnlyItsLine) {
    TempDir dir;
    std::string file = dir.File("test.ini");
    if (GetParam().before) {
        WriteFile(file, GetParam().before);
    }
    ASSERT_TRUE(WritePrivateProfileString(GetParam().section, GetParam().key, GetParam().value,
                                          file.c_str()));
    EXPECT_EQ(ReadFile(file), GetParam().after);
    EXPECT_EQ(Read(file, GetParam().section, GetParam().key), GetParam().value);
    EXPECT_EQ(ListDir(dir.Path()), "test.ini"); // no temporary file left behind
}

const WriteCase WriteCases[] = {
    {"creates_file", nullptr, "Init", "Camera", "0", "[Init]\nCamera=0\n"},
    {"creates_in_empty_file", "", "Init", "Camera", "0", "[Init]\nCamera=0\n"},
    {"appends_key_to_section", "[Init]\nCamera=0\n", "Init", "Format", "3",
     "[Init]\nCamera=0\nFormat=3\n"},
    {"replaces_value", "[Init]\nCamera=0\nFormat=3\n", "Init", "Camera", "-1",
     "[Init]\nCamera=-1\nFormat=3\n"},
    {"replaces_whatever_spelling", "; settings\n[init]\n  camera = 1 \nFormat=3\n", "Init",
     "Camera", "2", "; settings\n[init]\nCamera=2\nFormat=3\n"},
    {"replaces_only_first_of_twins", "[Init]\nRate=1\nRate=2\n", "Init", "Rate", "9",
     "[Init]\nRate=9\nRate=2\n"},
    {"keeps_other_sections_and_comments",
     "[Other]\nRate=1\n; note\n\n[Init]\nRate=2\n\n[Last]\nx=y\n", "Init", "Port", "8088",
     "[Other]\nRate=1\n; note\n\n[Init]\nRate=2\nPort=8088\n\n[Last]\nx=y\n"},
    {"other_section_same_key_untouched", "[Other]\nRate=1\n", "Init", "Rate", "5",
     "[Other]\nRate=1\n\n[Init]\nRate=5\n"},
    {"key_into_empty_section", "[Init]\n[Next]\n", "Init", "Rate", "5", "[Init]\nRate=5\n[Next]\n"},
    {"file_without_final_newline", "[Other]\nx=1", "Init", "Rate", "5",
     "[Other]\nx=1\n\n[Init]\nRate=5\n"},
    {"section_without_final_newline", "[Init]\nCamera=0", "Init", "Rate", "5",
     "[Init]\nCamera=0\nRate=5\n"},
    {"keeps_crlf", "[Init]\r\nCamera=0\r\n", "Init", "Rate", "5",
     "[Init]\r\nCamera=0\r\nRate=5\r\n"},
    {"blanks_around_caller_names", "[Init]\nRate=1\n", " Init ", " Rate ", "2", "[Init]\nRate=2\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileWrite, testing::ValuesIn(WriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileWriteRefused, TextsThatWouldBreakTheLayoutLeaveTheFileAlone) {
    TempDir dir;
    std::string file = dir.File("test.ini");
    const std::string before = "[Init]\nRate=1\n";
    WriteFile(file, before);
    struct {
        const char* section;
        const char* key;
        const char* value;
    } refused[] = {{"Init", "Rate", "1\n[Evil]"}, {"Init", "Ra\nte", "1"},   {"In]it", "Rate", "1"},
                   {"Init", "Ra=te", "1"},        {"Init", "", "1"},         {"", "Rate", "1"},
                   {"Init", nullptr, "1"},        {"Init", "Rate", nullptr}, {"Init", ";x", "1"}};
    for (const auto& c : refused) {
        EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, file.c_str()))
            << (c.key ? c.key : "(null)");
    }
    EXPECT_EQ(ReadFile(file), before);
}

class ProfileWriteFails : public testing::Test {
protected:
    void ExpectRefused(const std::string& file) {
        EXPECT_FALSE(WritePrivateProfileString("Init", "Rate", "5", file.c_str()));
    }
    TempDir m_dir;
};

TEST_F(ProfileWriteFails, DirectoryUnderTheName) {
    ASSERT_EQ(mkdir(m_dir.File("test.ini").c_str(), 0755), 0);
    ExpectRefused(m_dir.File("test.ini"));
    EXPECT_EQ(ListDir(m_dir.File("test.ini")), "");
}

TEST_F(ProfileWriteFails, DirectoryThatIsAFile) {
    WriteFile(m_dir.File("notadir"), "[Init]\nRate=1\n");
    ExpectRefused(m_dir.File("notadir/test.ini"));
    EXPECT_EQ(ReadFile(m_dir.File("notadir")), "[Init]\nRate=1\n");
}

TEST_F(ProfileWriteFails, MissingDirectory) {
    ExpectRefused(m_dir.File("absent/test.ini"));
}

TEST_F(ProfileWriteFails, UnwritableFileStaysAsItWas) {
    std::string file = m_dir.File("test.ini");
    WriteFile(file, "[Init]\nRate=1\n");
    Unwritable locked(file);
    if (!locked.Ok()) {
        GTEST_SKIP() << locked.Why();
    }
    ExpectRefused(file);
    EXPECT_EQ(ReadFile(file), "[Init]\nRate=1\n");
    EXPECT_EQ(ListDir(m_dir.Path()), "test.ini");
}

TEST_F(ProfileWriteFails, UnwritableDirectoryKeepsTheFile) {
    std::string file = m_dir.File("test.ini");
    WriteFile(file, "[Init]\nRate=1\n");
    Unwritable locked(m_dir.Path());
    if (!locked.Ok()) {
        GTEST_SKIP() << locked.Why();
    }
    ExpectRefused(file);
    ExpectRefused(m_dir.File("new.ini"));
    EXPECT_EQ(ReadFile(file), "[Init]\nRate=1\n");
    EXPECT_EQ(ListDir(m_dir.Path()), "test.ini");
}

TEST(ProfileReplace, KeepsTheFileModeAndSymbolicLinks) {
    TempDir dir;
    std::string file = dir.File("real.ini");
    WriteFile(file, "[Init]\nRate=1\n");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.ini", dir.File("link.ini").c_str()), 0);

    ASSERT_TRUE(WritePrivateProfileString("Init", "Rate", "2", dir.File("link.ini").c_str()));
    struct stat info;
    ASSERT_EQ(lstat(dir.File("link.ini").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(file), "[Init]\nRate=2\n");
    EXPECT_EQ(ListDir(dir.Path()), "link.ini real.ini");
}

// A link to a file not made yet is written through: the file appears where the link points and
// the link stays; a link into a folder that does not exist fails the write and stays as it was.
TEST(ProfileReplace, DanglingLinkIsWrittenThroughToItsTarget) {
    TempDir dir;
    ASSERT_EQ(symlink("real.ini", dir.File("link.ini").c_str()), 0);
    ASSERT_TRUE(WritePrivateProfileString("Init", "Rate", "2", dir.File("link.ini").c_str()));
    struct stat info;
    ASSERT_EQ(lstat(dir.File("link.ini").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ReadFile(dir.File("real.ini")), "[Init]\nRate=2\n");
    EXPECT_EQ(ListDir(dir.Path()), "link.ini real.ini");

    ASSERT_EQ(symlink("missing/real.ini", dir.File("lost.ini").c_str()), 0);
    EXPECT_FALSE(WritePrivateProfileString("Init", "Rate", "2", dir.File("lost.ini").c_str()));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(lstat(dir.File("lost.ini").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ListDir(dir.Path()), "link.ini lost.ini real.ini");
}

TEST(ProfileReplace, NewFileTakesTheProcessMask) {
    TempDir dir;
    mode_t old = umask(027);
    bool written = WritePrivateProfileString("Init", "Rate", "2", dir.File("new.ini").c_str());
    umask(old);
    ASSERT_TRUE(written);
    struct stat info;
    ASSERT_EQ(stat(dir.File("new.ini").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Files no program of ours wrote: reading gives defaults, writing keeps every byte it had.
TEST(ProfileGarbage, NeverCrashesAndLosesNothing) {
    std::mt19937 random(7);
    std::string randomBytes;
    for (int i = 0; i < 64 * 1024; ++i) {
        randomBytes += static_cast<char>(random() & 0xFF);
    }
    const std::string garbage[] = {
        randomBytes,
        std::string(2 * 1024 * 1024, 'x'),                 // one huge line, no newline
        "[Init]\nRate=" + std::string(100000, '9') + "\n", // huge value
        std::string("\0\0[Init]\0\nRate\0=5\n", 17),
        "[Init",
        "]]]]\n[[[[\n====\n",
        "\r\r\r\n\n\r",
    };
    for (const std::string& content : garbage) {
        TempDir dir;
        std::string file = dir.File("test.ini");
        WriteFile(file, content);
        char buffer[64];
        GetPrivateProfileString("Init", "Rate", "5", buffer, sizeof buffer, file.c_str());
        ASSERT_TRUE(WritePrivateProfileString("Settings", "Port", "8088", file.c_str()));
        std::string after = ReadFile(file);
        EXPECT_EQ(after.substr(0, content.size()), content);
        EXPECT_EQ(Read(file, "Settings", "Port"), "8088");
    }
}

// A file held whole: the keys a damaged file holds outside its section are read as the section's
// and written back under its one section line; a byte-order mark is skipped and kept.
struct WholeCase {
    const char* name;
    std::string_view content;
    const char* rate;       // Init's Rate as read
    std::string_view after; // the file after Port=1 is set and written
};

void PrintTo(const WholeCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileWhole : public testing::TestWithParam<WholeCase> {};

TEST_P(ProfileWhole, ReadsAndWritesOneSection) {
    const WholeCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.File("test.ini");
    WriteFile(file, std::string(c.content));
    ProfileText text(file.c_str(), "Init");
    EXPECT_EQ(text.Value("Init", "Rate").value_or("none"), c.rate);
    EXPECT_EQ(ReadFile(file), c.content); // reading writes nothing
    ASSERT_TRUE(text.Set("Init", "Port", "1"));
    ASSERT_TRUE(text.Write());
    EXPECT_EQ(ReadFile(file), c.after);
    EXPECT_EQ(ListDir(dir.Path()), "test.ini");
}

const WholeCase WholeCases[] = {
    {"plain", "[Init]\nRate=7\n", "7", "[Init]\nRate=7\nPort=1\n"},
    {"byte-order mark", "\xEF\xBB\xBF[Init]\r\nRate=7\r\n", "7",
     "\xEF\xBB\xBF[Init]\r\nRate=7\r\nPort=1\r\n"},
    {"no section line", "Rate=7\nGray=1\n", "7", "[Init]\nRate=7\nGray=1\nPort=1\n"},
    {"no section line, crlf, mark", "\xEF\xBB\xBFRate=7\r\n", "7",
     "\xEF\xBB\xBF[Init]\r\nRate=7\r\nPort=1\r\n"},
    {"loose keys, then a second section of the name", "Rate=7\n[Init]\nRate=5\nGray=1\n", "7",
     "[Init]\nRate=7\nGray=1\nPort=1\n"},
    {"two sections of the name around another",
     "[init]\nRate=3\n\n[Other]\nx=y\n\n[Init]\nQuality=9\n", "3",
     "[init]\nRate=3\nQuality=9\nPort=1\n\n[Other]\nx=y\n"},
    {"loose keys before another section", "Rate=7\n[Server]\nListen=::1\n", "7",
     "[Init]\nRate=7\nPort=1\n[Server]\nListen=::1\n"},
    {"comments only above", "; hand\n[Init]\nRate=2\n", "2", "; hand\n[Init]\nRate=2\nPort=1\n"},
    {"no file", "", "none", "[Init]\nPort=1\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileWhole, testing::ValuesIn(WholeCases),
                         [](const auto& info) { return std::to_string(info.index); });

// The set of keys saved at once, each value telling which of two saves wrote it.
std::string Save(int round) {
    std::string text = "[Init]\n";
    for (const char* key : {"Camera", "Format", "Rate", "Host", "Port", "Quality", "Gray"}) {
        text += std::string(key) + "=" + std::to_string(round) + "\n";
    }
    return text;
}

// A writer killed at any moment leaves the file wholly as one save wrote it, and its temporary
// file goes at the next start.
TEST(ProfileKilled, EveryFileIsOneWholeSaveAndNoTemporaryStays) {
    TempDir dir;
    const std::string file = dir.File("orvelle.cfg");
    WriteFile(file, Save(0));
    std::mt19937 random(29);
    int leftBehind = 0;
    for (int kill = 0; kill < 30; ++kill) {
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (int round = 1;; round = round % 2 + 1) {
                ProfileText text(file.c_str(), "Init");
                for (const char* key :
                     {"Camera", "Format", "Rate", "Host", "Port", "Quality", "Gray"}) {
                    text.Set("Init", key, std::to_string(round));
                }
                text.Write();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        const std::string now = ReadFile(file);
        EXPECT_TRUE(now == Save(0) || now == Save(1) || now == Save(2)) << now;
        leftBehind += ListDir(dir.Path()) != "orvelle.cfg" ? 1 : 0;
        RemoveStaleTemporaries(file.c_str());
        EXPECT_EQ(ListDir(dir.Path()), "orvelle.cfg");
    }
    std::printf("temporary files left by the killed writers: %d of 30\n", leftBehind);
}

// Only temporary files of this file's name and of ended processes go.
TEST(ProfileKilled, OnlyTemporariesOfEndedWritersGo) {
    TempDir dir;
    const std::string file = dir.File("orvelle.cfg");
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string mine = "orvelle.cfg.tmp" + std::to_string(getpid()) + ".3";
    const std::string keep[] = {"orvelle.cfg", mine, "other.cfg.tmp" + std::to_string(ended) + ".1",
                                "orvelle.cfg.tmpx.1", "orvelle.cfg.tmp" + std::to_string(ended)};
    for (const std::string& name : keep) {
        WriteFile(dir.File(name), "x");
    }
    WriteFile(dir.File("orvelle.cfg.tmp" + std::to_string(ended) + ".0"), "x");
    RemoveStaleTemporaries(file.c_str());
    for (const std::string& name : keep) {
        EXPECT_TRUE(testfiles::Exists(dir.File(name))) << name;
    }
    EXPECT_FALSE(testfiles::Exists(dir.File("orvelle.cfg.tmp" + std::to_string(ended) + ".0")));
}

} // namespace

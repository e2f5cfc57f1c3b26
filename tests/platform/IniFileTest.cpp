// SPDX-License-Identifier: MIT
// Tests of TIniFile: integer reading rules, decimal writing and the write error.
#include "platform/profile/IniFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/TestFiles.h"

namespace {

using testfiles::ReadFile;
using testfiles::TempDir;
using testfiles::WriteFile;

struct IntegerCase {
    const char* text;
    bool valid;
    int value;
};

void PrintTo(const IntegerCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class IntegerText : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerText, ReadsOrGivesTheDefault) {
    const IntegerCase& c = GetParam();
    EXPECT_EQ(StrToIntDef(c.text, -77), c.valid ? c.value : -77) << '"' << c.text << '"';
}

const IntegerCase IntegerCases[] = {
    {"0", true, 0},
    {"8088", true, 8088},
    {"-1", true, -1},
    {"+5", true, 5},
    {"007", true, 7},
    {"-007", true, -7},
    {"-0", true, 0},
    {"0x0A", true, 10},
    {"0X0A", true, 10},
    {"$0A", true, 10},
    {"$ff", true, 255},
    {"0xFFFFFFFF", true, -1},
    {"$7FFFFFFF", true, INT_MAX},
    {"$80000000", true, INT_MIN},
    {"$00000000000000FF", true, 255},
    {"2147483647", true, INT_MAX},
    {"-2147483648", true, INT_MIN},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"99999999999999999999", false, 0},
    {"$100000000", false, 0},
    {"", false, 0},
    {"abc", false, 0},
    {"-", false, 0},
    {"+", false, 0},
    {"0x", false, 0},
    {"$", false, 0},
    {"$-1", false, 0},
    {"-0x0A", false, 0},
    {"0x0G", false, 0},
    {"12abc", false, 0},
    {"1 2", false, 0},
    {"1e3", false, 0},
    {"5.0", false, 0},
    {"--5", false, 0},
    {"+-5", false, 0},
    {"-+5", false, 0},
    {"++5", false, 0},
    {"$+1", false, 0},
    {"0x-1", false, 0},
    {"0x+1", false, 0},
    {"$0x1", false, 0},
    {" 5", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, IntegerText, testing::ValuesIn(IntegerCases));

TEST(IniFile, ReadsIntegersThroughTheProfileRules) {
    TempDir dir;
    TIniFile ini(dir.File("test.ini"));
    WriteFile(ini.FileName(), "[Init]\n Rate = $0A \nPort=abc\nQuality=\nGray=7\n");
    EXPECT_EQ(ini.ReadInteger("Init", "Rate", 5), 10);
    EXPECT_EQ(ini.ReadInteger("init", "port", 8088), 8088);
    EXPECT_EQ(ini.ReadInteger("Init", "Quality", 75), 75);
    EXPECT_EQ(ini.ReadInteger("Init", "Gray", 0), 7);
    EXPECT_EQ(ini.ReadInteger("Init", "Missing", 3), 3);
    EXPECT_EQ(ini.ReadInteger("Other", "Rate", 4), 4);
    EXPECT_EQ(TIniFile(dir.File("absent.ini")).ReadInteger("Init", "Rate", 5), 5);
}

TEST(IniFile, WritesDecimalAndReadsItBack) {
    TempDir dir;
    TIniFile ini(dir.File("test.ini"));
    ini.WriteInteger("Init", "Camera", -1);
    ini.WriteInteger("Init", "Port", INT_MIN);
    ini.WriteInteger("Init", "Camera", 2);
    EXPECT_EQ(ReadFile(ini.FileName()), "[Init]\nCamera=2\nPort=-2147483648\n");
    EXPECT_EQ(ini.ReadInteger("Init", "Port", 0), INT_MIN);
}

// The error names the file as the object was given it: the window shows what() as it stands.
TEST(IniFile, FailedWriteRaisesTheErrorWithTheFileName) {
    TempDir dir;
    char* old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    ASSERT_EQ(mkdir("orvelle.cfg", 0755), 0);
    TIniFile ini("./orvelle.cfg");
    try {
        ini.WriteInteger("Init", "Camera", 0);
        ADD_FAILURE() << "no error raised";
    } catch (const EIniFileException& error) {
        EXPECT_STREQ(error.what(), "Unable to write to ./orvelle.cfg");
    }
    EXPECT_THROW(ini.WriteString("Init", "Name", "x"), std::runtime_error);
    ASSERT_EQ(chdir(old), 0);
    free(old);

    TIniFile nested(dir.File("orvelle.cfg/inner/orvelle.cfg"));
    EXPECT_THROW(
        {
            try {
                nested.WriteInteger("Init", "Camera", 0);
            } catch (const EIniFileException& error) {
                EXPECT_EQ(error.what(), "Unable to write to " + nested.FileName());
                throw;
            }
        },
        EIniFileException);
}

} // namespace

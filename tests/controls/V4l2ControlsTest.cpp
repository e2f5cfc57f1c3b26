// SPDX-License-Identifier: MIT
// Tests of the V4L2 control set: which control descriptions are shown and how, and opening nodes.
#include "platform/controls/V4l2Controls.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

v4l2_queryctrl Query(uint32_t type, uint32_t flags, int32_t minimum = 0, int32_t maximum = 10,
                     int32_t step = 1) {
    v4l2_queryctrl query{};
    query.id = V4L2_CID_BRIGHTNESS;
    query.type = type;
    std::strncpy(reinterpret_cast<char*>(query.name), "Brightness", sizeof query.name);
    query.minimum = minimum;
    query.maximum = maximum;
    query.step = step;
    query.default_value = 5;
    query.flags = flags;
    return query;
}

struct DescribeCase {
    const char* what;
    v4l2_queryctrl query;
    bool shown;
    Control::Kind kind;
    bool readOnly;
    bool inactive;
};

TEST(V4l2Controls, DescribesOnlyTheKindsTheDialogCanShow) {
    using K = Control::Kind;
    const DescribeCase cases[] = {
        {"integer", Query(V4L2_CTRL_TYPE_INTEGER, 0), true, K::Integer, false, false},
        {"boolean", Query(V4L2_CTRL_TYPE_BOOLEAN, 0, 0, 1), true, K::Boolean, false, false},
        {"menu", Query(V4L2_CTRL_TYPE_MENU, 0, 0, 2), true, K::Menu, false, false},
        {"integer menu", Query(V4L2_CTRL_TYPE_INTEGER_MENU, 0, 0, 3), true, K::Menu, false, false},
        {"read-only", Query(V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_READ_ONLY), true, K::Integer,
         true, false},
        {"grabbed", Query(V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_GRABBED), true, K::Integer, true,
         false},
        {"inactive", Query(V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_INACTIVE), true, K::Integer,
         false, true},
        {"disabled", Query(V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_DISABLED), false, K::Integer,
         false, false},
        {"write-only", Query(V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_WRITE_ONLY), false, K::Integer,
         false, false},
        {"class", Query(V4L2_CTRL_TYPE_CTRL_CLASS, 0), false, K::Integer, false, false},
        {"button", Query(V4L2_CTRL_TYPE_BUTTON, 0), false, K::Integer, false, false},
        {"64-bit", Query(V4L2_CTRL_TYPE_INTEGER64, 0), false, K::Integer, false, false},
        {"string", Query(V4L2_CTRL_TYPE_STRING, 0), false, K::Integer, false, false},
        {"empty range", Query(V4L2_CTRL_TYPE_INTEGER, 0, 10, 0), false, K::Integer, false, false},
    };
    for (const DescribeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto control = DescribeV4l2Control(c.query);
        ASSERT_EQ(control.has_value(), c.shown);
        if (!control) {
            continue;
        }
        EXPECT_EQ(control->kind, c.kind);
        EXPECT_EQ(control->readOnly, c.readOnly);
        EXPECT_EQ(control->inactive, c.inactive);
        EXPECT_EQ(control->id, uint32_t{V4L2_CID_BRIGHTNESS});
        EXPECT_EQ(control->name, "Brightness");
        EXPECT_EQ(control->minimum, c.query.minimum);
        EXPECT_EQ(control->maximum, c.query.maximum);
        EXPECT_EQ(control->defaultValue, 5);
    }
}

TEST(V4l2Controls, KeepsTheRangeAndNeverAZeroStep) {
    const auto stepped = DescribeV4l2Control(Query(V4L2_CTRL_TYPE_INTEGER, 0, -100, 100, 20));
    ASSERT_TRUE(stepped);
    EXPECT_EQ(stepped->step, 20);
    const auto zero = DescribeV4l2Control(Query(V4L2_CTRL_TYPE_INTEGER, 0, 0, 10, 0));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->step, 1);
}

TEST(V4l2Controls, NameFillingTheWholeFieldStaysInside) {
    v4l2_queryctrl query = Query(V4L2_CTRL_TYPE_INTEGER, 0);
    std::memset(query.name, 'x', sizeof query.name); // no terminating zero
    const auto control = DescribeV4l2Control(query);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->name, std::string(sizeof query.name, 'x'));
}

TEST(V4l2Controls, OpensNothingThatIsNotAVideoDevice) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("orvelle-controls-" + std::to_string(::getpid()));
    std::ofstream(file) << "not a camera";
    const std::string paths[] = {"/dev/orvelle-no-such-video-node", "/dev/null",
                                 std::filesystem::temp_directory_path().string(), file.string()};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(OpenV4l2Controls(path), nullptr);
    }
    std::filesystem::remove(file);
}

TEST(V4l2Controls, ListsTheControlsOfARealDevice) {
    std::string node;
    for (int i = 0; i < 64 && node.empty(); ++i) {
        const std::string path = "/dev/video" + std::to_string(i);
        if (std::filesystem::exists(path)) {
            node = path;
        }
    }
    if (node.empty()) {
        GTEST_SKIP() << "no /dev/video* device here";
    }
    const auto controls = OpenV4l2Controls(node);
    if (!controls) {
        GTEST_SKIP() << node << " cannot be opened (permissions?)";
    }
    for (const Control& control : controls->List()) {
        SCOPED_TRACE(control.name);
        EXPECT_FALSE(control.name.empty());
        EXPECT_LE(control.minimum, control.maximum);
        EXPECT_GE(control.step, 1);
        if (control.kind == Control::Kind::Menu) {
            EXPECT_FALSE(control.menu.empty());
        }
        // Some cameras fail reads of single controls; that is theirs to answer, not a fault here.
        int32_t value = 0;
        if (!controls->Get(control.id, value)) {
            std::printf("%s: cannot be read\n", control.name.c_str());
        }
    }
}

} // namespace
} // namespace platform

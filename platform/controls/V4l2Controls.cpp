// SPDX-License-Identifier: MIT
// The controls of a V4L2 device node, read and changed through its ioctls.
#include "platform/controls/V4l2Controls.h"

#include <fcntl.h>

#include <cstring>
#include <utility>

#include "platform/base/FileDescriptor.h"

namespace platform {

namespace {

std::string NameOf(const __u8* text, size_t size) {
    return std::string(reinterpret_cast<const char*>(text),
                       strnlen(reinterpret_cast<const char*>(text), size));
}

class V4l2ControlSet final : public ControlSet {
public:
    explicit V4l2ControlSet(UniqueFd fd) : m_fd(std::move(fd)) {}

    std::vector<Control> List() override {
        std::vector<Control> controls;
        v4l2_queryctrl query{};
        query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        uint32_t last = 0;
        // Ids only grow; a driver that repeats one would otherwise keep us here for ever.
        while (Ioctl(m_fd.Get(), VIDIOC_QUERYCTRL, &query) == 0 && query.id > last) {
            last = query.id;
            if (auto control = DescribeV4l2Control(query)) {
                if (control->kind == Control::Kind::Menu) {
                    control->menu = MenuOf(query);
                }
                controls.push_back(std::move(*control));
            }
            query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        return controls;
    }

    bool Get(uint32_t id, int32_t& value) override {
        v4l2_control control{};
        control.id = id;
        if (Ioctl(m_fd.Get(), VIDIOC_G_CTRL, &control) != 0) {
            return false;
        }
        value = control.value;
        return true;
    }

    bool Set(uint32_t id, int32_t value) override {
        v4l2_control control{};
        control.id = id;
        control.value = value;
        return Ioctl(m_fd.Get(), VIDIOC_S_CTRL, &control) == 0;
    }

private:
    // Drivers may leave gaps in a menu; an index the driver refuses is not an item.
    std::vector<Control::MenuItem> MenuOf(const v4l2_queryctrl& query) {
        std::vector<Control::MenuItem> items;
        if (query.minimum < 0 || query.maximum < query.minimum) {
            return items;
        }
        for (int64_t index = query.minimum; index <= query.maximum; ++index) {
            v4l2_querymenu item{};
            item.id = query.id;
            item.index = static_cast<__u32>(index);
            if (Ioctl(m_fd.Get(), VIDIOC_QUERYMENU, &item) != 0) {
                continue;
            }
            const auto value = static_cast<int32_t>(index);
            if (query.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
                items.push_back({value, std::to_string(item.value)});
            } else {
                items.push_back({value, NameOf(item.name, sizeof item.name)});
            }
        }
        return items;
    }

    UniqueFd m_fd;
};

} // namespace

std::optional<Control> DescribeV4l2Control(const v4l2_queryctrl& query) {
    if (query.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_WRITE_ONLY)) {
        return std::nullopt;
    }
    Control control;
    switch (query.type) {
    case V4L2_CTRL_TYPE_INTEGER:
        control.kind = Control::Kind::Integer;
        break;
    case V4L2_CTRL_TYPE_BOOLEAN:
        control.kind = Control::Kind::Boolean;
        break;
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        control.kind = Control::Kind::Menu;
        break;
    default:
        return std::nullopt;
    }
    if (query.maximum < query.minimum) {
        return std::nullopt;
    }
    control.id = query.id;
    control.name = NameOf(query.name, sizeof query.name);
    control.minimum = query.minimum;
    control.maximum = query.maximum;
    control.step = query.step > 0 ? query.step : 1;
    control.defaultValue = query.default_value;
    // A grabbed control is held by a running stream (often the frame rate or size) and cannot
    // change now.
    control.readOnly = (query.flags & (V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_GRABBED)) != 0;
    control.inactive = (query.flags & V4L2_CTRL_FLAG_INACTIVE) != 0;
    return control;
}

std::unique_ptr<ControlSet> OpenV4l2Controls(const std::string& devicePath) {
    UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
        return nullptr;
    }
    // Anything that is not a video device (a plain file, /dev/null) answers no capability query.
    v4l2_capability capability{};
    if (Ioctl(fd.Get(), VIDIOC_QUERYCAP, &capability) != 0) {
        return nullptr;
    }
    return std::make_unique<V4l2ControlSet>(std::move(fd));
}

} // namespace platform

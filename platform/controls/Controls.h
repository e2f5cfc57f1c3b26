// SPDX-License-Identifier: MIT
// A device's own controls (brightness, contrast, a test pattern...), as the property dialog shows
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct Control {
    enum class Kind { Integer, Boolean, Menu };
    struct MenuItem {
        int32_t value;
        std::string name;
    };

    uint32_t id = 0;
    std::string name;
    Kind kind = Kind::Integer;
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t step = 1;
    int32_t defaultValue = 0;
    // Menu only; "= {}" lets a shorter initializer list leave it out without a warning.
    std::vector<MenuItem> menu = {};
    bool readOnly = false; // shown, never set (also while another program holds it)
    bool inactive = false; // has no effect in the device's present mode, e.g. manual exposure
                           // while auto exposure is on; shown greyed out
};

// A set of controls that can be read and changed while the device runs. The dialog calls it on
// the window thread only; List is called again after each change, as modes change the flags.
class ControlSet {
public:
    virtual ~ControlSet() = default;
    virtual std::vector<Control> List() = 0;
    // False when the control cannot be read (unknown id, device gone).
    virtual bool Get(uint32_t id, int32_t& value) = 0;
    // False when the device refused. The device may keep a different value (rounded to the step,
    // clamped to the range); Get tells what it took.
    virtual bool Set(uint32_t id, int32_t value) = 0;
};

// The V4L2 controls of a device node such as /dev/video0; null when the node cannot be opened.
std::unique_ptr<ControlSet> OpenV4l2Controls(const std::string& devicePath);

} // namespace platform

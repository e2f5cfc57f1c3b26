// SPDX-License-Identifier: MIT
// The virtual camera's module, nodes, formats and controls, and its test pattern.
#include "tests/vm/Vivid.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Descriptors.h"

namespace vivid {

namespace {

using Clock = std::chrono::steady_clock;

int Ioctl(int fd, unsigned long request, void* argument) {
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

class Fd {
public:
    explicit Fd(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string Text(const __u8* text, size_t size) {
    return std::string(reinterpret_cast<const char*>(text),
                       strnlen(reinterpret_cast<const char*>(text), size));
}

std::string Basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

bool IsVideoNode(const std::string& path) {
    return path.rfind("/dev/video", 0) == 0;
}

bool ModuleLoaded() {
    return ::access("/sys/module/vivid", F_OK) == 0;
}

bool WaitForNodes(size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Nodes().size() != count) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// What 75% colour bars are, left to right.
constexpr Rgb Bars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                         {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
constexpr const char* BarNames[8] = {"white",   "yellow", "cyan", "green",
                                     "magenta", "red",    "blue", "black"};
// JPEG, chroma subsampling and the driver's YUV ranges together stay well within this.
constexpr int Tolerance = 48;

std::string Describe(const Rgb& c) {
    std::ostringstream text;
    text << "(" << c.r << ", " << c.g << ", " << c.b << ")";
    return text.str();
}

bool Near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// Pixels of a box that differ from colour by more than the tolerance.
uint32_t Differing(const Decoded& picture, const Rgb& colour, uint32_t x0, uint32_t y0, uint32_t x1,
                   uint32_t y1) {
    uint32_t count = 0;
    for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
            const uint8_t* p = picture.Pixel(x, y);
            if (!Near({p[0], p[1], p[2]}, colour, 2 * Tolerance)) {
                ++count;
            }
        }
    }
    return count;
}

} // namespace

std::vector<Node> Nodes() {
    std::vector<Node> nodes;
    DIR* dir = ::opendir("/sys/class/video4linux");
    if (dir == nullptr) {
        return nodes;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("video", 0) != 0) {
            continue;
        }
        const std::string path = "/dev/" + name;
        const Fd fd(path);
        v4l2_capability capability{};
        if (fd.Get() < 0 || Ioctl(fd.Get(), VIDIOC_QUERYCAP, &capability) != 0) {
            continue;
        }
        const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS)
                                  ? capability.device_caps
                                  : capability.capabilities;
        if (Text(capability.driver, sizeof capability.driver) != "vivid" ||
            !(caps & V4L2_CAP_VIDEO_CAPTURE)) {
            continue;
        }
        nodes.push_back({path, Text(capability.bus_info, sizeof capability.bus_info),
                         Basename(LinkTarget("/sys/class/video4linux/" + name + "/device"))});
    }
    ::closedir(dir);
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
        return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.path < b.path;
    });
    return nodes;
}

bool Unload(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Straight away, without a process of its own: see Unplug.
    while (ModuleLoaded()) {
        if (::syscall(SYS_delete_module, "vivid", O_NONBLOCK) == 0) {
            break;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Shell("udevadm settle -t 30");
    return true;
}

bool Load(const std::string& options, size_t count, std::string& why) {
    if (!Unload()) {
        why = "vivid is loaded and stays held; its nodes are held by " + Holders();
        return false;
    }
    if (!Shell("modprobe vivid " + options)) {
        why = "modprobe vivid " + options + " failed";
        return false;
    }
    Shell("udevadm settle -t 30");
    if (!WaitForNodes(count, std::chrono::seconds(20))) {
        why = "vivid " + options + " made " + std::to_string(Nodes().size()) +
              " capture nodes, not " + std::to_string(count);
        return false;
    }
    return true;
}

int Unplug(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    v4l2_control control{DisconnectControl, 1};
    if (fd >= 0 && Ioctl(fd, VIDIOC_S_CTRL, &control) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SetFormat(const std::string& path, uint32_t fourcc, uint32_t width, uint32_t height,
               uint32_t fps) {
    const Fd fd(path);
    if (fd.Get() < 0) {
        return false;
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.pixelformat = fourcc;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    if (Ioctl(fd.Get(), VIDIOC_S_FMT, &format) != 0 || format.fmt.pix.pixelformat != fourcc ||
        format.fmt.pix.width != width || format.fmt.pix.height != height) {
        return false;
    }
    if (fps == 0) {
        return true;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, fps};
    return Ioctl(fd.Get(), VIDIOC_S_PARM, &parm) == 0 &&
           parm.parm.capture.timeperframe.numerator == 1 &&
           parm.parm.capture.timeperframe.denominator == fps;
}

bool GetFormat(const std::string& path, v4l2_pix_format& pix, v4l2_fract& timePerFrame) {
    const Fd fd(path);
    if (fd.Get() < 0) {
        return false;
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd.Get(), VIDIOC_G_FMT, &format) != 0 || Ioctl(fd.Get(), VIDIOC_G_PARM, &parm) != 0) {
        return false;
    }
    pix = format.fmt.pix;
    timePerFrame = parm.parm.capture.timeperframe;
    return true;
}

bool SetControl(const std::string& path, uint32_t id, int32_t value) {
    const Fd fd(path);
    v4l2_control control{id, value};
    return fd.Get() >= 0 && Ioctl(fd.Get(), VIDIOC_S_CTRL, &control) == 0;
}

bool GetControl(const std::string& path, uint32_t id, int32_t& value) {
    const Fd fd(path);
    v4l2_control control{id, 0};
    if (fd.Get() < 0 || Ioctl(fd.Get(), VIDIOC_G_CTRL, &control) != 0) {
        return false;
    }
    value = control.value;
    return true;
}

std::string Holders() {
    std::string holders;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return holders;
    }
    while (const dirent* process = ::readdir(proc)) {
        const std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream maps("/proc/" + pid + "/maps");
        int mapped = 0;
        for (std::string line; std::getline(maps, line);) {
            mapped += line.find("/dev/video") != std::string::npos ? 1 : 0;
        }
        int open = 0;
        for (const descriptors::Open& fd : descriptors::List(pid)) {
            open += IsVideoNode(fd.target) ? 1 : 0;
        }
        if (mapped + open > 0) {
            std::ifstream comm("/proc/" + pid + "/comm");
            std::string name;
            std::getline(comm, name);
            holders += (holders.empty() ? "" : ", ") + name + " (" + pid +
                       "): " + std::to_string(open) + " open, " + std::to_string(mapped) +
                       " mapped";
        }
    }
    ::closedir(proc);
    return holders.empty() ? "no process" : holders;
}

std::vector<int> NodeDescriptors(int keep) {
    std::vector<int> open;
    for (const descriptors::Open& fd : descriptors::List()) {
        if (fd.fd != keep && IsVideoNode(fd.target)) {
            open.push_back(fd.fd);
        }
    }
    return open;
}

std::vector<std::string> HeldNodes() {
    std::vector<std::string> held;
    for (const descriptors::Open& fd : descriptors::List()) {
        if (IsVideoNode(fd.target) &&
            std::find(held.begin(), held.end(), fd.target) == held.end()) {
            held.push_back(fd.target);
        }
    }
    return held;
}

Rgb Mean(const Decoded& picture, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    uint64_t sum[3] = {};
    uint64_t count = 0;
    for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
            const uint8_t* p = picture.Pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                sum[c] += p[c];
            }
            ++count;
        }
    }
    if (count == 0) {
        return {0, 0, 0};
    }
    return {int(sum[0] / count), int(sum[1] / count), int(sum[2] / count)};
}

Rgb BarColour(const Decoded& picture, int bar) {
    const uint32_t w = picture.width;
    const uint32_t h = picture.height;
    // The middle half of the bar, in the lower half of the picture, away from the text.
    const uint32_t x0 = w * uint32_t(bar) / 8 + w / 32;
    const uint32_t x1 = w * uint32_t(bar + 1) / 8 - w / 32;
    return Mean(picture, x0, h * 5 / 8, x1, h * 7 / 8);
}

std::string CheckPicture(const Decoded& picture) {
    if (!picture.ok) {
        return "the frame does not decode: " + picture.error;
    }
    if (picture.components != 3 || picture.width < 64 || picture.height < 64) {
        return "the frame is not a colour picture of a usable size";
    }
    std::string wrong;
    for (int bar = 0; bar < 8; ++bar) {
        const Rgb seen = BarColour(picture, bar);
        if (!Near(seen, Bars[bar], Tolerance)) {
            wrong += std::string(wrong.empty() ? "" : "; ") + "bar " + std::to_string(bar + 1) +
                     " should be " + BarNames[bar] + " " + Describe(Bars[bar]) + ", is " +
                     Describe(seen);
        }
    }
    if (!wrong.empty()) {
        return "colour bars: " + wrong;
    }
    // The driver writes its text (time, frame count...) in white on black from the top left
    // corner down, 16 pixels in; the bottom of the white bar is plain.
    const uint32_t margin = 16;
    const uint32_t band = 32;
    const uint32_t x0 = margin;
    const uint32_t x1 = picture.width / 8;
    const uint32_t top = Differing(picture, Bars[0], x0, margin, x1, margin + band);
    const uint32_t bottom = Differing(picture, Bars[0], x0, picture.height - margin - band, x1,
                                      picture.height - margin);
    const uint32_t area = (x1 - x0) * band;
    if (top < area / 20 || bottom > area / 100) {
        return "upside down: the top left corner has " + std::to_string(top) +
               " pixels of text, the bottom left " + std::to_string(bottom) + " (of " +
               std::to_string(area) + ")";
    }
    return {};
}

} // namespace vivid

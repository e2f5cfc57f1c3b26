// SPDX-License-Identifier: MIT
// The kernel's virtual camera (vivid) as the guest's cases drive it: the module, its nodes, their
// formats and controls, and what its test pattern must look like in a decoded frame.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/Jpeg.h"

namespace vivid {

// vivid's own controls.
constexpr uint32_t TestPatternControl = 0x00f0f000;
constexpr uint32_t DisconnectControl = 0x00f0f041;

struct Node {
    std::string path;    // /dev/videoN
    std::string busInfo; // platform:vivid-000, the same after a reload
    std::string device;  // the platform device, vivid.0
};

// The capture nodes of vivid, in node order.
std::vector<Node> Nodes();

// Loads the module with options and waits until udev has made count capture nodes; removes it
// first (waiting until nothing holds it). False with why set when it cannot.
bool Load(const std::string& options, size_t count, std::string& why);
// Removes the module once nothing holds it any more; false when it is still held after timeout.
bool Unload(std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Unplugs the device of the node as a USB camera is pulled out (its node stops answering; udev
// hears nothing) and returns the descriptor that did it, or -1. The driver plugs it back in when
// its last user closes the node, so it stays out while the descriptor is open: close it and
// Unload (or Load) at once to have the module go before anyone opens the node again.
int Unplug(const std::string& path);

// The node's current format and frame rate, set or read through its ioctls.
bool SetFormat(const std::string& path, uint32_t fourcc, uint32_t width, uint32_t height,
               uint32_t fps = 0);
bool GetFormat(const std::string& path, v4l2_pix_format& format, v4l2_fract& timePerFrame);

bool SetControl(const std::string& path, uint32_t id, int32_t value);
bool GetControl(const std::string& path, uint32_t id, int32_t& value);

// Who holds a video node open or mapped, for the record when the module cannot go.
std::string Holders();
// The descriptors this process has open on video nodes, keep aside. Once a capture has stopped
// there must be none: one left open keeps the module from being removed, an unplugged camera's
// device held and its mapped buffers alive.
std::vector<int> NodeDescriptors(int keep = -1);
// The device nodes this process holds open.
std::vector<std::string> HeldNodes();

struct Rgb {
    int r, g, b;
};

// Empty when the picture shows the 75% colour bars in their order left to right (white, yellow,
// cyan, green, magenta, red, blue, black) and upright (the driver's text at the top left, none at
// the bottom left); otherwise what is wrong.
std::string CheckPicture(const Decoded& picture);

// The mean colour of a box of the picture.
Rgb Mean(const Decoded& picture, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
// The mean colour of bar (0 to 7) below the driver's text.
Rgb BarColour(const Decoded& picture, int bar);

} // namespace vivid

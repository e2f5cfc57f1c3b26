// SPDX-License-Identifier: MIT
// The descriptors a process has open, as /proc shows them. Header only, so the benchmarks can
// count with it too.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace descriptors {

struct Open {
    int fd;
    std::string target; // what its link in /proc names: a path, "socket:[...]", "pipe:[...]"
};

// The descriptors of a process; "self" is this one, whose list includes the descriptor that
// reads it. Empty when the process cannot be read.
inline std::vector<Open> List(const std::string& pid = "self") {
    std::vector<Open> open;
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) {
        return open;
    }
    while (const dirent* entry = ::readdir(fds)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue; // "." and ".."
        }
        char target[4096];
        const ssize_t length = ::readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
        open.push_back({std::atoi(name.c_str()),
                        length > 0 ? std::string(target, size_t(length)) : std::string()});
    }
    ::closedir(fds);
    return open;
}

// How many descriptors a process has open, of every kind.
inline int Count(const std::string& pid = "self") {
    return int(List(pid).size());
}

} // namespace descriptors

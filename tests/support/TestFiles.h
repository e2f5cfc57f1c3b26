// SPDX-License-Identifier: MIT
// Helpers for tests on files: a temporary directory, whole-file reads and writes, waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testfiles {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// The names in a directory, "." and ".." left out, sorted.
std::string ListDir(const std::string& path);

// Makes a file or directory unwritable for this process while the object lives: permission
// bits for a normal user, the immutable attribute for root, whom permission bits do not stop.
// Ok() is false when neither could be had; Why() then says why.
class Unwritable {
public:
    explicit Unwritable(const std::string& path);
    Unwritable(const Unwritable&) = delete;
    Unwritable& operator=(const Unwritable&) = delete;
    ~Unwritable();

    bool Ok() const { return m_ok; }
    const std::string& Why() const { return m_why; }

private:
    std::string m_path;
    bool m_ok = false;
    bool m_immutable = false;
    unsigned m_oldMode = 0;
    std::string m_why;
};

// Polls done until it is true or timeout has passed; returns its last answer.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace testfiles

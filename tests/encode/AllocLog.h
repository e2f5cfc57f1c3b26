// SPDX-License-Identifier: MIT
// Watches the C heap calls made from code linked into the test program, and fails chosen ones.
#pragma once

#include <cstddef>
#include <vector>

enum class AllocKind { Malloc, Realloc, Free };

struct AllocCall {
    AllocKind kind;
    size_t size; // requested size; 0 for free
    void* in;    // the block handed in (realloc, free)
    void* out;   // the block handed back (malloc, realloc)
};

// Records the calls made between its construction and Stop (or its destruction). Only one may be
// alive at a time; the hooks do not allocate, and keep the first calls if there are very many.
class AllocWatch {
public:
    AllocWatch();
    ~AllocWatch();
    AllocWatch(const AllocWatch&) = delete;
    AllocWatch& operator=(const AllocWatch&) = delete;

    // Makes the next malloc or realloc while watching return null.
    void FailNextMalloc();
    void FailNextRealloc();

    // Stops recording and returns what was recorded.
    std::vector<AllocCall> Stop();
};

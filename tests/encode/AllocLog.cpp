// SPDX-License-Identifier: MIT
// The heap hooks behind AllocWatch, installed with the linker's --wrap for malloc, realloc and
// free.
#include "AllocLog.h"

#include <atomic>

extern "C" {
void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);
}

namespace {

constexpr size_t MaxCalls = 4096;
AllocCall g_calls[MaxCalls];
std::atomic<size_t> g_count{0};
std::atomic<bool> g_watching{false};
std::atomic<bool> g_failMalloc{false};
std::atomic<bool> g_failRealloc{false};

void Record(AllocKind kind, size_t size, void* in, void* out) {
    const size_t slot = g_count.fetch_add(1);
    if (slot < MaxCalls) {
        g_calls[slot] = AllocCall{kind, size, in, out};
    }
}

} // namespace

extern "C" {

void* __wrap_malloc(size_t size) {
    if (!g_watching.load()) {
        return __real_malloc(size);
    }
    void* out = g_failMalloc.exchange(false) ? nullptr : __real_malloc(size);
    Record(AllocKind::Malloc, size, nullptr, out);
    return out;
}

void* __wrap_realloc(void* block, size_t size) {
    if (!g_watching.load()) {
        return __real_realloc(block, size);
    }
    void* out = g_failRealloc.exchange(false) ? nullptr : __real_realloc(block, size);
    Record(AllocKind::Realloc, size, block, out);
    return out;
}

void __wrap_free(void* block) {
    if (g_watching.load()) {
        Record(AllocKind::Free, 0, block, nullptr);
    }
    __real_free(block);
}

} // extern "C"

AllocWatch::AllocWatch() {
    g_count = 0;
    g_failMalloc = false;
    g_failRealloc = false;
    g_watching = true;
}

AllocWatch::~AllocWatch() {
    Stop();
}

void AllocWatch::FailNextMalloc() {
    g_failMalloc = true;
}

void AllocWatch::FailNextRealloc() {
    g_failRealloc = true;
}

std::vector<AllocCall> AllocWatch::Stop() {
    const bool was = g_watching.exchange(false);
    std::vector<AllocCall> calls;
    if (was) {
        const size_t count = g_count.load() < MaxCalls ? g_count.load() : MaxCalls;
        calls.assign(g_calls, g_calls + count);
    }
    return calls;
}

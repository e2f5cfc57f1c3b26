// SPDX-License-Identifier: MIT
// The benchmarks' way out when the system refuses what a measurement needs.
#pragma once

namespace bench {

// Prints what failed with the system's reason and ends the program: no figure would mean
// anything.
[[noreturn]] void Fail(const char* what);

} // namespace bench

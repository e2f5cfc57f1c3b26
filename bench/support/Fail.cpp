// SPDX-License-Identifier: MIT
// The benchmarks' way out when the system refuses what a measurement needs.
#include "bench/support/Fail.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

void Fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

} // namespace bench

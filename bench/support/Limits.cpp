// SPDX-License-Identifier: MIT
#include "bench/support/Limits.h"

#include <sys/resource.h>

namespace bench {

void RaiseFileLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace bench

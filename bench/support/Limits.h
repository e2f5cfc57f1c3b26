// SPDX-License-Identifier: MIT
// The descriptor limit of a benchmark that holds thousands of sockets.
#pragma once

namespace bench {

// Raises the soft limit on open descriptors to the hard one.
void RaiseFileLimit();

} // namespace bench

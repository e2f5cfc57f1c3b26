// SPDX-License-Identifier: MIT
// The tests' setter of the server's clocks.
#include "platform/net/TestClocks.h"

namespace platform {

void SetServerClocks(const ServerClocks& clocks) {
    ChooseServerClocks(clocks);
}

} // namespace platform

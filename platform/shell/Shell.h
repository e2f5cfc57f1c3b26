// SPDX-License-Identifier: MIT
// Starting programs in the background: the desktop's handler for a URL.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts program (looked up on PATH) with args as its arguments, each passed as it stands: no
// shell reads them. Returns once the program is started, or could not be, without waiting for
// it and without a result. The program gets standard input from /dev/null, no other inherited
// descriptors, default signal handling, and is reaped by the system when it ends.
void StartDetached(const std::string& program, const std::vector<std::string>& args);

// Hands url to the desktop's default handler for its scheme (xdg-open), in the background.
void OpenUrl(const std::string& url);

} // namespace platform

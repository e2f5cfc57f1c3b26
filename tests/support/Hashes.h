// SPDX-License-Identifier: MIT
// Password hashes for the tests' password files, made by the system's own crypt. Header only: for
// programs that link the crypt library.
#pragma once

#include <crypt.h>

#include <memory>
#include <optional>
#include <string>

namespace testpasswords {

// The hash of password of the kind prefix names ("$2b$", "$6$") at the cost given; nothing when
// crypt makes no setting for them, empty when it cannot hash.
inline std::optional<std::string> Hash(const std::string& password, const char* prefix,
                                       unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr) {
        return std::nullopt;
    }
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
    return out != nullptr ? out : "";
}

} // namespace testpasswords

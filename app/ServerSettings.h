// SPDX-License-Identifier: MIT
// Where the server listens and whose passwords it asks: the [Server] section and the command line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/ListenAddress.h"
#include "server/Passwords.h"
#include "server/Tls.h"

struct ServerAccess {
    // One address of the machine, or every one (the default).
    platform::ListenAddress listenAddress{};
    // The accounts viewers log in with; null when anyone may watch.
    std::unique_ptr<CPasswords> passwords;
    // The certificate and key that make the server HTTPS; null for plain HTTP.
    std::unique_ptr<CTlsContext> tls;
};

// Keys of the settings file's [Server] section, which the window's own keys never touch.
struct ServerKeys {
    std::string listen;       // Listen=
    std::string passwordFile; // PasswordFile=
    std::string tlsCert;      // TlsCert=
    std::string tlsKey;       // TlsKey=
};

// The [Server] section of the settings file (SettingsFileName()); missing keys are empty.
ServerKeys ReadServerKeys();

// Makes the access from keys, where a value given on the command line takes the place of the
// file's; empty means every address and no passwords. False with why (naming the cause) when the
// address is not an IP address of this machine, or the password file cannot be read or holds
// no usable account. Lines of the password file that were left out, and a warning when others may
// read it, are added to notes. The password file is followed from then on (CPasswords::Follow),
// its news told on standard error.
bool PrepareServerAccess(const ServerKeys& file, const std::optional<std::string>& listen,
                         const std::optional<std::string>& passwordFile, ServerAccess& access,
                         std::string& why, std::string& notes);

// Loads the TLS certificate chain and key named by keys or the command line (which takes the
// place of the file's) into access.tls; neither named leaves plain HTTP. False with why when only
// one is named or the pair cannot serve: a camera meant to be HTTPS must not run in clear.
bool PrepareServerTls(const ServerKeys& file, const std::optional<std::string>& certificate,
                      const std::optional<std::string>& key, ServerAccess& access,
                      std::string& why);

// Whether text is an IPv4 or IPv6 address that this machine has (or 0.0.0.0, every IPv4 one;
// or ::, every one of both families). False with why otherwise.
bool ParseListenAddress(const std::string& text, platform::ListenAddress& address,
                        std::string& why);

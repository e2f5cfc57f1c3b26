// SPDX-License-Identifier: MIT
// What a server is started with besides its port: where it listens, whom it asks to log in, its
// certificate and its clocks.
#pragma once

#include "platform/net/ListenAddress.h"
#include "server/Clocks.h"

class CPasswords;
class CTlsContext;

struct ServerOptions {
    // Every address of both families (IPv4 alone where the machine has no IPv6), or one address
    // of either.
    platform::ListenAddress address{};
    // The accounts viewers log in with; null when anyone may watch.
    const CPasswords* passwords = nullptr;
    // Makes every connection HTTPS; null for plain HTTP.
    CTlsContext* tls = nullptr;
    ServerClocks clocks{};
};

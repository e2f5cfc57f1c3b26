// SPDX-License-Identifier: MIT
// A stream server on a free loopback port, and its stop, for the server tests. Header only, for
// the programs that link the server.
#pragma once

#include <memory>

#include "server/Server.h"
#include "support/Loopback.h"

namespace testserver {

// A server on a port that the kernel found free a moment before; the server cannot be derived
// from (its thread starts in its constructor), so the port is found first. Null when another
// program took each of five such ports first.
inline std::unique_ptr<CServer> OnFreePort(int& port, const ServerOptions& options) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = loopback::FreePort();
        auto server = std::make_unique<CServer>(port, options);
        if (server->m_listening) {
            return server;
        }
        server->CloseListener();
    }
    return nullptr;
}

// The camera session's stop; the result is the wait's.
inline unsigned long Stop(CServer& server) {
    server.Signal();
    server.CloseListener();
    return server.Wait(30000);
}

} // namespace testserver

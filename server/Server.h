// SPDX-License-Identifier: MIT
// CServer: the listening socket, its accept thread and the frames handed to the client set.
#pragma once

#include <memory>

#include "platform/net/ListenAddress.h"
#include "platform/net/Listener.h"
#include "platform/net/Winsock.h"
#include "server/Clients.h"
#include "server/ServerOptions.h"
#include "server/Thread.h"

class CHandshakes;
class CPasswords;
class CTlsContext;

// Final: its thread starts as the constructor's last step and calls Run at once, so a derived
// class would still be under construction while it runs.

class CServer final : public CThread {
public:
    // Listens on the port on address (host byte order; INADDR_ANY: every local address) and
    // starts accepting; see m_listening. passwords, when not null, are the accounts viewers log
    // in with; tls, when not null, makes every connection HTTPS. Both must outlive the server.
    // INADDR_ANY is every address of both families, as in options. The product's clocks.
    explicit CServer(int port, uint32_t address = INADDR_ANY, const CPasswords* passwords = nullptr,
                     CTlsContext* tls = nullptr);
    // The same with everything the server is started with in options; the passwords and the
    // certificate must outlive the server.
    CServer(int port, const ServerOptions& options);
    // Waits for the accept thread if the stop protocol's wait ran out, then closes every viewer.
    ~CServer() override;

    // Shuts the listening socket down and closes it; a wait for a viewer under way ends at once.
    void CloseListener();
    // Publishes the JPEG bytes as the stream's next frame and returns at once; each viewer gets the
    // newest frame whole when it is ready for one.
    void Broadcast(const char* data, int length);
    // The camera delivers no more for now (CClients::Withdraw).
    void Withdraw();

protected:
    int Run() override;

    CClients m_clients;
    // With TLS only: the handshakes, before each connection joins m_clients. Ended first.
    std::unique_ptr<CHandshakes> m_handshakes;
    // The listener, waited and accepted on by the accept thread, closed by the thread that stops
    // the server (CloseListener).
    platform::Listener m_socket;
    sockaddr_storage m_address;
    // The accounts asked of viewers, or null; set by the constructor, read by any thread.
    const CPasswords* m_passwords;
    // How long the accept thread waits for a viewer before it looks at the stop event.
    const std::chrono::milliseconds m_acceptWait;

public:
    // 1 once bind and listen succeeded and the accept thread runs, else 0. Written only by the
    // constructor, before the thread starts.
    int m_listening;
    // Why it does not listen: the system's error number (EINVAL for port 0); 0 while it listens.
    int m_error = 0;

private:
    // Until a connection waits, the listener is closed, or ms milliseconds have passed; once the
    // listener is closed, until the stop event is set or ms milliseconds have passed.
    void WaitForViewer(int ms);
    // Hands every connection waiting now to the client set.
    void AcceptWaiting();
};

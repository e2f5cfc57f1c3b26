// SPDX-License-Identifier: MIT
// CServer: socket, bind and listen, the accept loop and the listener's close.
#include "server/Server.h"

#include <cerrno>

#include "server/Handshakes.h"
#include "server/Responses.h"

CServer::CServer(int port, uint32_t address, const CPasswords* passwords, CTlsContext* tls)
    : CServer(port, ServerOptions{address == INADDR_ANY ? platform::ListenAddress{}
                                                        : platform::ListenAddress::IPv4(address),
                                  passwords,
                                  tls,
                                  {}}) {}

CServer::CServer(int port, const ServerOptions& options)
    // Encrypting costs each viewer several times what sending alone does: a sender thread
    // takes fewer of them before the next starts.
    : m_clients(options.passwords,
                options.tls != nullptr ? CClients::kShardViewers / 4 : CClients::kShardViewers,
                options.clocks),
      m_handshakes(options.tls != nullptr
                       ? std::make_unique<CHandshakes>(*options.tls, m_clients, options.clocks)
                       : nullptr),
      m_socket(TurnedAwayAnswer()), m_address{}, m_passwords(options.passwords),
      m_acceptWait(options.clocks.acceptWait), m_listening(0) {
    const auto number = static_cast<uint16_t>(port & 0xFFFF);
    // Port 0 would have the system pick a port that nobody is shown: no server at all.
    if (number == 0) {
        m_error = EINVAL;
        return;
    }
    platform::ListenAddress where = options.address;
    socklen_t length = where.SocketAddress(number, m_address);
    if (!m_socket.Create(m_address.ss_family)) {
        // A machine without IPv6 still serves every IPv4 address.
        if (!where.IsAny() || (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT)) {
            m_error = errno;
            return;
        }
        where = platform::ListenAddress::IPv4(INADDR_ANY);
        length = where.SocketAddress(number, m_address);
        if (!m_socket.Create(AF_INET)) {
            m_error = errno;
            return;
        }
    }
    SetNoDelay(m_socket.Handle());
    // The two further TCP option requests (numbers 8 and 4) are left out: those numbers name
    // other options here, and nothing depends on them.
    if (!m_socket.Bind(reinterpret_cast<const sockaddr*>(&m_address), length) ||
        !m_socket.Listen()) {
        m_error = errno;
        return;
    }
    m_listening = 1;
    // A server that cannot accept must not pass for one that listens.
    if (!Start(0)) {
        m_error = errno != 0 ? errno : EAGAIN;
        m_listening = 0;
    }
}

CServer::~CServer() {
    // Run uses m_clients and m_socket: the thread must end before they go. The closed listener
    // and the send bound make it end within moments.
    Join();
}

void CServer::CloseListener() {
    m_socket.Close();
}

void CServer::Broadcast(const char* data, int length) {
    m_clients.Broadcast(data, length);
}

void CServer::Withdraw() {
    m_clients.Withdraw();
}

// Waits for a viewer, up to the accept wait (a second) or until the stop protocol closes the
// listener, then takes every connection waiting at once: waiting before each accept would admit
// one viewer a second. Each round ends the sender threads left with nobody to serve.
int CServer::Run() {
    while (!IsSignaled(0)) {
        WaitForViewer(static_cast<int>(m_acceptWait.count()));
        AcceptWaiting();
        m_clients.RetireIdle();
    }
    return 0;
}

void CServer::WaitForViewer(int ms) {
    if (!m_socket.Wait(ms)) {
        // Closed without the event (not the stop protocol): nothing to wait on but the event.
        IsSignaled(static_cast<unsigned>(ms));
    }
}

void CServer::AcceptWaiting() {
    while (!IsSignaled(0)) {
        switch (const SOCKET s = m_socket.Accept(); s) {
        case platform::Listener::kNoneWaiting:
            return;
        case INVALID_SOCKET:
            // Out of descriptors or memory: the connection stays in the backlog, and waiting for
            // it at once would only spin until it can be taken.
            IsSignaled(100);
            return;
        default:
            // Set before the connection joins, so each part leaves at once.
            SetNoDelay(s);
            if (m_handshakes) {
                m_handshakes->Add(s);
            } else {
                m_clients.Add(s);
            }
        }
    }
}

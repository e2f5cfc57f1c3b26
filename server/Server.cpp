// SPDX-License-Identifier: MIT
// CServer: socket, bind and listen, the accept loop and the listener's close.
#include "server/Server.h"

#include "platform/net/Clocks.h"

CServer::CServer(int port, uint32_t address, const CPasswords* passwords, CTlsContext* tls)
    // Encrypting costs each viewer several times what sending alone does: a sender thread
    // takes fewer of them before the next starts.
    : m_clients(passwords, tls != nullptr ? CClients::kShardViewers / 4 : CClients::kShardViewers),
      m_handshakes(tls != nullptr ? std::make_unique<CHandshakes>(*tls, m_clients) : nullptr),
      m_address{}, m_passwords(passwords), m_listening(0) {
    m_address.sin_family = AF_INET;
    m_address.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    m_address.sin_addr.s_addr = htonl(address);
    // Port 0 would have the system pick a port that nobody is shown: no server at all.
    if (m_address.sin_port == 0) {
        return;
    }
    if (!m_socket.Create()) {
        return;
    }
    SetNoDelay(m_socket.Handle());
    // The two further TCP option requests (numbers 8 and 4) are left out: those numbers name
    // other options here, and nothing depends on them.
    if (!m_socket.Bind(m_address) || !m_socket.Listen()) {
        return;
    }
    m_listening = 1;
    // A server that cannot accept must not pass for one that listens.
    if (!Start(0)) {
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

// Waits for a viewer, up to the accept wait (a second) or until the stop protocol closes the
// listener, then takes every connection waiting at once: waiting before each accept would admit
// one viewer a second. Each round ends the sender threads left with nobody to serve.
int CServer::Run() {
    while (!IsSignaled(0)) {
        WaitForViewer(static_cast<int>(platform::GetServerClocks().acceptWait.count()));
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

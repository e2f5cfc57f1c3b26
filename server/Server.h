// SPDX-License-Identifier: MIT
// CServer: the listening socket, its accept thread and the frames handed to the client set.
#pragma once

#include <mutex>

#include <netinet/in.h>

#include "platform/net/Winsock.h"
#include "server/Clients.h"
#include "server/Thread.h"

// Final: its thread starts as the constructor's last step and calls Run at once, so a derived
// class would still be under construction while it runs.
class CServer final : public CThread {
public:
    // Listens on the port on every local IPv4 address and starts accepting; see m_listening.
    explicit CServer(int port);
    // Waits for the accept thread if the stop protocol's wait ran out, then closes every viewer.
    ~CServer() override;

    // Shuts the listening socket down and closes it; a blocked accept returns with failure.
    void CloseListener();
    // Sends the JPEG bytes to every viewer as the next part of the stream.
    void Broadcast(const char* data, int length);

protected:
    int Run() override;

    CClients m_clients;
    // The listener; INVALID_SOCKET when its creation failed or once it is closed. Read by the
    // accept thread under m_listenerLock; closed by the window thread under it.
    SOCKET m_socket;
    sockaddr_in m_address;

public:
    // 1 once bind and listen succeeded and the accept thread runs, else 0. Written only by the
    // constructor, before the thread starts.
    int m_listening;

protected:
    // Held across each accept and each wait on the listener, so the window thread never closes
    // the descriptor under them: Linux hands a closed descriptor number to the next open at once.
    std::mutex m_listenerLock;

private:
    // The next waiting connection; kNoneWaiting when there is none (or the listener is closed),
    // INVALID_SOCKET when one is waiting but cannot be taken.
    SOCKET Accept();
    // Until a connection waits, the listener is shut down, or ms milliseconds have passed.
    void WaitForViewer(int ms);
    static constexpr SOCKET kNoneWaiting = INVALID_SOCKET - 1;
};

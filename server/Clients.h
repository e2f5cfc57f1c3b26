// SPDX-License-Identifier: MIT
// CClients: the viewer connections, each sent the response head once and then every frame.
#pragma once

#include <vector>

#include "platform/net/Winsock.h"
#include "server/Monitor.h"

class CClients : public CMonitor {
public:
    CClients();
    ~CClients() override;

    // Sends the response head on a just-accepted connection and takes it over.
    void Add(SOCKET s);
    // Sends one part with these JPEG bytes to every connection; drops those whose sends fail.
    void Broadcast(const char* data, int length);

protected:
    // SOCKET_ERROR if one of the part's three sends failed, else the last send's result.
    int SendPart(SOCKET s, const char* data, int length);
    void CloseAll();

    // In joining order. Written and read only under the lock: the accept thread adds, the
    // streaming thread broadcasts, the window thread closes all.
    std::vector<SOCKET> m_sockets;
};

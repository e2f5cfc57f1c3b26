// SPDX-License-Identifier: MIT
// A listening socket that one thread waits and accepts on while another may close it.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "platform/base/FileDescriptor.h"
#include "platform/net/Winsock.h"

namespace platform {

class Listener {
public:
    // What Accept returns when no connection is waiting, or the socket is shut down or closed.
    static constexpr SOCKET kNoneWaiting = INVALID_SOCKET - 1;

    // turnedAway: what a viewer that cannot be taken for want of descriptors is told before its
    // close (a whole answer); it must outlive the listener.
    explicit Listener(std::string_view turnedAway = {}) : m_turnedAway(turnedAway) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Closes the socket if Close has not.
    ~Listener();

    // Creates a TCP socket of the family (IPv6 ones take IPv4 peers too) that is close-on-exec,
    // never blocks in accept, and whose port a new listener can take at once after this one
    // stopped, and sets a spare descriptor aside for turning viewers away. False on failure.
    bool Create(int family = AF_INET);
    // The socket, for options set before the accepting thread starts; INVALID_SOCKET before a
    // successful Create and after Close.
    SOCKET Handle() const { return m_socket; }
    // Binds the socket to address; false on failure.
    bool Bind(const sockaddr_in& address);
    bool Bind(const sockaddr* address, socklen_t length);
    // Starts listening with the largest backlog the system allows; false on failure.
    bool Listen();

    // Until a connection waits, the socket is shut down, or ms milliseconds have passed. False at
    // once, without waiting, when the socket is closed.
    bool Wait(int ms);
    // The next waiting connection, close-on-exec; kNoneWaiting when there is none (or the socket
    // is shut down or closed), INVALID_SOCKET when one is waiting but cannot be taken. While the
    // process is out of descriptors, or a few short of it (left for the rest of the program),
    // each waiting connection is answered the turned-away answer and closed instead of being left
    // in the backlog.
    SOCKET Accept();
    // Shuts the socket down, which ends a Wait under way at once, then closes it and the spare.
    void Close();

private:
    enum class Turned { Away, NoneWaiting, Again, NoRoom };
    // What Accept returns after an accept that failed with error; none: try the next connection.
    std::optional<SOCKET> AfterFailedAccept(int error);
    // Answers and closes one waiting connection with the room the spare descriptor makes.
    // Again: the accept was interrupted or its connection reset; NoRoom: no room could be made.
    Turned TurnAway();
    // Reads what the viewer sent so far, answers it m_turnedAway and closes it.
    void Answer(UniqueFd s) const;

    const std::string_view m_turnedAway;

    // Guards m_socket and m_spare: held across each wait and accept (the accepting thread), so
    // that Close (on the thread that stops the server) never closes the descriptor under them:
    // Linux hands a closed descriptor's number to the next open at once.
    std::mutex m_lock;
    // Written by Create on the owner's thread before the accepting thread starts; afterwards read
    // by that thread under m_lock, and closed by Close under it. Close reads it before it takes the
    // lock, to shut it down and so end a wait that holds the lock; only Close writes it then.
    SOCKET m_socket = INVALID_SOCKET;
    // Kept open so that one accept can still be made once every other descriptor is taken; none
    // while another part of the program holds the number it freed. Used under m_lock.
    UniqueFd m_spare;
};

} // namespace platform

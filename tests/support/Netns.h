// SPDX-License-Identifier: MIT
// Private networks for tests: a namespace for the server and one for each link's viewers, joined
// by a veth pair whose server end may carry a token bucket, so that links are real and slow; and
// on the viewers' side, where asked, a wire that delays and loses packets, so that links are far.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

#include "platform/base/FileDescriptor.h"

namespace netns {

class Network {
public:
    // Makes the server's namespace and one namespace and veth pair for each of the links; Error
    // says why when that could not be done (not root, no iproute2, no namespaces).
    explicit Network(int links);
    // Deletes every namespace it made; sockets still open keep theirs alive until they close.
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Empty once the network is up; otherwise the reason, fit for a skipped test.
    const std::string& Error() const { return m_error; }
    // The server's address at the other end of link, with port.
    sockaddr_in ServerAddress(int link, int port) const;
    // Limits what the server sends over link to bytesPerSecond with a token bucket whose packets
    // wait up to queueMs in it, as at a router (beyond that they are lost); 0 lifts the limit.
    // False when the system refuses (no tbf), with Error set.
    bool Shape(int link, long bytesPerSecond, int queueMs = 100);
    // Puts a wire between link's ends that holds each packet for half of roundTripMs each way and
    // loses lossPercent of them each way (vde_switch and wirefilter, on the viewers' side, behind
    // the token bucket); once per link, before connections are made over it. False when the
    // system cannot give one (no vde2, no taps), with Error set.
    bool Delay(int link, int roundTripMs, double lossPercent = 0);

    // Runs f on the calling thread inside the server's namespace, or link's viewer namespace, and
    // returns its result; sockets made in f stay in that namespace for good.
    template <typename F> auto InServer(F&& f) {
        Scope scope(m_server);
        return std::forward<F>(f)();
    }
    template <typename F> auto InViewer(int link, F&& f) {
        Scope scope(m_viewers[static_cast<size_t>(link)]);
        return std::forward<F>(f)();
    }

private:
    // The calling thread inside a namespace until destroyed; throws when it cannot enter.
    class Scope {
    public:
        explicit Scope(const std::string& name);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        platform::UniqueFd m_home;
    };

    bool Ip(const std::vector<std::string>& args);
    // Starts a program inside link's viewer namespace, kept until the network goes.
    bool Start(int link, const std::vector<std::string>& args);
    // Until ip -n succeeds with these arguments (a device a program makes is there), or 5 s.
    bool IpWhenReady(const std::vector<std::string>& args);

    std::string m_server;
    std::vector<std::string> m_viewers;
    std::vector<std::string> m_made;
    // The wires' programs and their folder of sockets; each program's input, which it reads
    // commands from, ends with the test's process, and the program with it.
    std::vector<pid_t> m_started;
    std::vector<int> m_inputs;
    std::string m_wireFolder;
    std::string m_error;
};

} // namespace netns

// SPDX-License-Identifier: MIT
// Real viewers against the stream server: admission of a crowd, and what stuck and slow viewers
// cost a fast one.
//
// The server runs here as the session runs it; the viewers run in a child process on 127.0.0.1.
// Frames are stand-ins of a 720p and a 1080p JPEG's size, and of a 1080p one at a high quality
// (1080p+, 4.5 MB/s: more than the system's send buffer holds in 2 s), sent 30 times a second;
// each carries the moment it was broadcast, so that a viewer can tell how old its picture is.
// Stuck viewers connect like a browser's spare connection (a request, then nothing read); slow
// viewers read at a fixed rate. The fast viewer reads everything at once.
//
// Every wait is bounded: a case whose viewers bring no results in time is reported as such and
// the next one runs. Its viewers' process is killed, and the namespaces of the real links are
// removed, however a case ends, Ctrl-C included.
#include "bench/support/Limits.h"
#include "bench/support/Port.h"
#include "server/Server.h"
#include "support/Netns.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kHeadBytes = 83;

constexpr int64_t kSecondNs = 1000000000;
// How long viewers wait past a case's streaming for the server to close them: its stop takes up
// to its send bound (2 s), and the last parts may still be on a slow link. The bench waits for
// their results a little longer.
constexpr int64_t kViewersGraceNs = 10 * kSecondNs;
constexpr int64_t kGraceNs = 15 * kSecondNs;

// In the bench itself: thrown, so that what a case started is ended on the way out.
[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// In a viewers' process: it ends at once, and its parent reports the case.
[[noreturn]] void ChildFail(const char* what) {
    std::perror(what);
    std::_Exit(1);
}

// CLOCK_MONOTONIC, the same in both processes.
int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * kSecondNs + t.tv_nsec;
}

// Ctrl-C, a hang-up or a kill: set by a thread of its own, so that no other thread's call is cut
// short; the case under way stops and is cleaned up after.
std::atomic<bool> g_interrupted{false};
sigset_t g_endSignals;

void WatchEndSignals() {
    sigemptyset(&g_endSignals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&g_endSignals, signal);
    }
    // Before any other thread starts, so that every one inherits the mask.
    pthread_sigmask(SIG_BLOCK, &g_endSignals, nullptr);
    std::thread([] {
        int signal = 0;
        sigwait(&g_endSignals, &signal);
        g_interrupted = true;
    }).detach();
}

// A server that is stopped, within its bounds, however the case that runs it ends.
class RunningServer {
public:
    explicit RunningServer(std::unique_ptr<CServer> server) : m_server(std::move(server)) {}
    ~RunningServer() { Stop(); }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    CServer* operator->() const { return m_server.get(); }
    CServer& operator*() const { return *m_server; }
    void Stop() {
        if (m_server) {
            m_server->Signal();
            m_server->CloseListener();
            m_server->Wait(30000);
            m_server.reset();
        }
    }

private:
    std::unique_ptr<CServer> m_server;
};

// The viewers of a case, in a process of their own that sends its results back through a pipe.
// The process is killed and reaped when this goes, if it has not ended by then.
class ViewersProcess {
public:
    // body gets the pipe's end to write to and must not return.
    template <typename F> explicit ViewersProcess(F&& body) {
        int ends[2];
        // Not handed on to the programs the bench runs (ip, tc).
        if (pipe2(ends, O_CLOEXEC) != 0) {
            Fail("pipe");
        }
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) {
            close(ends[0]);
            close(ends[1]);
            Fail("fork");
        }
        if (m_pid == 0) {
            close(ends[0]);
            // Ends with the bench, even one killed outright, and at Ctrl-C like any program.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                std::_Exit(1);
            }
            pthread_sigmask(SIG_UNBLOCK, &g_endSignals, nullptr);
            try {
                body(ends[1]);
            } catch (const std::exception& e) {
                // Not on up the bench's own frames, whose clean-up is the parent's.
                std::fprintf(stderr, "viewers: %s\n", e.what());
            } catch (...) {
            }
            std::_Exit(1);
        }
        close(ends[1]);
        m_results = ends[0];
    }
    ~ViewersProcess() {
        End();
        close(m_results);
    }
    ViewersProcess(const ViewersProcess&) = delete;
    ViewersProcess& operator=(const ViewersProcess&) = delete;

    // The results, if they come by deadline (CLOCK_MONOTONIC ns) and no Ctrl-C comes first.
    template <typename T> bool Results(T& out, int64_t deadline) {
        char* into = reinterpret_cast<char*>(&out);
        size_t got = 0;
        while (got < sizeof out && !g_interrupted) {
            const int64_t left = deadline - NowNs();
            if (left <= 0) {
                return false;
            }
            pollfd p{m_results, POLLIN, 0};
            // A tenth of a second at most, to see a Ctrl-C soon.
            const int ms = static_cast<int>(std::min<int64_t>(left / 1000000 + 1, 100));
            if (poll(&p, 1, ms) <= 0) {
                continue;
            }
            const ssize_t n = read(m_results, into + got, sizeof out - got);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                return false; // it ended without them
            }
            got += n > 0 ? static_cast<size_t>(n) : 0;
        }
        return got == sizeof out;
    }

    // Waits a moment for the process to end, then kills it; reaps it either way.
    void End() {
        if (m_pid <= 0) {
            return;
        }
        bool reaped = false;
        for (int i = 0; i < 200 && !reaped; ++i) {
            const pid_t ended = waitpid(m_pid, nullptr, WNOHANG);
            reaped = ended == m_pid || (ended < 0 && errno != EINTR);
            if (!reaped) {
                std::this_thread::sleep_for(10ms);
            }
        }
        if (!reaped) {
            kill(m_pid, SIGKILL);
            while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_results = -1;
};

int Connect(int port, bool blocking) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        ChildFail("socket");
    }
    if (!blocking) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ChildFail("connect");
    }
    return fd;
}

std::unique_ptr<CServer> StartServer(int& port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = bench::FreePort();
        auto server = std::make_unique<CServer>(port);
        if (server->m_listening) {
            return server;
        }
        server->CloseListener();
    }
    Fail("no port to listen on");
}

// (a) 1,000 viewers connecting at once, to a server with no frames going out: the time from the
// first connect to the last head.
double Admission(int viewers) {
    int port = 0;
    RunningServer server(StartServer(port));
    constexpr int64_t kGiveUpNs = 60 * kSecondNs;
    ViewersProcess child([&](int results) {
        const int64_t start = NowNs();
        std::vector<pollfd> fds;
        for (int i = 0; i < viewers; ++i) {
            fds.push_back({Connect(port, false), POLLIN, 0});
        }
        std::vector<size_t> got(fds.size(), 0);
        size_t done = 0;
        int64_t last = start;
        char buffer[256];
        while (done < fds.size() && NowNs() - start < kGiveUpNs) {
            if (poll(fds.data(), fds.size(), 1000) <= 0) {
                continue;
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    got[i] += static_cast<size_t>(n);
                }
                if (n <= 0 || got[i] >= kHeadBytes) {
                    fds[i].events = 0;
                    ++done;
                    last = NowNs();
                }
            }
        }
        const double seconds = done == fds.size() ? static_cast<double>(last - start) / 1e9 : -1;
        if (write(results, &seconds, sizeof seconds) != sizeof seconds) {
            std::_Exit(1);
        }
        std::_Exit(0);
    });
    double seconds = -1;
    if (!child.Results(seconds, NowNs() + kGiveUpNs + kGraceNs)) {
        seconds = -1;
    }
    child.End();
    server.Stop();
    return seconds;
}

// One viewer's end of the stream: takes bytes in, finds whole parts and their broadcast moments.
struct Parts {
    std::string buffer;
    bool headDone = false;
    int parts = 0;
    int64_t lastPart = 0;
    int64_t firstPart = 0;
    int64_t longestGap = 0;
    int stalls = 0;     // gaps over half a second
    int64_t oldest = 0; // the largest age of a picture when it was complete here
    int64_t ended = 0;
    size_t bytes = 0; // of whole parts, the first one's left out

    // The figures start again from here; what is half read goes on.
    void Restart() {
        parts = 0;
        longestGap = 0;
        stalls = 0;
        oldest = 0;
        bytes = 0;
    }

    void Take(const char* data, size_t n, int64_t now) {
        buffer.append(data, n);
        if (!headDone) {
            if (buffer.size() < kHeadBytes) {
                return;
            }
            buffer.erase(0, kHeadBytes);
            headDone = true;
        }
        static const char kLength[] = "Content-Length: ";
        size_t at = 0;
        for (;;) {
            const size_t end = buffer.find("\r\n\r\n", at);
            if (end == std::string::npos) {
                break;
            }
            const size_t field = buffer.find(kLength, at);
            const size_t length =
                std::strtoul(buffer.c_str() + field + sizeof kLength - 1, nullptr, 10);
            if (buffer.size() < end + 4 + length + 2) {
                break;
            }
            int64_t sent = 0;
            std::memcpy(&sent, buffer.data() + end + 4, sizeof sent);
            oldest = std::max(oldest, now - sent);
            if (parts > 0) {
                longestGap = std::max(longestGap, now - lastPart);
                stalls += now - lastPart > 500000000 ? 1 : 0;
                bytes += end + 4 + length + 2 - at;
            } else {
                firstPart = now;
            }
            lastPart = now;
            ++parts;
            at = end + 4 + length + 2;
        }
        buffer.erase(0, at);
    }
};

struct Case {
    const char* name;
    int stuck;
    int slow;
    int slowRate;  // bytes a second
    int joinEvery; // ms between stuck viewers joining; 0: together
    int seconds;
};

struct Outcome {
    double fps;
    double longestGap;
    int stalls;
    double fastOldest;
    double slowOldest;
    int slowDropped;
    bool closed; // the server closed the fast viewer before it gave up
};

// The child: the fast viewer, the slow ones and the stuck ones, until the server closes them.
[[noreturn]] void Watch(int port, const Case& c, int results) {
    struct Slow {
        int fd;
        Parts parts;
        double allowance = 0;
    };
    const int64_t start = NowNs();
    const int fast = Connect(port, true);
    Parts fastParts;
    std::vector<Slow> slow;
    for (int i = 0; i < c.slow; ++i) {
        slow.push_back({Connect(port, true), {}});
    }
    std::vector<int> stuck;
    int64_t lastTick = start;
    const int64_t giveUp = start + c.seconds * kSecondNs + kViewersGraceNs;
    char buffer[1 << 16];
    while (fastParts.ended == 0 && NowNs() < giveUp) {
        const int64_t now = NowNs();
        // Stuck viewers join after half a second, together or one at a time.
        while (static_cast<int>(stuck.size()) < c.stuck &&
               now - start >=
                   (500 + int64_t{c.joinEvery} * static_cast<int64_t>(stuck.size())) * 1000000) {
            const int fd = Connect(port, true);
            const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) {
                ChildFail("request");
            }
            stuck.push_back(fd);
        }
        pollfd p{fast, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            const ssize_t n = recv(fast, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                fastParts.ended = NowNs();
                continue;
            }
            fastParts.Take(buffer, static_cast<size_t>(n), NowNs());
        }
        const int64_t tick = NowNs();
        const double dt = static_cast<double>(tick - lastTick) / 1e9;
        lastTick = tick;
        for (Slow& s : slow) {
            if (s.parts.ended != 0) {
                continue;
            }
            s.allowance = std::min(s.allowance + dt * c.slowRate, double(sizeof buffer));
            if (s.allowance < 1024) {
                continue;
            }
            const ssize_t n = recv(s.fd, buffer, static_cast<size_t>(s.allowance), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                s.parts.ended = tick;
            } else if (n > 0) {
                s.allowance -= static_cast<double>(n);
                s.parts.Take(buffer, static_cast<size_t>(n), tick);
            }
        }
    }
    Outcome out{};
    const double span = static_cast<double>(fastParts.lastPart - fastParts.firstPart) / 1e9;
    out.fps = span > 0 ? (fastParts.parts - 1) / span : 0;
    out.longestGap = static_cast<double>(fastParts.longestGap) / 1e9;
    out.stalls = fastParts.stalls;
    out.fastOldest = static_cast<double>(fastParts.oldest) / 1e9;
    out.closed = fastParts.ended != 0;
    for (Slow& s : slow) {
        out.slowOldest = std::max(out.slowOldest, static_cast<double>(s.parts.oldest) / 1e9);
        // Ended well before the server closed everyone: dropped.
        if (s.parts.ended != 0 && s.parts.ended < fastParts.ended - 500000000) {
            ++out.slowDropped;
        }
    }
    if (write(results, &out, sizeof out) != sizeof out) {
        std::_Exit(1);
    }
    std::_Exit(0);
}

// The camera of a run: each frame stamped with the time it is broadcast, 30 a second; frames it
// could not deliver in time are lost, not caught up on. Keeps the longest broadcast call.
class PacedCamera {
public:
    explicit PacedCamera(size_t frameBytes) : m_frame(frameBytes, '\x5a') {}
    void Broadcast(CServer& server) {
        const int64_t sent = NowNs();
        std::memcpy(m_frame.data(), &sent, sizeof sent);
        const auto before = Clock::now();
        server.Broadcast(m_frame.data(), static_cast<int>(m_frame.size()));
        m_longest = std::max(m_longest, Clock::now() - before);
        m_next = std::max(m_next + 33333us, Clock::now());
        std::this_thread::sleep_until(m_next);
    }
    double LongestCall() const { return std::chrono::duration<double>(m_longest).count(); }

private:
    std::string m_frame;
    Clock::time_point m_next = Clock::now();
    Clock::duration m_longest{};
};

struct Streamed {
    Outcome viewers;
    double longestBroadcast;
    bool finished; // the viewers brought their results in time
};

Streamed Run(const Case& c, size_t frameBytes) {
    int port = 0;
    RunningServer server(StartServer(port));
    ViewersProcess child([&](int results) { Watch(port, c, results); });
    PacedCamera camera(frameBytes);
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(c.seconds) && !g_interrupted) {
        camera.Broadcast(*server);
    }
    server.Stop();
    Streamed out{};
    out.finished = child.Results(out.viewers, NowNs() + kGraceNs);
    child.End();
    out.longestBroadcast = camera.LongestCall();
    return out;
}

// (c) Real links: the server in a network namespace of its own, each group of viewers in another,
// joined by veth pairs with a token bucket on the server's end where a link is slow. Needs root.
struct ShapedCase {
    const char* name;
    int slow;      // viewers each on a link of its own at slowRate
    long slowRate; // bytes a second
    bool pausing;  // a viewer that stops reading for 1.8 s every 5 s
    bool dropOut;  // a viewer whose link falls to 100 KB/s from 1 s to 4 s
    int stuck;     // viewers that never read (until the last 3 s, to see whether they were let go)
    bool crawling; // a viewer on a 1 KB/s link (lifted for the last 3 s)
    int seconds;
};

struct ShapedOutcome {
    double fps;
    double longestGap;
    double slowOldest;  // the oldest picture a viewer on a slow link was shown
    double pauseOldest; // the same for the pausing and the drop-out viewer
    int keptDropped;    // viewers that were to be kept but were let go
    int goneKept;       // stuck or crawling viewers that were kept
    int gone;
    bool closed; // the server closed the fast viewer before it gave up
};

// Links: 0 free (fast, pausing, stuck), 1 the drop-out's, 2 the crawling one's, 3.. the slow ones'.
constexpr int kFirstSlowLink = 3;

[[noreturn]] void WatchShaped(netns::Network& network, const ShapedCase& c, int results) {
    struct Watched {
        int fd;
        bool keep;
        bool pausing = false;
        bool stuck = false;
        bool steady = false; // on a slow link throughout
        Parts parts;
    };
    auto connectOver = [&](int link) {
        const int fd = network.InViewer(link, [] { return socket(AF_INET, SOCK_STREAM, 0); });
        const sockaddr_in address = network.ServerAddress(link, 8088);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ChildFail("connect over a link");
        }
        const char request[] = "GET / HTTP/1.1\r\nHost: camera\r\n\r\n";
        if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) {
            ChildFail("request");
        }
        return fd;
    };
    std::vector<Watched> all;
    auto watch = [&](int link, bool keep, bool pausing, bool stuck) {
        all.push_back(Watched{connectOver(link), keep, pausing, stuck, link >= kFirstSlowLink, {}});
    };
    watch(0, true, false, false);
    for (int i = 0; i < c.slow; ++i) {
        watch(kFirstSlowLink + i, true, false, false);
    }
    if (c.pausing) {
        watch(0, true, true, false);
    }
    if (c.dropOut) {
        watch(1, true, false, false);
    }
    if (c.crawling) {
        watch(2, false, false, false);
    }
    for (int i = 0; i < c.stuck; ++i) {
        watch(0, false, false, true);
    }
    const int64_t start = NowNs();
    const int64_t unstick = start + int64_t{c.seconds - 3} * kSecondNs;
    const int64_t giveUp = start + c.seconds * kSecondNs + kViewersGraceNs;
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    static char buffer[1 << 16];
    // The server closes everyone at its stop; others may end in the same round as the fast one.
    while (all[0].parts.ended == 0 && NowNs() < giveUp) {
        const int64_t now = NowNs();
        polls.clear();
        which.clear();
        for (size_t i = 0; i < all.size(); ++i) {
            Watched& w = all[i];
            const int64_t ms = (now - start) / 1000000;
            if (w.parts.ended != 0 || (w.stuck && now < unstick) ||
                (w.pausing && ms % 5000 >= 3200)) {
                continue;
            }
            polls.push_back({w.fd, POLLIN, 0});
            which.push_back(i);
        }
        if (poll(polls.data(), polls.size(), 5) <= 0) {
            continue;
        }
        for (size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0) {
                continue;
            }
            Watched& w = all[which[k]];
            const ssize_t n = recv(w.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                w.parts.Take(buffer, static_cast<size_t>(n), NowNs());
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                w.parts.ended = NowNs();
            }
        }
    }
    ShapedOutcome out{};
    const Parts& fast = all[0].parts;
    const double span = static_cast<double>(fast.lastPart - fast.firstPart) / 1e9;
    out.fps = span > 0 ? (fast.parts - 1) / span : 0;
    out.longestGap = static_cast<double>(fast.longestGap) / 1e9;
    out.closed = fast.ended != 0;
    for (size_t i = 1; i < all.size(); ++i) {
        const Watched& w = all[i];
        // Ended well before the server closed everyone: let go.
        const bool letGo = w.parts.ended != 0 && w.parts.ended < fast.ended - 500000000;
        if (w.keep) {
            double& oldest = w.steady ? out.slowOldest : out.pauseOldest;
            oldest = std::max(oldest, static_cast<double>(w.parts.oldest) / 1e9);
            out.keptDropped += letGo ? 1 : 0;
        } else {
            ++out.gone;
            out.goneKept += letGo ? 0 : 1;
        }
    }
    if (write(results, &out, sizeof out) != sizeof out) {
        std::_Exit(1);
    }
    std::_Exit(0);
}

// Runs one case; false when the system gives no namespaces or token buckets (not root).
// finished: the viewers brought their results in time.
bool RunShaped(const ShapedCase& c, size_t frameBytes, ShapedOutcome& out, double& longestCall,
               bool& finished) {
    // Made first, so that it goes last: the viewers and the server are gone before their
    // namespaces are.
    netns::Network network(kFirstSlowLink + std::max(c.slow, 1));
    if (!network.Error().empty()) {
        std::printf("(c) skipped: %s\n", network.Error().c_str());
        return false;
    }
    for (int i = 0; i < c.slow; ++i) {
        if (!network.Shape(kFirstSlowLink + i, c.slowRate)) {
            std::printf("(c) skipped: %s\n", network.Error().c_str());
            return false;
        }
    }
    if (c.crawling) {
        network.Shape(2, 1000);
    }
    RunningServer server(network.InServer([] { return std::make_unique<CServer>(8088); }));
    if (!server->m_listening) {
        Fail("listen in the server's namespace");
    }
    ViewersProcess child([&](int results) { WatchShaped(network, c, results); });
    PacedCamera camera(frameBytes);
    const auto start = Clock::now();
    bool droppedOut = false;
    bool back = false;
    bool lifted = false;
    while (Clock::now() - start < std::chrono::seconds(c.seconds) && !g_interrupted) {
        const auto since = Clock::now() - start;
        if (c.dropOut && !droppedOut && since >= 1s) {
            droppedOut = network.Shape(1, 100000);
        }
        if (c.dropOut && droppedOut && !back && since >= 4s) {
            back = network.Shape(1, 0);
        }
        if (c.crawling && !lifted && since >= std::chrono::seconds(c.seconds - 3)) {
            lifted = network.Shape(2, 0);
        }
        camera.Broadcast(*server);
    }
    server.Stop();
    finished = child.Results(out, NowNs() + kGraceNs);
    child.End();
    longestCall = camera.LongestCall();
    return true;
}

// Cases whose viewers brought no results in time, or whose fast viewer the server never closed.
int g_failed = 0;

// Says why a case's figures are missing or partial; false when they are whole.
bool Unfinished(const char* size, const char* name, bool finished, bool closed) {
    if (g_interrupted) {
        std::printf("%-6s %-26s interrupted\n", size, name);
        return true;
    }
    if (!finished) {
        ++g_failed;
        std::printf("%-6s %-26s did not finish: no results from the viewers in time\n", size, name);
        return true;
    }
    if (!closed) {
        ++g_failed;
        std::printf("%-6s %-26s the server never closed the fast viewer; figures so far:\n", size,
                    name);
    }
    return false;
}

// Runs the cases whose "size case" label holds only (all when empty).
void Shaped(const std::string& only) {
    const ShapedCase cases[] = {
        {"1 on a 300 KB/s link", 1, 300000, false, false, 0, false, 8},
        {"5 each on a 300 KB/s link", 5, 300000, false, false, 0, false, 8},
        {"1 pausing, 1 drop-out", 0, 0, true, true, 0, false, 10},
        {"100 stuck, 1 at 1 KB/s", 0, 0, false, false, 100, true, 10},
        {"all of these", 5, 300000, true, true, 100, true, 10},
    };
    std::printf(
        "\n(c) a fast viewer beside others on real links (namespaces, veth, tbf), 30 fps\n");
    std::printf("%-6s %-26s %6s %7s %10s %11s %9s %9s %10s\n", "size", "case", "fps", "gap s",
                "slow age", "paused age", "kept lost", "gone kept", "longest s");
    const struct {
        const char* name;
        size_t frameBytes;
    } sizes[] = {{"720p", 23000}, {"720p+", 186000}};
    for (const auto& size : sizes) {
        for (const ShapedCase& c : cases) {
            if ((std::string(size.name) + " " + c.name).find(only) == std::string::npos) {
                continue;
            }
            ShapedOutcome r{};
            double longest = 0;
            bool finished = false;
            if (!RunShaped(c, size.frameBytes, r, longest, finished)) {
                return;
            }
            if (Unfinished(size.name, c.name, finished, r.closed)) {
                if (g_interrupted) {
                    return;
                }
                continue;
            }
            std::printf("%-6s %-26s %6.1f %7.3f %10.3f %11.3f %9d %6d/%-3d %10.4f\n", size.name,
                        c.name, r.fps, r.longestGap, r.slowOldest, r.pauseOldest, r.keptDropped,
                        r.goneKept, r.gone, longest);
            std::fflush(stdout);
        }
    }
    std::printf(
        "\n720p+: a real webcam's JPEG size (5.6 MB/s). slow age: the oldest picture (s) shown\n"
        "to a viewer on a slow link; paused age: the same for the pausing and drop-out viewers,\n"
        "whose pause or what their link held in flight when it fell counts in; kept lost: those\n"
        "three kinds let go; gone kept: stuck or crawling viewers not let go at the bound.\n"
        "Goals: fps at least 29, gap under 0.2 s, slow age under 1 s, nobody kept lost, nobody\n"
        "gone kept.\n");
}

// (d) Far links: one viewer in a namespace of its own behind a wire that delays and loses packets
// (vde2), with a token bucket in front where the link is slow; the same wire carries a plain TCP
// sender first, for the link's capacity, then Orvelle's stream, then GStreamer's tcpserversink
// fed the same frames. Each is measured once its slow start is over (a second and five round
// trips), for five seconds.
struct FarCase {
    const char* name;
    int roundTripMs;
    long rate; // bytes a second; 0: free
    double lossPercent;
};

struct FarOutcome {
    double fps = 0;
    double kilobytesPerSecond = 0;
    double oldest = 0;
    bool finished = false;
};

constexpr int kFarPort = 8090;

int64_t FarSettleNs(const FarCase& c) {
    return kSecondNs + int64_t{c.roundTripMs} * 5000000;
}
constexpr int64_t kFarMeasureNs = 5 * kSecondNs;

// Connects from the viewer's namespace, retrying while the server's side starts listening.
int ConnectFar(netns::Network& network, int port) {
    const sockaddr_in address = network.ServerAddress(0, port);
    for (int attempt = 0; attempt < 100 && !g_interrupted; ++attempt) {
        const int fd = network.InViewer(0, [] { return socket(AF_INET, SOCK_STREAM, 0); });
        if (fd < 0) {
            Fail("socket");
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

// Reads parts on fd (a head first when withHead) until the settling and measuring are over.
FarOutcome ReadFar(int fd, bool withHead, const FarCase& c) {
    FarOutcome out;
    if (fd < 0) {
        return out;
    }
    Parts parts;
    parts.headDone = !withHead;
    static thread_local char buffer[1 << 16];
    const int64_t start = NowNs();
    const int64_t settled = start + FarSettleNs(c);
    const int64_t end = settled + kFarMeasureNs;
    bool restarted = false;
    for (int64_t now = start; now < end && !g_interrupted; now = NowNs()) {
        if (!restarted && now >= settled) {
            parts.Restart();
            restarted = true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            break;
        }
        if (n > 0) {
            parts.Take(buffer, static_cast<size_t>(n), NowNs());
        }
    }
    close(fd);
    const double span = double(parts.lastPart - parts.firstPart) / 1e9;
    if (parts.parts > 1 && span > 0) {
        out.fps = (parts.parts - 1) / span;
        out.kilobytesPerSecond = double(parts.bytes) / span / 1000;
    }
    out.oldest = double(parts.oldest) / 1e9;
    out.finished = !g_interrupted && NowNs() >= end;
    return out;
}

// What a plain TCP sender moves over the wire, in KB a second.
double Capacity(netns::Network& network, const FarCase& c) {
    const int listener = network.InServer([] { return socket(AF_INET, SOCK_STREAM, 0); });
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = network.ServerAddress(0, kFarPort);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        close(listener);
        Fail("listen for the plain sender");
    }
    std::atomic<bool> done{false};
    std::thread sender([&] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            return;
        }
        const int fd = accept(listener, nullptr, nullptr);
        static const std::string chunk(1 << 16, 'x');
        while (fd >= 0 && !done) {
            pollfd w{fd, POLLOUT, 0};
            if (poll(&w, 1, 100) > 0 &&
                send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
                break;
            }
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    const int fd = ConnectFar(network, kFarPort);
    double rate = -1;
    if (fd >= 0) {
        static thread_local char buffer[1 << 16];
        const int64_t settled = NowNs() + FarSettleNs(c);
        const int64_t end = settled + kFarMeasureNs;
        size_t bytes = 0;
        for (int64_t now = NowNs(); now < end && !g_interrupted; now = NowNs()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0 && errno != EAGAIN) {
                break;
            }
            bytes += n > 0 && now >= settled ? static_cast<size_t>(n) : 0;
        }
        close(fd);
        rate = double(bytes) / (double(kFarMeasureNs) / 1e9) / 1000;
    }
    done = true;
    sender.join();
    close(listener);
    return rate;
}

// Frames at 30 a second for as long as the viewer reads, from this thread; reader gives the
// viewer's figures.
template <typename Push>
FarOutcome StreamFar(const FarCase& c, size_t frameBytes, Push&& push,
                     std::function<FarOutcome()> reader) {
    FarOutcome out;
    std::thread viewer([&] { out = reader(); });
    const int64_t end = NowNs() + FarSettleNs(c) + kFarMeasureNs + 2 * kSecondNs;
    std::string frame(frameBytes, '\x5a');
    auto next = Clock::now();
    while (NowNs() < end && !g_interrupted) {
        const int64_t sent = NowNs();
        std::memcpy(frame.data(), &sent, sizeof sent);
        push(frame);
        next = std::max(next + 33333us, Clock::now());
        std::this_thread::sleep_until(next);
    }
    viewer.join();
    return out;
}

FarOutcome OrvelleFar(netns::Network& network, const FarCase& c, size_t frameBytes) {
    RunningServer server(network.InServer([] { return std::make_unique<CServer>(8088); }));
    if (!server->m_listening) {
        Fail("listen in the server's namespace");
    }
    return StreamFar(
        c, frameBytes,
        [&](const std::string& frame) {
            server->Broadcast(frame.data(), static_cast<int>(frame.size()));
        },
        [&] {
            const int fd = ConnectFar(network, 8088);
            const char request[] = "GET / HTTP/1.1\r\nHost: camera\r\n\r\n";
            if (fd >= 0 && send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) {
                Fail("request");
            }
            return ReadFar(fd, true, c);
        });
}

FarOutcome GStreamerFar(netns::Network& network, const FarCase& c, size_t frameBytes) {
    char address[INET_ADDRSTRLEN] = {};
    const sockaddr_in server = network.ServerAddress(0, kFarPort);
    inet_ntop(AF_INET, &server.sin_addr, address, sizeof address);
    const std::string description =
        "appsrc name=src is-live=true format=time "
        "caps=image/jpeg,width=1280,height=720,framerate=30/1 ! multipartmux ! "
        "tcpserversink sync=false host=" +
        std::string(address) + " port=" + std::to_string(kFarPort);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        std::printf("(d) GStreamer: %s\n", error != nullptr ? error->message : "no pipeline");
        g_clear_error(&error);
        return {};
    }
    g_clear_error(&error);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    // Its listening socket is made as it starts: in the server's namespace.
    network.InServer([&] { return gst_element_set_state(pipeline, GST_STATE_PLAYING); });
    uint64_t number = 0;
    const FarOutcome out = StreamFar(
        c, frameBytes,
        [&](const std::string& frame) {
            GstBuffer* buffer = gst_buffer_new_memdup(frame.data(), frame.size());
            GST_BUFFER_PTS(buffer) = number * GST_SECOND / 30;
            GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
            ++number;
            gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
        },
        [&] { return ReadFar(ConnectFar(network, kFarPort), false, c); });
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return out;
}

void FarLinks(const std::string& only) {
    const FarCase cases[] = {
        {"0 ms, no wire", 0, 0, 0},        {"50 ms, free", 50, 0, 0},
        {"100 ms, free", 100, 0, 0},       {"150 ms, free", 150, 0, 0},
        {"200 ms, free", 200, 0, 0},       {"300 ms, free", 300, 0, 0},
        {"600 ms, free", 600, 0, 0},       {"200 ms, 300 KB/s", 200, 300000, 0},
        {"100 ms, 1 % lost", 100, 0, 1.0},
    };
    const struct {
        const char* name;
        size_t frameBytes;
    } sizes[] = {{"720p", 23000}, {"720p+", 186000}};
    std::printf("\n(d) one viewer far away (namespaces, vde2 wire, tbf), 30 fps; Orvelle and "
                "GStreamer's tcpserversink\n");
    std::printf("%-6s %-18s %9s | %6s %8s %8s | %6s %8s %8s\n", "size", "link", "cap KB/s", "fps",
                "KB/s", "oldest", "gst fps", "KB/s", "oldest");
    for (const FarCase& c : cases) {
        double capacity = -2;
        for (const auto& size : sizes) {
            if ((std::string(size.name) + " " + c.name).find(only) == std::string::npos) {
                continue;
            }
            netns::Network network(1);
            if (!network.Error().empty() ||
                ((c.roundTripMs > 0 || c.lossPercent > 0) &&
                 !network.Delay(0, c.roundTripMs, c.lossPercent)) ||
                (c.rate > 0 && !network.Shape(0, c.rate))) {
                std::printf("(d) skipped: %s\n", network.Error().c_str());
                return;
            }
            if (capacity < -1) {
                capacity = Capacity(network, c);
            }
            const FarOutcome ours = OrvelleFar(network, c, size.frameBytes);
            const FarOutcome theirs = GStreamerFar(network, c, size.frameBytes);
            if (g_interrupted) {
                return;
            }
            if (!ours.finished || !theirs.finished) {
                ++g_failed;
            }
            std::printf("%-6s %-18s %9.0f | %6.1f %8.0f %8.3f | %6.1f %8.0f %8.3f\n", size.name,
                        c.name, capacity, ours.fps, ours.kilobytesPerSecond, ours.oldest,
                        theirs.fps, theirs.kilobytesPerSecond, theirs.oldest);
            std::fflush(stdout);
        }
    }
    std::printf(
        "\ncap KB/s: what a plain TCP sender moves over the same wire; fps, KB/s (of whole parts)\n"
        "and oldest (s, the oldest picture shown) once slow start is over. Goals: on free links "
        "fps\n"
        "within 5 %% of GStreamer's; on a slow link at least 80 %% of it used, and pictures no "
        "older\n"
        "than half the round trip, 1.5 times a part's time on the link and 0.1 s.\n");
}

// The exit status: 0 when every case ran whole, 1 when one did not, 130 after Ctrl-C.
int Status() {
    return g_interrupted ? 130 : g_failed > 0 ? 1 : 0;
}

int Bench(int argc, char** argv) {
    // --links: the real links' cases alone; a second argument picks the cases whose
    // "size case" label holds it, as in --links "720p+ 1 pausing".
    if (argc > 1 && std::strcmp(argv[1], "--links") == 0) {
        Shaped(argc > 2 ? argv[2] : "");
        if (!g_interrupted) {
            FarLinks(argc > 2 ? argv[2] : "");
        }
        return Status();
    }

    std::printf(
        "Real viewers on 127.0.0.1 against the stream server; viewers in a child process.\n\n");
    const double admitted = Admission(1000);
    if (g_interrupted) {
        return Status();
    }
    std::printf("(a) 1,000 viewers connecting at once: last head after %.3f s (goal: 2 s)\n\n",
                admitted);

    const Case cases[] = {
        {"no stuck or slow viewer", 0, 0, 0, 0, 6},  {"1 stuck", 1, 0, 0, 0, 8},
        {"5 stuck together", 5, 0, 0, 0, 8},         {"20 stuck, one a second", 20, 0, 0, 1000, 26},
        {"1 slow at 100 KB/s", 0, 1, 100000, 0, 12}, {"5 slow at 100 KB/s", 0, 5, 100000, 0, 12},
        {"1 slow at 500 KB/s", 0, 1, 500000, 0, 16}, {"5 slow at 500 KB/s", 0, 5, 500000, 0, 16},
    };
    const struct {
        const char* name;
        size_t frameBytes;
        bool all;
    } sizes[] = {{"720p", 23000, true}, {"1080p", 52000, true}, {"1080p+", 150000, false}};
    std::printf("(b) a fast viewer beside stuck and slow ones, 30 frames a second\n");
    std::printf("%-6s %-26s %6s %9s %7s %11s %11s %9s %11s\n", "size", "case", "fps", "gap s",
                "stalls", "fast age s", "slow age s", "dropped", "longest s");
    for (const auto& size : sizes) {
        for (const Case& c : cases) {
            if (!size.all && c.slow > 0) {
                continue;
            }
            const Streamed r = Run(c, size.frameBytes);
            if (Unfinished(size.name, c.name, r.finished, r.viewers.closed)) {
                if (g_interrupted) {
                    return Status();
                }
                continue;
            }
            std::printf("%-6s %-26s %6.1f %9.3f %7d %11.3f %11.3f %6d/%-2d %11.3f\n", size.name,
                        c.name, r.viewers.fps, r.viewers.longestGap, r.viewers.stalls,
                        r.viewers.fastOldest, r.viewers.slowOldest, r.viewers.slowDropped, c.slow,
                        r.longestBroadcast);
            std::fflush(stdout);
        }
    }
    std::printf(
        "\nfps and gap s: the fast viewer's frames a second and its longest wait between two\n"
        "frames; stalls: its waits over 0.5 s; fast/slow age s: the oldest picture a fast or\n"
        "slow viewer was shown; dropped: slow viewers let go before the end; longest s: the\n"
        "longest broadcast, which the camera waits for. A slow viewer's age counts the bound,\n"
        "the check's interval and what its own receive buffer held when it was let go.\n"
        "Goals: gap at most 2.5 s with stuck viewers, under 0.5 s with slow ones; no age above\n"
        "about 2 s; at 1080p+ a viewer that never reads may cost one pause of the bound.\n");
    Shaped("");
    return Status();
}

} // namespace

int main(int argc, char** argv) {
    bench::RaiseFileLimit();
    WatchEndSignals();
    gst_init(nullptr, nullptr);
    try {
        return Bench(argc, argv);
    } catch (const std::exception& e) {
        // Thrown past every case's clean-up: its viewers, server and namespaces are gone.
        std::fprintf(stderr, "bench_viewers: %s\n", e.what());
        return 1;
    }
}

// SPDX-License-Identifier: MIT
// Fan-out load: the CPU time of a stream paced as a camera gives it, beside plain sockets, the
// most viewers that each get every frame, and the memory that each viewer adds.
//
// The viewers join the client set straight from a listener of this program's own, with the
// options the accept loop gives them, so that only the fan-out is measured; CServer::Broadcast
// hands every frame unchanged to this same CClients::Broadcast. The readers run in a child
// process, so the CPU time and resident memory measured here are the server side's alone.
//
// The baseline sends each part from the calling thread to plain blocking sockets in one writev,
// with the same TCP_NODELAY: the least a server can do to deliver every frame to every viewer.
#include "server/Clients.h"

#include "bench/support/Fail.h"
#include "bench/support/Limits.h"
#include "bench/support/Pairs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

using bench::Fail;

// From the page tables (smaps_rollup): statm's counters are kept per thread and folded in only
// every few dozen page faults, which would show as tens of kilobytes of noise here.
long ResidentBytes() {
    FILE* rollup = std::fopen("/proc/self/smaps_rollup", "r");
    if (rollup == nullptr) {
        Fail("/proc/self/smaps_rollup");
    }
    char line[256];
    long kilobytes = -1;
    while (kilobytes < 0 && std::fgets(line, sizeof line, rollup) != nullptr) {
        std::sscanf(line, "Rss: %ld kB", &kilobytes);
    }
    std::fclose(rollup);
    if (kilobytes < 0) {
        Fail("Rss in /proc/self/smaps_rollup");
    }
    return kilobytes * 1024;
}

using Connections = bench::Pairs;

// request: each reader sends a request first, as players do; the client set reads it before the
// stream starts, the plain sends never read it.
Connections Connect(int count, bool noDelay, bool request) {
    return bench::ConnectPairs(count, noDelay, request);
}

// What the readers took: in all, and on the connection that took least.
struct Taken {
    uint64_t total = 0;
    uint64_t least = 0;
};

// The child: reads every connection as fast as it can until all of them have ended, then writes
// what it took to report, when there is one.
[[noreturn]] void ReadAll(const std::vector<int>& fds, int report = -1) {
    const int poller = epoll_create1(0);
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        epoll_ctl(poller, EPOLL_CTL_ADD, fds[i], &e);
    }
    static char sink[1 << 18];
    std::vector<uint64_t> bytes(fds.size(), 0);
    size_t open = fds.size();
    std::vector<epoll_event> events(fds.size());
    while (open > 0) {
        const int n = epoll_wait(poller, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            const size_t which = events[i].data.u64;
            const int fd = fds[which];
            const ssize_t got = recv(fd, sink, sizeof sink, 0);
            if (got > 0) {
                bytes[which] += static_cast<uint64_t>(got);
            }
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                --open;
            }
        }
    }
    Taken taken;
    taken.least = bytes.empty() ? 0 : *std::min_element(bytes.begin(), bytes.end());
    for (uint64_t b : bytes) {
        taken.total += b;
    }
    if (report >= 0 && write(report, &taken, sizeof taken) != sizeof taken) {
        std::_Exit(1);
    }
    std::_Exit(0);
}

pid_t StartReaders(const std::vector<const Connections*>& sets, int report = -1) {
    std::vector<int> all;
    for (const Connections* c : sets) {
        all.insert(all.end(), c->reading.begin(), c->reading.end());
    }
    const pid_t child = fork();
    if (child < 0) {
        Fail("fork");
    }
    if (child == 0) {
        for (const Connections* c : sets) {
            for (SOCKET s : c->sending) {
                close(static_cast<int>(s));
            }
        }
        ReadAll(all, report);
    }
    for (int fd : all) {
        close(fd);
    }
    return child;
}

// What a plain server would do: one thread, blocking sends, each part as one writev or as three
// sends of its pieces.
void PlainBroadcast(const std::vector<SOCKET>& sockets, const std::string& frame, bool gather) {
    char header[72];
    char end[] = "\r\n";
    for (SOCKET s : sockets) {
        const int length = std::snprintf(header, sizeof header,
                                         "--myboundary\r\nContent-Type: image/jpeg\r\n"
                                         "Content-Length: %u\r\n\r\n",
                                         static_cast<unsigned>(frame.size()));
        iovec pieces[] = {{header, static_cast<size_t>(length)},
                          {const_cast<char*>(frame.data()), frame.size()},
                          {end, 2}};
        const size_t total = pieces[0].iov_len + pieces[1].iov_len + 2;
        if (gather) {
            size_t sent = 0;
            while (sent < total) {
                iovec rest[3];
                int count = 0;
                size_t skip = sent;
                for (const iovec& piece : pieces) {
                    if (skip >= piece.iov_len) {
                        skip -= piece.iov_len;
                        continue;
                    }
                    rest[count++] = {static_cast<char*>(piece.iov_base) + skip,
                                     piece.iov_len - skip};
                    skip = 0;
                }
                msghdr message{};
                message.msg_iov = rest;
                message.msg_iovlen = static_cast<size_t>(count);
                const ssize_t n = sendmsg(static_cast<int>(s), &message, MSG_NOSIGNAL);
                if (n < 0 && errno != EINTR) {
                    Fail("plain sendmsg");
                }
                sent += n > 0 ? static_cast<size_t>(n) : 0;
            }
            continue;
        }
        for (const iovec& piece : pieces) {
            const char* data = static_cast<const char*>(piece.iov_base);
            size_t sent = 0;
            while (sent < piece.iov_len) {
                const ssize_t n =
                    send(static_cast<int>(s), data + sent, piece.iov_len - sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EINTR) {
                    Fail("plain send");
                }
                sent += n > 0 ? static_cast<size_t>(n) : 0;
            }
        }
    }
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Paced {
    double cpuShare; // of one core, the server side's whole process
    double nsPerKB;  // the server side's CPU time for each KB the readers took
    double fps;      // parts each viewer took a second, on average
    double leastFps; // the same for the viewer that took least
};

// The stream as a camera gives it: a frame every 33 ms to every viewer, for the time given. What
// it costs is the CPU time of this process (the streaming thread and whatever sends for it) over
// the bytes the readers took. plain: the baseline's blocking sends instead of the client set.
Paced PacedFanOut(int viewers, size_t frameBytes, double seconds, bool plain) {
    int report[2];
    if (pipe(report) != 0) {
        Fail("pipe");
    }
    Connections joined = Connect(viewers, true, !plain);
    const pid_t readers = StartReaders({&joined}, report[1]);
    close(report[1]);
    const std::string frame(frameBytes, '\x5a');
    const double partBytes = 60.0 + std::to_string(frame.size()).size() + frame.size() + 2.0;
    double cpu = 0;
    double elapsed = 0;
    {
        std::unique_ptr<CClients> clients;
        if (!plain) {
            clients = std::make_unique<CClients>();
            for (SOCKET s : joined.sending) {
                clients->Add(s);
            }
        }
        const double cpuBefore = CpuSeconds();
        const auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
            if (plain) {
                PlainBroadcast(joined.sending, frame, true);
            } else {
                clients->Broadcast(frame.data(), static_cast<int>(frame.size()));
            }
            next = std::max(next + std::chrono::microseconds(33333), Clock::now());
            std::this_thread::sleep_until(next);
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        cpu = CpuSeconds() - cpuBefore;
        if (plain) {
            for (SOCKET s : joined.sending) {
                close(static_cast<int>(s));
            }
        }
    }
    Taken taken;
    if (read(report[0], &taken, sizeof taken) != sizeof taken) {
        Fail("the readers' count");
    }
    close(report[0]);
    waitpid(readers, nullptr, 0);
    Paced out{};
    out.cpuShare = cpu / elapsed;
    out.nsPerKB = cpu * 1e9 / (static_cast<double>(taken.total) / 1000);
    out.fps = static_cast<double>(taken.total) / partBytes / viewers / elapsed;
    out.leastFps = static_cast<double>(taken.least) / partBytes / elapsed;
    return out;
}

// Resident bytes that joining viewers adds to the server side, per viewer: the growth from the
// first tenth of the viewers to all of them, so one-time costs (code pages, the header buffer,
// the allocator's first pages) are not counted as per viewer.
double MemoryPerViewer(int viewers) {
    Connections joined = Connect(viewers, true, true);
    const pid_t readers = StartReaders({&joined});
    const std::string frame(100000, '\x5a');
    const int first = std::max(1, viewers / 10);
    double perViewer;
    {
        CClients clients;
        const auto join = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                clients.Add(joined.sending[static_cast<size_t>(i)]);
            }
            for (int i = 0; i < 10; ++i) {
                clients.Broadcast(frame.data(), static_cast<int>(frame.size()));
            }
        };
        join(0, first);
        // The first reading of the page tables costs pages of its own.
        ResidentBytes();
        const long before = ResidentBytes();
        join(first, viewers);
        perViewer = static_cast<double>(ResidentBytes() - before) / (viewers - first);
    }
    waitpid(readers, nullptr, 0);
    return perViewer;
}

} // namespace

int main(int argc, char** argv) {
    bench::RaiseFileLimit();
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    std::printf(
        "Fan-out of the stream server on loopback, paced at 30 frames a second for %.1f s;\n"
        "readers in a child process. plain: the same parts sent from the calling thread to plain\n"
        "blocking sockets, one writev a part (the ratio's baseline). CPU: the server side's\n"
        "process, of one core; fps: parts each viewer took a second, on average and least.\n\n",
        seconds);
    std::printf("%8s %7s %9s %9s %7s %10s %10s %9s %9s\n", "viewers", "frame", "CPU %", "plain %",
                "ratio", "ns/KB", "plain ns", "fps", "least");
    struct Case {
        int viewers;
        size_t kb;
    };
    std::vector<Case> cases{{100, 23}, {100, 100}, {1000, 23}, {1000, 100}, {2000, 23}, {3500, 23}};
    // Cases given as VIEWERS:KB after the seconds replace the table's (for a profiler, say).
    if (argc > 2) {
        cases.clear();
        for (int i = 2; i < argc; ++i) {
            Case c{};
            if (std::sscanf(argv[i], "%d:%zu", &c.viewers, &c.kb) == 2 && c.viewers > 0 &&
                c.kb > 0) {
                cases.push_back(c);
            }
        }
    }
    const bool table = argc <= 2;
    for (const auto& c : cases) {
        const Paced server = PacedFanOut(c.viewers, c.kb * 1000, seconds, false);
        const Paced plain = PacedFanOut(c.viewers, c.kb * 1000, seconds, true);
        std::printf("%8d %5zuKB %9.1f %9.1f %7.2f %10.1f %10.1f %9.1f %9.1f\n", c.viewers, c.kb,
                    100 * server.cpuShare, 100 * plain.cpuShare, server.nsPerKB / plain.nsPerKB,
                    server.nsPerKB, plain.nsPerKB, server.fps, server.leastFps);
        std::fflush(stdout);
    }
    std::printf("\nratio: the server's CPU time per KB delivered over the plain sends' (goal: at\n"
                "most 1.1 at 100 and 1,000 viewers).\n");
    if (table) {
        std::printf("resident memory added per connected viewer (1,000 viewers): %.0f bytes\n",
                    MemoryPerViewer(1000));
    }
    return 0;
}

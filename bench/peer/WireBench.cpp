// SPDX-License-Identifier: MIT
// From a JPEG being ready to its part's last byte at the viewers, on 127.0.0.1: the client set's
// Broadcast against the least a server can do, a writev of the part to each blocking socket from
// the calling thread. The difference is the cost of handing the frame to the sender (the copy,
// the wake, the sender's round) on top of what the sockets and the reader cost either way.
//
// Frames are paced at 30 fps; each carries its number in its first bytes. One reader thread
// reads every connection with epoll and notes when each part's last byte arrives; the latency of
// a frame is from the Broadcast call to that moment, for the median viewer and the last one.
#include "server/Clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Fail.h"
#include "bench/support/Pairs.h"
#include "server/StreamHead.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Fail;

double Now() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

using Connections = bench::Pairs;

// Each reader sends a request, as players do; the accepted end gets TCP_NODELAY as the accept
// loop gives it.
Connections Connect(int count) {
    return bench::ConnectPairs(count, true, true);
}

// What one reader connection has seen of its stream.
struct Stream {
    std::vector<char> part;
    size_t have = 0;
    size_t skip = kStreamHeadBytes; // the response head, before the first part
};

constexpr int Frames = 90;     // measured
constexpr int WarmFrames = 10; // before them
constexpr int NoFrame = -1;

// arrived[frame][viewer]: when that part's last byte came, or 0.
void Read(const std::vector<int>& fds, size_t partBytes, size_t dataAt, std::atomic<bool>& stop,
          std::vector<std::vector<double>>& arrived) {
    const int poller = epoll_create1(0);
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        epoll_ctl(poller, EPOLL_CTL_ADD, fds[i], &e);
    }
    std::vector<Stream> streams(fds.size());
    for (Stream& s : streams) {
        s.part.resize(partBytes);
    }
    std::vector<epoll_event> events(fds.size());
    static char head[kStreamHeadBytes];
    while (!stop.load()) {
        const int n = epoll_wait(poller, events.data(), int(events.size()), 50);
        for (int i = 0; i < n; ++i) {
            const size_t which = events[i].data.u64;
            Stream& s = streams[which];
            for (;;) {
                ssize_t got;
                if (s.skip > 0) {
                    got = recv(fds[which], head, s.skip, MSG_DONTWAIT);
                    if (got > 0) {
                        s.skip -= size_t(got);
                    }
                } else {
                    got =
                        recv(fds[which], s.part.data() + s.have, partBytes - s.have, MSG_DONTWAIT);
                    if (got > 0) {
                        s.have += size_t(got);
                        if (s.have == partBytes) {
                            const double at = Now();
                            int frame = NoFrame;
                            std::memcpy(&frame, s.part.data() + dataAt, sizeof frame);
                            if (frame >= 0 && frame < Frames) {
                                arrived[size_t(frame)][which] = at;
                            }
                            s.have = 0;
                        }
                    }
                }
                if (got <= 0) {
                    break;
                }
            }
        }
    }
    close(poller);
}

void PlainBroadcast(const std::vector<SOCKET>& sockets, const char* header, size_t headerBytes,
                    const std::string& jpeg) {
    static char end[] = "\r\n";
    for (SOCKET s : sockets) {
        iovec pieces[3] = {{const_cast<char*>(header), headerBytes},
                           {const_cast<char*>(jpeg.data()), jpeg.size()},
                           {end, 2}};
        size_t left = headerBytes + jpeg.size() + 2;
        int first = 0;
        while (left > 0) {
            const ssize_t n = writev(int(s), pieces + first, 3 - first);
            if (n <= 0) {
                Fail("writev");
            }
            left -= size_t(n);
            size_t taken = size_t(n);
            while (first < 3 && taken >= pieces[first].iov_len) {
                taken -= pieces[first].iov_len;
                ++first;
            }
            if (first < 3) {
                pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + taken;
                pieces[first].iov_len -= taken;
            }
        }
    }
}

struct Latency {
    double medianViewer = 0; // ms, median over frames
    double lastViewer = 0;
    double lastViewerP90 = 0;
    int missing = 0;
};

double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

cpu_set_t serverCpus;
cpu_set_t readerCpus;
bool pinned = false;

Latency Measure(bool plain, int viewers, size_t jpegBytes) {
    if (pinned) {
        // The sender threads start from this thread and keep its CPUs.
        sched_setaffinity(0, sizeof serverCpus, &serverCpus);
    }
    Connections joined = Connect(viewers);
    std::string jpeg(jpegBytes, '\x5a');
    char header[72];
    const int headerBytes =
        std::snprintf(header, sizeof header,
                      "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n",
                      unsigned(jpegBytes));
    const size_t partBytes = size_t(headerBytes) + jpegBytes + 2;
    std::vector<std::vector<double>> arrived(Frames, std::vector<double>(size_t(viewers), 0));
    std::vector<double> sent(Frames, 0);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        if (pinned) {
            sched_setaffinity(0, sizeof readerCpus, &readerCpus);
        }
        Read(joined.reading, partBytes, size_t(headerBytes), stop, arrived);
    });
    {
        std::optional<CClients> clients;
        if (plain) {
            static const char* head = kStreamHead;
            for (SOCKET s : joined.sending) {
                if (send(int(s), head, kStreamHeadBytes, MSG_NOSIGNAL) !=
                    ssize_t(kStreamHeadBytes)) {
                    Fail("head");
                }
            }
        } else {
            clients.emplace();
            for (SOCKET s : joined.sending) {
                clients->Add(s);
            }
        }
        auto next = Clock::now();
        for (int f = -WarmFrames; f < Frames; ++f) {
            const int number = f < 0 ? NoFrame : f;
            std::memcpy(jpeg.data(), &number, sizeof number);
            const double at = Now();
            if (plain) {
                PlainBroadcast(joined.sending, header, size_t(headerBytes), jpeg);
            } else {
                clients->Broadcast(jpeg.data(), int(jpeg.size()));
            }
            if (f >= 0) {
                sent[size_t(f)] = at;
            }
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (plain) {
            for (SOCKET s : joined.sending) {
                close(int(s));
            }
        }
    }
    stop = true;
    reader.join();
    for (int fd : joined.reading) {
        close(fd);
    }
    Latency out;
    std::vector<double> medians, lasts;
    for (int f = 0; f < Frames; ++f) {
        std::vector<double> each;
        for (double at : arrived[size_t(f)]) {
            if (at == 0) {
                ++out.missing;
            } else {
                each.push_back((at - sent[size_t(f)]) * 1e3);
            }
        }
        if (each.empty()) {
            continue;
        }
        medians.push_back(Median(each));
        lasts.push_back(*std::max_element(each.begin(), each.end()));
    }
    out.medianViewer = Median(medians);
    out.lastViewer = Median(lasts);
    out.lastViewerP90 = Quantile(lasts, 0.9);
    return out;
}

bool ParseCpu(const char* text, cpu_set_t& set) {
    char* end = nullptr;
    const long cpu = std::strtol(text, &end, 10);
    if (end == text || cpu < 0 || cpu >= CPU_SETSIZE) {
        return false;
    }
    CPU_ZERO(&set);
    CPU_SET(int(cpu), &set);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cpus" && i + 2 < argc && ParseCpu(argv[i + 1], serverCpus) &&
            ParseCpu(argv[i + 2], readerCpus)) {
            pinned = true;
            i += 2;
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::printf("usage: bench_wire [--rounds N] [--cpus SERVER READER]\n"
                        "  JPEG ready to its part's last byte at the viewers, 127.0.0.1, 30 fps,\n"
                        "  the client set against writev from the calling thread; N interleaved\n"
                        "  rounds of %d frames each (default 5); --cpus: the broadcasting and\n"
                        "  sender threads on one CPU, the reader on another\n",
                        Frames);
            return arg == "--help" ? 0 : 2;
        }
    }
    std::printf("JPEG ready to last byte, ms: median over frames [min-max over %d rounds]\n",
                rounds);
    std::printf("%-22s %-30s %-30s %s\n", "case", "client set: median viewer", "last viewer (p90)",
                "writev from the caller: median, last (p90)");
    struct Case {
        int viewers;
        size_t bytes;
        const char* name;
    };
    const Case cases[] = {{1, 22000, "22 KB (720p), 1"},
                          {1, 44000, "44 KB (1080p), 1"},
                          {100, 22000, "22 KB (720p), 100"}};
    for (const Case& c : cases) {
        std::vector<double> om, ol, op, pm, pl, pp;
        int missing = 0;
        for (int r = 0; r < rounds; ++r) {
            // The order alternates, so a drift of the machine weighs on both.
            const Latency a = Measure(r % 2 == 1, c.viewers, c.bytes);
            const Latency b = Measure(r % 2 == 0, c.viewers, c.bytes);
            const Latency& o = r % 2 == 1 ? b : a;
            const Latency& p = r % 2 == 1 ? a : b;
            om.push_back(o.medianViewer);
            ol.push_back(o.lastViewer);
            op.push_back(o.lastViewerP90);
            pm.push_back(p.medianViewer);
            pl.push_back(p.lastViewer);
            pp.push_back(p.lastViewerP90);
            missing += o.missing + p.missing;
        }
        auto spread = [](const std::vector<double>& v) {
            char text[64];
            const auto [low, high] = std::minmax_element(v.begin(), v.end());
            std::snprintf(text, sizeof text, "%.3f [%.3f-%.3f]", Median(v), *low, *high);
            return std::string(text);
        };
        std::printf("%-22s %-30s %-30s %s, %s (%s)%s\n", c.name, spread(om).c_str(),
                    (spread(ol) + " (" + spread(op).substr(0, 5) + ")").c_str(), spread(pm).c_str(),
                    spread(pl).c_str(), spread(pp).substr(0, 5).c_str(),
                    missing > 0 ? " some parts missed" : "");
        std::fflush(stdout);
    }
    return 0;
}

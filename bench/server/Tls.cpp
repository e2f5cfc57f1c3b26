// SPDX-License-Identifier: MIT
// HTTPS beside plain HTTP on loopback: the server side's CPU for a stream of 100 KB frames (about
// a 720p JPEG) paced at 30 a second, to 1, 100 and 1,000 viewers, and the frames a second each
// viewer got; then handshakes a second, one after another, and a viewer's frames a second while
// 1,000 handshakes come at once.
//
// The certificate (ECDSA P-256) is made by openssl for the run. The viewers run in child
// processes (up to eight, for the decryption), so the CPU time measured here is the server's
// alone.
#include "server/Server.h"

#include "bench/support/Fail.h"
#include "bench/support/Limits.h"
#include "bench/support/Port.h"
#include "server/Tls.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kFrameBytes = 100000;

using bench::Fail;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Fail("connect");
    }
    return fd;
}

// A viewer of the child: its socket, its session when TLS, and the bytes it took.
struct Reader {
    int fd = -1;
    SSL* ssl = nullptr;
    long long bytes = 0;
};

// Connects a viewer that asks for the stream; with a context, after a blocking handshake.
Reader Open(int port, SSL_CTX* context) {
    Reader r;
    r.fd = Connect(port);
    const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (context != nullptr) {
        r.ssl = SSL_new(context);
        SSL_set_fd(r.ssl, r.fd);
        if (SSL_connect(r.ssl) != 1 ||
            SSL_write(r.ssl, request, sizeof request - 1) != sizeof request - 1) {
            Fail("TLS viewer");
        }
    } else if (send(r.fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) {
        Fail("viewer");
    }
    fcntl(r.fd, F_SETFL, O_NONBLOCK);
    return r;
}

void Drain(Reader& r) {
    char buffer[65536];
    for (;;) {
        const long n = r.ssl != nullptr ? SSL_read(r.ssl, buffer, sizeof buffer)
                                        : recv(r.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ERR_clear_error();
            return;
        }
        r.bytes += n;
    }
}

// In the child: reads every viewer for the time; writes each one's bytes to out.
void ReadFor(std::vector<Reader>& readers, double seconds) {
    std::vector<pollfd> waits;
    for (const Reader& r : readers) {
        waits.push_back({r.fd, POLLIN, 0});
    }
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        if (poll(waits.data(), waits.size(), 20) <= 0) {
            continue;
        }
        for (size_t i = 0; i < waits.size(); ++i) {
            if (waits[i].revents != 0) {
                Drain(readers[i]);
            }
        }
    }
}

SSL_CTX* ClientContext(const std::string& ca) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr || SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr) != 1) {
        Fail("client context");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

struct Figures {
    double cpu = 0;   // of one core, %
    double mean = 0;  // frames a second a viewer, on average
    double least = 0; // and the least
};

// A server (TLS when tls is not null) streaming to viewers for the time, the viewers in a child.
Figures Stream(CTlsContext* tls, const std::string& ca, int viewers, double seconds) {
    const int port = bench::FreePort();
    CServer server(port, INADDR_LOOPBACK, nullptr, tls);
    if (server.m_listening == 0) {
        Fail("listen");
    }
    // The viewers spread over a few reader processes, a hundred or more each, so that their
    // decryption is not what limits the frames they take.
    const int children = std::clamp(viewers / 125, 1, 8);
    int ready[2];
    if (pipe(ready) != 0) {
        Fail("pipe");
    }
    std::vector<int> results;
    std::vector<pid_t> pids;
    std::vector<int> shares;
    for (int c = 0; c < children; ++c) {
        const int share = viewers / children + (c < viewers % children ? 1 : 0);
        int out[2];
        if (pipe(out) != 0) {
            Fail("pipe");
        }
        const pid_t child = fork();
        if (child == 0) {
            SSL_CTX* context = tls != nullptr ? ClientContext(ca) : nullptr;
            std::vector<Reader> readers;
            for (int i = 0; i < share; ++i) {
                readers.push_back(Open(port, context));
            }
            char go = 1;
            if (write(ready[1], &go, 1) != 1) {
                _exit(1);
            }
            ReadFor(readers, seconds + 1.0);
            std::vector<long long> bytes;
            for (const Reader& r : readers) {
                bytes.push_back(r.bytes);
            }
            const ssize_t size = static_cast<ssize_t>(bytes.size() * sizeof(long long));
            _exit(write(out[1], bytes.data(), static_cast<size_t>(size)) == size ? 0 : 1);
        }
        close(out[1]);
        results.push_back(out[0]);
        pids.push_back(child);
        shares.push_back(share);
    }
    close(ready[1]);
    for (int c = 0; c < children; ++c) {
        char go = 0;
        if (read(ready[0], &go, 1) != 1) {
            Fail("child");
        }
    }
    const std::string frame(kFrameBytes, 'j');
    const double cpuBefore = CpuSeconds();
    const Clock::time_point start = Clock::now();
    for (int i = 0; std::chrono::duration<double>(Clock::now() - start).count() < seconds; ++i) {
        server.Broadcast(frame.data(), static_cast<int>(frame.size()));
        std::this_thread::sleep_until(start + i * 33333us + 33333us);
    }
    Figures f;
    f.cpu = (CpuSeconds() - cpuBefore) / seconds * 100;
    std::vector<long long> bytes;
    for (int c = 0; c < children; ++c) {
        std::vector<long long> some(static_cast<size_t>(shares[static_cast<size_t>(c)]));
        size_t got = 0;
        while (got < some.size() * sizeof(long long)) {
            const ssize_t n =
                read(results[static_cast<size_t>(c)], reinterpret_cast<char*>(some.data()) + got,
                     some.size() * sizeof(long long) - got);
            if (n <= 0) {
                Fail("results");
            }
            got += static_cast<size_t>(n);
        }
        bytes.insert(bytes.end(), some.begin(), some.end());
        waitpid(pids[static_cast<size_t>(c)], nullptr, 0);
        close(results[static_cast<size_t>(c)]);
    }
    close(ready[0]);
    double sum = 0;
    f.least = 1e9;
    for (const long long b : bytes) {
        const double fps = static_cast<double>(b) / kFrameBytes / seconds;
        sum += fps;
        f.least = std::min(f.least, fps);
    }
    f.mean = sum / viewers;
    server.Signal();
    server.CloseListener();
    server.Wait(30000);
    return f;
}

// Handshakes one after another for the time: how many a second.
double HandshakesPerSecond(int port, SSL_CTX* context, double seconds) {
    const Clock::time_point start = Clock::now();
    int done = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        const int fd = Connect(port);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        done += SSL_connect(ssl) == 1 ? 1 : 0;
        SSL_free(ssl);
        close(fd);
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts count handshakes at once and drives them all to their end; how many succeeded, and the
// seconds the last one took.
std::pair<int, double> Burst(int port, SSL_CTX* context, int count) {
    struct Hand {
        int fd;
        SSL* ssl;
        bool done;
    };
    std::vector<Hand> hands;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = Connect(port);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_connect_state(ssl);
        hands.push_back({fd, ssl, false});
    }
    int succeeded = 0;
    int open = count;
    while (open > 0 && Clock::now() - start < 30s) {
        std::vector<pollfd> waits;
        std::vector<Hand*> which;
        for (Hand& h : hands) {
            if (h.done) {
                continue;
            }
            const int result = SSL_do_handshake(h.ssl);
            const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(h.ssl, result);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                waits.push_back(
                    {h.fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0});
                which.push_back(&h);
                continue;
            }
            h.done = true;
            --open;
            succeeded += result == 1 ? 1 : 0;
        }
        if (!waits.empty()) {
            poll(waits.data(), waits.size(), 100);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (Hand& h : hands) {
        SSL_free(h.ssl);
        close(h.fd);
    }
    return {succeeded, seconds};
}

} // namespace

int main(int argc, char** argv) {
    bench::RaiseFileLimit();
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    char folder[] = "/tmp/orvelle-tls-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        Fail("mkdtemp");
    }
    const std::string certificate = std::string(folder) + "/cert.pem";
    const std::string key = std::string(folder) + "/key.pem";
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout " +
        key + " -out " + certificate + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "openssl could not make a certificate\n");
        return 1;
    }
    std::string why;
    const std::unique_ptr<CTlsContext> tls = CTlsContext::Load(certificate, key, why);
    if (!tls) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    std::printf("HTTPS beside plain HTTP on loopback, 100 KB frames at 30 a second for %.1f s.\n"
                "CPU: the server's, of one core; ratio: TLS over plain; fps: a viewer's frames a\n"
                "second, on average and least.\n\n",
                seconds);
    std::printf("%8s %9s %9s %7s %9s %9s %9s %9s\n", "viewers", "plain %", "TLS %", "ratio",
                "plain fps", "least", "TLS fps", "least");
    std::vector<int> counts = {1, 100, 1000};
    if (argc > 2) {
        counts = {std::atoi(argv[2])};
    }
    for (const int viewers : counts) {
        const Figures plain = Stream(nullptr, certificate, viewers, seconds);
        const Figures secure = Stream(tls.get(), certificate, viewers, seconds);
        std::printf("%8d %9.1f %9.1f %7.2f %9.1f %9.1f %9.1f %9.1f\n", viewers, plain.cpu,
                    secure.cpu, secure.cpu / std::max(plain.cpu, 0.1), plain.mean, plain.least,
                    secure.mean, secure.least);
        std::fflush(stdout);
    }

    const int port = bench::FreePort();
    CServer server(port, INADDR_LOOPBACK, nullptr, tls.get());
    SSL_CTX* context = ClientContext(certificate);
    std::printf("\nhandshakes one after another: %.0f a second\n",
                HandshakesPerSecond(port, context, 2.0));
    std::fflush(stdout);
    {
        // One viewer streams in a child while 1,000 handshakes come at once from here.
        int results[2];
        if (pipe(results) != 0) {
            Fail("pipe");
        }
        const pid_t child = fork();
        if (child == 0) {
            SSL_CTX* own = ClientContext(certificate);
            std::vector<Reader> readers{Open(port, own)};
            ReadFor(readers, seconds);
            _exit(write(results[1], &readers[0].bytes, sizeof(long long)) == sizeof(long long) ? 0
                                                                                               : 1);
        }
        close(results[1]);
        std::pair<int, double> burst{0, 0};
        std::thread hands([&] {
            std::this_thread::sleep_for(500ms);
            burst = Burst(port, context, 1000);
        });
        const std::string frame(kFrameBytes, 'j');
        const Clock::time_point start = Clock::now();
        for (int i = 0; std::chrono::duration<double>(Clock::now() - start).count() < seconds;
             ++i) {
            server.Broadcast(frame.data(), static_cast<int>(frame.size()));
            std::this_thread::sleep_until(start + i * 33333us + 33333us);
        }
        hands.join();
        long long bytes = 0;
        if (read(results[0], &bytes, sizeof bytes) != sizeof bytes) {
            Fail("results");
        }
        waitpid(child, nullptr, 0);
        close(results[0]);
        std::printf("1,000 handshakes at once: %d done in %.2f s; a viewer streaming meanwhile "
                    "got %.1f fps\n",
                    burst.first, burst.second, static_cast<double>(bytes) / kFrameBytes / seconds);
    }
    server.Signal();
    server.CloseListener();
    server.Wait(30000);
    SSL_CTX_free(context);
    std::system(("rm -rf " + std::string(folder)).c_str());
    return 0;
}

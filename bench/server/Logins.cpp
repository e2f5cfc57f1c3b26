// SPDX-License-Identifier: MIT
// Password guessing against the server on loopback: the wrong verdicts a second one address, or
// one network of many addresses, gets however many connections it keeps open, beside the pace
// the login schedule allows and the pace one core hashes at (what a guesser got when only the
// answers were held back); and the time a right login from elsewhere is answered in meanwhile,
// beside the same login with nobody guessing.
//
// The guessers bind loopback addresses of their own (127.0.x.y), so the server sees them as the
// peers they claim to be. Product clocks: the schedule is 250 ms, doubling up to 8 s.
#include "server/Server.h"

#include "bench/support/Fail.h"
#include "bench/support/Limits.h"
#include "bench/support/Port.h"
#include "server/Passwords.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <crypt.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// alice:secret, alice:wrong, carol:guess.
const char kAlice[] = "YWxpY2U6c2VjcmV0";
const char kWrong[] = "YWxpY2U6d3Jvbmc=";
const char kCarolGuess[] = "Y2Fyb2w6Z3Vlc3M=";

using bench::Fail;

std::string Hash(const char* password, unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr) {
        Fail("crypt_gensalt_rn");
    }
    const char* out = crypt_rn(password, setting, &data, sizeof data);
    if (out == nullptr) {
        Fail("crypt_rn");
    }
    return out;
}

std::string Get(const char* credentials) {
    return std::string("GET /snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic ") +
           credentials + "\r\n\r\n";
}

uint32_t Address(int b, int c, int d) {
    return (127u << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
           static_cast<uint32_t>(d);
}

// A connection from address that has sent request; -1 when none could be made.
int Open(int port, uint32_t address, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// One right login from address, answered whole: its time, or -1 ms when it was not let in.
std::chrono::duration<double, std::milli> Login(int port, uint32_t address) {
    const Clock::time_point start = Clock::now();
    const int fd = Open(port, address, Get(kAlice));
    if (fd < 0) {
        return std::chrono::milliseconds(-1);
    }
    std::string answer;
    char buffer[4096];
    pollfd wait{fd, POLLIN, 0};
    while (poll(&wait, 1, 30000) > 0) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0) {
        return std::chrono::milliseconds(-1);
    }
    return Clock::now() - start;
}

// Guessers that keep `open` connections with a wrong password each open at once, over the
// addresses given, opening a new one as each is answered.
class Guessers {
public:
    Guessers(int port, std::vector<uint32_t> from, int open, const char* credentials)
        : m_thread([=, this] { Run(port, from, open, Get(credentials)); }) {}
    ~Guessers() {
        m_stop = true;
        m_thread.join();
    }
    int Verdicts() const { return m_verdicts; }
    int Refusals() const { return m_refusals; }
    int Silent() const { return m_silent; }

private:
    void Run(int port, const std::vector<uint32_t>& from, int open, const std::string& request) {
        std::vector<pollfd> waits;
        std::vector<std::string> answers;
        size_t next = 0;
        while (!m_stop) {
            while (static_cast<int>(waits.size()) < open) {
                const int fd = Open(port, from[next++ % from.size()], request);
                if (fd < 0) {
                    break;
                }
                waits.push_back({fd, POLLIN, 0});
                answers.emplace_back();
            }
            if (poll(waits.data(), waits.size(), 50) <= 0) {
                continue;
            }
            for (size_t i = 0; i < waits.size();) {
                char buffer[2048];
                const ssize_t n =
                    waits[i].revents != 0 ? recv(waits[i].fd, buffer, sizeof buffer, 0) : 1;
                if (n > 0) {
                    if (waits[i].revents != 0) {
                        answers[i].append(buffer, static_cast<size_t>(n));
                    }
                    ++i;
                    continue;
                }
                const std::string& a = answers[i];
                if (a.compare(0, 12, "HTTP/1.1 401") == 0) {
                    ++m_verdicts;
                } else if (a.compare(0, 12, "HTTP/1.1 429") == 0) {
                    ++m_refusals;
                } else {
                    ++m_silent;
                }
                close(waits[i].fd);
                waits[i] = waits.back();
                waits.pop_back();
                answers[i] = std::move(answers.back());
                answers.pop_back();
            }
        }
        for (const pollfd& w : waits) {
            close(w.fd);
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_verdicts{0};
    std::atomic<int> m_refusals{0};
    std::atomic<int> m_silent{0};
    std::thread m_thread;
};

// Verdicts the schedule allows one counter (an address, or a network past its first three) in
// the time: one at once, then one after each wait, the waits doubling from 250 ms up to 8 s.
int Allowed(double seconds) {
    int verdicts = 1;
    double at = 0;
    for (int failures = 1;; ++failures) {
        at += std::min(0.25 * (1 << std::min(failures - 1, 10)), 8.0);
        if (at > seconds) {
            return verdicts;
        }
        ++verdicts;
    }
}

// Wrong checks a second one core hashes at cost 5.
double HashesPerSecond(const CPasswords& passwords) {
    const Clock::time_point start = Clock::now();
    int checks = 0;
    while (Clock::now() - start < 1s) {
        passwords.Check("alice", "wrong");
        ++checks;
    }
    return checks / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Times {
    double median = 0;
    double longest = 0;
    int failed = 0;
};

// Right logins from fresh addresses of the network 127.0.c.0/24, one every 200 ms for the time.
Times Logins(int port, int c, double seconds) {
    std::vector<double> times;
    Times t;
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    for (int d = 10; Clock::now() < end && d < 250; ++d) {
        const double ms = Login(port, Address(0, c, d)).count();
        if (ms < 0) {
            ++t.failed;
        } else {
            times.push_back(ms);
        }
        std::this_thread::sleep_for(200ms);
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        t.median = times[times.size() / 2];
        t.longest = times.back();
    }
    return t;
}

} // namespace

int main(int argc, char** argv) {
    bench::RaiseFileLimit();
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    char path[] = "/tmp/orvelle-logins-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        Fail("mkstemp");
    }
    const std::string text = "alice:" + Hash("secret", 5) + "\ncarol:" + Hash("hers", 12) + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        Fail("write");
    }
    close(fd);
    std::string why;
    const std::unique_ptr<CPasswords> passwords = CPasswords::Load(path, why);
    unlink(path);
    if (!passwords) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    std::printf("Password guessing on loopback for %.1f s a case; alice at bcrypt cost 5, carol at "
                "12.\nverdict/s: the 401s answered a second; schedule: those one address (or "
                "network) may have; hashing: "
                "one core's\nwrong checks a second at cost 5, what guessing got when only answers "
                "were held back.\nlogin: a right login from a fresh address of another network "
                "(127.0.9.x), median and\nlongest ms; alone: the same with nobody guessing.\n\n",
                seconds);
    const double hashing = HashesPerSecond(*passwords);

    const int port = bench::FreePort();
    CServer server(port, INADDR_ANY, passwords.get());
    if (server.m_listening == 0) {
        Fail("listen");
    }
    const std::string jpeg(20000, 'x');
    server.Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    const Times alone = Logins(port, 9, 2.0);
    std::printf("alone: login median %.1f ms, longest %.1f ms\n\n", alone.median, alone.longest);
    std::printf("%-34s %6s %9s %9s %9s %8s %7s %9s %9s\n", "attack", "conns", "verdict/s",
                "schedule", "hashing", "refused", "silent", "login ms", "longest");
    struct Case {
        const char* name;
        int network;   // the guessers' 127.0.network.0/24
        int addresses; // how many of it
        int open;
        const char* credentials;
    };
    const Case cases[] = {
        {"one address", 2, 1, 1, kWrong},
        {"one address", 3, 1, 100, kWrong},
        {"one address", 4, 1, 1000, kWrong},
        {"one address, cost-12 account", 5, 1, 100, kCarolGuess},
        {"250 addresses of one /24", 6, 250, 1000, kWrong},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> from;
        for (int d = 1; d <= c.addresses; ++d) {
            from.push_back(Address(0, c.network, d));
        }
        Times during;
        double rate = 0;
        int refused = 0;
        int silent = 0;
        {
            Guessers guessers(port, from, c.open, c.credentials);
            std::this_thread::sleep_for(100ms);
            during = Logins(port, 9, seconds - 0.1);
            rate = guessers.Verdicts() / seconds;
            refused = guessers.Refusals();
            silent = guessers.Silent();
        }
        // A network's first three addresses are let through before its own count starts.
        const double allowed =
            (Allowed(seconds) + (c.addresses > 1 ? CLoginDelays::kNetworkGrace : 0)) / seconds;
        std::printf("%-34s %6d %9.2f %9.2f %9.0f %8d %7d %9.1f %9.1f\n", c.name, c.open, rate,
                    allowed, hashing, refused, silent, during.median, during.longest);
        if (during.failed > 0) {
            std::printf("  %d right logins were not let in\n", during.failed);
        }
        // Each case guesses from a network of its own, so it starts from nothing.
        std::this_thread::sleep_for(1s);
    }
    server.Signal();
    server.CloseListener();
    server.Wait(30000);
    return 0;
}

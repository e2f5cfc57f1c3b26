// SPDX-License-Identifier: MIT
// Network: namespaces, veth pairs and token buckets made and removed with iproute2.
#include "support/Netns.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace netns {

namespace {

constexpr const char* kPrefix = "orvelle-test-";

// Runs a program with these arguments, no shell, its output thrown away; true on exit status 0.
// One that has not ended after 30 s is killed and counts as failed, so a hung iproute2 fails the
// set-up instead of holding up the test.
bool Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (ended < 0 && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Namespaces left by test programs that died before their clean-up (named with their process).
void RemoveStale() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) {
            continue;
        }
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
            Run({"ip", "netns", "delete", name});
        }
    }
}

std::string Address(int link, int host) {
    return "10.77." + std::to_string(link) + "." + std::to_string(host);
}

} // namespace

Network::Network(int links) {
    if (geteuid() != 0) {
        m_error = "network namespaces need root";
        return;
    }
    if (links < 1 || links > 250) {
        m_error = "between 1 and 250 links";
        return;
    }
    RemoveStale();
    // Unique across the test programs that ctest runs at once, and within this one.
    static std::atomic<int> made{0};
    const std::string base =
        kPrefix + std::to_string(getpid()) + "-" + std::to_string(made.fetch_add(1)) + "-";
    m_server = base + "s";
    if (!Ip({"netns", "add", m_server})) {
        m_error = "cannot create a network namespace (ip netns add failed)";
        return;
    }
    m_made.push_back(m_server);
    // Its own loopback, for programs in it that talk to the server (a proxy in front of it).
    if (!Ip({"-n", m_server, "link", "set", "dev", "lo", "up"})) {
        m_error = "cannot bring up a namespace's loopback";
        return;
    }
    // Linux's own congestion control, whatever the machine's is: one that paces itself (BBR) would
    // hide what a server that fills every queue in its path does.
    Ip({"netns", "exec", m_server, "sysctl", "-qw", "net.ipv4.tcp_congestion_control=cubic"});
    for (int i = 0; i < links; ++i) {
        const std::string viewer = base + "v" + std::to_string(i);
        const std::string end = "s" + std::to_string(i);
        if (!Ip({"netns", "add", viewer})) {
            m_error = "cannot create a network namespace (ip netns add failed)";
            return;
        }
        m_made.push_back(viewer);
        m_viewers.push_back(viewer);
        if (!Ip({"-n", m_server, "link", "add", "name", end, "type", "veth", "peer", "name", "v",
                 "netns", viewer}) ||
            !Ip({"-n", m_server, "addr", "add", Address(i, 1) + "/24", "dev", end}) ||
            !Ip({"-n", viewer, "addr", "add", Address(i, 2) + "/24", "dev", "v"}) ||
            !Ip({"-n", m_server, "link", "set", "dev", end, "up"}) ||
            !Ip({"-n", viewer, "link", "set", "dev", "v", "up"})) {
            m_error = "cannot join network namespaces with a veth pair";
            return;
        }
    }
}

Network::~Network() {
    // Asked to end, then made to, so that the namespaces can go.
    for (const pid_t child : m_started) {
        kill(child, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (const pid_t child : m_started) {
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(child, SIGKILL);
                while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    for (const int input : m_inputs) {
        close(input);
    }
    if (!m_wireFolder.empty()) {
        std::error_code error;
        std::filesystem::remove_all(m_wireFolder, error);
    }
    for (const std::string& name : m_made) {
        Ip({"netns", "delete", name});
    }
}

sockaddr_in Network::ServerAddress(int link, int port) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, Address(link, 1).c_str(), &address.sin_addr);
    return address;
}

bool Network::Shape(int link, long bytesPerSecond, int queueMs) {
    // Appended, not concatenated: GCC 12 at -O3 takes "s" + to_string() for an overlapping copy.
    std::string end = "s";
    end += std::to_string(link);
    if (bytesPerSecond <= 0) {
        Run({"tc", "-n", m_server, "qdisc", "del", "dev", end, "root"});
        return true;
    }
    // A bucket of a fiftieth of a second's worth, never less than two full packets.
    const long burst = std::max(3100L, bytesPerSecond / 50);
    if (!Run({"tc", "-n", m_server, "qdisc", "replace", "dev", end, "root", "tbf", "rate",
              std::to_string(bytesPerSecond * 8) + "bit", "burst", std::to_string(burst), "latency",
              std::to_string(queueMs) + "ms"})) {
        m_error = "the token bucket filter (tc qdisc tbf) is not available";
        return false;
    }
    return true;
}

bool Network::Delay(int link, int roundTripMs, double lossPercent) {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        m_error = "a delayed wire needs tap devices (/dev/net/tun)";
        return false;
    }
    if (m_wireFolder.empty()) {
        std::string folder =
            (std::filesystem::temp_directory_path() / "orvelle-wire-XXXXXX").string();
        if (mkdtemp(folder.data()) == nullptr) {
            m_error = "cannot make a folder for the wire's sockets";
            return false;
        }
        m_wireFolder = folder;
    }
    // The viewer's end joins one bridge with the tap of a hub; the viewer's address moves to
    // another bridge with the tap of the wire, which joins the hub.
    const std::string& viewer = m_viewers[static_cast<size_t>(link)];
    const std::string address = Address(link, 2) + "/24";
    const std::string hub = m_wireFolder + "/hub" + std::to_string(link);
    std::vector<std::string> wire{"wirefilter", "-v", hub + ":tap://tb", "-d",
                                  std::to_string(roundTripMs / 2)};
    if (lossPercent > 0) {
        wire.insert(wire.end(), {"-l", std::to_string(lossPercent)});
    }
    if (!Ip({"-n", viewer, "link", "add", "ba", "type", "bridge"}) ||
        !Ip({"-n", viewer, "link", "add", "bb", "type", "bridge"}) ||
        !Ip({"-n", viewer, "addr", "del", address, "dev", "v"}) ||
        !Ip({"-n", viewer, "link", "set", "v", "master", "ba"}) ||
        !Ip({"-n", viewer, "addr", "add", address, "dev", "bb"}) ||
        !Ip({"-n", viewer, "link", "set", "ba", "up"}) ||
        !Ip({"-n", viewer, "link", "set", "bb", "up"})) {
        m_error = "cannot bridge a link's end (ip link add type bridge failed)";
        return false;
    }
    if (!Start(link, {"vde_switch", "--hub", "--tap", "ta", "--sock", hub}) ||
        !IpWhenReady({"-n", viewer, "link", "set", "ta", "master", "ba", "up"}) ||
        !Start(link, wire) ||
        !IpWhenReady({"-n", viewer, "link", "set", "tb", "master", "bb", "up"})) {
        m_error = "cannot make a delayed wire (vde_switch and wirefilter of vde2, with taps)";
        return false;
    }
    return true;
}

bool Network::Start(int link, const std::vector<std::string>& args) {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<std::string> command{"ip", "netns", "exec", m_viewers[static_cast<size_t>(link)]};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With the signals a program starts with: the test's own may hold some back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &ending);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int failed = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (failed != 0) {
        close(input[1]);
        return false;
    }
    m_started.push_back(child);
    m_inputs.push_back(input[1]);
    return true;
}

bool Network::IpWhenReady(const std::vector<std::string>& args) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Ip(args)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Network::Ip(const std::vector<std::string>& args) {
    std::vector<std::string> command{"ip"};
    command.insert(command.end(), args.begin(), args.end());
    return Run(command);
}

Network::Scope::Scope(const std::string& name)
    : m_home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const std::string path = "/run/netns/" + name;
    const platform::UniqueFd target(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!m_home.Valid() || !target.Valid() || setns(target.Get(), CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot enter network namespace " + name + ": " +
                                 std::strerror(errno));
    }
}

Network::Scope::~Scope() {
    // Back home: the thread goes on in the namespace it came from.
    setns(m_home.Get(), CLONE_NEWNET);
}

} // namespace netns

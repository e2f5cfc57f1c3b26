// SPDX-License-Identifier: MIT
// End to end on the test camera: process CPU per delivered frame against the encode floor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Port.h"
#include "capture/VideoIn.h"
#include "encode/Jpeg.h"
#include "platform/com/Com.h"

namespace {

// Every thread of this process: capture, conversion, encoding and sending (the viewers read in
// a child process of their own).
double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Counts frames and keeps a copy of one, for the encode floor.
class CountingVideoIn : public CVideoIn {
public:
    using CVideoIn::CVideoIn;
    HRESULT BufferCB(double time, BYTE* buffer, LONG length) override {
        if (m_frames.load(std::memory_order_relaxed) == 10) {
            std::lock_guard<std::mutex> lock(m_copyLock);
            m_copy.assign(buffer, buffer + length);
        }
        const HRESULT result = CVideoIn::BufferCB(time, buffer, length);
        m_frames.fetch_add(1, std::memory_order_relaxed);
        return result;
    }
    int Frames() const { return m_frames.load(std::memory_order_relaxed); }
    std::vector<BYTE> Copy() {
        std::lock_guard<std::mutex> lock(m_copyLock);
        return m_copy;
    }

private:
    std::atomic<int> m_frames{0};
    std::mutex m_copyLock;
    std::vector<BYTE> m_copy;
};

// Reads one viewer's stream and counts whole parts.
struct PartCounter {
    int fd = -1;
    std::string buffer;
    bool headDone = false;
    long skip = 0; // JPEG bytes plus CR LF still to skip
    int parts = 0;

    void Feed(const char* data, size_t size) {
        buffer.append(data, size);
        for (;;) {
            if (!headDone) {
                if (buffer.size() < 83) {
                    return;
                }
                buffer.erase(0, 83);
                headDone = true;
            }
            if (skip > 0) {
                const long take = std::min<long>(skip, long(buffer.size()));
                buffer.erase(0, size_t(take));
                skip -= take;
                if (skip > 0) {
                    return;
                }
                ++parts;
            }
            const size_t end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            const size_t length = buffer.find("Content-Length: ");
            skip = std::atol(buffer.c_str() + length + 16) + 2;
            buffer.erase(0, end + 4);
        }
    }
};

// The viewers, in a child process so that their reading does not count as the camera's CPU.
// Writes 'j' to the pipe once every viewer has its head, then the part counts when told to stop.
[[noreturn]] void RunViewers(int port, int count, int toParent, int fromParent) {
    std::vector<PartCounter> viewers(static_cast<size_t>(count));
    for (PartCounter& viewer : viewers) {
        viewer.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(viewer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            _exit(2);
        }
    }
    bool joined = false;
    std::vector<char> data(1 << 20);
    for (;;) {
        std::vector<pollfd> fds;
        for (const PartCounter& viewer : viewers) {
            fds.push_back({viewer.fd, POLLIN, 0});
        }
        fds.push_back({fromParent, POLLIN, 0});
        poll(fds.data(), fds.size(), 1000);
        for (size_t i = 0; i < viewers.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = recv(viewers[i].fd, data.data(), data.size(), 0);
                if (n > 0) {
                    viewers[i].Feed(data.data(), size_t(n));
                }
            }
        }
        if (!joined) {
            joined = true;
            for (PartCounter& viewer : viewers) {
                joined = joined && viewer.headDone;
            }
            if (joined) {
                for (PartCounter& viewer : viewers) {
                    viewer.parts = 0; // count from the start of the measurement only
                }
                (void)!write(toParent, "j", 1);
            }
        }
        if (fds.back().revents & POLLIN) {
            std::string counts;
            for (const PartCounter& viewer : viewers) {
                counts += std::to_string(viewer.parts) + " ";
            }
            counts += "\n";
            (void)!write(toParent, counts.data(), counts.size());
            _exit(0);
        }
    }
}

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The encode of the same frame, alone. Paced at the camera's rate it runs under the same
// conditions as in the session (a short burst every frame interval, caches and clocks cooled
// down in between); back to back it is the best case.
double EncodeFloor(const std::vector<BYTE>& frame, int width, int height, bool paced) {
    const int rounds = 120;
    double cpu = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (paced) {
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
        const double start = ThreadCpuSeconds();
        CJpeg jpeg;
        jpeg.Compress(frame.data(), uint32_t(width), uint32_t(height));
        cpu += ThreadCpuSeconds() - start;
    }
    return cpu / rounds;
}

void RunCase(int formatIndex, int viewerCount, int frames) {
    std::memset(&CurrentSettings, 0, sizeof CurrentSettings);
    CurrentSettings.port = bench::FreePort();
    CurrentSettings.formatIndex = formatIndex;
    CurrentSettings.rate = 30;
    CurrentSettings.quality = 75;
    const char16_t name[] = u"Test Pattern Camera";
    std::memcpy(CurrentSettings.deviceName, name, sizeof name);
    const Resolution size = ResolutionFor(formatIndex);

    CountingVideoIn session(&CurrentSettings);
    if (session.Start() != StartRunning) {
        std::printf("%dx%d: the test camera did not start\n", size.width, size.height);
        session.Stop();
        return;
    }
    int toParent[2], fromParent[2];
    if (pipe(toParent) != 0 || pipe(fromParent) != 0) {
        std::abort();
    }
    const pid_t child = fork();
    if (child == 0) {
        RunViewers(CurrentSettings.port, viewerCount, toParent[1], fromParent[0]);
    }
    char joined = 0;
    (void)!read(toParent[0], &joined, 1); // every viewer has its head (one is accepted a second)

    const int firstFrame = session.Frames();
    const double cpuStart = CpuSeconds();
    while (session.Frames() - firstFrame < frames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double cpu = CpuSeconds() - cpuStart;
    const int produced = session.Frames() - firstFrame;
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the last parts arrive
    (void)!write(fromParent[1], "s", 1);
    char counts[4096] = {};
    size_t got = 0;
    while (got < sizeof counts - 1) {
        const ssize_t n = read(toParent[0], counts + got, sizeof counts - 1 - got);
        if (n <= 0) {
            break;
        }
        got += size_t(n);
        if (std::memchr(counts, '\n', got) != nullptr) {
            break;
        }
    }
    waitpid(child, nullptr, 0);
    session.Stop();
    for (int fd : {toParent[0], toParent[1], fromParent[0], fromParent[1]}) {
        close(fd);
    }

    int minParts = 1 << 30;
    const char* cursor = counts;
    for (int i = 0; i < viewerCount; ++i) {
        char* next = nullptr;
        const long parts = std::strtol(cursor, &next, 10);
        minParts = std::min<int>(minParts, int(parts));
        cursor = next;
    }
    const double perFrame = cpu / produced;
    const std::vector<BYTE> frame = session.Copy();
    const double floor = EncodeFloor(frame, size.width, size.height, true);
    const double hotFloor = EncodeFloor(frame, size.width, size.height, false);
    std::printf("%4dx%-4d %2d viewer(s): %d frames, fewest delivered to a viewer %d; "
                "CPU %.2f ms/frame; encode floor %.2f ms at 30 fps (%.2f ms back to back); "
                "ratio %.2f\n",
                size.width, size.height, viewerCount, produced, minParts, perFrame * 1e3,
                floor * 1e3, hotFloor * 1e3, perFrame / floor);
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    setenv("ORVELLE_TEST_CAMERA", "1", 1);
    CoInitialize(nullptr);
    std::printf("Goal: ratio at most 1.5, every viewer receiving every frame (%d frames a case)\n",
                frames);
    for (int formatIndex : {8, 13}) {
        for (int viewers : {1, 10}) {
            RunCase(formatIndex, viewers, frames);
        }
    }
    CoUninitialize();
    return 0;
}

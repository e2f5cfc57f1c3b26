// SPDX-License-Identifier: MIT
// Orvelle's camera session against GStreamer's own JPEG-over-TCP pipeline on the same frames:
// CPU per delivered frame of each whole process, and the most viewers kept at full rate.
//
// Every party is a process of its own: the server under test (Orvelle's session on the test
// camera, or a GStreamer pipeline reading the test camera's frames from files), and one epoll
// client (one per 1,500 viewers) that reads every viewer connection and counts whole parts. The
// client discards the JPEG bytes in the kernel (MSG_TRUNC) so that it stays cheap; the busiest
// client's own CPU is printed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Limits.h"
#include "bench/support/Port.h"
#include "capture/VideoIn.h"
#include "platform/com/Com.h"
#include "platform/dshow/devices/DeviceList.h"

namespace {

enum class Side { Orvelle, Gstreamer, GstreamerSource, OrvelleSource };

struct Size {
    int width;
    int height;
    int formatIndex; // in the session's resolution table
};

const Size Sizes[] = {{640, 480, 4}, {1280, 720, 8}, {1920, 1080, 13}};

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ProcessCpu() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// With --cpus, the servers run on these CPUs and the viewers' clients on the others, so that
// neither side's figure moves with where the scheduler put it.
cpu_set_t serverCpus;
bool pinned = false;

void Pin(bool server) {
    if (!pinned) {
        return;
    }
    cpu_set_t set = serverCpus;
    if (!server) {
        cpu_set_t all;
        sched_getaffinity(0, sizeof all, &all);
        CPU_XOR(&set, &all, &serverCpus);
        if (CPU_COUNT(&set) == 0) {
            return;
        }
    }
    sched_setaffinity(0, sizeof set, &set);
}

// "0-4" or "0,2,4-6".
bool ParseCpus(const char* text) {
    CPU_ZERO(&serverCpus);
    for (const char* at = text; *at != 0;) {
        char* end = nullptr;
        const long first = std::strtol(at, &end, 10);
        long last = first;
        if (end == at || first < 0 || first >= CPU_SETSIZE) {
            return false;
        }
        if (*end == '-') {
            at = end + 1;
            last = std::strtol(at, &end, 10);
            if (end == at || last < first || last >= CPU_SETSIZE) {
                return false;
            }
        }
        for (long cpu = first; cpu <= last; ++cpu) {
            CPU_SET(int(cpu), &serverCpus);
        }
        at = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != 0) {
            return false;
        }
    }
    pinned = CPU_COUNT(&serverCpus) > 0;
    return pinned;
}

// CPU seconds of each of this process's threads, by thread id.
std::map<int, double> ThreadCpus() {
    std::map<int, double> cpus;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return cpus;
    }
    const double tick = double(sysconf(_SC_CLK_TCK));
    while (const dirent* entry = readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
        FILE* file = std::fopen(path, "r");
        if (file == nullptr) {
            continue;
        }
        char text[1024] = {};
        const size_t length = std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
        text[length] = 0;
        // The fields after the name, which is in parentheses and may hold spaces.
        const char* after = std::strrchr(text, ')');
        unsigned long user = 0, system = 0;
        if (after != nullptr &&
            std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                        &system) == 2) {
            cpus[tid] = double(user + system) / tick;
        }
    }
    closedir(tasks);
    return cpus;
}

// The busiest thread's share of a core between two readings taken seconds apart.
double BusiestThread(const std::map<int, double>& before, const std::map<int, double>& after,
                     double seconds) {
    double busiest = 0;
    for (const auto& [tid, cpu] : after) {
        const auto found = before.find(tid);
        busiest = std::max(busiest, cpu - (found == before.end() ? 0 : found->second));
    }
    return seconds > 0 ? busiest / seconds : 0;
}

// One line over a pipe, both ways.
void SendLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
}

std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// ---- The frames: the test camera's own, one file each ----

std::shared_ptr<platform::dshow::Device> TestCamera() {
    for (const auto& device : platform::dshow::SyntheticDevices(false)) {
        if (device->Name() == u"Test Pattern Camera") {
            return device;
        }
    }
    return nullptr;
}

GstCaps* CameraCaps(const Size& size) {
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "YUY2", "width", G_TYPE_INT,
                               size.width, "height", G_TYPE_INT, size.height, "framerate",
                               GST_TYPE_FRACTION, 30, 1, nullptr);
}

// The camera cycles through a fixed set of prepared frames (its moving bar); one cycle is
// written, and multifilesrc loops over it.
constexpr int FileFrames = 16;

std::string FramePattern(const std::string& folder, const Size& size) {
    return folder + "/" + std::to_string(size.width) + "x" + std::to_string(size.height) +
           "-%03d.yuy2";
}

bool WriteFrames(const std::string& folder, const Size& size) {
    auto camera = TestCamera();
    if (!camera) {
        return false;
    }
    GstCaps* caps = CameraCaps(size);
    platform::dshow::ElementPtr source = camera->CreateSource(caps);
    gst_caps_unref(caps);
    if (!source) {
        return false;
    }
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    GstElement* frames = source.release();
    gst_bin_add_many(GST_BIN(pipeline), frames, sink, nullptr);
    bool ok = gst_element_link(frames, sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    char name[512];
    for (int i = 0; ok && i < FileFrames; ++i) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
        if (sample == nullptr) {
            ok = false;
            break;
        }
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        std::snprintf(name, sizeof name, FramePattern(folder, size).c_str(), i);
        FILE* file = std::fopen(name, "wb");
        ok = file != nullptr && std::fwrite(map.data, 1, map.size, file) == map.size;
        if (file != nullptr) {
            std::fclose(file);
        }
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

// ---- The server under test, in its own process ----

class CountingVideoIn : public CVideoIn {
public:
    using CVideoIn::CVideoIn;
    HRESULT BufferCB(double time, BYTE* buffer, LONG length) override {
        const HRESULT result = CVideoIn::BufferCB(time, buffer, length);
        m_frames.fetch_add(1, std::memory_order_relaxed);
        return result;
    }
    std::atomic<long> m_frames{0};
};

std::atomic<long> gstFrames{0};

GstPadProbeReturn CountBuffer(GstPad*, GstPadProbeInfo*, gpointer) {
    gstFrames.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

void ConfigureSession(const Size& size, int port) {
    std::memset(&CurrentSettings, 0, sizeof CurrentSettings);
    CurrentSettings.port = port;
    CurrentSettings.formatIndex = size.formatIndex;
    CurrentSettings.rate = 30;
    CurrentSettings.quality = 75;
    const char16_t name[] = u"Test Pattern Camera";
    std::memcpy(CurrentSettings.deviceName, name, sizeof name);
}

// GStreamer's encoding and serving, after the source. The test camera paces its frames itself,
// as a real camera does; frames read from files are paced by the sink following the clock.
std::string GstreamerTail(int port, bool sync) {
    return "videoconvert ! video/x-raw,format=I420 ! jpegenc name=enc quality=75 "
           "idct-method=islow ! multipartmux ! tcpserversink name=out host=127.0.0.1 port=" +
           std::to_string(port) + (sync ? " sync=true" : " sync=false") + " sync-method=latest";
}

// With --file-source: the test camera's frames read back from files.
std::string FilePipeline(Side side, const Size& size, const std::string& folder, int port) {
    const std::string dims =
        "width=" + std::to_string(size.width) + " height=" + std::to_string(size.height);
    std::string description = "multifilesrc location=" + FramePattern(folder, size) +
                              " loop=true ! rawvideoparse format=yuy2 " + dims +
                              " framerate=30/1 colorimetry=bt601 ! ";
    return description + (side == Side::GstreamerSource ? "fakesink name=out sync=true"
                                                        : GstreamerTail(port, true));
}

// GStreamer's own pipeline serving on port (0: a port of the system's choice). By default its
// source is the test camera's own (its appsrc pushing the camera's prepared frames from memory
// at the camera's pace, as the session gets them), so both sides pay the same for their frames;
// with a folder, the frames are read from files there. Null, with the reason, on failure.
GstElement* GstreamerPipeline(Side side, const Size& size, const std::string& folder, int port,
                              std::string& failure) {
    GError* error = nullptr;
    if (!folder.empty()) {
        GstElement* pipeline =
            gst_parse_launch(FilePipeline(side, size, folder, port).c_str(), &error);
        if (pipeline == nullptr) {
            failure = std::string("pipeline: ") + (error ? error->message : "?");
        }
        g_clear_error(&error);
        return pipeline;
    }
    auto camera = TestCamera();
    GstCaps* caps = CameraCaps(size);
    platform::dshow::ElementPtr source = camera ? camera->CreateSource(caps) : nullptr;
    gst_caps_unref(caps);
    if (!source) {
        failure = "no test camera";
        return nullptr;
    }
    GstElement* tail =
        gst_parse_bin_from_description(GstreamerTail(port, false).c_str(), TRUE, &error);
    if (tail == nullptr) {
        failure = std::string("pipeline: ") + (error ? error->message : "?");
        g_clear_error(&error);
        return nullptr;
    }
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* frames = source.release();
    gst_bin_add_many(GST_BIN(pipeline), frames, tail, nullptr);
    if (!gst_element_link(frames, tail)) {
        failure = "cannot link the test camera to GStreamer's encoder";
        gst_object_unref(pipeline);
        return nullptr;
    }
    return pipeline;
}

// Serves until told to stop. Protocol: it writes "port N" when it serves, then answers "begin"
// and "end" (the latter with "cpu frames" since begin), and ends on "quit".
[[noreturn]] void RunServer(Side side, const Size& size, const std::string& folder, int toParent,
                            int fromParent) {
    bench::RaiseFileLimit();
    Pin(true);
    signal(SIGPIPE, SIG_IGN);
    gst_init(nullptr, nullptr);
    std::atomic<long>* frames = &gstFrames;
    CountingVideoIn* session = nullptr;
    GstElement* pipeline = nullptr;
    int port = 0;
    if (side == Side::Orvelle) {
        CoInitialize(nullptr);
        port = bench::FreePort();
        ConfigureSession(size, port);
        session = new CountingVideoIn(&CurrentSettings);
        if (session->Start() != StartRunning) {
            SendLine(toParent, "failed to start the session");
            _exit(1);
        }
        frames = &session->m_frames;
    } else {
        if (side == Side::OrvelleSource) {
            // The test camera's own source, as the session's graph runs it, into nothing.
            auto camera = TestCamera();
            GstCaps* caps = CameraCaps(size);
            platform::dshow::ElementPtr source = camera ? camera->CreateSource(caps) : nullptr;
            gst_caps_unref(caps);
            if (!source) {
                SendLine(toParent, "no test camera");
                _exit(1);
            }
            pipeline = gst_pipeline_new(nullptr);
            GstElement* sink = gst_element_factory_make("fakesink", "out");
            g_object_set(sink, "sync", TRUE, nullptr);
            GstElement* bin = source.release();
            gst_bin_add_many(GST_BIN(pipeline), bin, sink, nullptr);
            gst_element_link(bin, sink);
        } else {
            std::string failure;
            pipeline = GstreamerPipeline(side, size, folder, 0, failure);
            if (pipeline == nullptr) {
                SendLine(toParent, failure);
                _exit(1);
            }
        }
        GstElement* counted = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        GstPad* pad = gst_element_get_static_pad(counted, "sink");
        if (side == Side::Gstreamer) {
            // Count JPEGs, not the three buffers the muxer makes of each.
            gst_object_unref(pad);
            GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
            pad = gst_element_get_static_pad(encoder, "src");
            gst_object_unref(encoder);
        }
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, nullptr, nullptr);
        gst_object_unref(pad);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
        if (side == Side::Gstreamer) {
            g_object_get(counted, "current-port", &port, nullptr);
        }
        gst_object_unref(counted);
    }
    SendLine(toParent, "port " + std::to_string(port));
    double cpu = 0;
    long first = 0;
    std::map<int, double> threads;
    double began = 0;
    for (;;) {
        const std::string command = ReadLine(fromParent);
        if (command == "begin") {
            cpu = ProcessCpu();
            first = frames->load();
            threads = ThreadCpus();
            began = Now();
            SendLine(toParent, "ok");
        } else if (command == "end") {
            const double used = ProcessCpu() - cpu;
            const double busiest = BusiestThread(threads, ThreadCpus(), Now() - began);
            SendLine(toParent, std::to_string(used) + " " + std::to_string(frames->load() - first) +
                                   " " + std::to_string(busiest));
        } else {
            break;
        }
    }
    if (session != nullptr) {
        session->Stop();
        delete session;
        CoUninitialize();
    }
    if (pipeline != nullptr) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    _exit(0);
}

// ---- The viewers: epoll clients ----

// One client process reads at most this many viewers, so that near a core it is not what limits
// the most viewers found.
constexpr int ViewersPerClient = 1500;
// Handshakes under way at once, over all clients, so that a short accept queue drops few.
constexpr int InFlight = 32;

// What every viewer sends first, as players do.
const char Request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct Viewer {
    int fd = -1;
    bool connected = false;
    bool started = false;   // has received bytes
    bool requested = false; // its request went out
    long skip = 0;          // JPEG bytes still to discard
    long parts = 0;
    long jpegBytes = 0;
    std::string header; // text since the last part's JPEG bytes
    double connectedAt = 0;
};

// Takes header text until a whole part header is seen; then the JPEG bytes are skipped. Any
// text before the header (the HTTP head, a part's closing CR LF) is passed over.
void TakeHeader(Viewer& viewer, const char* data, size_t size, size_t& used) {
    used = 0;
    while (used < size) {
        viewer.header += data[used++];
        if (viewer.header.size() >= 4 &&
            viewer.header.compare(viewer.header.size() - 4, 4, "\r\n\r\n") == 0) {
            const size_t at = viewer.header.find("Content-Length: ");
            if (at != std::string::npos) {
                viewer.skip = std::atol(viewer.header.c_str() + at + 16);
                viewer.jpegBytes += viewer.skip;
                viewer.header.clear();
                return;
            }
            viewer.header.clear();
        }
        if (viewer.header.size() > 4096) {
            viewer.header.erase(0, viewer.header.size() - 64);
        }
    }
}

void ReadViewer(Viewer& viewer) {
    char data[512];
    for (int round = 0; round < 8; ++round) {
        if (viewer.skip > 0) {
            // Discarded in the kernel: no copy of the JPEG bytes.
            const ssize_t n =
                recv(viewer.fd, nullptr, size_t(viewer.skip), MSG_TRUNC | MSG_DONTWAIT);
            if (n <= 0) {
                return;
            }
            viewer.started = true;
            viewer.skip -= n;
            if (viewer.skip == 0) {
                ++viewer.parts;
            }
            continue;
        }
        const ssize_t n = recv(viewer.fd, data, sizeof data, MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        viewer.started = true;
        size_t offset = 0;
        while (offset < size_t(n)) {
            if (viewer.skip > 0) {
                const long take = std::min<long>(viewer.skip, long(size_t(n) - offset));
                viewer.skip -= take;
                offset += size_t(take);
                if (viewer.skip == 0) {
                    ++viewer.parts;
                }
                continue;
            }
            size_t used = 0;
            TakeHeader(viewer, data + offset, size_t(n) - offset, used);
            offset += used;
        }
    }
}

// Protocol: "joined" once every viewer has received bytes; "begin" and "end" mark the window,
// answered by "minfps meanfps cpu-cores meanjpegbytes".
// A case whose viewers cannot all join within this is given up, with the admission rate.
constexpr double JoinLimit = 90;

[[noreturn]] void RunViewers(int port, int count, int inFlight, double retryAfter, int toParent,
                             int fromParent) {
    bench::RaiseFileLimit();
    Pin(false);
    const int poller = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = ~0ull;
    epoll_ctl(poller, EPOLL_CTL_ADD, fromParent, &event);
    std::vector<Viewer> viewers(static_cast<size_t>(count));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t next = 0;
    bool joined = false;
    std::vector<long> mark(static_cast<size_t>(count));
    std::vector<long> markBytes(static_cast<size_t>(count));
    double markTime = 0;
    double markCpu = 0;
    std::vector<epoll_event> events(1024);
    const double joinStart = Now();
    auto connectViewer = [&](size_t index) {
        Viewer& viewer = viewers[index];
        viewer.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(viewer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        viewer.connectedAt = Now();
        viewer.requested = false;
        // The request goes once the connection is up; both servers read it first.
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u64 = index;
        epoll_ctl(poller, EPOLL_CTL_ADD, viewer.fd, &event);
    };
    for (;;) {
        if (!joined) {
            int waiting = 0;
            int started = 0;
            const double now = Now();
            for (size_t i = 0; i < next; ++i) {
                Viewer& viewer = viewers[i];
                if (viewer.started) {
                    ++started;
                    continue;
                }
                // A handshake that an overflowing accept queue dropped is tried afresh.
                if (retryAfter > 0 && now - viewer.connectedAt > retryAfter) {
                    close(viewer.fd);
                    connectViewer(i);
                }
                ++waiting;
            }
            while (next < viewers.size() && waiting < inFlight) {
                connectViewer(next);
                ++next;
                ++waiting;
            }
            const double elapsed = now - joinStart;
            if (next == viewers.size() && waiting == 0) {
                joined = true;
                SendLine(toParent, "joined");
            } else if (elapsed > 10 &&
                       (started == 0 || elapsed * double(count) / double(started) > JoinLimit)) {
                char line[160];
                std::snprintf(line, sizeof line,
                              "the server admitted %d viewers in %.0f s: all %d would take "
                              "longer than %.0f s",
                              started, elapsed, count, JoinLimit);
                SendLine(toParent, line);
                _exit(1);
            }
        }
        const int ready = epoll_wait(poller, events.data(), int(events.size()), 20);
        for (int i = 0; i < ready; ++i) {
            if (events[size_t(i)].data.u64 != ~0ull) {
                Viewer& viewer = viewers[events[size_t(i)].data.u64];
                if ((events[size_t(i)].events & EPOLLOUT) != 0 && !viewer.requested) {
                    (void)!send(viewer.fd, Request, sizeof Request - 1, MSG_NOSIGNAL);
                    viewer.requested = true;
                    epoll_event in{};
                    in.events = EPOLLIN;
                    in.data.u64 = events[size_t(i)].data.u64;
                    epoll_ctl(poller, EPOLL_CTL_MOD, viewer.fd, &in);
                }
                if ((events[size_t(i)].events & ~uint32_t(EPOLLOUT)) != 0) {
                    ReadViewer(viewer);
                }
                continue;
            }
            const std::string command = ReadLine(fromParent);
            if (command == "begin") {
                for (size_t v = 0; v < viewers.size(); ++v) {
                    mark[v] = viewers[v].parts;
                    markBytes[v] = viewers[v].jpegBytes;
                }
                markTime = Now();
                markCpu = ProcessCpu();
            } else if (command == "end") {
                const double seconds = Now() - markTime;
                const double cpu = ProcessCpu() - markCpu;
                double minFps = 1e9;
                double total = 0;
                double bytes = 0;
                for (size_t v = 0; v < viewers.size(); ++v) {
                    const double fps = double(viewers[v].parts - mark[v]) / seconds;
                    minFps = std::min(minFps, fps);
                    total += double(viewers[v].parts - mark[v]);
                    bytes += double(viewers[v].jpegBytes - markBytes[v]);
                }
                char line[256];
                std::snprintf(line, sizeof line, "%.2f %.2f %.3f %.0f", minFps,
                              total / double(count) / seconds, cpu / seconds,
                              total > 0 ? bytes / total : 0.0);
                SendLine(toParent, line);
            } else {
                _exit(0);
            }
        }
    }
}

// ---- One measured run ----

struct Result {
    bool ok = false;
    double msPerFrame = 0;
    double minFps = 0;
    double meanFps = 0;
    double viewerCores = 0;
    double jpegBytes = 0;
    double busiestThread = 0; // the server's busiest thread, share of a core
};

struct Child {
    pid_t pid = -1;
    int to = -1;   // we write
    int from = -1; // we read
};

template <typename Body> Child Spawn(Body body) {
    int up[2];
    int down[2];
    if (pipe(up) != 0 || pipe(down) != 0) {
        std::abort();
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        close(down[1]);
        body(up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    return {pid, down[1], up[0]};
}

void Finish(Child& child) {
    if (child.pid <= 0) {
        return;
    }
    SendLine(child.to, "quit");
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.to);
    close(child.from);
    child.pid = -1;
}

Result Measure(Side side, const Size& size, int viewers, double seconds,
               const std::string& folder) {
    Result result;
    Child server = Spawn([&](int up, int down) { RunServer(side, size, folder, up, down); });
    const std::string ready = ReadLine(server.from);
    if (ready.rfind("port ", 0) != 0) {
        std::fprintf(stderr, "server: %s\n", ready.c_str());
        Finish(server);
        return result;
    }
    const int port = std::atoi(ready.c_str() + 5);
    const bool served = side == Side::Orvelle || side == Side::Gstreamer;
    std::vector<Child> clients;
    std::vector<int> counts;
    if (served && viewers > 0) {
        // GStreamer's server socket has a short accept queue; Orvelle's takes every handshake.
        const double retryAfter = side == Side::Gstreamer ? 3.0 : 0.0;
        const int processes = (viewers + ViewersPerClient - 1) / ViewersPerClient;
        const int inFlight = std::max(1, InFlight / processes);
        for (int c = 0; c < processes; ++c) {
            const int count = viewers / processes + (c < viewers % processes ? 1 : 0);
            counts.push_back(count);
            clients.push_back(Spawn([&](int up, int down) {
                RunViewers(port, count, inFlight, retryAfter, up, down);
            }));
        }
        for (Child& client : clients) {
            const std::string joined = ReadLine(client.from);
            if (joined != "joined") {
                std::fprintf(stderr, "viewers: %s\n", joined.c_str());
                for (Child& other : clients) {
                    Finish(other);
                }
                Finish(server);
                return result;
            }
        }
    }
    // Let the stream settle after the joining.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (Child& client : clients) {
        SendLine(client.to, "begin");
    }
    SendLine(server.to, "begin");
    ReadLine(server.from);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    SendLine(server.to, "end");
    for (Child& client : clients) {
        SendLine(client.to, "end");
    }
    const std::string used = ReadLine(server.from);
    double cpu = 0;
    long frames = 0;
    std::sscanf(used.c_str(), "%lf %ld %lf", &cpu, &frames, &result.busiestThread);
    if (!clients.empty()) {
        result.minFps = 1e9;
    }
    for (size_t c = 0; c < clients.size(); ++c) {
        const std::string seen = ReadLine(clients[c].from);
        double minFps = 0, meanFps = 0, cores = 0, bytes = 0;
        std::sscanf(seen.c_str(), "%lf %lf %lf %lf", &minFps, &meanFps, &cores, &bytes);
        const double share = double(counts[c]) / double(viewers);
        result.minFps = std::min(result.minFps, minFps);
        result.meanFps += meanFps * share;
        result.viewerCores = std::max(result.viewerCores, cores);
        result.jpegBytes += bytes * share;
        Finish(clients[c]);
    }
    Finish(server);
    result.ok = frames > 0;
    result.msPerFrame = frames > 0 ? cpu / double(frames) * 1e3 : 0;
    return result;
}

// ---- Start to first frame at a viewer already waiting ----

// Protocol: "start PORT" starts a session (or GStreamer's pipeline) serving on PORT and answers
// "PRESS RETURNED": the moments the start began (the session made, as the window's Start button
// does) and Start returned, in seconds of the monotonic clock that every process shares, or
// "failed". "stop" ends it and answers "stopped"; anything else ends the process.
[[noreturn]] void RunStarter(Side side, const Size& size, const std::string& folder, int toParent,
                             int fromParent) {
    Pin(true);
    signal(SIGPIPE, SIG_IGN);
    gst_init(nullptr, nullptr);
    if (side == Side::Orvelle) {
        CoInitialize(nullptr);
    }
    CVideoIn* session = nullptr;
    GstElement* pipeline = nullptr;
    for (;;) {
        const std::string command = ReadLine(fromParent);
        if (command.rfind("start ", 0) == 0) {
            const int port = std::atoi(command.c_str() + 6);
            bool ok = false;
            double press = 0;
            double returned = 0;
            if (side == Side::Orvelle) {
                ConfigureSession(size, port);
                press = Now();
                session = new CVideoIn(&CurrentSettings);
                ok = session->Start() == StartRunning;
                returned = Now();
            } else {
                std::string failure;
                press = Now();
                pipeline = GstreamerPipeline(side, size, folder, port, failure);
                ok = pipeline != nullptr &&
                     gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
                returned = Now();
            }
            char line[96];
            std::snprintf(line, sizeof line, "%.6f %.6f", press, returned);
            SendLine(toParent, ok ? line : "failed");
        } else if (command == "stop") {
            if (session != nullptr) {
                session->Stop();
                delete session;
                session = nullptr;
            }
            if (pipeline != nullptr) {
                gst_element_set_state(pipeline, GST_STATE_NULL);
                gst_object_unref(pipeline);
                pipeline = nullptr;
            }
            SendLine(toParent, "stopped");
        } else {
            _exit(0);
        }
    }
}

// Protocol: "try PORT" is answered by "trying" at once; the viewer then tries to connect to PORT
// every 0.2 ms until it is let in, reads until the JPEG bytes of its first part are all there,
// and answers "CONNECTED FIRST" (monotonic seconds) or "failed" after 10 s. Anything else ends
// the process.
[[noreturn]] void RunWaitingViewer(int toParent, int fromParent) {
    Pin(false);
    for (;;) {
        const std::string command = ReadLine(fromParent);
        if (command.rfind("try ", 0) != 0) {
            _exit(0);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(std::atoi(command.c_str() + 4)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SendLine(toParent, "trying");
        const double giveUp = Now() + 10;
        Viewer viewer;
        while (viewer.fd < 0 && Now() < giveUp) {
            viewer.fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(viewer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                close(viewer.fd);
                viewer.fd = -1;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        const double connected = Now();
        bool open = viewer.fd >= 0 && send(viewer.fd, Request, sizeof Request - 1, MSG_NOSIGNAL) ==
                                          ssize_t(sizeof Request - 1);
        if (open) {
            fcntl(viewer.fd, F_SETFL, O_NONBLOCK);
        }
        while (open && viewer.parts == 0 && Now() < giveUp) {
            pollfd entry{viewer.fd, POLLIN, 0};
            if (poll(&entry, 1, 100) > 0) {
                ReadViewer(viewer);
                open = (entry.revents & (POLLHUP | POLLERR)) == 0;
            }
        }
        const double first = Now();
        if (viewer.fd >= 0) {
            close(viewer.fd);
        }
        char line[96];
        std::snprintf(line, sizeof line, "%.6f %.6f", connected, first);
        SendLine(toParent, viewer.parts > 0 ? line : "failed");
    }
}

struct FirstFrame {
    double fromPress = 0;  // the start began, to the first whole JPEG at the viewer
    double fromReturn = 0; // Start returned, to the same
    double connected = 0;  // the start began, to the viewer's connection being let in
};

// The first start in a fresh process, then warm ones; an empty list when any failed.
std::vector<FirstFrame> MeasureFirstFrames(Side side, const Size& size, int rounds,
                                           const std::string& folder) {
    std::vector<FirstFrame> results;
    Child viewer = Spawn([](int up, int down) { RunWaitingViewer(up, down); });
    Child starter = Spawn([&](int up, int down) { RunStarter(side, size, folder, up, down); });
    for (int r = 0; r < rounds; ++r) {
        const int port = bench::FreePort();
        SendLine(viewer.to, "try " + std::to_string(port));
        ReadLine(viewer.from);
        SendLine(starter.to, "start " + std::to_string(port));
        const std::string started = ReadLine(starter.from);
        const std::string seen = ReadLine(viewer.from);
        SendLine(starter.to, "stop");
        ReadLine(starter.from);
        double press = 0, returned = 0, connected = 0, first = 0;
        if (std::sscanf(started.c_str(), "%lf %lf", &press, &returned) != 2 ||
            std::sscanf(seen.c_str(), "%lf %lf", &connected, &first) != 2) {
            std::fprintf(stderr, "first frame: start \"%s\", viewer \"%s\"\n", started.c_str(),
                         seen.c_str());
            results.clear();
            break;
        }
        results.push_back(
            {(first - press) * 1e3, (first - returned) * 1e3, (connected - press) * 1e3});
    }
    Finish(starter);
    Finish(viewer);
    return results;
}

// ---- The report ----

struct Options {
    std::vector<const Size*> sizes;
    std::vector<int> viewers;
    std::vector<std::pair<int, int>> cases; // size index, viewers
    int runs = 5;    // pairs per case from 100 viewers, and of the start and source runs
    int fewRuns = 9; // pairs per case of up to 10 viewers, whose ratio moves more
    double seconds = 3;
    bool fileSource = false;
    bool capacity = true;
    bool firstFrame = true;
    bool cpu = true;
    int capacityFrom = 1000;
    int capacityStep = 1000;
    int capacityTo = 10000;
};

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// "median [min-max]" by the format's three numbers.
std::string Spread(const std::vector<double>& values, const char* format) {
    char text[128];
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::snprintf(text, sizeof text, format, Median(values), *low, *high);
    return text;
}

void Usage() {
    std::printf(
        "usage: bench_peer [--full] [--runs N] [--seconds S] [--case WxH:VIEWERS]...\n"
        "                  [--alone orvelle|gstreamer] [--file-source] [--cpus LIST]\n"
        "                  [--no-capacity] [--capacity FROM:STEP:TO] [--no-first-frame] "
        "[--no-cpu]\n"
        "  default: 720p with 1, 10, 100 and 1000 viewers, 1080p with 1 and 10, 640x480 with 1;\n"
        "           9 interleaved pairs of runs of 3 s up to 10 viewers, 5 from 100; start to\n"
        "           first frame at a waiting viewer, 720p30;\n"
        "           capacity at 720p30 from 1000 viewers in steps of 1000 to 10000\n"
        "  --runs N: N pairs for every case\n"
        "  --alone orvelle|gstreamer: only that side, once per --case (for a profiler)\n"
        "  --cpus LIST: servers on these CPUs (0-4, or 0,2,4-6), viewers' clients on the rest\n"
        "  --file-source: GStreamer reads the test camera's frames from files (multifilesrc),\n"
        "           each side's source alone is measured and subtracted\n"
        "  --no-cpu: no CPU table, only the start to first frame and the capacity\n"
        "  --full:  every size (640x480, 1280x720, 1920x1080) with 1, 10, 100 and 1000 viewers,\n"
        "           capacity in steps of 500\n");
}

bool ParseCase(const char* text, std::pair<int, int>& parsed) {
    int width = 0;
    int height = 0;
    int viewers = 0;
    if (std::sscanf(text, "%dx%d:%d", &width, &height, &viewers) != 3) {
        return false;
    }
    for (size_t i = 0; i < std::size(Sizes); ++i) {
        if (Sizes[i].width == width && Sizes[i].height == height) {
            parsed = {int(i), viewers};
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    bool full = false;
    int profileSide = -1; // one side alone, for a profiler: no sources, no table
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::pair<int, int> parsed;
        if (arg == "--full") {
            full = true;
        } else if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::max(1, std::atoi(argv[++i]));
            options.fewRuns = options.runs;
        } else if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::max(0.5, std::atof(argv[++i]));
        } else if (arg == "--case" && i + 1 < argc && ParseCase(argv[++i], parsed)) {
            options.cases.push_back(parsed);
        } else if (arg == "--alone" && i + 1 < argc) {
            const std::string side = argv[++i];
            profileSide = side == "orvelle" ? 0 : side == "gstreamer" ? 1 : -2;
            if (profileSide == -2) {
                Usage();
                return 2;
            }
        } else if (arg == "--cpus" && i + 1 < argc && ParseCpus(argv[++i])) {
        } else if (arg == "--file-source") {
            options.fileSource = true;
        } else if (arg == "--no-capacity") {
            options.capacity = false;
        } else if (arg == "--no-cpu") {
            options.cpu = false;
        } else if (arg == "--no-first-frame") {
            options.firstFrame = false;
        } else if (arg == "--capacity" && i + 1 < argc &&
                   std::sscanf(argv[++i], "%d:%d:%d", &options.capacityFrom, &options.capacityStep,
                               &options.capacityTo) == 3) {
        } else {
            Usage();
            return arg == "--help" ? 0 : 2;
        }
    }
    if (options.cases.empty()) {
        if (full) {
            for (int s = 0; s < 3; ++s) {
                for (int v : {1, 10, 100, 1000}) {
                    options.cases.push_back({s, v});
                }
            }
            options.capacityStep = 500;
            options.capacityFrom = 500;
        } else {
            options.cases = {{1, 1}, {1, 10}, {2, 1}, {0, 1}, {1, 100}, {1, 1000}, {2, 10}};
        }
    }
    setenv("ORVELLE_TEST_CAMERA", "1", 1);
    signal(SIGPIPE, SIG_IGN);

    // With --file-source, the frames are written to a folder in the machine's temporary folder
    // ($TMPDIR or the system's default); by default both sides take them from the test camera.
    std::string folder;
    std::vector<bool> needed(std::size(Sizes), false);
    for (const auto& c : options.cases) {
        needed[size_t(c.first)] = true;
    }
    needed[1] = needed[1] || options.capacity || options.firstFrame;
    if (options.fileSource) {
        const std::string folderPattern = std::string(g_get_tmp_dir()) + "/orvelle-peer-XXXXXX";
        std::vector<char> folderBuffer(folderPattern.begin(), folderPattern.end());
        folderBuffer.push_back(0);
        if (mkdtemp(folderBuffer.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = folderBuffer.data();
    }
    // The frames are written by a child: this process starts no threads of its own.
    for (size_t s = 0; s < std::size(Sizes) && options.fileSource; ++s) {
        if (!needed[s]) {
            continue;
        }
        Child writer = Spawn([&](int up, int) {
            gst_init(nullptr, nullptr);
            SendLine(up, WriteFrames(folder, Sizes[s]) ? "ok" : "failed");
            _exit(0);
        });
        const std::string written = ReadLine(writer.from);
        Finish(writer);
        if (written != "ok") {
            std::fprintf(stderr, "could not write the test camera's frames\n");
            return 1;
        }
    }

    auto removeFrames = [&folder] {
        if (folder.empty()) {
            return;
        }
        for (size_t s = 0; s < std::size(Sizes); ++s) {
            char name[512];
            for (int i = 0; i < FileFrames; ++i) {
                std::snprintf(name, sizeof name, FramePattern(folder, Sizes[s]).c_str(), i);
                unlink(name);
            }
        }
        rmdir(folder.c_str());
    };
    if (profileSide >= 0) {
        const Side side = profileSide == 0 ? Side::Orvelle : Side::Gstreamer;
        for (const auto& c : options.cases) {
            const Size& size = Sizes[size_t(c.first)];
            const Result r = Measure(side, size, c.second, options.seconds, folder);
            std::printf("%s %dx%d, %d viewers: %.3f ms/frame (source included), min %.1f fps, "
                        "mean %.1f fps, client %.2f core, busiest server thread %.2f core\n",
                        profileSide == 0 ? "Orvelle" : "GStreamer", size.width, size.height,
                        c.second, r.msPerFrame, r.minFps, r.meanFps, r.viewerCores,
                        r.busiestThread);
            std::fflush(stdout);
        }
        removeFrames();
        return 0;
    }

    // The CPU table; with --no-cpu only the start and the capacity are measured.
    if (options.cpu) {
        if (options.fileSource) {
            std::printf(
                "Orvelle's session (test camera, YUY2 to bottom-up BGR, JPEG q75) against "
                "GStreamer\n"
                "(multifilesrc ! rawvideoparse ! videoconvert ! I420 ! jpegenc quality=75\n"
                "idct-method=islow ! multipartmux ! tcpserversink) on the same %d frames, 30 fps.\n"
                "CPU of the whole server process per frame, its source's cost subtracted (each\n"
                "side's source alone into a fakesink).\n",
                FileFrames);
        } else {
            std::printf(
                "Orvelle's session (test camera, YUY2 to bottom-up BGR, JPEG q75) against "
                "GStreamer\n"
                "(the same test camera's appsrc ! videoconvert ! I420 ! jpegenc quality=75\n"
                "idct-method=islow ! multipartmux ! tcpserversink), 30 fps: both take the same\n"
                "frames from memory at the camera's pace, so nothing is subtracted. CPU of the\n"
                "whole server process per frame made.\n");
        }
        std::printf(
            "%d interleaved pairs of runs of %.1f s (%d up to 10 viewers); median [min-max] of "
            "the\n"
            "pairs.\n"
            "Viewers are read by epoll clients of up to %d each; client: the busiest one's CPU.\n"
            "%s"
            "KB/JPEG: mean bytes per part received by the viewers, and Orvelle's over "
            "GStreamer's.\n"
            "Goals: ratio <= 0.70 at 100 viewers and more; at 1 and 10 <= 1.10, 1080p <= 1.15,\n"
            "640x480 <= 1.00.\n\n",
            options.runs, options.seconds, options.fewRuns, ViewersPerClient,
            pinned ? "Servers pinned to the --cpus given, clients to the other CPUs.\n" : "");

        // With files, each side's source alone, per size.
        std::vector<double> orvelleSource(std::size(Sizes), 0);
        std::vector<double> gstSource(std::size(Sizes), 0);
        for (size_t s = 0; s < std::size(Sizes) && options.fileSource; ++s) {
            if (!needed[s]) {
                continue;
            }
            std::vector<double> o;
            std::vector<double> g;
            for (int r = 0; r < options.runs; ++r) {
                o.push_back(
                    Measure(Side::OrvelleSource, Sizes[s], 0, options.seconds, folder).msPerFrame);
                g.push_back(Measure(Side::GstreamerSource, Sizes[s], 0, options.seconds, folder)
                                .msPerFrame);
            }
            orvelleSource[s] = Median(o);
            gstSource[s] = Median(g);
            std::printf(
                "source alone %4dx%-4d: test camera %.3f ms/frame, multifilesrc+rawvideoparse "
                "%.3f ms/frame\n",
                Sizes[s].width, Sizes[s].height, orvelleSource[s], gstSource[s]);
        }
        std::printf("%-16s %-22s %-22s %-20s %-13s %-19s %-11s %s\n", "case", "Orvelle ms/frame",
                    "GStreamer ms/frame", "ratio", "min fps O/G", "KB/JPEG O/G", "client", "goal");
        std::fflush(stdout);
        for (const auto& c : options.cases) {
            const Size& size = Sizes[size_t(c.first)];
            std::vector<double> o, g, ratio;
            double minO = 1e9, minG = 1e9, client = 0, bytesO = 0, bytesG = 0;
            bool ok = true;
            const int runs = c.second <= 10 ? options.fewRuns : options.runs;
            for (int r = 0; r < runs && ok; ++r) {
                // The pair's order alternates, so a drift of the machine weighs on both sides.
                Result ro, rg;
                if (r % 2 == 0) {
                    ro = Measure(Side::Orvelle, size, c.second, options.seconds, folder);
                    rg = Measure(Side::Gstreamer, size, c.second, options.seconds, folder);
                } else {
                    rg = Measure(Side::Gstreamer, size, c.second, options.seconds, folder);
                    ro = Measure(Side::Orvelle, size, c.second, options.seconds, folder);
                }
                ok = ro.ok && rg.ok;
                o.push_back(ro.msPerFrame - orvelleSource[size_t(c.first)]);
                g.push_back(rg.msPerFrame - gstSource[size_t(c.first)]);
                ratio.push_back(o.back() / g.back());
                minO = std::min(minO, ro.minFps);
                minG = std::min(minG, rg.minFps);
                client = std::max({client, ro.viewerCores, rg.viewerCores});
                bytesO += ro.jpegBytes / runs;
                bytesG += rg.jpegBytes / runs;
            }
            char name[32];
            std::snprintf(name, sizeof name, "%dx%d, %d", size.width, size.height, c.second);
            if (!ok) {
                std::printf("%-16s not measured (the reason is printed above)\n", name);
                continue;
            }
            const double few = size.height >= 1080 ? 1.15 : size.height <= 480 ? 1.00 : 1.10;
            const double goal = c.second >= 100 ? 0.70 : c.second <= 10 ? few : 0;
            char fps[32], kb[48], cores[32], verdict[32] = "";
            std::snprintf(fps, sizeof fps, "%.1f/%.1f", minO, minG);
            std::snprintf(kb, sizeof kb, "%.1f/%.1f (%.2f)", bytesO / 1024, bytesG / 1024,
                          bytesG > 0 ? bytesO / bytesG : 0.0);
            std::snprintf(cores, sizeof cores, "%.2f core", client);
            if (goal > 0) {
                std::snprintf(verdict, sizeof verdict, "%s (<= %.2f)",
                              Median(ratio) <= goal ? "met" : "not met", goal);
            }
            std::printf("%-16s %-22s %-22s %-20s %-13s %-19s %-11s %s\n", name,
                        Spread(o, "%.2f [%.2f-%.2f]").c_str(),
                        Spread(g, "%.2f [%.2f-%.2f]").c_str(),
                        Spread(ratio, "%.2f [%.2f-%.2f]").c_str(), fps, kb, cores, verdict);
            // A client near a core of its own would be measuring itself.
            if (client > 0.7) {
                std::printf("%-16s a client used %.2f core: its viewers may lag for want of it\n",
                            "", client);
            }
            std::fflush(stdout);
        }
    }

    if (options.firstFrame) {
        std::printf(
            "\nStart to first frame at a viewer already waiting, 1280x720, 30 fps. The viewer\n"
            "tries to connect every 0.2 ms from before the start; the start begins where the\n"
            "window's Start button makes the session (GStreamer: gst_parse_launch) and ends\n"
            "when Start returns (set_state PLAYING); the end is the last JPEG byte of the\n"
            "viewer's first part (before Start returned when negative). First start in a\n"
            "fresh process, then %d more: median [min-max] ms.\n",
            options.runs);
        std::printf("  %-9s %-12s %-12s %-24s %-24s %s\n", "", "first: start", "from return",
                    "later: start to frame", "from return", "let in after");
        for (Side side : {Side::Orvelle, Side::Gstreamer}) {
            const auto rounds = MeasureFirstFrames(side, Sizes[1], options.runs + 1, folder);
            const char* name = side == Side::Orvelle ? "Orvelle" : "GStreamer";
            if (rounds.empty()) {
                std::printf("  %-9s not measured (the reason is printed above)\n", name);
                continue;
            }
            std::vector<double> press, returned, connected;
            for (size_t r = 1; r < rounds.size(); ++r) {
                press.push_back(rounds[r].fromPress);
                returned.push_back(rounds[r].fromReturn);
                connected.push_back(rounds[r].connected);
            }
            std::printf("  %-9s %-12.1f %-12.1f %-24s %-24s %s\n", name, rounds[0].fromPress,
                        rounds[0].fromReturn, Spread(press, "%.1f [%.1f-%.1f]").c_str(),
                        Spread(returned, "%.1f [%.1f-%.1f]").c_str(),
                        Spread(connected, "%.1f [%.1f-%.1f]").c_str());
            std::fflush(stdout);
        }
        std::printf("Goal: Orvelle under 100 ms from the start\n");
    }

    if (options.capacity) {
        std::printf("\nMost viewers at 1280x720, 30 fps, with every viewer at 29 fps or more "
                    "(steps of %d, one run of %.1f s each):\n",
                    options.capacityStep, options.seconds);
        for (Side side : {Side::Orvelle, Side::Gstreamer}) {
            int best = 0;
            for (int n = options.capacityFrom; n <= options.capacityTo; n += options.capacityStep) {
                const Result r = Measure(side, Sizes[1], n, options.seconds, folder);
                std::printf("  %-9s %5d viewers: min %.1f fps, mean %.1f fps, client %.2f core, "
                            "busiest server thread %.2f core\n",
                            side == Side::Orvelle ? "Orvelle" : "GStreamer", n, r.minFps, r.meanFps,
                            r.viewerCores, r.busiestThread);
                std::fflush(stdout);
                if (!r.ok || r.minFps < 29) {
                    break;
                }
                best = n;
            }
            std::printf("  %-9s most: %d%s\n", side == Side::Orvelle ? "Orvelle" : "GStreamer",
                        best, best >= options.capacityTo ? " (the most tried)" : "");
        }
        std::printf("Goal: Orvelle at least 3000\n");
    }
    removeFrames();
    return 0;
}

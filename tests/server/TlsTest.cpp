// SPDX-License-Identifier: MIT
// Tests of HTTPS on real connections: certificates made here by openssl, clients of this process
// (OpenSSL), curl and Python's ssl; plain HTTP, garbage and stalled handshakes on the port; a
// certificate renewed while viewers stream.
#include "server/Server.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/Passwords.h"
#include "server/Tls.h"
#include "support/Clocks.h"
#include "support/Hashes.h"
#include "support/Loopback.h"
#include "support/Started.h"
#include "support/TestFiles.h"

namespace {

using loopback::Frame;
using loopback::kHead;
using namespace std::chrono_literals;

const std::string kAlice = "YWxpY2U6c2VjcmV0"; // alice:secret

std::string Request(const std::string& target, const std::string& credentials = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n") + "\r\n";
}

std::string SnapshotHead(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           std::to_string(length) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// What a command printed on its standard output, and whether it ended well.
struct Outcome {
    std::string out;
    bool ok = false;
};

Outcome Command(const std::string& command) {
    Outcome run;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            run.out.append(buffer, n);
        }
        run.ok = pclose(pipe) == 0;
    }
    return run;
}

bool Runs(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A self-signed certificate for 127.0.0.1 named name, and its key, made by openssl.
bool MakeCertificate(const std::string& certificate, const std::string& key,
                     const std::string& name) {
    return Runs("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                "-days 2 -subj /CN=" +
                name + " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" +
                certificate + "'");
}

// A client of this process: connects to 127.0.0.1:port, trusts ca alone, and reads with a bound.
class TlsViewer {
public:
    TlsViewer(int port, const std::string& ca) {
        m_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(m_context, ca.c_str(), nullptr);
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
        static const unsigned char kProtocols[] = {2,   'h', '2', 8,   'h', 't',
                                                   't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(m_context, kProtocols, sizeof kProtocols);
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval bound{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_fd);
        SSL_set1_host(m_ssl, "127.0.0.1");
        m_connected = SSL_connect(m_ssl) == 1;
        ERR_clear_error();
    }
    ~TlsViewer() {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    TlsViewer(const TlsViewer&) = delete;
    TlsViewer& operator=(const TlsViewer&) = delete;

    bool Connected() const { return m_connected; }
    bool Send(const std::string& bytes) {
        return m_connected && SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) ==
                                  static_cast<int>(bytes.size());
    }
    // Exactly n bytes, or nothing.
    std::optional<std::string> Read(size_t n) {
        while (m_buffer.size() < n && Fill()) {
        }
        if (m_buffer.size() < n) {
            return std::nullopt;
        }
        std::string out = m_buffer.substr(0, n);
        m_buffer.erase(0, n);
        return out;
    }
    // Every byte up to the server's close_notify; nothing when the connection is cut without it.
    std::optional<std::string> ReadAll() {
        while (Fill()) {
        }
        if (!m_closed) {
            return std::nullopt;
        }
        return std::move(m_buffer);
    }
    // The next part's JPEG bytes.
    std::optional<std::string> ReadPart() {
        const auto header = ReadUntil("\r\n\r\n");
        if (!header) {
            return std::nullopt;
        }
        const size_t at = header->find("Content-Length: ");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const size_t length = std::stoul(header->substr(at + 16));
        auto jpeg = Read(length);
        if (!jpeg || Read(2) != std::string("\r\n")) {
            return std::nullopt;
        }
        return jpeg;
    }
    std::string Alpn() const {
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(m_ssl, &protocol, &length);
        return std::string(reinterpret_cast<const char*>(protocol), length);
    }
    std::string Version() const { return SSL_get_version(m_ssl); }
    // The common name of the server's certificate.
    std::string Name() const {
        X509* certificate = SSL_get1_peer_certificate(m_ssl);
        char name[256] = {};
        if (certificate != nullptr) {
            X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                                      sizeof name);
            X509_free(certificate);
        }
        return name;
    }

private:
    bool Fill() {
        char chunk[16384];
        const int n = SSL_read(m_ssl, chunk, sizeof chunk);
        if (n > 0) {
            m_buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        m_closed = SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return false;
    }
    std::optional<std::string> ReadUntil(const std::string& end) {
        size_t at = std::string::npos;
        while ((at = m_buffer.find(end)) == std::string::npos && Fill()) {
        }
        if (at == std::string::npos) {
            return std::nullopt;
        }
        std::string out = m_buffer.substr(0, at + end.size());
        m_buffer.erase(0, at + end.size());
        return out;
    }

    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_buffer;
};

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Runs("openssl version")) {
            GTEST_SKIP() << "openssl does not run here: no certificate can be made";
        }
        m_certificate = m_dir.File("cert.pem");
        m_key = m_dir.File("key.pem");
        ASSERT_TRUE(MakeCertificate(m_certificate, m_key, "first"));
    }

    void Start(bool passwords) {
        std::string why;
        m_tls = CTlsContext::Load(m_certificate, m_key, why);
        ASSERT_NE(m_tls, nullptr) << why;
        if (passwords) {
            const std::string path = m_dir.File("passwords");
            testfiles::WriteFile(
                path, "alice:" + testpasswords::Hash("secret", "$2b$", 4).value_or("") + "\n");
            m_passwords = CPasswords::Load(path, why);
            ASSERT_NE(m_passwords, nullptr) << why;
        }
        m_server = testserver::OnFreePort(
            m_port, ServerOptions{platform::ListenAddress::IPv4(INADDR_LOOPBACK), m_passwords.get(),
                                  m_tls.get(), m_clocks});
        ASSERT_TRUE(m_server) << "no free port on 127.0.0.1";
        Broadcast(m_jpeg);
    }

    void TearDown() override {
        if (m_server) {
            testserver::Stop(*m_server);
            m_server.reset();
        }
    }

    void Broadcast(const std::string& jpeg) {
        m_server->Broadcast(jpeg.data(), static_cast<int>(jpeg.size()));
    }

    std::string Url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }

    const ServerClocks m_clocks = shortclocks::Divided(4);
    testfiles::TempDir m_dir;
    std::string m_certificate;
    std::string m_key;
    std::unique_ptr<CTlsContext> m_tls;
    std::unique_ptr<CPasswords> m_passwords;
    std::unique_ptr<CServer> m_server;
    int m_port = 0;
    const std::string m_jpeg = Frame(70000, 4);
};

// The stream and the snapshot over HTTPS to a client of this process, with and without a
// password: TLS 1.2 or 1.3, http/1.1 chosen from the client's offers, frames larger than a record
// whole, and the answer ended by a close_notify.
TEST_F(TlsTest, StreamAndSnapshotGoOverHttps) {
    for (const bool passwords : {false, true}) {
        SCOPED_TRACE(passwords ? "with passwords" : "without passwords");
        TearDown();
        m_passwords.reset();
        Start(passwords);
        const std::string credentials = passwords ? kAlice : "";
        TlsViewer snapshot(m_port, m_certificate);
        ASSERT_TRUE(snapshot.Connected());
        EXPECT_EQ(snapshot.Alpn(), "http/1.1");
        EXPECT_TRUE(snapshot.Version() == "TLSv1.3" || snapshot.Version() == "TLSv1.2")
            << snapshot.Version();
        ASSERT_TRUE(snapshot.Send(Request("/snapshot", credentials)));
        EXPECT_EQ(snapshot.ReadAll(), SnapshotHead(m_jpeg.size()) + m_jpeg);

        TlsViewer viewer(m_port, m_certificate);
        ASSERT_TRUE(viewer.Send(Request("/", credentials)));
        EXPECT_EQ(viewer.Read(kHead.size()), kHead);
        for (int i = 0; i < 3; ++i) {
            const std::string jpeg = Frame(50000 + static_cast<size_t>(i) * 9000, 5 + i);
            Broadcast(jpeg);
            EXPECT_EQ(viewer.ReadPart(), jpeg);
        }
        if (passwords) {
            TlsViewer refused(m_port, m_certificate);
            ASSERT_TRUE(refused.Send(Request("/")));
            const auto answer = refused.ReadAll();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->substr(0, 25), "HTTP/1.1 401 Unauthorized");
        }
    }
}

// Clients of other makers: curl and Python's ssl module, each trusting the test's certificate.
TEST_F(TlsTest, CurlAndPythonFetchOverHttps) {
    Start(true);
    bool ran = false;
    if (Runs("curl --version")) {
        ran = true;
        const std::string curl = "curl -sS --max-time 10 --cacert '" + m_certificate + "' ";
        EXPECT_EQ(Command(curl + "-u alice:secret " + Url("/snapshot")).out, m_jpeg);
        EXPECT_EQ(Command(curl + "-o /dev/null -w '%{http_code}' " + Url("/snapshot")).out, "401");
        // The stream until curl's own time is up, frames coming meanwhile: a whole part came.
        std::atomic<bool> streaming{true};
        std::thread frames([&] {
            while (streaming) {
                Broadcast(m_jpeg);
                std::this_thread::sleep_for(50ms);
            }
        });
        const Outcome stream = Command(curl + "--max-time 2 -u alice:secret " + Url("/"));
        streaming = false;
        frames.join();
        EXPECT_NE(stream.out.find(loopback::PartBytes(m_jpeg)), std::string::npos);
        EXPECT_FALSE(Command(curl + "--tls-max 1.1 -u alice:secret " + Url("/snapshot")).ok)
            << "TLS 1.1 was taken";
    }
    if (Runs("python3 -c 'import ssl'")) {
        ran = true;
        const std::string script =
            "import socket, ssl, sys\n"
            "c = ssl.create_default_context(cafile=sys.argv[1])\n"
            "c.set_alpn_protocols(['h2', 'http/1.1'])\n"
            "s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[2]))),"
            " server_hostname='127.0.0.1')\n"
            "assert s.selected_alpn_protocol() == 'http/1.1', s.selected_alpn_protocol()\n"
            "s.sendall(b'GET /snapshot HTTP/1.1\\r\\nHost: x\\r\\nAuthorization: Basic " +
            kAlice +
            "\\r\\n\\r\\n')\n"
            "data = b''\n"
            "while True:\n"
            "    chunk = s.recv(65536)\n"
            "    if not chunk: break\n"
            "    data += chunk\n"
            "sys.stdout.buffer.write(data)\n";
        const std::string path = m_dir.File("fetch.py");
        testfiles::WriteFile(path, script);
        const Outcome fetched =
            Command("python3 '" + path + "' '" + m_certificate + "' " + std::to_string(m_port));
        EXPECT_TRUE(fetched.ok);
        EXPECT_EQ(fetched.out, SnapshotHead(m_jpeg.size()) + m_jpeg);
    }
    if (!ran) {
        GTEST_SKIP() << "neither curl nor Python's ssl runs here";
    }
}

// Plain HTTP on the port is told to use https; garbage for a ClientHello and a handshake that
// stalls are closed at the bound; none holds up a viewer streaming beside them.
TEST_F(TlsTest, PlainHttpGarbageAndStalledHandshakesHoldUpNobody) {
    Start(false);
    TlsViewer watching(m_port, m_certificate);
    ASSERT_TRUE(watching.Send(Request("/")));
    ASSERT_EQ(watching.Read(kHead.size()), kHead);

    loopback::Viewer plain(m_port);
    ASSERT_TRUE(plain.Send(Request("/")));
    const auto told = plain.ReadAll();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(told->find("https://"), std::string::npos);

    loopback::Viewer garbage(m_port);
    ASSERT_TRUE(garbage.Send(std::string("\x16\x03\x01\x00\x05garbagegarbage", 19)));
    std::vector<loopback::Viewer> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.emplace_back(m_port);
        if (i % 2 == 0) {
            // Half a ClientHello's record header, then nothing.
            stalled.back().Send(std::string("\x16\x03", 2));
        }
    }
    for (int i = 0; i < 5; ++i) {
        const std::string jpeg = Frame(30000, 10 + i);
        Broadcast(jpeg);
        EXPECT_EQ(watching.ReadPart(), jpeg) << "frame " << i;
    }
    EXPECT_TRUE(garbage.ReadToEnd());
    for (loopback::Viewer& s : stalled) {
        EXPECT_TRUE(s.ReadToEnd()) << "a stalled handshake was kept past its bound";
    }
}

// A certificate renewed on disk (written beside and renamed over, as renewal tools do) serves
// the next handshakes; the viewers streaming meanwhile stay.
TEST_F(TlsTest, ARenewedCertificateServesNewViewersWhileOthersStay) {
    Start(false);
    std::vector<std::unique_ptr<TlsViewer>> viewers;
    for (int i = 0; i < 10; ++i) {
        viewers.push_back(std::make_unique<TlsViewer>(m_port, m_certificate));
        ASSERT_TRUE(viewers.back()->Send(Request("/")));
        ASSERT_EQ(viewers.back()->Read(kHead.size()), kHead);
        EXPECT_EQ(viewers.back()->Name(), "first");
    }
    const std::string certificate = m_dir.File("next-cert.pem");
    const std::string key = m_dir.File("next-key.pem");
    ASSERT_TRUE(MakeCertificate(certificate, key, "second"));
    // The client trusts both while the change is under way.
    const std::string both = m_dir.File("both.pem");
    testfiles::WriteFile(both,
                         testfiles::ReadFile(m_certificate) + testfiles::ReadFile(certificate));
    ASSERT_EQ(std::rename(key.c_str(), m_key.c_str()), 0);
    ASSERT_EQ(std::rename(certificate.c_str(), m_certificate.c_str()), 0);
    EXPECT_TRUE(testfiles::WaitFor([&] {
        TlsViewer next(m_port, both);
        return next.Connected() && next.Name() == "second";
    }));
    const std::string jpeg = Frame(40000, 21);
    Broadcast(jpeg);
    for (const auto& viewer : viewers) {
        EXPECT_EQ(viewer->ReadPart(), jpeg);
    }
}

// Hundreds of handshakes at once, driven together by a client of this process: each one ends
// (done or closed), and a viewer streaming beside them keeps getting every frame.
TEST_F(TlsTest, AFloodOfHandshakesHoldsUpNoViewer) {
    Start(false);
    TlsViewer watching(m_port, m_certificate);
    ASSERT_TRUE(watching.Send(Request("/")));
    ASSERT_EQ(watching.Read(kHead.size()), kHead);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    struct Hand {
        int fd;
        SSL* ssl;
        bool over;
    };
    std::vector<Hand> hands;
    for (int i = 0; i < 300; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_connect_state(ssl);
        hands.push_back({fd, ssl, false});
    }
    std::atomic<bool> streaming{true};
    std::atomic<int> frames{0};
    std::thread reader([&] {
        for (int i = 0; streaming; ++i) {
            const std::string jpeg = Frame(20000, 30 + i % 50);
            Broadcast(jpeg);
            if (watching.ReadPart() != jpeg) {
                return;
            }
            ++frames;
        }
    });
    int done = 0;
    int open = static_cast<int>(hands.size());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waits;
        for (Hand& h : hands) {
            if (h.over) {
                continue;
            }
            const int result = SSL_do_handshake(h.ssl);
            const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(h.ssl, result);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                waits.push_back(
                    {h.fd, error == SSL_ERROR_WANT_READ ? short(POLLIN) : short(POLLOUT), 0});
                continue;
            }
            h.over = true;
            --open;
            done += result == 1 ? 1 : 0;
        }
        if (!waits.empty()) {
            poll(waits.data(), waits.size(), 100);
        }
    }
    const int before = frames.load();
    EXPECT_TRUE(testfiles::WaitFor([&] { return frames.load() >= before + 3; }));
    streaming = false;
    reader.join();
    EXPECT_EQ(open, 0) << "handshakes left hanging";
    // The client does not check the certificate: each one that got its answers completes.
    EXPECT_EQ(done, 300);
    EXPECT_GT(frames.load(), 3);
    for (Hand& h : hands) {
        SSL_free(h.ssl);
        close(h.fd);
    }
    SSL_CTX_free(context);
}

} // namespace

// SPDX-License-Identifier: MIT
// HTTPS: the certificate and key (re-read when they change), and each connection's TLS session,
// sending straight from the shared frames.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/base/ThreadSafety.h"
#include "platform/net/Winsock.h"

struct ssl_ctx_st;
struct ssl_st;

// One connection's TLS session over its non-blocking socket.
class CTlsStream {
public:
    enum class Progress { Done, Again, Failed };

    explicit CTlsStream(ssl_st* ssl) : m_ssl(ssl) {}
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;
    ~CTlsStream();

    // Moves the server's handshake on as far as the socket allows now.
    Progress Handshake();
    // As SendSome: the pieces from byte skip on, encrypted in records straight from them; the
    // bytes taken now (0 when the socket has no room), or SOCKET_ERROR. A record the socket had
    // no room for is kept by the session and finished on the next call, which must pass the
    // same pieces and skip (the frames are shared and never change, so they do).
    long Send(const iovec* pieces, int count, size_t skip);
    // As ReceiveSome: the bytes of the request read now, kReceiveEnded, or SOCKET_ERROR.
    long Receive(char* buffer, size_t length);
    // Tells the peer that the answer is whole (close_notify), without waiting for its own.
    void Shutdown();

private:
    ssl_st* m_ssl;
    // The length of the last record asked for that the socket had no room for.
    int m_retry = 0;
};

// The server's certificate chain and key, from PEM files. Any thread may start sessions; the
// files are looked at again now and then (Refresh), and a renewed pair serves the handshakes
// after, while sessions under way keep the pair they began with.
class CTlsContext {
public:
    using Tell = std::function<void(const std::string& line)>;

    // Null with why (naming the file and the cause) when the pair cannot serve.
    static std::unique_ptr<CTlsContext> Load(const std::string& certificate, const std::string& key,
                                             std::string& why);
    CTlsContext(const CTlsContext&) = delete;
    CTlsContext& operator=(const CTlsContext&) = delete;
    ~CTlsContext();

    // A session for the accepted socket s, or null.
    std::unique_ptr<CTlsStream> Start(SOCKET s) const;
    // Re-reads the pair when either file changed since it was last read; a pair that cannot
    // serve leaves the one before, with a warning.
    void Refresh(const Tell& tell);

private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const Stamp& other) const;
    };

    CTlsContext(std::string certificate, std::string key)
        : m_certificate(std::move(certificate)), m_key(std::move(key)) {}
    static ssl_ctx_st* Make(const std::string& certificate, const std::string& key,
                            std::string& why);
    bool StampsNow(Stamp& certificate, Stamp& key) const;

    const std::string m_certificate;
    const std::string m_key;
    Stamp m_certificateStamp;
    Stamp m_keyStamp;
    // Guards m_context: replaced by Refresh, used by Start on any thread.
    mutable platform::Mutex m_lock;
    ssl_ctx_st* m_context ORVELLE_GUARDED_BY(m_lock) = nullptr;
};

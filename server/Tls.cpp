// SPDX-License-Identifier: MIT
// CTlsContext and CTlsStream over OpenSSL: TLS 1.2 and 1.3 with the library's default ciphers,
// ALPN http/1.1, over a socket BIO of our own.
#include "server/Tls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <fcntl.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

// The most one record holds, and so one SSL_write asks for.
constexpr size_t kRecord = 16384;

std::string LastError() {
    char text[256];
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown error";
    }
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Only HTTP/1.1 is spoken: a client that offers it gets it; one offering only others goes on
// without ALPN.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, kHttp11, sizeof kHttp11, in, inLength) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// The sessions' own way to the socket: never waiting, and never raising SIGPIPE on a peer gone
// (OpenSSL's socket BIO writes with write(), which would end the program then).
int SocketWrite(BIO* bio, const char* data, int length) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int SocketRead(BIO* bio, char* data, int length) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = recv(fd, data, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

long SocketControl(BIO* bio, int command, long, void* out) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_C_GET_FD:
        if (out != nullptr) {
            *static_cast<int*>(out) =
                static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
        }
        return static_cast<long>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    default:
        return 0;
    }
}

int SocketCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvelle socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, SocketWrite);
            BIO_meth_set_read(m, SocketRead);
            BIO_meth_set_ctrl(m, SocketControl);
            BIO_meth_set_create(m, SocketCreate);
        }
        return m;
    }();
    return method;
}

} // namespace

CTlsStream::~CTlsStream() {
    SSL_free(m_ssl);
}

CTlsStream::Progress CTlsStream::Handshake() {
    const int result = SSL_accept(m_ssl);
    if (result == 1) {
        return Progress::Done;
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        return Progress::Again;
    }
    ERR_clear_error();
    return Progress::Failed;
}

long CTlsStream::Send(const iovec* pieces, int count, size_t skip) {
    size_t taken = 0;
    size_t start = 0;
    for (int i = 0; i < count; ++i) {
        const size_t length = pieces[i].iov_len;
        if (skip + taken >= start + length) {
            start += length;
            continue;
        }
        const size_t offset = skip + taken - start;
        const char* data = static_cast<const char*>(pieces[i].iov_base) + offset;
        // A record the socket had no room for is asked for again as it was.
        const int ask =
            m_retry > 0 ? m_retry : static_cast<int>(std::min(length - offset, kRecord));
        const int n = SSL_write(m_ssl, data, ask);
        if (n <= 0) {
            const int error = SSL_get_error(m_ssl, n);
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
                m_retry = ask;
                return static_cast<long>(taken);
            }
            ERR_clear_error();
            return SOCKET_ERROR;
        }
        m_retry = 0;
        taken += static_cast<size_t>(n);
        // The same piece again if it is not done.
        if (skip + taken < start + length) {
            --i;
        } else {
            start += length;
        }
    }
    return static_cast<long>(taken);
}

long CTlsStream::Receive(char* buffer, size_t length) {
    const int n = SSL_read(m_ssl, buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    if (n > 0) {
        return n;
    }
    const int error = SSL_get_error(m_ssl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        return 0;
    }
    ERR_clear_error();
    return error == SSL_ERROR_ZERO_RETURN ? kReceiveEnded : SOCKET_ERROR;
}

void CTlsStream::Shutdown() {
    if (m_retry == 0 && SSL_is_init_finished(m_ssl)) {
        SSL_shutdown(m_ssl);
    }
    ERR_clear_error();
}

bool CTlsContext::Stamp::operator==(const Stamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

std::unique_ptr<CTlsContext> CTlsContext::Load(const std::string& certificate,
                                               const std::string& key, std::string& why) {
    std::unique_ptr<CTlsContext> context(new CTlsContext(certificate, key));
    context->StampsNow(context->m_certificateStamp, context->m_keyStamp);
    SSL_CTX* made = Make(certificate, key, why);
    if (made == nullptr) {
        return nullptr;
    }
    {
        // Nobody else sees it yet; taken so the lock is the one way to it.
        platform::MutexLock lock(context->m_lock);
        context->m_context = made;
    }
    return context;
}

CTlsContext::~CTlsContext() {
    SSL_CTX_free(m_context);
}

ssl_ctx_st* CTlsContext::Make(const std::string& certificate, const std::string& key,
                              std::string& why) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        why = "cannot set up TLS: " + LastError();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Records are written straight from the shared frames, a piece at a time; an idle session
    // keeps no buffers.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_alpn_select_cb(context, SelectAlpn, nullptr);
    if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1) {
        why = "the TLS certificate " + certificate + " cannot be used: " + LastError();
    } else if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        why = "the TLS key " + key + " cannot be used: " + LastError();
    } else if (SSL_CTX_check_private_key(context) != 1) {
        why = "the TLS key " + key + " does not belong to the certificate " + certificate;
    } else {
        return context;
    }
    ERR_clear_error();
    SSL_CTX_free(context);
    return nullptr;
}

bool CTlsContext::StampsNow(Stamp& certificate, Stamp& key) const {
    struct stat status {};
    const auto take = [&status](const std::string& path, Stamp& stamp) {
        if (stat(path.c_str(), &status) != 0) {
            return false;
        }
        stamp = {status.st_dev, status.st_ino, status.st_size, status.st_mtim};
        return true;
    };
    return take(m_certificate, certificate) && take(m_key, key);
}

std::unique_ptr<CTlsStream> CTlsContext::Start(SOCKET s) const {
    // The session reads and writes the socket itself: never waiting, as the sender never does.
    const int flags = fcntl(static_cast<int>(s), F_GETFL);
    if (flags < 0 || fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK) != 0) {
        return nullptr;
    }
    SSL* ssl = nullptr;
    {
        platform::MutexLock lock(m_lock);
        ssl = SSL_new(m_context);
    }
    BIO* bio = SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
    if (ssl == nullptr || bio == nullptr) {
        BIO_free(bio);
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(s)));
    // The session owns the BIO from here; the socket stays the caller's.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    try {
        return std::make_unique<CTlsStream>(ssl);
    } catch (const std::bad_alloc&) {
        SSL_free(ssl);
        return nullptr;
    }
}

void CTlsContext::Refresh(const Tell& tell) {
    Stamp certificate;
    Stamp key;
    if (!StampsNow(certificate, key) || (certificate == m_certificateStamp && key == m_keyStamp)) {
        return;
    }
    m_certificateStamp = certificate;
    m_keyStamp = key;
    std::string why;
    SSL_CTX* renewed = Make(m_certificate, m_key, why);
    if (renewed == nullptr) {
        // A renewal half written (the certificate before its key) is taken once both are in.
        tell(why + "; the certificate loaded before is kept");
        return;
    }
    SSL_CTX* old = nullptr;
    {
        platform::MutexLock lock(m_lock);
        old = m_context;
        m_context = renewed;
    }
    // Sessions under way hold their own reference to the old one.
    SSL_CTX_free(old);
    tell("the TLS certificate " + m_certificate + " was loaded again");
}

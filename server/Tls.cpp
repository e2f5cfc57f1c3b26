// SPDX-License-Identifier: MIT
// CTlsContext and CTlsStream over OpenSSL: TLS 1.2 and 1.3 with the library's default ciphers,
// ALPN http/1.1, and the kernel's TLS when this machine has it.
#include "server/Tls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>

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

// Whether the kernel can take over the records' encryption (its "tls" upper layer is loaded).
bool KernelTls() {
    std::ifstream ulp("/proc/sys/net/ipv4/tcp_available_ulp");
    const std::string text((std::istreambuf_iterator<char>(ulp)), std::istreambuf_iterator<char>());
    return text.find("tls") != std::string::npos;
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
    context->m_context = Make(certificate, key, why);
    if (context->m_context == nullptr) {
        return nullptr;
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
    uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE;
    if (KernelTls()) {
        options |= SSL_OP_ENABLE_KTLS;
    }
    SSL_CTX_set_options(context, options);
    // Records are written straight from the shared frames, a piece at a time; an idle session
    // keeps no buffers.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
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
        std::lock_guard<std::mutex> lock(m_lock);
        ssl = SSL_new(m_context);
    }
    if (ssl == nullptr || SSL_set_fd(ssl, static_cast<int>(s)) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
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
    if (!StampsNow(certificate, key) ||
        (certificate == m_certificateStamp && key == m_keyStamp)) {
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
        std::lock_guard<std::mutex> lock(m_lock);
        old = m_context;
        m_context = renewed;
    }
    // Sessions under way hold their own reference to the old one.
    SSL_CTX_free(old);
    tell("the TLS certificate " + m_certificate + " was loaded again");
}

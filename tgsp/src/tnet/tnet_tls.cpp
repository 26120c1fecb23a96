#include "tnet_tls.h"

#include "tcore_errors.h"
#include "tcore_log.h"
#include "tnet_sock.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>

namespace {

const unsigned char kSessionContext[] = "sealdesk";

// The text for a failed TLS call: the oldest queued OpenSSL error, or the
// system error of a failed socket call. Empties the error queue, so the
// next call's result is not read against a stale error.
std::string errorText(int code, int sysErr) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        return text;
    }
    if (code == SSL_ERROR_SYSCALL) return sysErr != 0 ? strerror(sysErr) : "connection closed";
    return "no detail";
}

}  // namespace

SSL_CTX *tnet_tlsctx_new(X509 *cert, EVP_PKEY *key, const char **failure) {
    const char *unused;
    if (!failure) failure = &unused;
    *failure = nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    // SSL 3.0, TLS 1.0 and 1.1 have known weaknesses and no browser offers
    // only them any more.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        *failure = TNET_TLS_FAIL_CTX;
        return nullptr;
    }
    // Pages connect anew for every call: resumption saves the signature of
    // each full handshake. A peer that just closes the TCP connection is a
    // closed connection (as with a plain socket), not a TLS error.
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    const char *fail = nullptr;
    if (!cert || SSL_CTX_use_certificate(ctx, cert) != 1) fail = TNET_TLS_FAIL_CERT;
    else if (!key || SSL_CTX_use_PrivateKey(ctx, key) != 1) fail = TNET_TLS_FAIL_KEY;
    else if (SSL_CTX_check_private_key(ctx) != 1) fail = TNET_TLS_FAIL_CHECK;
    else if (SSL_CTX_set_cipher_list(ctx, "DEFAULT") != 1 ||
             SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1)
        fail = TNET_TLS_FAIL_CTX;
    if (fail) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        *failure = fail;
        return nullptr;
    }
    // Writes may stop part-way on a full socket and go on from where they
    // stopped.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

std::unique_ptr<tnet_tlstransport> tnet_tlstransport::accept(SSL_CTX *ctx, int sd) {
    if (sd < 0) return nullptr;
    if (tnet_sock_setNonBlocking(sd) != 0) {
        tnet_sock_logError("ioctlsocket");
        ::close(sd);
        return nullptr;
    }
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl || SSL_set_fd(ssl, sd) != 1) {
        TCORE_LOG("SSL_new failed,");
        SSL_free(ssl);
        ERR_clear_error();
        ::close(sd);
        return nullptr;
    }
    return std::unique_ptr<tnet_tlstransport>(new tnet_tlstransport(ssl, sd));
}

bool tnet_tlstransport::noteWouldBlock(int code) {
    if (code == SSL_ERROR_WANT_READ) needs_ = POLLIN;
    else if (code == SSL_ERROR_WANT_WRITE) needs_ = POLLOUT;
    else return false;
    return true;
}

int tnet_tlstransport::handshake() {
    if (handshaken_) return 1;
    if (failed_ || !ssl_) return TNET_ERR_TLS_HANDSHAKE;
    ERR_clear_error();
    errno = 0;
    needs_ = 0;
    int r = SSL_accept(ssl_);
    if (r == 1) {
        handshaken_ = true;
        TCORE_LOG("SSL_accept,");
        return 1;
    }
    int sysErr = errno;
    int code = SSL_get_error(ssl_, r);
    if (noteWouldBlock(code)) return 0;
    failed_ = true;
    std::string why = errorText(code, sysErr);
    TCORE_LOG("SSL_accept failed,");
    TCORE_LOG("SSL_accept error %d (%s)", code, why.c_str());
    return TNET_ERR_TLS_HANDSHAKE;
}

int tnet_tlstransport::pending() const {
    return ssl_ && handshaken_ && !failed_ && SSL_has_pending(ssl_) ? 1 : 0;
}

int tnet_tlstransport::receive(tcore_datanode *node, int room) {
    if (!node) return TCORE_ERR_ARG;
    int h = handshake();
    if (h == 0) return TNET_ERR_WOULDBLOCK;
    if (h < 0 || failed_) return TNET_ERR_RECV;
    if (room < 1) return TNET_ERR_WOULDBLOCK;
    unsigned char buf[TNET_TLS_READ_SIZE];
    int total = 0;
    needs_ = 0;
    while (room > 0) {
        ERR_clear_error();
        errno = 0;
        int want = room < TNET_TLS_READ_SIZE ? room : TNET_TLS_READ_SIZE;
        int n = SSL_read(ssl_, buf, want);
        if (n > 0) {
            tcore_datanode_append(node, buf, n);
            total += n;
            room -= n;
            continue;
        }
        int sysErr = errno;
        int code = SSL_get_error(ssl_, n);
        if (noteWouldBlock(code)) return total > 0 ? total : TNET_ERR_WOULDBLOCK;
        if (code == SSL_ERROR_ZERO_RETURN) return 0;
        failed_ = true;
        std::string why = errorText(code, sysErr);
        TCORE_LOG("SSL_read failed %d (%s)", code, why.c_str());
        return TNET_ERR_RECV;
    }
    return total;
}

int tnet_tlstransport::sendSome(const void *data, int len) {
    if (!data || len < 1) return TCORE_ERR_ARG;
    if (!ssl_ || !handshaken_ || failed_) return TNET_ERR_SEND;
    ERR_clear_error();
    errno = 0;
    needs_ = 0;
    int n = SSL_write(ssl_, data, len);
    if (n > 0) return n;
    int sysErr = errno;
    int code = SSL_get_error(ssl_, n);
    if (noteWouldBlock(code)) return TNET_ERR_WOULDBLOCK;
    failed_ = true;
    std::string why = errorText(code, sysErr);
    TCORE_LOG("SSL_write failed %d (%s)", code, why.c_str());
    return TNET_ERR_SEND;
}

// The close notification, once: one call, the peer's answer is not
// awaited; nothing when the handshake did not complete or the connection
// failed.
void tnet_tlstransport::sayGoodbye() {
    if (saidGoodbye_) return;
    saidGoodbye_ = true;
    if (!handshaken_ || failed_) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

void tnet_tlstransport::endOutput() {
    if (!ssl_ || saidGoodbye_) return;
    sayGoodbye();
    shutdown(fd_, SHUT_WR);
}

void tnet_tlstransport::close() {
    if (!ssl_) return;
    sayGoodbye();
    SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int tnet_tlstransport::drain() { return ssl_ ? tnet_sock_discard(fd_) : TNET_ERR_RECV; }

#include "tnet_tls.h"

#include "tcore_errors.h"
#include "tcore_log.h"
#include "tcore_mem.h"
#include "tnet_sock.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>

struct tnet_tlsconn {
    SSL *ssl;
    int fd;
    short events;    // what the TLS layer needs after the last would-block; 0: the call's own direction
    bool handshaken;
    bool failed;     // a fatal TLS error: no more I/O, no close notification
};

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

// Waits for the events the connection asked for, up to the send time-out.
bool waitReady(tnet_tlsconn *c) {
    int ms = tnet_sockserver_getSendTimeout();
    if (ms <= 0) return false;
    struct pollfd p {};
    p.fd = c->fd;
    p.events = c->events;
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (c->events | POLLHUP | POLLERR));
}

// Records what a would-block waits for; false when `code` is no would-block.
bool noteWouldBlock(tnet_tlsconn *c, int code) {
    if (code == SSL_ERROR_WANT_READ) c->events = POLLIN;
    else if (code == SSL_ERROR_WANT_WRITE) c->events = POLLOUT;
    else return false;
    return true;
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

tnet_tlsconn *tnet_tlsconn_new(SSL_CTX *ctx, int sd) {
    if (sd < 0) return nullptr;
    if (tnet_sock_setNonBlocking(sd) != 0) {
        tnet_sock_logError("ioctlsocket");
        close(sd);
        return nullptr;
    }
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl || SSL_set_fd(ssl, sd) != 1) {
        TCORE_LOG("SSL_new failed,");
        SSL_free(ssl);
        ERR_clear_error();
        close(sd);
        return nullptr;
    }
    auto *c = static_cast<tnet_tlsconn *>(tcore_zalloc(sizeof(tnet_tlsconn)));
    c->ssl = ssl;
    c->fd = sd;
    return c;
}

int tnet_tlsconn_handshake(tnet_tlsconn *c) {
    if (!c) return TCORE_ERR_ARG;
    if (c->handshaken) return 1;
    if (c->failed) return TNET_ERR_TLS_HANDSHAKE;
    ERR_clear_error();
    errno = 0;
    c->events = 0;
    int r = SSL_accept(c->ssl);
    if (r == 1) {
        c->handshaken = true;
        TCORE_LOG("SSL_accept,");
        return 1;
    }
    int sysErr = errno;
    int code = SSL_get_error(c->ssl, r);
    if (noteWouldBlock(c, code)) return 0;
    c->failed = true;
    std::string why = errorText(code, sysErr);
    TCORE_LOG("SSL_accept failed,");
    TCORE_LOG("SSL_accept error %d (%s)", code, why.c_str());
    return TNET_ERR_TLS_HANDSHAKE;
}

int tnet_tlsconn_fd(const tnet_tlsconn *c) { return c ? c->fd : -1; }

short tnet_tlsconn_pollEvents(const tnet_tlsconn *c) { return c ? c->events : 0; }

int tnet_tlsconn_pending(const tnet_tlsconn *c) {
    return c && c->handshaken && !c->failed && SSL_has_pending(c->ssl) ? 1 : 0;
}

int tnet_tlsconn_recv(tnet_tlsconn *c, tcore_datanode *node, int room) {
    if (!c || !node || room < 1) return TCORE_ERR_ARG;
    if (!c->handshaken || c->failed) return TNET_ERR_TLS_STATE;
    unsigned char buf[TNET_TLS_READ_SIZE];
    int total = 0;
    c->events = 0;
    while (room > 0) {
        ERR_clear_error();
        errno = 0;
        int want = room < TNET_TLS_READ_SIZE ? room : TNET_TLS_READ_SIZE;
        int n = SSL_read(c->ssl, buf, want);
        if (n > 0) {
            tcore_datanode_append(node, buf, n);
            total += n;
            room -= n;
            continue;
        }
        int sysErr = errno;
        int code = SSL_get_error(c->ssl, n);
        if (noteWouldBlock(c, code)) return total > 0 ? total : TNET_ERR_WOULDBLOCK;
        if (code == SSL_ERROR_ZERO_RETURN) return 0;
        c->failed = true;
        std::string why = errorText(code, sysErr);
        TCORE_LOG("SSL_read failed %d (%s)", code, why.c_str());
        return TNET_ERR_RECV;
    }
    return total;
}

int tnet_tlsconn_sendAll(tnet_tlsconn *c, const void *data, int len) {
    if (!c || !data || len < 1) return TCORE_ERR_ARG;
    if (!c->handshaken || c->failed) return TNET_ERR_TLS_STATE;
    const auto *p = static_cast<const unsigned char *>(data);
    int sent = 0;
    while (sent < len) {
        ERR_clear_error();
        errno = 0;
        c->events = 0;
        int n = SSL_write(c->ssl, p + sent, len - sent);
        if (n > 0) {
            sent += n;
            continue;
        }
        int sysErr = errno;
        int code = SSL_get_error(c->ssl, n);
        if (noteWouldBlock(c, code)) {
            if (waitReady(c)) continue;
            return sent > 0 ? sent : TNET_ERR_WOULDBLOCK;
        }
        c->failed = true;
        std::string why = errorText(code, sysErr);
        TCORE_LOG("SSL_write failed %d (%s)", code, why.c_str());
        return TNET_ERR_SEND;
    }
    return sent;
}

int tnet_tlsconn_send(tnet_tlsconn *c, const void *data, int len) {
    if (!c || !data || len < 1) return TCORE_ERR_ARG;
    if (!c->handshaken || c->failed) return TNET_ERR_TLS_STATE;
    ERR_clear_error();
    errno = 0;
    c->events = 0;
    int n = SSL_write(c->ssl, data, len);
    if (n > 0) return n;
    int sysErr = errno;
    int code = SSL_get_error(c->ssl, n);
    if (noteWouldBlock(c, code)) return TNET_ERR_WOULDBLOCK;
    c->failed = true;
    std::string why = errorText(code, sysErr);
    TCORE_LOG("SSL_write failed %d (%s)", code, why.c_str());
    return TNET_ERR_SEND;
}

void tnet_tlsconn_shutdown(tnet_tlsconn *c) {
    if (!c || !c->handshaken || c->failed) return;
    ERR_clear_error();
    SSL_shutdown(c->ssl);
    ERR_clear_error();
}

void tnet_tlsconn_free(tnet_tlsconn *c) {
    if (!c) return;
    SSL_free(c->ssl);
    if (c->fd >= 0) close(c->fd);
    free(c);
}

// ---- as a transport ----

int tnet_tlstransport::receive(tcore_datanode *node, int room) {
    if (!node) return TCORE_ERR_ARG;
    int h = handshake();
    if (h == 0) return TNET_ERR_WOULDBLOCK;
    if (h < 0) return TNET_ERR_RECV;
    if (room < 1) return TNET_ERR_WOULDBLOCK;
    int r = tnet_tlsconn_recv(c_, node, room);
    return r == TNET_ERR_TLS_STATE ? TNET_ERR_RECV : r;
}

int tnet_tlstransport::wait(int timeoutMs) {
    if (!c_) return TNET_ERR_RECV;
    if (tnet_tlsconn_pending(c_)) return 1;
    struct pollfd p {};
    p.fd = c_->fd;
    p.events = c_->events ? c_->events : POLLIN;
    int r = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno == EINTR) return 1;
    tnet_sock_logError("poll");
    return TNET_ERR_RECV;
}

int tnet_tlstransport::send(const void *data, int len) { return tnet_tlsconn_sendAll(c_, data, len); }

int tnet_tlstransport::sendSome(const void *data, int len) {
    int r = tnet_tlsconn_send(c_, data, len);
    return r == TNET_ERR_TLS_STATE ? TNET_ERR_SEND : r;
}

void tnet_tlstransport::close() {
    if (!c_) return;
    if (!saidGoodbye_) tnet_tlsconn_shutdown(c_);
    tnet_tlsconn_free(c_);
    c_ = nullptr;
}

int tnet_tlstransport::fd() const { return c_ ? c_->fd : -1; }

short tnet_tlstransport::needs() const { return tnet_tlsconn_pollEvents(c_); }

int tnet_tlstransport::handshake() {
    if (!c_) return TNET_ERR_TLS_HANDSHAKE;
    int r = tnet_tlsconn_handshake(c_);
    return r < 0 ? TNET_ERR_TLS_HANDSHAKE : r;
}

int tnet_tlstransport::pending() const { return tnet_tlsconn_pending(c_); }

void tnet_tlstransport::endOutput() {
    if (!c_ || saidGoodbye_) return;
    saidGoodbye_ = true;
    tnet_tlsconn_shutdown(c_);
    shutdown(c_->fd, SHUT_WR);
}

int tnet_tlstransport::drain() { return c_ ? tnet_sock_discard(c_->fd) : TNET_ERR_RECV; }

// TLS server transport: the server context and one connection over an
// accepted socket, all non-blocking.
//
// Nothing here waits for a peer: the handshake, reads and writes advance
// as far as the socket allows, so one silent or slow client cannot hold the
// others. The caller polls and bounds each connection in time, the
// handshake included (a handshake is a round trip or two: a connection that
// is not through it within the request idle bound is dropped).
//
// Log lines (library log): "SSL_new failed,", "SSL_accept failed,",
// "SSL_accept,", "SSL_read failed %d (%s)", "SSL_write failed %d (%s)".
#pragma once
#include "tcore_datanode.h"
#include "tnet_errors.h"
#include "tnet_transport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

// Application data is read in pieces of at most this many bytes.
#define TNET_TLS_READ_SIZE 16384

// Start-up failures of the context, as the server reports them.
#define TNET_TLS_FAIL_CTX   "SSL_CTX fail,Unable to start service"
#define TNET_TLS_FAIL_CERT  "Certificate of configuration fail,Unable to start service"
#define TNET_TLS_FAIL_KEY   "key of configuration fail,Unable to start service"
#define TNET_TLS_FAIL_CHECK "Check key fail,Unable to start service"

// New server context: TLS 1.2 and 1.3 only, no client certificate, session
// resumption by tickets (TLS 1.2 and 1.3), cipher list "DEFAULT", the
// certificate and key given (both stay the caller's: the context takes its
// own references). A peer that closes the TCP connection without a TLS
// close notification reads as closed, not as an error. Returns the
// context (SSL_CTX_free), or null with one of the TNET_TLS_FAIL_ texts in
// *failure (when failure is not null).
SSL_CTX *tnet_tlsctx_new(X509 *cert, EVP_PKEY *key, const char **failure);

// A TLS connection as a transport (tnet_transport.h): the request service
// serves it exactly like a plain socket.
//   handshake   advances the server handshake as far as the socket allows:
//               1 once complete (logged "SSL_accept,", once), 0 while it
//               waits for the peer, TNET_ERR_TLS_HANDSHAKE when it failed
//               (logged "SSL_accept failed,"; for good, and no close
//               notification is sent)
//   receive     advances the handshake first when it is not complete
//               (TNET_ERR_WOULDBLOCK while it waits, TNET_ERR_RECV when it
//               failed), then reads the application data available now,
//               in pieces of TNET_TLS_READ_SIZE, at most `room` bytes; a
//               read error is logged "SSL_read failed %d (%s)" with the TLS
//               error code and its text, and fails the connection for good
//   sendSome    one TLS write of what the connection takes now
//               (TNET_ERR_SEND, logged "SSL_write failed %d (%s)", when it
//               failed or the handshake is not complete)
//   needs       POLLIN or POLLOUT when the TLS layer must read to go on or
//               write to go on (want-read / want-write), else 0
//   pending     1 while TLS holds received bytes the socket no longer shows
//   endOutput   the close notification, then the end of the sending side
//   drain       reads the socket's raw bytes away (after the answer)
//   close       the close notification (when the connection is sound and it
//               was not sent yet), then the socket is closed
class tnet_tlstransport final : public tnet_transport {
public:
    // A connection over the accepted socket `sd`, which it owns from now on
    // (switched to non-blocking; closed with the transport, or here on
    // failure). Null when the TLS object cannot be made (logged "SSL_new
    // failed,") or the socket cannot be made non-blocking.
    static std::unique_ptr<tnet_tlstransport> accept(SSL_CTX *ctx, int sd);
    ~tnet_tlstransport() override { close(); }
    tnet_tlstransport(const tnet_tlstransport &) = delete;
    tnet_tlstransport &operator=(const tnet_tlstransport &) = delete;

    int receive(tcore_datanode *node, int room) override;
    void close() override;
    int fd() const override { return fd_; }
    short needs() const override { return needs_; }
    int handshake() override;
    int pending() const override;
    int sendSome(const void *data, int len) override;
    void endOutput() override;
    int drain() override;

private:
    tnet_tlstransport(SSL *ssl, int fd) : ssl_(ssl), fd_(fd) {}
    // Records what a would-block waits for; false when `code` is none.
    bool noteWouldBlock(int code);
    void sayGoodbye();

    SSL *ssl_;
    int fd_;
    short needs_ = 0;       // what the TLS layer needs after the last would-block
    bool handshaken_ = false;
    bool failed_ = false;   // a fatal TLS error: no more I/O, no close notification
    bool saidGoodbye_ = false;
};

// TLS server transport: the server context and one connection over an
// accepted socket, all non-blocking.
//
// Nothing here waits for a peer except tnet_tlsconn_sendAll (which waits for
// room like tnet_sockserver_sendAll): the handshake and reads advance on
// poll readiness, so one silent or slow client cannot hold the others. The
// caller bounds each connection in time, the handshake included (a
// handshake is a round trip or two: a connection that is not through it
// within the request idle bound is dropped).
//
// A connection offers the same three operations as a plain socket, with
// the same results: receive into a data node (tnet_tlsconn_recv, as
// tnet_sock_recvAll), send everything (tnet_tlsconn_sendAll, as
// tnet_sockserver_sendAll), close (tnet_tlsconn_shutdown then
// tnet_tlsconn_free).
//
// Log lines (library log): "SSL_new failed,", "SSL_accept failed,",
// "SSL_accept,", "SSL_read failed %d (%s)".
#pragma once
#include "tcore_datanode.h"
#include "tnet_errors.h"
#include "tnet_transport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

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

struct tnet_tlsconn;

// A TLS connection over the accepted socket `sd`, which it owns from now on
// (switched to non-blocking; closed by tnet_tlsconn_free, or here on
// failure). Null when the TLS object cannot be made (logged "SSL_new
// failed,") or the socket cannot be made non-blocking.
tnet_tlsconn *tnet_tlsconn_new(SSL_CTX *ctx, int sd);

// Advances the server handshake as far as the socket allows. Returns 1 when
// it is complete (logged "SSL_accept,"; also on later calls), 0 when it
// waits for the peer (poll the descriptor for tnet_tlsconn_pollEvents),
// -180021 when it failed (logged "SSL_accept failed,": drop the connection
// without shutdown), -10002 for a null connection.
int tnet_tlsconn_handshake(tnet_tlsconn *c);

// The socket, for poll; -1 for null.
int tnet_tlsconn_fd(const tnet_tlsconn *c);

// What the TLS layer waits for after the last call that returned 0
// (handshake) or -180013 (recv, send, sendAll): POLLIN or POLLOUT; 0 when
// that call's own direction applies (also before any call).
short tnet_tlsconn_pollEvents(const tnet_tlsconn *c);

// 1 when the TLS layer holds received bytes that the socket no longer
// shows to poll (a read cut short by `room`); read again before polling.
int tnet_tlsconn_pending(const tnet_tlsconn *c);

// Reads the application data available now into node, at most `room`
// bytes (so one read cannot carry a request past its bound). Call it once
// right after the handshake completes, then on readiness. Returns:
//   > 0      bytes appended, nothing more available for now (or room used up);
//   0        the peer closed (close notification or end of stream; bytes
//            received earlier in this call stay in the node);
//   -180013  nothing available yet (poll for tnet_tlsconn_pollEvents);
//   -180015  TLS read error (logged "SSL_read failed %d (%s)" with the TLS
//            error code and its text);
//   -180022  handshake not complete, or the connection failed before;
//   -10002   null connection or node, or room < 1.
int tnet_tlsconn_recv(tnet_tlsconn *c, tcore_datanode *node, int room);

// Sends len bytes, waiting (poll) up to the send time-out of
// tnet_sockserver_setSendTimeout whenever the socket cannot take more.
// Returns len; 0 < n < len when the wait ran out after n bytes; -180013
// when it ran out before any; -180016 TLS write error (logged "SSL_write
// failed %d (%s)"); -180022 handshake not complete or failed before; -10002
// null connection or data, or len < 1.
int tnet_tlsconn_sendAll(tnet_tlsconn *c, const void *data, int len);

// Sends what the connection takes of the len bytes now, without waiting.
// Returns the count taken (> 0; call again with the rest); -180013 when it
// takes nothing now (poll for tnet_tlsconn_pollEvents, then call again with
// the same bytes); -180016 TLS write error (logged "SSL_write failed %d
// (%s)"); -180022 handshake not complete or failed before; -10002 null
// connection or data, or len < 1.
int tnet_tlsconn_send(tnet_tlsconn *c, const void *data, int len);

// Sends the TLS close notification (one call; the peer's answer is not
// awaited). Nothing happens when the handshake did not complete or the
// connection failed.
void tnet_tlsconn_shutdown(tnet_tlsconn *c);

// Closes the socket and frees the connection. Null is ignored.
void tnet_tlsconn_free(tnet_tlsconn *c);

// A TLS connection as a transport (tnet_transport.h): the request service
// serves it exactly like a plain socket. Owns the connection.
//   handshake   tnet_tlsconn_handshake (failure: TNET_ERR_TLS_HANDSHAKE)
//   receive     advances the handshake first when it is not complete
//               (TNET_ERR_WOULDBLOCK while it waits, TNET_ERR_RECV when it
//               failed), then tnet_tlsconn_recv
//   wait        returns at once while tnet_tlsconn_pending holds bytes
//   send        tnet_tlsconn_sendAll; sendSome: tnet_tlsconn_send
//   endOutput   the close notification, then the end of the sending side
//   close       the close notification (when the connection is sound and it
//               was not sent yet), then the socket is closed
class tnet_tlstransport final : public tnet_transport {
public:
    // Takes ownership of c (null is allowed and fails every call).
    explicit tnet_tlstransport(tnet_tlsconn *c) : c_(c) {}
    ~tnet_tlstransport() override { close(); }
    tnet_tlstransport(const tnet_tlstransport &) = delete;
    tnet_tlstransport &operator=(const tnet_tlstransport &) = delete;

    int receive(tcore_datanode *node, int room) override;
    int wait(int timeoutMs) override;
    int send(const void *data, int len) override;
    void close() override;
    int fd() const override;
    short needs() const override;
    int handshake() override;
    int pending() const override;
    int sendSome(const void *data, int len) override;
    void endOutput() override;
    int drain() override;

private:
    tnet_tlsconn *c_;
    bool saidGoodbye_ = false;
};

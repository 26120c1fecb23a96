// Transport: one accepted connection's byte stream as the request service
// reads and answers it, whatever carries it.
//
// The request reader only ever receives into a data node, sends one answer
// and closes. tnet_socktransport below does that over a plain socket; the
// TLS layer does the same over a TLS connection (tnet_tls.h), so the
// request service (which sits above this module) serves both alike and
// never touches a socket itself.
//
// Nothing here waits: a loop that serves many connections polls fd() and
// calls handshake, receive, sendSome, endOutput and drain. What it polls
// for is the caller's choice, never the transport's: the direction of the
// call that would block (POLLIN to read, POLLOUT to send), unless needs()
// says the transport's own layer must go the other way first.
//
// One transport serves one connection from one thread; it is not shared.
#pragma once
#include "tcore_datanode.h"
#include "tnet_errors.h"

#include <poll.h>

class tnet_transport {
public:
    virtual ~tnet_transport() = default;

    // Appends what has arrived to node, at most `room` bytes (so a reader can
    // hold a request to its size limit), without waiting. Returns:
    //   > 0                  bytes appended (more, or the peer's end, may
    //                        still be waiting: the descriptor then stays
    //                        readable for a poll);
    //   0                    the peer closed its side (bytes appended in this
    //                        call stay in the node);
    //   TNET_ERR_WOULDBLOCK  nothing has arrived yet, or room <= 0;
    //   TNET_ERR_RECV        the connection failed (logged);
    //   -10002               node is null.
    virtual int receive(tcore_datanode *node, int room) = 0;

    // Ends the connection (a TLS transport says goodbye first). Later calls
    // do nothing; the destructor calls it.
    virtual void close() = 0;

    // The descriptor to poll, -1 once closed.
    virtual int fd() const = 0;

    // What the transport's own layer waits for after the last handshake
    // that returned 0 or receive / sendSome that reported
    // TNET_ERR_WOULDBLOCK: POLLIN or POLLOUT when it must read in order to
    // go on (a TLS connection may have to read to send, or send to read),
    // 0 when the direction of that call itself applies (a plain socket,
    // always). Reset by every such call.
    virtual short needs() const { return 0; }

    // Advances the connection's own opening (the TLS handshake) as far as
    // the peer allows, without waiting. Returns 1 when the connection is
    // ready for receive (at once for a plain socket), 0 when it waits for
    // the peer (poll as the class comment says), TNET_ERR_TLS_HANDSHAKE when it failed
    // (drop the connection).
    virtual int handshake() { return 1; }

    // 1 when received bytes wait inside the transport where poll cannot see
    // them (a TLS record read only in part because receive's room ran
    // out): call receive again without polling. Else 0.
    virtual int pending() const { return 0; }

    // Sends as much of the len bytes as the connection takes now. Returns
    // the count taken (> 0); TNET_ERR_WOULDBLOCK when it takes nothing now
    // (poll for POLLOUT or needs(), then call again with the bytes not yet
    // taken); TNET_ERR_SEND when the connection failed; -10002 for null
    // data or len < 1.
    virtual int sendSome(const void *data, int len) = 0;

    // After the last byte of the answer: says goodbye (a TLS close
    // notification) and ends the sending direction, so the peer reads the
    // end of the answer at once, while the receiving direction stays open.
    // Closing a socket that still holds unread bytes from the peer makes the
    // system reset the connection, which can destroy an answer the peer has
    // not read yet; drain reads such bytes away first. Later calls do
    // nothing. By default nothing happens.
    virtual void endOutput() {}

    // Reads and discards what the peer still sends once the answer is out,
    // before endOutput (to see whether anything follows the request) or
    // after it (until the peer closes). Returns
    // 0 when the peer has closed, TNET_ERR_WOULDBLOCK when nothing is there
    // now, the count discarded (> 0), TNET_ERR_RECV when the connection
    // failed. By default: closed.
    virtual int drain() { return 0; }
};

// A plain TCP (or any stream) socket. Takes ownership of the descriptor and
// closes it. Neither receiving nor sending blocks, whatever the socket's
// mode; receiving stops at the first read that leaves the socket empty (a
// short one).
class tnet_socktransport final : public tnet_transport {
public:
    explicit tnet_socktransport(int sd) : sd_(sd) {}
    ~tnet_socktransport() override { close(); }
    tnet_socktransport(const tnet_socktransport &) = delete;
    tnet_socktransport &operator=(const tnet_socktransport &) = delete;

    int receive(tcore_datanode *node, int room) override;
    void close() override;
    int fd() const override { return sd_; }
    int sendSome(const void *data, int len) override;
    void endOutput() override;
    int drain() override;

private:
    int sd_;
    bool outputEnded_ = false;
};

// Reads and discards what socket sd holds now, without waiting: 0 when the
// peer has closed, TNET_ERR_WOULDBLOCK when nothing is there, the count
// discarded (> 0; at most 64 KiB a call), TNET_ERR_RECV on failure.
int tnet_sock_discard(int sd);

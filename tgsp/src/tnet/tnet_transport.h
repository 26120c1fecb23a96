// Transport: one accepted connection's byte stream as the request service
// reads and answers it, whatever carries it.
//
// The request reader only ever receives into a data node, waits for more,
// sends one answer and closes. tnet_socktransport below does that over a
// plain socket; the TLS layer does the same over a TLS connection, so the
// request service (which sits above this module) serves both alike and
// never touches a socket itself.
//
// One transport serves one connection from one thread; it is not shared.
#pragma once
#include "tcore_datanode.h"
#include "tnet_errors.h"

class tnet_transport {
public:
    virtual ~tnet_transport() = default;

    // Appends what has arrived to node, at most `room` bytes (so a reader can
    // hold a request to its size limit), without waiting. Returns:
    //   > 0                  bytes appended (some may still be waiting);
    //   0                    the peer closed its side (bytes appended in this
    //                        call stay in the node);
    //   TNET_ERR_WOULDBLOCK  nothing has arrived yet, or room <= 0;
    //   TNET_ERR_RECV        the connection failed (logged);
    //   -10002               node is null.
    virtual int receive(tcore_datanode *node, int room) = 0;

    // Waits up to timeoutMs (>= 0) until receive has something to report
    // (bytes, the peer's end or a failure). Returns 1 when it is worth
    // calling receive again (also when a signal cut the wait short), 0 when
    // the time ran out, TNET_ERR_RECV when waiting itself failed.
    virtual int wait(int timeoutMs) = 0;

    // Sends all len bytes, waiting for room as tnet_sockserver_sendAll does.
    // Returns len; fewer when the peer stopped taking bytes; -10002 for
    // null data or len < 1; TNET_ERR_WOULDBLOCK when nothing could be sent
    // in time; TNET_ERR_SEND when the connection failed.
    virtual int send(const void *data, int len) = 0;

    // Ends the connection (a TLS transport says goodbye first). Later calls
    // do nothing; the destructor calls it.
    virtual void close() = 0;
};

// A plain TCP (or any stream) socket. Takes ownership of the descriptor and
// closes it. Receiving never blocks, whatever the socket's mode; sending
// honours the send time-out only on a non-blocking socket
// (tnet_sock_setNonBlocking), as servers make their accepted sockets.
class tnet_socktransport final : public tnet_transport {
public:
    explicit tnet_socktransport(int sd) : sd_(sd) {}
    ~tnet_socktransport() override { close(); }
    tnet_socktransport(const tnet_socktransport &) = delete;
    tnet_socktransport &operator=(const tnet_socktransport &) = delete;

    int receive(tcore_datanode *node, int room) override;
    int wait(int timeoutMs) override;
    int send(const void *data, int len) override;
    void close() override;

    // The descriptor, -1 once closed.
    int fd() const { return sd_; }

private:
    int sd_;
};

/*
 * Plain-socket transport: reads into a data node within a byte budget, single sends, a one-time
 * half close, and discarding of leftover input. Each recv and send passes MSG_DONTWAIT, so the
 * descriptor's blocking mode does not matter, and a full or empty socket comes back as
 * TNET_ERR_WOULDBLOCK for the caller's poll loop.
 */
#include "tnet_transport.h"

#include "tcore_errors.h"
#include "tnet_sock.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

int tnet_socktransport::receive(tcore_datanode *node, int room) {
    if (!node) return TCORE_ERR_ARG;
    char buf[TCORE_DATANODE_CHUNK];
    int total = 0;
    while (room > 0) {
        // Each read asks for the smaller of room and the buffer size: room 100 asks for 100 bytes.
        size_t want = room < static_cast<int>(sizeof buf) ? static_cast<size_t>(room) : sizeof buf;
        // MSG_DONTWAIT: a socket left in blocking mode must not stall the reader.
        ssize_t n = recv(sd_, buf, want, MSG_DONTWAIT);
        if (n > 0) {
            tcore_datanode_append(node, buf, static_cast<int>(n));
            total += static_cast<int>(n);
            room -= static_cast<int>(n);
            // Less than asked for: the socket is empty for now. What comes
            // later (or the peer's end) makes it readable again, so the
            // caller's poll finds it without one more recv here.
            if (static_cast<size_t>(n) < want) break;
            continue;
        }
        // The peer's end returns 0 even when bytes were appended earlier in this call; they stay
        // in the node.
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        tnet_sock_logError("recv");
        return TNET_ERR_RECV;
    }
    return total > 0 ? total : TNET_ERR_WOULDBLOCK;
}

void tnet_socktransport::close() {
    if (sd_ < 0) return;
    ::close(sd_);
    sd_ = -1;
}

int tnet_socktransport::sendSome(const void *data, int len) {
    if (!data || len < 1) return TCORE_ERR_ARG;
    for (;;) {
        ssize_t n = ::send(sd_, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TNET_ERR_WOULDBLOCK;
        // A send that moved no bytes is reported as would-block, so the caller waits and tries
        // again.
        if (n == 0) return TNET_ERR_WOULDBLOCK;
        tnet_sock_logError("send");
        return TNET_ERR_SEND;
    }
}

void tnet_socktransport::endOutput() {
    if (sd_ < 0 || outputEnded_) return;
    // The flag is set before the shutdown, so repeated calls half-close the socket only once.
    outputEnded_ = true;
    shutdown(sd_, SHUT_WR);
}

int tnet_socktransport::drain() { return tnet_sock_discard(sd_); }

int tnet_sock_discard(int sd) {
    if (sd < 0) return TNET_ERR_RECV;
    char buf[4096];
    int total = 0;
    // Reading stops once 64 KiB have been discarded, so a peer that keeps sending cannot hold the
    // caller here; the last read may carry the count up to 4095 bytes past it.
    while (total < 64 * 1024) {
        ssize_t n = recv(sd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int>(n);
            continue;
        }
        // End of stream returns 0 whatever was discarded before it.
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return TNET_ERR_RECV;
    }
    return total > 0 ? total : TNET_ERR_WOULDBLOCK;
}

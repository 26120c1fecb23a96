/*
 * Sends a whole buffer on a socket, waiting with poll whenever the socket cannot take more. The
 * wait uses one process-wide time-out, shared by every send and changed through the set/get pair.
 */
#include "tnet_sock.h"

#include "tcore_errors.h"
#include "tcore_log.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

static int g_sendTimeoutMs = 10000;

int tnet_sockserver_setSendTimeout(int ms) {
    int old = g_sendTimeoutMs;
    // A negative value becomes 0, which makes waitWritable give up at once, so a full socket ends
    // the send straight away; the old value is returned so the caller can put it back.
    g_sendTimeoutMs = ms < 0 ? 0 : ms;
    return old;
}

int tnet_sockserver_getSendTimeout(void) { return g_sendTimeoutMs; }

// Waits until the socket can take more bytes; false on time-out or error.
static bool waitWritable(int sock) {
    if (g_sendTimeoutMs <= 0) return false;
    struct pollfd p {};
    p.fd = sock;
    p.events = POLLOUT;
    int r;
    do {
        r = poll(&p, 1, g_sendTimeoutMs);
    } while (r < 0 && errno == EINTR);
    // POLLERR or POLLHUP without POLLOUT counts as not writable.
    return r > 0 && (p.revents & POLLOUT);
}

int tnet_sockserver_sendAll(int sock, const void *data, int len) {
    if (sock < 0 || !data || len < 1) return TCORE_ERR_ARG;
    const auto *p = static_cast<const char *>(data);
    int sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here rather than a signal.
        ssize_t n = send(sock, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            TCORE_LOG("%d send return 0, it's not a error, just a warning", sock);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (waitWritable(sock)) continue;
            // After partial progress the byte count is returned, smaller than len, so the caller
            // can tell the rest was not sent.
            return sent > 0 ? sent : TNET_ERR_WOULDBLOCK;
        }
        tnet_sock_logError("send");
        return TNET_ERR_SEND;
    }
    return sent;
}

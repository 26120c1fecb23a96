#include "tnet_peer.h"

#include "tcore_errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// TCP states as the kernel numbers them (include/net/tcp_states.h).
enum { kTcpListen = 10, kTcpTimeWait = 6 };

// An endpoint in the form the kernel reports it: family, address as four
// 32-bit words in network order (IPv4: the first word), port in host order.
struct Endpoint {
    int family = 0;
    uint32_t addr[4] = {};
    int port = 0;
};

bool toEndpoint(const sockaddr_storage &ss, Endpoint *e) {
    if (ss.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
        e->family = AF_INET;
        e->addr[0] = in->sin_addr.s_addr;
        e->port = ntohs(in->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        e->port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            e->family = AF_INET;
            memcpy(&e->addr[0], in6->sin6_addr.s6_addr + 12, 4);
        } else {
            e->family = AF_INET6;
            memcpy(e->addr, in6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

// A netlink socket to the socket diagnostics; -1 when there is none.
class DiagSocket {
public:
    DiagSocket() { fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }
    ~DiagSocket() {
        if (fd_ >= 0) close(fd_);
    }
    DiagSocket(const DiagSocket &) = delete;
    DiagSocket &operator=(const DiagSocket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool sendRequest(int fd, const inet_diag_req_v2 &r, bool dump) {
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 r;
    } req{};
    req.nlh.nlmsg_len = sizeof req;
    req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    req.nlh.nlmsg_seq = 1;
    req.r = r;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(sizeof req);
}

// Reads the answers to one request and hands each socket record to `take`
// (which returns true to stop early). Returns 0 when the answer ended
// (NLMSG_DONE, or the one record of an exact request), -1 on an error
// answer (no such socket) or a failed read. A stopped walk returns 0.
template <class Take>
int readAnswers(int fd, bool dump, Take take) {
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        // The kernel answers at once; the wait only guards against a
        // netlink that never does.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return -1;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        int left = static_cast<int>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) return -1;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (take(*m)) return 0;
            if (!dump) return 0;
        }
    }
}

int peerByDiag(const Endpoint &peer, const Endpoint &local, uid_t *uid) {
    DiagSocket s;
    if (s.fd() < 0) return TNET_ERR_PEER_UNKNOWN;
    // The peer's socket: its own end is our peer's address, its remote end
    // our local address.
    inet_diag_req_v2 r{};
    r.sdiag_family = static_cast<uint8_t>(peer.family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_sport = htons(static_cast<uint16_t>(peer.port));
    r.id.idiag_dport = htons(static_cast<uint16_t>(local.port));
    memcpy(r.id.idiag_src, peer.addr, sizeof r.id.idiag_src);
    memcpy(r.id.idiag_dst, local.addr, sizeof r.id.idiag_dst);
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!sendRequest(s.fd(), r, false)) return TNET_ERR_PEER_UNKNOWN;
    bool found = false;
    int rc = readAnswers(s.fd(), false, [&](const inet_diag_msg &m) {
        // A closed socket in TIME_WAIT has no owner (the kernel says 0).
        if (m.idiag_state == kTcpTimeWait) return true;
        *uid = m.idiag_uid;
        found = true;
        return true;
    });
    return rc == 0 && found ? 0 : TNET_ERR_PEER_UNKNOWN;
}

// Listening sockets of one family on `port` owned by others than `self`.
int holderByDiag(int family, int port, uid_t self, uid_t *uid) {
    DiagSocket s;
    if (s.fd() < 0) return TNET_ERR_PEER_UNKNOWN;
    inet_diag_req_v2 r{};
    r.sdiag_family = static_cast<uint8_t>(family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = 1u << kTcpListen;
    if (!sendRequest(s.fd(), r, true)) return TNET_ERR_PEER_UNKNOWN;
    int found = 0;
    int rc = readAnswers(s.fd(), true, [&](const inet_diag_msg &m) {
        if (ntohs(m.id.idiag_sport) != port || m.idiag_uid == self) return false;
        *uid = m.idiag_uid;
        found = 1;
        return true;
    });
    return rc == 0 ? found : TNET_ERR_PEER_UNKNOWN;
}

// One line of /proc/net/tcp or tcp6: local and remote endpoint, state, uid.
struct ProcLine {
    Endpoint local, remote;
    int state = 0;
    uid_t uid = 0;
};

// "0100007F:1F40" (IPv4) or 32 hex digits and a port (IPv6): the address
// words as the kernel printed them, in its own byte order, which is also
// how they sit in memory here.
bool parseProcEndpoint(const char *text, int family, Endpoint *e) {
    e->family = family;
    int words = family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; i++) {
        unsigned v;
        if (sscanf(text + 8 * i, "%8X", &v) != 1) return false;
        e->addr[i] = v;
    }
    unsigned port;
    if (text[8 * words] != ':' || sscanf(text + 8 * words + 1, "%4X", &port) != 1) return false;
    e->port = static_cast<int>(port);
    return true;
}

bool parseProcLine(const char *line, int family, ProcLine *out) {
    char local[64], remote[64];
    unsigned state;
    unsigned long uid;
    if (sscanf(line, " %*u: %63s %63s %X %*s %*s %*s %lu", local, remote, &state, &uid) != 4) return false;
    if (!parseProcEndpoint(local, family, &out->local) || !parseProcEndpoint(remote, family, &out->remote))
        return false;
    out->state = static_cast<int>(state);
    out->uid = static_cast<uid_t>(uid);
    return true;
}

bool sameEndpoint(const Endpoint &a, const Endpoint &b) {
    int words = a.family == AF_INET ? 1 : 4;
    return a.family == b.family && a.port == b.port && memcmp(a.addr, b.addr, 4 * words) == 0;
}

// Walks /proc/net/tcp (IPv4) or tcp6 and stops at the first line `take`
// accepts. Returns 1 when one was taken, 0 when none, -1 without the file.
template <class Take>
int walkProc(int family, Take take) {
    FILE *f = fopen(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
    if (!f) return -1;
    char line[512];
    int found = 0;
    if (fgets(line, sizeof line, f)) {  // the column titles
        while (!found && fgets(line, sizeof line, f)) {
            ProcLine p;
            if (parseProcLine(line, family, &p) && take(p)) found = 1;
        }
    }
    fclose(f);
    return found;
}

int peerByProc(const Endpoint &peer, const Endpoint &local, uid_t *uid) {
    int rc = walkProc(peer.family, [&](const ProcLine &p) {
        if (p.state == kTcpTimeWait || !sameEndpoint(p.local, peer) || !sameEndpoint(p.remote, local)) return false;
        *uid = p.uid;
        return true;
    });
    return rc == 1 ? 0 : TNET_ERR_PEER_UNKNOWN;
}

int holderByProc(int family, int port, uid_t self, uid_t *uid) {
    int rc = walkProc(family, [&](const ProcLine &p) {
        if (p.state != kTcpListen || p.local.port != port || p.uid == self) return false;
        *uid = p.uid;
        return true;
    });
    return rc < 0 ? TNET_ERR_PEER_UNKNOWN : rc;
}

}  // namespace

int tnet_peer_uidVia(int sd, int via, uid_t *uid) {
    if (sd < 0 || !uid || !(via & TNET_PEER_VIA_ANY)) return TCORE_ERR_ARG;
    sockaddr_storage ps{}, ls{};
    socklen_t plen = sizeof ps, llen = sizeof ls;
    if (getpeername(sd, reinterpret_cast<sockaddr *>(&ps), &plen) != 0 ||
        getsockname(sd, reinterpret_cast<sockaddr *>(&ls), &llen) != 0)
        return TNET_ERR_PEER_UNKNOWN;
    Endpoint peer, local;
    if (!toEndpoint(ps, &peer) || !toEndpoint(ls, &local) || peer.family != local.family) return TNET_ERR_PEER_UNKNOWN;
    if ((via & TNET_PEER_VIA_DIAG) && peerByDiag(peer, local, uid) == 0) return 0;
    if ((via & TNET_PEER_VIA_PROC) && peerByProc(peer, local, uid) == 0) return 0;
    return TNET_ERR_PEER_UNKNOWN;
}

int tnet_peer_portHolderVia(int port, uid_t self, int via, uid_t *uid) {
    if (port <= 0 || port > 65535 || !uid || !(via & TNET_PEER_VIA_ANY)) return TCORE_ERR_ARG;
    // A machine without IPv6 has no IPv6 sockets to ask about: one family
    // that answers is enough to say "none".
    bool answered = false;
    for (int family : {AF_INET, AF_INET6}) {
        int rc = TNET_ERR_PEER_UNKNOWN;
        if (via & TNET_PEER_VIA_DIAG) rc = holderByDiag(family, port, self, uid);
        if (rc < 0 && (via & TNET_PEER_VIA_PROC)) rc = holderByProc(family, port, self, uid);
        if (rc == 1) return 1;
        if (rc == 0) answered = true;
    }
    return answered ? 0 : TNET_ERR_PEER_UNKNOWN;
}

/*
 * Decides whether an accepted connection is served, and reports when another account holds a port.
 * admitAt asks tnet_peer for the peer's owner first; only when that fails does peerIsLocal decide
 * between a remote peer (served) and a local one (refused). Each refusal goes through logRefusal,
 * which keeps the last log time per uid in logged_. TiiReportPortHolder writes every finding to
 * stderr and the log, but passes it to the hook from TiiSetNoticeHook at most once per port.
 */
#include "zebctl_peers.h"

#include "tnet_peer.h"
#include "zeb_acx_log.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Stored by TiiSetNoticeHook and loaded by TiiReportPortHolder without a lock; null means no
// notice.
std::atomic<TiiNoticeHook> g_notice{nullptr};

// Whether the peer of `sd` is on this machine: a loopback address, or the
// very address the connection came in on (this machine's own address).
bool peerIsLocal(int sd) {
    sockaddr_storage ps{}, ls{};
    socklen_t plen = sizeof ps, llen = sizeof ls;
    if (getpeername(sd, reinterpret_cast<sockaddr *>(&ps), &plen) != 0 ||
        getsockname(sd, reinterpret_cast<sockaddr *>(&ls), &llen) != 0)
        return true;  // cannot tell: treat as local (refused)
    if (ps.ss_family == AF_INET) {
        in_addr_t p = reinterpret_cast<sockaddr_in *>(&ps)->sin_addr.s_addr;
        in_addr_t l = reinterpret_cast<sockaddr_in *>(&ls)->sin_addr.s_addr;
        return (ntohl(p) >> 24) == 127 || p == l;
    }
    if (ps.ss_family == AF_INET6) {
        const in6_addr &p = reinterpret_cast<sockaddr_in6 *>(&ps)->sin6_addr;
        const in6_addr &l = reinterpret_cast<sockaddr_in6 *>(&ls)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&p) && p.s6_addr[12] == 127) return true;
        return IN6_IS_ADDR_LOOPBACK(&p) || IN6_ARE_ADDR_EQUAL(&p, &l);
    }
    return true;
}

// Refused accounts remembered for the log's once-a-minute rule; beyond
// this many, the entries older than a minute are forgotten.
const size_t kLoggedMax = 256;

}  // namespace

TiiPeerGuard::TiiPeerGuard(uid_t self) : self_(self) {}
TiiPeerGuard::TiiPeerGuard() : TiiPeerGuard(geteuid()) {}

bool TiiPeerGuard::admitAt(int sd, Clock::time_point now) {
    uid_t uid = 0;
    // The address test runs only when the kernel cannot name the owner.
    if (tnet_peer_uid(sd, &uid) == 0) {
        if (uid == self_) return true;
        logRefusal(static_cast<long>(uid), now);
        return false;
    }
    if (!peerIsLocal(sd)) return true;  // another machine: nobody to ask
    logRefusal(-1, now);
    return false;
}

void TiiPeerGuard::logRefusal(long uid, Clock::time_point now) {
    auto it = logged_.find(uid);
    // A repeat within the interval neither logs nor refreshes the time, so a steady stream logs
    // once per minute.
    if (it != logged_.end() && now - it->second < TII_PEER_LOG_INTERVAL) return;
    if (logged_.size() >= kLoggedMax) {
        std::erase_if(logged_, [&](const auto &e) { return now - e.second >= TII_PEER_LOG_INTERVAL; });
    }
    logged_[uid] = now;
    if (uid < 0) zeb_acx_log_error("connection from an unknown account refused");
    else zeb_acx_log_error("connection from uid %ld refused", uid);
}

int TiiReportPortHolder(int port) {
    uid_t holder = 0;
    if (tnet_peer_portHolder(port, geteuid(), &holder) != 1) return 0;
    char text[256];
    snprintf(text, sizeof text,
             "port %d is held by another user's program (uid %ld); pages may reach it instead of this service", port,
             static_cast<long>(holder));
    fprintf(stderr, "sealdesk_corvina: %s\n", text);
    zeb_acx_log_error("%s", text);

    static std::mutex lock;
    static std::set<int> told;
    std::lock_guard<std::mutex> guard(lock);
    TiiNoticeHook hook = g_notice.load();
    // The hook test comes before insert, so a port reported while no hook was set is still told
    // once a hook exists.
    if (hook && told.insert(port).second) hook(text);
    return 1;
}

void TiiSetNoticeHook(TiiNoticeHook hook) { g_notice.store(hook); }

#include "zebctl_server.h"

#include "tcore_datanode.h"
#include "tcore_errors.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "tcore_mem.h"
#include "tcore_wreg.h"
#include "tnet_sock.h"
#include "tnet_transport.h"
#include "topl_sm2.h"
#include "zeb_acx_log.h"
#include "zebctl_answer.h"
#include "zebctl_peers.h"
#include "zebctl_request.h"
#include "zebctl_session.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Once per process, whoever comes first (the server thread or the server
// credential check): OpenSSL allocates with malloc/realloc/free already;
// load every cipher, digest and error string, then build the SM2 curve that
// SM2 verification and the SM3-with-SM2 signing paths read.
void TiiCryptoStartup(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
        int rc = topl_sm2_init();
        if (rc < 0) zeb_acx_log_error("TiiCryptoStartup topl_sm2_init failed %d", rc);
    });
}

int TiiListenAddress(struct in_addr *addr, char *text) {
    std::string chosen = TII_LISTEN_DEFAULT;
    int fromRegistry = 1;
    char value[256] = {};
    int rc = tcore_wreg_getValue(TII_LISTEN_VALUE, TII_LISTEN_KEY, TCORE_HKEY_LOCAL_MACHINE, value);
    struct in_addr probe {};
    if (rc >= 0 && inet_pton(AF_INET, value, &probe) == 1) {
        chosen = value;
        fromRegistry = 0;
    } else if (rc >= 0 || (rc != TCORE_ERR_REG_OPEN && rc != TCORE_ERR_REG_READ)) {
        // Present but unusable: say so, and stay on the safe side.
        zeb_acx_log_error("ListenAddress \"%s\" is not an IPv4 address, using %s", value,
                          TII_LISTEN_DEFAULT);
        fprintf(stderr, "sealdesk_corvina: ListenAddress \"%s\" is not an IPv4 address, using %s\n",
                value, TII_LISTEN_DEFAULT);
    }
    if (addr) inet_pton(AF_INET, chosen.c_str(), addr);
    if (text) snprintf(text, 16, "%s", chosen.c_str());
    return fromRegistry;
}

static bool bindPort(int sd, struct in_addr addr, int port) {
    TiiReportPortHolder(port);  // another account listening there is told to the user
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return bind(sd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
}

int TiiOpenListener(int port, const char **failure, int *boundPort, char *addrText) {
    if (tnet_sock_startup() < 0) {
        *failure = "WSAStartup fail,Unable to start service";
        return -1;
    }
    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd < 0) {
        *failure = "socket fail,Unable to start service";
        return -1;
    }
    // A port held by a listening program stays taken; only connections of
    // an earlier run that linger in TIME_WAIT no longer block a restart.
    int on = 1;
    setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A fixed send buffer for every connection (accepted sockets inherit
    // it): what a peer does not read stays with its connection
    // (TiiConnection keeps the rest of the answer) instead of growing the
    // system's buffer for it without end.
    int sndbuf = TII_SOCKET_SEND_BUFFER;
    setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    struct in_addr addr {};
    TiiListenAddress(&addr, addrText);
    bool bound;
    if (port > 0) {
        bound = bindPort(sd, addr, port);
    } else {
        port = TII_PORT_FIRST;
        bound = bindPort(sd, addr, port);
        if (!bound) {
            port = TII_PORT_SECOND;
            bound = bindPort(sd, addr, port);
        }
    }
    if (!bound) {
        close(sd);
        *failure = "bind fail,Unable to start service";
        return -1;
    }
    if (listen(sd, SOMAXCONN) != 0) {
        close(sd);
        *failure = "listen fail,Unable to start service";
        return -1;
    }
    // accept must never block: a client that gives up between poll and
    // accept would otherwise hold the loop (and a stop request) hostage.
    fcntl(sd, F_SETFL, fcntl(sd, F_GETFL) | O_NONBLOCK);
    if (boundPort) *boundPort = port;
    return sd;
}

std::unique_ptr<tnet_transport> TiiPlainTransport::accept(int sd) {
    // The loop accepts sockets non-blocking already: sends are bounded in
    // time only on such a socket.
    return std::make_unique<tnet_socktransport>(sd);
}

TiiServer::TiiServer() : TiiServer(std::make_unique<TiiPlainTransport>()) {}

TiiServer::TiiServer(std::unique_ptr<TiiServerTransport> transport) : transport_(std::move(transport)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TiiServer::~TiiServer() {
    if (thread_.joinable()) {
        requestStop();
        thread_.join();
    }
    if (wakeFd_ >= 0) close(wakeFd_);
}

int TiiServer::start() {
    if (started_) return -1;
    started_ = true;
    try {
        thread_ = std::thread(&TiiServer::run, this);
    } catch (const std::system_error &) {
        outcome_ = {TiiServerEnd::StartFailed, "thread fail,Unable to start service"};
        return -1;
    }
    return 0;
}

void TiiServer::requestStop() {
    // Only what a signal handler may do: a lock-free store and a write.
    // errno is kept: the handler may interrupt code that is about to read it.
    int savedErrno = errno;
    stop_.store(true);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;  // a full counter already wakes the poll
    }
    errno = savedErrno;
}

TiiServerOutcome TiiServer::join() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
}

void TiiServer::run() {
    TiiCryptoStartup();
    const char *failure = nullptr;
    if (wakeFd_ < 0) {
        outcome_ = {TiiServerEnd::StartFailed, "eventfd fail,Unable to start service"};
        return;
    }
    if (transport_->prepare(&failure) < 0) {
        if (!failure) failure = "Unable to start service";
        transport_->startFailed(failure);
        outcome_ = {TiiServerEnd::StartFailed, failure};
        return;
    }
    int port = 0;
    char addr[16] = {};
    int listenSd = TiiOpenListener(port_, &failure, &port, addr);
    if (listenSd < 0) {
        transport_->startFailed(failure);
        outcome_ = {TiiServerEnd::StartFailed, failure};
        return;
    }
    hostRule_ = TiiHostRuleFor(addr);
    transport_->listening(listenSd);
    printf("sealdesk_corvina: listening on %s://%s:%d/\n", transport_->scheme(), addr, port);
    fflush(stdout);
    serve(listenSd);
    outcome_ = {TiiServerEnd::Stopped, nullptr};
}

namespace {

using Clock = TiiClock;
using Conns = std::vector<std::unique_ptr<TiiConnection>>;

bool idleKind(TiiConnection::State st) {
    return st != TiiConnection::State::Waiting && st != TiiConnection::State::Closed;
}

// Closes the connection idle the longest: one whose answer is out first,
// then the one whose peer made progress the longest ago. A complete request
// waiting for its turn is never given up for a newcomer. False when every
// connection holds such a request.
bool closeOldestIdle(Conns &conns) {
    TiiConnection *victim = nullptr;
    for (auto &c : conns) {
        if (!idleKind(c->state())) continue;
        if (!victim) {
            victim = c.get();
            continue;
        }
        bool cClosing = c->state() == TiiConnection::State::Closing;
        bool vClosing = victim->state() == TiiConnection::State::Closing;
        if ((cClosing && !vClosing) || (cClosing == vClosing && c->lastActivity() < victim->lastActivity()))
            victim = c.get();
    }
    if (!victim) return false;
    victim->close();
    return true;
}

int openCount(const Conns &conns) {
    int n = 0;
    for (const auto &c : conns) n += c->state() != TiiConnection::State::Closed;
    return n;
}

}  // namespace

void TiiServer::serve(int listenSd) {
    TiiServerBuffers buffers;
    TiiServerBuffersInit(&buffers);
    Conns conns;
    std::vector<struct pollfd> fds;
    std::vector<TiiConnection *> polled;
    uint64_t completed = 0;
    // New connections taken from the listener in one round: the others
    // get their turn in between.
    const int kAcceptBurst = 64;
    TiiPeerGuard peers;  // only this account's programs on this machine

    for (;;) {
        if (stop_.load() && listenSd >= 0) {
            // No new connections from now on; answers already sent need no
            // more waiting for their peers.
            close(listenSd);
            listenSd = -1;
            for (auto &c : conns) {
                if (c->state() == TiiConnection::State::Closing) c->close();
            }
        }
        std::erase_if(conns, [](const auto &c) { return c->state() == TiiConnection::State::Closed; });
        if (listenSd < 0 && conns.empty()) break;

        // What to wait for, and for how long: until the nearest deadline,
        // not at all while a request waits for its turn or bytes wait
        // inside a transport.
        fds.clear();
        polled.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        if (listenSd >= 0) fds.push_back({listenSd, POLLIN, 0});
        size_t firstConn = fds.size();
        auto now = Clock::now();
        auto nearest = Clock::time_point::max();
        bool busy = false;
        for (auto &c : conns) {
            if (c->state() == TiiConnection::State::Waiting || c->hasPending()) busy = true;
            short ev = c->pollEvents();
            if (ev) {
                fds.push_back({c->fd(), ev, 0});
                polled.push_back(c.get());
            }
            auto d = c->deadline();
            if (d < nearest) nearest = d;
        }
        int timeout = -1;
        if (busy) {
            timeout = 0;
        } else if (nearest != Clock::time_point::max()) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
            timeout = ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        int pr = poll(fds.data(), fds.size(), timeout);
        if (pr < 0 && errno != EINTR) usleep(100 * 1000);  // out of memory: do not spin
        if (pr < 0) continue;
        now = Clock::now();

        if (fds[0].revents) {
            uint64_t count;
            ssize_t n = read(wakeFd_, &count, sizeof count);
            (void)n;  // the loop's first test decides
        }

        // Connections that are ready, or hold bytes poll cannot see.
        for (size_t i = 0; i < polled.size(); i++) {
            if (fds[firstConn + i].revents) polled[i]->advance(now);
        }
        for (auto &c : conns) {
            if (c->hasPending()) c->advance(now);
        }

        // New connections.
        if (listenSd >= 0 && (fds[1].revents & POLLIN)) {
            for (int i = 0; i < kAcceptBurst; i++) {
                int sd = accept4(listenSd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (sd < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    transport_->acceptFailed();
                    // Out of descriptors or memory: give the system a
                    // moment instead of spinning on a listener that stays
                    // readable.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(100 * 1000);
                    break;
                }
                if (!peers.admit(sd)) {
                    close(sd);
                    continue;
                }
                std::unique_ptr<tnet_transport> t = transport_->accept(sd);
                if (!t) continue;
                conns.push_back(std::make_unique<TiiConnection>(std::move(t), limits_, transport_->framing(), now));
                TiiConnection *fresh = conns.back().get();
                fresh->setHostRule(&hostRule_);
                while (openCount(conns) > maxConnections_ && closeOldestIdle(conns)) {
                }
                fresh->advance(now);
            }
        }

        // Requests that became complete take their place in the queue, in
        // the order they completed.
        for (auto &c : conns) {
            if (c->state() == TiiConnection::State::Waiting && c->completedSeq == 0) c->completedSeq = ++completed;
        }

        // Time bounds, only now: bytes that came while the loop was busy
        // were read above and count as progress.
        for (auto &c : conns) c->expire(now);

        // One request, the earliest completed; then round again, so that
        // reading goes on between requests.
        TiiConnection *next = nullptr;
        for (auto &c : conns) {
            if (c->state() == TiiConnection::State::Waiting && (!next || c->completedSeq < next->completedSeq))
                next = c.get();
        }
        if (next) next->answer(sessions_, &buffers, &api_, Clock::now());
    }
    TiiServerBuffersFree(&buffers);
}

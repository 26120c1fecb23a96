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
#include "zebctl_request.h"
#include "zebctl_session.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <system_error>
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
    if (listen(sd, 5) != 0) {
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

void TiiServerBuffersInit(TiiServerBuffers *b) {
    b->recvNode = tcore_datanode_new();
    b->fields = tcore_list_new(free);
    b->jsondata = tcore_datanode_new();
    b->head = tcore_datanode_new();
}

void TiiServerBuffersFree(TiiServerBuffers *b) {
    tcore_kvlist_clear(b->fields);
    tcore_list_free(b->fields);
    tcore_datanode_free(b->recvNode);
    tcore_datanode_free(b->jsondata);
    tcore_datanode_free(b->head);
    memset(b, 0, sizeof *b);
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads until the Content-Length rule decides. Waits for data in between;
// a connection idle for the idle bound, or not done within the total
// bound, is refused.
int readRequest(tnet_transport &conn, tcore_datanode *node, const TiiRequestLimits &limits) {
    TiiReqProgress progress;
    TiiReqProgressReset(&progress);
    const auto idle = std::chrono::milliseconds(limits.idleMs);
    const auto giveUp = Clock::now() + std::chrono::milliseconds(limits.totalMs);
    auto deadline = Clock::now() + idle;
    for (;;) {
        // One byte more than a request may hold, so the rule sees it is too long.
        int room = TII_REQUEST_MAX_BYTES + 1 - tcore_datanode_length(node);
        int r = conn.receive(node, room);
        if (r > 0) deadline = Clock::now() + idle;
        if (deadline > giveUp) deadline = giveUp;
        bool failed = r < 0 && r != TNET_ERR_WOULDBLOCK;
        int state = TiiContentLengthRule(&progress, node, failed, r == 0);
        if (state != TII_REQ_INCOMPLETE) return state;
        if (r == 0) return TII_REQ_REFUSED;  // the peer left before the request was whole

        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return TII_REQ_REFUSED;
        if (conn.wait(static_cast<int>(left.count())) <= 0) return TII_REQ_REFUSED;  // idle for too long, or broken
    }
}

// The request as text for the log (cut at a NUL byte).
std::string requestText(tcore_datanode *node) {
    int len = tcore_datanode_length(node);
    std::string s(static_cast<size_t>(len), '\0');
    if (len > 0) tcore_datanode_copyOut(node, s.data(), len);
    s.resize(strnlen(s.c_str(), s.size()));
    return s;
}

}  // namespace

int TiiServeConnection(tnet_transport &conn, TiiServerBuffers *b, TiiSession &s, const TiiRequestLimits &limits) {
    int answered = 0;
    char *sendBuf = nullptr;
    int sendLen = 0;

    if (readRequest(conn, b->recvNode, limits) == TII_REQ_COMPLETE && tcore_datanode_length(b->recvNode) > 0 &&
        ParseReqContent_Ex(b->recvNode, b->fields) >= 0) {
        TiiBuildAnswerBody(s, b->jsondata, b->fields, 0);
        zeb_acx_log_info("recvData:%s", requestText(b->recvNode).c_str());
        if (TiiBuildHttpAnswer(b->head, b->jsondata, 0, &sendBuf, &sendLen) == 0 &&
            conn.send(sendBuf, sendLen) == sendLen) {
            answered = 1;
        }
    }
    conn.close();
    free(sendBuf);
    TiiConnectionCleanup(s, b->recvNode, b->jsondata, b->head, b->fields);
    return answered;
}

std::unique_ptr<tnet_transport> TiiPlainTransport::accept(int sd) {
    auto conn = std::make_unique<tnet_socktransport>(sd);
    // Sends are bounded in time only on a non-blocking socket.
    if (tnet_sock_setNonBlocking(sd) != 0) return nullptr;
    return conn;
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
        outcome_ = {TiiServerEnd::StartFailed, failure ? failure : "Unable to start service"};
        return;
    }
    int port = 0;
    char addr[16] = {};
    int listenSd = TiiOpenListener(port_, &failure, &port, addr);
    if (listenSd < 0) {
        outcome_ = {TiiServerEnd::StartFailed, failure};
        return;
    }
    printf("sealdesk_corvina: listening on %s://%s:%d/\n", transport_->scheme(), addr, port);
    fflush(stdout);
    serve(listenSd);
    close(listenSd);
    outcome_ = {TiiServerEnd::Stopped, nullptr};
}

void TiiServer::serve(int listenSd) {
    TiiServerBuffers buffers;
    TiiServerBuffersInit(&buffers);
    while (!stop_.load()) {
        struct pollfd p[2] = {};
        p[0].fd = listenSd;
        p[0].events = POLLIN;
        p[1].fd = wakeFd_;
        p[1].events = POLLIN;
        int pr = poll(p, 2, -1);
        if (pr < 0 && errno != EINTR) usleep(100 * 1000);  // out of memory: do not spin
        if (pr <= 0 || p[0].revents == 0) continue;  // woken: the loop condition decides
        int sd = accept(listenSd, nullptr, nullptr);
        if (sd < 0) {
            // Out of descriptors or memory: give the system a moment instead
            // of spinning on a listener that stays readable.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(100 * 1000);
            continue;
        }
        std::unique_ptr<tnet_transport> conn = transport_->accept(sd);
        if (conn) TiiServeConnection(*conn, &buffers, session_, limits_);
    }
    TiiServerBuffersFree(&buffers);
}

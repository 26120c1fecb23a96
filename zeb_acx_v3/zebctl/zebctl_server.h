// The request server: a listening socket and the thread that serves it
// until it is asked to stop.
//
// The thread accepts and reads many connections at once (poll over
// non-blocking sockets, TLS handshakes included), and hands each complete
// request to the API one at a time, in the order the requests completed.
// So the API session, the selected certificate and the dialogs a request
// opens see one request at a time, while a client that connects and
// stalls, or never reads its answer, cannot hold anybody else up. While a
// request is being handled (a dialog may be open for a long time) nothing
// else moves; bytes that arrive meanwhile wait in the system and are read
// right after, before any time bound is applied.
//
// TiiServer is the object whoever runs the program holds: start spawns the
// serving thread, requestStop wakes it at once (also from a signal
// handler), join waits for it and says how serving ended. No thread of it
// ends the process: its owner shows a start-up failure and picks the exit
// code.
//
// What differs between plain HTTP and TLS is one TiiServerTransport: its
// start-up steps, its scheme, and how an accepted socket becomes a
// connection (tnet_transport). The request path above that is shared.
#pragma once
#include "zebctl_answer.h"
#include "zebctl_connection.h"
#include "zebctl_host.h"
#include "zebctl_request.h"
#include "zebctl_session.h"

#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <thread>

class tnet_transport;

// Ports tried in order when no port is configured.
#define TII_PORT_FIRST 8000
#define TII_PORT_SECOND 8001

// Registry value naming the IPv4 address to listen on (HKEY_LOCAL_MACHINE).
#define TII_LISTEN_KEY "SOFTWARE\\TARN_II\\Server"
#define TII_LISTEN_VALUE "ListenAddress"
#define TII_LISTEN_DEFAULT "127.0.0.1"

// The address to listen on: the registry value when it holds a valid
// dotted IPv4 address (for example 0.0.0.0 for every interface), else the
// loopback address 127.0.0.1. Returns 0 when the registry value was used,
// 1 when the default applies; the text actually used goes to `text`
// (16 bytes) when not null.
int TiiListenAddress(struct in_addr *addr, char *text);

// Open connections at most; beyond it the one idle the longest is closed.
#define TII_MAX_CONNECTIONS 64
// Send buffer of each connection's socket, in bytes (set on the listener,
// whose accepted sockets inherit it).
#define TII_SOCKET_SEND_BUFFER (256 * 1024)

// Creates the listening socket: IPv4 stream socket bound to the listen
// address and `port` (0: 8000, then 8001), backlog SOMAXCONN (a burst of
// connections waits to be accepted instead of being refused), non-blocking.
// Returns the socket and stores the port through `boundPort` and the
// address text through `addrText` (16 bytes; either may be null), or
// stores the start-up failure message through `failure` and returns -1.
int TiiOpenListener(int port, const char **failure, int *boundPort, char *addrText);

// Runs the process-wide crypto start-up once (later calls do nothing):
// OpenSSL algorithms and error strings, and the SM2 curve (topl_sm2_init).
void TiiCryptoStartup(void);

// One kind of connection the server speaks. Its functions run on the
// serving thread, in this order: prepare, listening (once the listener
// is open), then accept (and acceptFailed) for every connection;
// startFailed instead when a start-up step fails.
class TiiServerTransport {
public:
    virtual ~TiiServerTransport() = default;
    // "http" or "https", for the "listening on" line.
    virtual const char *scheme() const = 0;
    // How its connections frame and log requests (TiiConnection); plain by
    // default: no chunked bodies of their own, only "recvData:%s" logged.
    virtual TiiFraming framing() const { return TiiFraming{}; }
    // Start-up steps of this kind before the listener opens (a TLS kind
    // loads its credential here). Returns 0, or stores the start-up failure
    // message through `failure` and returns a negative code.
    virtual int prepare(const char **failure) = 0;
    // The listener `listenSd` is open; serving starts when this returns.
    virtual void listening(int listenSd) { (void)listenSd; }
    // A start-up step failed with `message` (as the user is shown it).
    virtual void startFailed(const char *message) { (void)message; }
    // Makes the accepted socket `sd` (non-blocking, close-on-exec) a
    // connection, taking ownership of it.
    // Null when the connection is dropped (the socket is closed then).
    virtual std::unique_ptr<tnet_transport> accept(int sd) = 0;
    // accept on the listener failed (not for want of a connection).
    virtual void acceptFailed() {}
};

// Plain HTTP: the accepted socket as it is.
class TiiPlainTransport final : public TiiServerTransport {
public:
    const char *scheme() const override { return "http"; }
    int prepare(const char **) override { return 0; }
    std::unique_ptr<tnet_transport> accept(int sd) override;
};

// How serving ended (TiiServer::join).
enum class TiiServerEnd {
    Stopped,      // served until requestStop
    StartFailed,  // never served: message says why
};

struct TiiServerOutcome {
    TiiServerEnd end;
    // The start-up failure as the user is shown it, for example "bind
    // fail,Unable to start service"; null when it served.
    const char *message;
};

class TiiServer {
public:
    // A plain HTTP server; another transport kind replaces it.
    TiiServer();
    explicit TiiServer(std::unique_ptr<TiiServerTransport> transport);
    // Stops and joins a server still running.
    ~TiiServer();
    TiiServer(const TiiServer &) = delete;
    TiiServer &operator=(const TiiServer &) = delete;

    // Settings; they take effect at start.
    // 0 (default) tries 8000, then 8001; any other value is the only port.
    void setPort(int port) { port_ = port; }
    void setRequestLimits(const TiiRequestLimits &limits) { limits_ = limits; }
    // At most this many open connections (default TII_MAX_CONNECTIONS, at
    // least 1); beyond it the one idle the longest is closed.
    void setMaxConnections(int n) { maxConnections_ = n > 0 ? n : 1; }
    // What parsed requests are handed to, instead of CreateResponse (for a
    // program or a test that puts its own methods in front).
    void setApi(TiiApi api) { api_ = std::move(api); }

    // The API session of the requests without an Origin, whose user
    // interface and denied sites every site's session shares. Touch it
    // only before start and after join: in between it belongs to the
    // serving thread.
    TiiSession &session() { return sessions_.local(); }
    // The sessions of every site (zebctl_session.h); the same rule.
    TiiSessions &sessions() { return sessions_; }

    // Spawns the serving thread: it runs the crypto start-up, opens the
    // listener (printing "sealdesk_corvina: listening on
    // <scheme>://<address>:<port>/" on stdout), and serves until stopped.
    // A start-up failure ends the thread; join reports it. A server runs
    // once. Returns 0; -1 when it was started before or no thread can be
    // made (join then reports the failure).
    int start();

    // Asks the serving thread to stop: it closes the listener at once and
    // ends when the connections it holds are done (each within its bounds;
    // at once when it holds none). Async-signal-safe and callable from any
    // thread, also before start or after join.
    void requestStop();

    // Waits for the serving thread to end. Returns how it ended; a server
    // never started reports StartFailed with its message.
    TiiServerOutcome join();

private:
    void run();
    void serve(int listenSd);

    std::unique_ptr<TiiServerTransport> transport_;
    int port_ = 0;
    TiiRequestLimits limits_;
    int maxConnections_ = TII_MAX_CONNECTIONS;
    TiiApi api_;
    TiiSessions sessions_;
    TiiHostRule hostRule_;  // set once the listen address is known

    // Set by requestStop, then the wake-up descriptor (an eventfd in the
    // serving thread's poll) is signalled.
    std::atomic<bool> stop_{false};
    int wakeFd_ = -1;

    std::thread thread_;
    bool started_ = false;
    TiiServerOutcome outcome_{TiiServerEnd::StartFailed, "server not started"};
};

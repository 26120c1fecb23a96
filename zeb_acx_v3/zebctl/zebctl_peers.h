// Which accounts of this machine the server serves, and who else holds its
// port.
//
// Anything on the machine can connect to a loopback port, including the
// programs of every other account. The server's keys, files and dialogs are
// its own user's, so on this machine it serves only its own account: the
// kernel names the owner of the socket at the other end (tnet_peer), and a
// connection of another account is closed without an answer before a byte
// of it is read. A local peer whose owner cannot be told (it is gone
// already, or nothing can be asked) is closed too. A peer on another
// machine cannot be identified at all; it reaches the server only when the
// administrator set a non-loopback "ListenAddress", and is then served as
// before.
//
// The other way round, another account may listen on the port first, and
// pages would talk to its program: TiiReportPortHolder says so.
//
// The server calls both from zebctl_server.cpp: TiiPeerGuard::admit right
// after accept4 in TiiServer::serve (a refused socket is closed there),
// TiiReportPortHolder at the top of bindPort, for every port it tries.
#pragma once
#include <chrono>
#include <map>
#include <sys/types.h>

// How often a refused account is logged, at most: once in this time.
#define TII_PEER_LOG_INTERVAL std::chrono::seconds(60)

class TiiPeerGuard {
public:
    using Clock = std::chrono::steady_clock;
    // Serves the account `self` (the server's effective uid by default).
    explicit TiiPeerGuard(uid_t self);
    TiiPeerGuard();

    // Whether the accepted connection `sd` may be served: its peer is a
    // socket of `self`, or a peer on another machine. Otherwise false, and
    // "connection from uid N refused" (or "connection from an unknown
    // account refused") is logged, once per account and minute. The caller
    // closes a refused socket.
    bool admit(int sd) { return admitAt(sd, Clock::now()); }
    bool admitAt(int sd, Clock::time_point now);

private:
    void logRefusal(long uid, Clock::time_point now);

    uid_t self_;
    // When each refused account was last logged (-1: unknown account).
    std::map<long, Clock::time_point> logged_;
};

// When a listening socket of another account holds `port` (any address,
// IPv4 or IPv6), says so: "port N is held by another user's program (uid
// M); pages may reach it instead of this service" on stderr, in the log,
// and through the notice hook once per port and process. Called for every
// port the server tries to listen on. Returns 1 when it reported, else 0.
int TiiReportPortHolder(int port);

// The function that shows a notice to the user (the tray's balloon), or
// null for none. Called on the serving thread; it must hand the text over
// to its own thread and return. The text lives only during the call.
typedef void (*TiiNoticeHook)(const char *text);
void TiiSetNoticeHook(TiiNoticeHook hook);

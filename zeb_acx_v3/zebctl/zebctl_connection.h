// One connection of the request server, from accept to close: its opening
// (the TLS handshake), reading its request within the bounds, its answer
// once the request's turn has come, sending that answer without waiting for
// a slow reader, and the goodbye.
//
// Nothing here waits: the server's loop polls fd() for pollEvents() and
// calls advance when the descriptor is ready, expire when deadline() has
// passed, and answer when it is this request's turn (one request at a time,
// in the order they completed). Tests and fuzz targets drive it the same
// way.
//
// The transport's framing (TiiFraming) says how requests end and what is
// logged:
//  - without chunked bodies (plain HTTP): a chunked body completes only
//    when the peer has closed, and its framing stays in the body; only
//    "recvData:%s" is logged;
//  - with them (TLS): a chunked body also completes when nothing more is on
//    its way, and is de-chunked before parsing; every step is logged.
// Both answer a preflight (a request that begins with "OPTIONS") at once,
// without waiting for the rest of it, and both send "HTTP/1.1 100 Continue"
// to an HTTP/1.1 request whose head asks for it ("Expect: 100-continue")
// once the head is in and its body is to be read: not for a request that
// is refused, complete already, or whose body's end cannot be known.
#pragma once
#include "zebctl_answer.h"
#include "zebctl_request.h"

#include <chrono>
#include <cstdint>
#include <memory>

class TiiSession;
class TiiSessions;
struct TiiHostRule;
class tnet_transport;
struct tcore_datanode;
struct tcore_list;

using TiiClock = std::chrono::steady_clock;

// Default bounds of sending one answer, in milliseconds.
#define TII_SEND_IDLE_MS 10000
#define TII_SEND_TOTAL_MS 30000

// Time bounds of one connection, in milliseconds: a connection that makes
// no progress for idleMs (the TLS handshake included), or whose request is
// not whole after totalMs, is closed without an answer
// (zebctl_request.h); one whose peer takes nothing of the answer for
// sendIdleMs, or has not taken all of it after sendTotalMs, is closed.
struct TiiRequestLimits {
    int idleMs = TII_REQUEST_IDLE_MS;
    int totalMs = TII_REQUEST_TOTAL_MS;
    int sendIdleMs = TII_SEND_IDLE_MS;
    int sendTotalMs = TII_SEND_TOTAL_MS;
};

// How long an answered connection waits for the peer to close before it is
// closed anyway (see TiiConnection::State::Closing).
#define TII_LINGER_MS 2000

// Buffers the serving thread keeps for its whole life and lends to the
// request being answered.
struct TiiServerBuffers {
    tcore_datanode *jsondata;  // the response body
    tcore_datanode *head;      // serialised status line and headers
    tcore_list *fields;        // request field list (tcore_kvlist records)
};
void TiiServerBuffersInit(TiiServerBuffers *b);
void TiiServerBuffersFree(TiiServerBuffers *b);

class TiiConnection {
public:
    enum class State {
        Opening,  // TLS handshake under way
        Reading,  // reading the request
        Waiting,  // request complete: waits for its turn (answer)
        Sending,  // answer built, part of it not yet taken by the peer
        Closing,  // answer sent and the sending side ended, while the peer
                  // still sends (a preflight answered before its request
                  // was whole, bytes beyond the request): reading that away
                  // until the peer closes, at most TII_LINGER_MS, so the
                  // system does not reset the connection under an answer
                  // the peer has not read yet
        Closed,   // done with: remove it
    };

    // A connection over `t`, which it owns, framed as `framing` says.
    TiiConnection(std::unique_ptr<tnet_transport> t, const TiiRequestLimits &limits, TiiFraming framing,
                  TiiClock::time_point now);
    ~TiiConnection();
    TiiConnection(const TiiConnection &) = delete;
    TiiConnection &operator=(const TiiConnection &) = delete;

    State state() const { return state_; }
    int fd() const;
    // The events to poll for now; 0 while Waiting or Closed. The one place
    // that decides it: the direction of what the connection does in its
    // state, unless the transport's own layer needs the other one.
    short pollEvents() const;
    // True when received bytes wait inside the transport where poll cannot
    // see them: advance without polling.
    bool hasPending() const;

    // Moves the connection on as far as it goes without waiting: after its
    // descriptor was reported ready, and once right after accept.
    void advance(TiiClock::time_point now);

    // When the connection's current wait runs out (time_point::max() while
    // Waiting or Closed).
    TiiClock::time_point deadline() const;
    // Closes the connection when its deadline has passed.
    void expire(TiiClock::time_point now);

    // The last time the peer made progress (for choosing the oldest idle
    // connection to give up when there are too many).
    TiiClock::time_point lastActivity() const { return lastActivity_; }

    // Answers the complete request (state Waiting): parses it, hands it to
    // the session's API (`api`, or CreateResponse when null or empty) and
    // starts sending the answer, or closes without an answer when it does
    // not parse. `b` lends the answer buffers.
    // Returns 1 when an answer was built, 0 when closed without one.
    int answer(TiiSession &s, TiiServerBuffers *b, const TiiApi *api, TiiClock::time_point now);
    // The same with the request's own session from `sessions`: its
    // origin's, or the local one without an Origin. A request the host
    // rule refuses, and a preflight, touch no site's session.
    int answer(TiiSessions &sessions, TiiServerBuffers *b, const TiiApi *api, TiiClock::time_point now);

    // The names the request may address the server by (zebctl_host.h):
    // a request whose Host the rule refuses runs nothing and is answered
    // {"err":"-4011"}; a preflight is answered as always. Null (the
    // default): every Host is served. The rule must outlive the
    // connection.
    void setHostRule(const TiiHostRule *rule) { hostRule_ = rule; }

    // True when every byte of the answer was taken by the transport.
    bool answerSent() const { return answerSent_; }

    // Closes at once (the transport's close: a TLS goodbye when possible).
    void close();

    // Order in which requests completed (0: not complete yet); the server
    // numbers them.
    uint64_t completedSeq = 0;

private:
    void read(TiiClock::time_point now);
    // After a read that returned r: 1 complete, 0 go on, -1 refused.
    int decide(int r);
    void finishReading(TiiClock::time_point now);
    void refuse();
    // Whether the complete request names the server by one of its names.
    bool hostAllowed() const;
    // Builds the answer into out_; false when the request does not parse.
    bool buildAnswer(TiiSession &s, TiiServerBuffers *b, const TiiApi *api);
    void sendMore(TiiClock::time_point now);
    // Whether the peer waits for "100 Continue" before it sends the body.
    bool wantsContinue() const;
    // Sends what is left of "100 Continue"; false while some is left.
    bool sendContinue(TiiClock::time_point now);

    std::unique_ptr<tnet_transport> t_;
    tcore_datanode *node_;
    TiiRequestLimits limits_;
    TiiRequestReader reader_;
    State state_;
    bool preflight_ = false;  // the request is a preflight (once complete)
    const TiiHostRule *hostRule_ = nullptr;
    int continueSent_ = -1;   // bytes of "100 Continue" sent; -1 none is due
    TiiClock::time_point accepted_, lastActivity_, phaseStart_;
    char *out_ = nullptr;  // the answer (head and body)
    int outLen_ = 0;
    int outSent_ = 0;
    bool answerSent_ = false;
    bool expectMore_ = false;  // the peer is still sending its request
};

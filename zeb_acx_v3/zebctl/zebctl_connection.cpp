#include "zebctl_connection.h"

#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "tnet_transport.h"
#include "zeb_acx_log.h"
#include "zebctl_answer.h"
#include "zebctl_errors.h"
#include "zebctl_host.h"
#include "zebctl_logtext.h"
#include "zebctl_request.h"
#include "zebctl_session.h"
#include "zebctl_site.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

void TiiServerBuffersInit(TiiServerBuffers *b) {
    b->fields = tcore_list_new(free);
    b->jsondata = tcore_datanode_new();
    b->head = tcore_datanode_new();
}

void TiiServerBuffersFree(TiiServerBuffers *b) {
    tcore_kvlist_clear(b->fields);
    tcore_list_free(b->fields);
    tcore_datanode_free(b->jsondata);
    tcore_datanode_free(b->head);
    memset(b, 0, sizeof *b);
}

namespace {

// The interim answer to "Expect: 100-continue".
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
const int kContinueLen = sizeof kContinue - 1;

// Whether part of "100 Continue" is still to be sent (`sent` bytes are).
bool continueDue(int sent) { return sent >= 0 && sent < kContinueLen; }

// The request as text for the log (cut at a NUL byte).
std::string requestText(tcore_datanode *node) {
    int len = tcore_datanode_length(node);
    std::string s(static_cast<size_t>(len > 0 ? len : 0), '\0');
    if (len > 0) tcore_datanode_copyOut(node, s.data(), len);
    s.resize(strnlen(s.c_str(), s.size()));
    return s;
}

// Logs the request's shape (never its values); nothing is copied while no
// log is open.
void logRequest(tcore_datanode *node) {
    if (!zeb_acx_log_currentName()) return;
    std::string text = requestText(node);
    zeb_acx_log_info("recvData:%s", TiiLogRequest(text.data(), text.size()).c_str());
}

}  // namespace

TiiConnection::TiiConnection(std::unique_ptr<tnet_transport> t, const TiiRequestLimits &limits,
                             TiiFraming framing, TiiClock::time_point now)
    : t_(std::move(t)),
      node_(tcore_datanode_new()),
      limits_(limits),
      reader_(framing),
      state_(State::Opening),
      accepted_(now),
      lastActivity_(now),
      phaseStart_(now) {}

TiiConnection::~TiiConnection() {
    close();
    tcore_datanode_free(node_);
}

int TiiConnection::fd() const { return state_ == State::Closed ? -1 : t_->fd(); }

short TiiConnection::pollEvents() const {
    short own;
    switch (state_) {
    case State::Opening: own = POLLIN; break;
    case State::Reading: own = continueDue(continueSent_) ? POLLOUT : POLLIN; break;
    case State::Sending: own = POLLOUT; break;
    case State::Closing: return POLLIN;  // drained from the socket itself, below any TLS
    default: return 0;
    }
    short need = t_->needs();
    return need ? need : own;
}

bool TiiConnection::hasPending() const {
    return state_ == State::Reading && !continueDue(continueSent_) && t_->pending() != 0;
}

TiiClock::time_point TiiConnection::deadline() const {
    using std::chrono::milliseconds;
    switch (state_) {
    case State::Opening:
    case State::Reading: {
        auto idle = lastActivity_ + milliseconds(limits_.idleMs);
        auto total = accepted_ + milliseconds(limits_.totalMs);
        return idle < total ? idle : total;
    }
    case State::Sending: {
        // A reader that takes nothing for the send time-out is given up, as
        // is one that takes the answer too slowly to finish within the
        // total bound of a request.
        auto idle = lastActivity_ + milliseconds(limits_.sendIdleMs);
        auto total = phaseStart_ + milliseconds(limits_.sendTotalMs);
        return idle < total ? idle : total;
    }
    case State::Closing: return phaseStart_ + milliseconds(TII_LINGER_MS);
    default: return TiiClock::time_point::max();
    }
}

void TiiConnection::expire(TiiClock::time_point now) {
    if (now < deadline()) return;
    if (state_ == State::Opening || state_ == State::Reading) {
        refuse();
    } else {
        close();
    }
}

void TiiConnection::close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    t_->close();
    free(out_);
    out_ = nullptr;
}

void TiiConnection::advance(TiiClock::time_point now) {
    switch (state_) {
    case State::Opening: {
        int h = t_->handshake();  // a failure is logged by the transport
        if (h < 0) {
            close();
            return;
        }
        // Called on readiness: the peer has sent something.
        lastActivity_ = now;
        if (h == 0) return;
        state_ = State::Reading;
        read(now);
        return;
    }
    case State::Reading:
        if (sendContinue(now)) read(now);
        return;
    case State::Sending: sendMore(now); return;
    case State::Closing: {
        int r = t_->drain();
        if (r != TNET_ERR_WOULDBLOCK && r <= 0) close();  // the peer has closed, or the connection failed
        return;
    }
    default: return;
    }
}

void TiiConnection::read(TiiClock::time_point now) {
    for (;;) {
        // One byte more than a request may hold, so the rule sees it is too long.
        int room = TII_REQUEST_MAX_BYTES + 1 - tcore_datanode_length(node_);
        int r = t_->receive(node_, room);
        if (r > 0) lastActivity_ = now;
        int d = decide(r);
        if (d > 0) {
            finishReading(now);
            return;
        }
        if (d < 0) {
            refuse();
            return;
        }
        if (wantsContinue()) {
            continueSent_ = 0;
            if (!sendContinue(now)) return;  // the rest once the peer takes it
        }
        // Bytes the transport holds where poll cannot see them are read now.
        if (r <= 0 || !t_->pending()) return;
    }
}

// The peer waits for the invitation only when its body is going to be read:
// the head is in and good, the request is no preflight, and its end can be
// known (a length, or a chunked body where such bodies end a request).
bool TiiConnection::wantsContinue() const {
    const TiiRequestHead &h = reader_.head();
    if (continueSent_ >= 0 || TiiRequestIsPreflight(h) == 1 || !h.complete || h.refused) return false;
    if (h.contentLength < 0 && !(reader_.framing().chunkedBodies && h.framedByChunks)) return false;
    return TiiRequestExpectsContinue(h);
}

bool TiiConnection::sendContinue(TiiClock::time_point now) {
    while (continueDue(continueSent_)) {
        int n = t_->sendSome(kContinue + continueSent_, kContinueLen - continueSent_);
        if (n == TNET_ERR_WOULDBLOCK) return false;
        if (n <= 0) {
            close();
            return false;
        }
        continueSent_ += n;
        lastActivity_ = now;
    }
    return state_ == State::Reading;
}

int TiiConnection::decide(int r) {
    bool failed = r < 0 && r != TNET_ERR_WOULDBLOCK;
    bool closed = r == 0;
    if (reader_.framing().logSteps && (closed || failed) && tcore_datanode_length(node_) == 0)
        zeb_acx_log_info("tcore_datanode_length(recvNode)=0,");
    if (failed) return -1;
    return reader_.update(node_, closed);
}

void TiiConnection::finishReading(TiiClock::time_point now) {
    state_ = State::Waiting;
    phaseStart_ = now;
    preflight_ = TiiRequestIsPreflight(reader_.head()) == 1;
    if (!reader_.framing().logSteps) return;
    if (!preflight_) zeb_acx_log_info(reader_.byChunks() ? "TiiDisposeChunkedData," : "strlen(contentLen)>0,");
    zeb_acx_log_info("recvNode length:%d,", tcore_datanode_length(node_));
}

// Closed without an answer while (or before) reading the request.
void TiiConnection::refuse() {
    if (reader_.framing().logSteps && state_ == State::Reading) {
        int len = tcore_datanode_length(node_);
        zeb_acx_log_info("recvNode length:%d,", len);
        if (len <= 0) zeb_acx_log_info("tcore_datanode_length(recvNode)<=0,SSL_shutdown,");
    }
    close();
}

// The site the request comes from, for the methods that need its
// permission; the clean-up after the answer forgets it.
static void takeOrigin(TiiSession &s, const TiiRequestHead &head) {
    if (head.hasOrigin)
        s.setOrigin(head.origin);
    else
        s.clearOrigin();
}

bool TiiConnection::hostAllowed() const { return !hostRule_ || TiiHostAllowed(*hostRule_, reader_.head().host); }

// The answer to a request that names the server by another name: a page
// whose name was rebound to this machine. Nothing of it is parsed or run.
static void buildHostRefusal(tcore_datanode *jsondata, const std::string &host) {
    zeb_acx_log_error("request for host %s refused: not a name of this server\n", TiiSiteDisplay(host).c_str());
    char err[16];
    snprintf(err, sizeof err, "%d", TII_ERR_HOST_REFUSED);
    tcore_datanode_appendString(jsondata, "{");
    TiiAppendItem(jsondata, "err", err);
    tcore_datanode_putBrace(jsondata, tcore_datanode_length(jsondata) - 1);
}

bool TiiConnection::buildAnswer(TiiSession &s, TiiServerBuffers *b, const TiiApi *api) {
    const bool logSteps = reader_.framing().logSteps;
    const TiiRequestHead &head = reader_.head();
    if (preflight_) {
        TiiBuildPreflightBody(b->jsondata);
        if (logSteps) zeb_acx_log_info("OPTIONS,");
    } else if (!hostAllowed()) {
        buildHostRefusal(b->jsondata, head.host);
    } else {
        if (reader_.framing().chunkedBodies && head.framedByChunks) {
            int trimmed = TiiTrimChunkedData(node_, head);
            if (logSteps) zeb_acx_log_info("TiiTrimChunkedData:%d,", trimmed);
        }
        if (logSteps) {
            zeb_acx_log_info("tcore_datanode_getSubData:%d,", tcore_datanode_length(node_));
            logRequest(node_);
        }
        int rc = ParseReqContent_Ex(node_, head, b->fields);
        if (logSteps) zeb_acx_log_info("ParseReqContent_Ex:%d,", rc);
        if (rc < 0) {
            if (logSteps) zeb_acx_log_info("ParseReqContent_Ex failed,SSL_shutdown,");
            return false;
        }
        takeOrigin(s, head);
        TiiBuildAnswerBody(s, b->jsondata, b->fields, logSteps ? 1 : 0, api);
        if (logSteps) zeb_acx_log_info("OPTIONS,");
        else logRequest(node_);
    }

    if (logSteps) zeb_acx_log_info("------------new httpdata-------------------\n");
    int rc = TiiBuildHttpAnswer(b->head, b->jsondata, preflight_ ? 1 : 0, &out_, &outLen_);
    if (logSteps) zeb_acx_log_info("createHeader:%d,", rc < 0 ? rc : tcore_datanode_length(b->head));
    if (rc < 0) return false;
    if (logSteps) zeb_acx_log_info("senddata:%s,", TiiLogAnswer(out_).c_str());
    return true;
}

int TiiConnection::answer(TiiSession &s, TiiServerBuffers *b, const TiiApi *api, TiiClock::time_point now) {
    if (state_ != State::Waiting) return 0;
    bool built = buildAnswer(s, b, api);
    // A preflight is answered as soon as its first word is in: the rest of
    // it may still be on its way.
    expectMore_ = preflight_ && !reader_.head().complete;
    tcore_datanode_reset(node_);
    TiiConnectionCleanup(s, b->jsondata, b->head, b->fields);
    if (!built) {
        close();
        return 0;
    }
    outSent_ = 0;
    state_ = State::Sending;
    phaseStart_ = now;
    lastActivity_ = now;
    sendMore(now);
    return 1;
}

int TiiConnection::answer(TiiSessions &sessions, TiiServerBuffers *b, const TiiApi *api,
                          TiiClock::time_point now) {
    if (state_ != State::Waiting) return 0;
    const TiiRequestHead &head = reader_.head();
    // A refused request must not make or reorder a site's session.
    bool runs = !preflight_ && hostAllowed();
    TiiSession &s = runs ? sessions.pick(head.hasOrigin != 0, head.origin) : sessions.local();
    return answer(s, b, api, now);
}

void TiiConnection::sendMore(TiiClock::time_point now) {
    while (outSent_ < outLen_) {
        int n = t_->sendSome(out_ + outSent_, outLen_ - outSent_);
        if (n == TNET_ERR_WOULDBLOCK) return;  // the rest when the peer has taken some
        if (n <= 0) {
            close();
            return;
        }
        outSent_ += n;
        lastActivity_ = now;
    }
    answerSent_ = true;
    free(out_);
    out_ = nullptr;
    // Closed at once unless the peer still sends: a preflight answered
    // before its request was whole, or bytes beyond the request.
    int r = expectMore_ ? TNET_ERR_WOULDBLOCK : t_->drain();
    if ((r == TNET_ERR_WOULDBLOCK && !expectMore_) || (r <= 0 && r != TNET_ERR_WOULDBLOCK)) {
        close();
        return;
    }
    t_->endOutput();
    state_ = State::Closing;
    phaseStart_ = now;
}

#include "zebctl_connection.h"

#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "tnet_sock.h"
#include "tnet_transport.h"
#include "zeb_acx_log.h"
#include "zebctl_answer.h"
#include "zebctl_chunked.h"
#include "zebctl_logtext.h"
#include "zebctl_request.h"
#include "zebctl_session.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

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

// The request as text for the log (cut at a NUL byte).
std::string requestText(tcore_datanode *node) {
    int len = tcore_datanode_length(node);
    std::string s(static_cast<size_t>(len > 0 ? len : 0), '\0');
    if (len > 0) tcore_datanode_copyOut(node, s.data(), len);
    s.resize(strnlen(s.c_str(), s.size()));
    return s;
}

}  // namespace

TiiConnection::TiiConnection(std::unique_ptr<tnet_transport> t, const TiiRequestLimits &limits, bool tls,
                             TiiClock::time_point now)
    : TiiConnection(*t, limits, tls, now, nullptr) {
    owned_ = std::move(t);
}

TiiConnection::TiiConnection(tnet_transport &t, const TiiRequestLimits &limits, bool tls, TiiClock::time_point now,
                             tcore_datanode *recvNode)
    : t_(&t),
      node_(recvNode ? recvNode : tcore_datanode_new()),
      ownsNode_(recvNode == nullptr),
      limits_(limits),
      tls_(tls),
      state_(State::Opening),
      accepted_(now),
      lastActivity_(now),
      phaseStart_(now) {
    TiiReqProgressReset(&progress_);
}

TiiConnection::~TiiConnection() {
    close();
    if (ownsNode_) tcore_datanode_free(node_);
    else tcore_datanode_reset(node_);
}

int TiiConnection::fd() const { return state_ == State::Closed ? -1 : t_->fd(); }

short TiiConnection::pollEvents() const {
    switch (state_) {
    case State::Opening:
    case State::Reading:
    case State::Sending: return t_->pollEvents();
    case State::Closing: return POLLIN;
    default: return 0;
    }
}

bool TiiConnection::hasPending() const {
    return state_ == State::Reading && t_->pending() != 0;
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
        auto idle = lastActivity_ + milliseconds(tnet_sockserver_getSendTimeout());
        auto total = phaseStart_ + milliseconds(limits_.totalMs);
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
    case State::Reading: read(now); return;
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
        // Bytes the transport holds where poll cannot see them are read now.
        if (r <= 0 || !t_->pending()) return;
    }
}

int TiiConnection::decide(int r) {
    bool failed = r < 0 && r != TNET_ERR_WOULDBLOCK;
    bool closed = r == 0;
    int len = tcore_datanode_length(node_);
    if (tls_ && (closed || failed) && len == 0) zeb_acx_log_info("tcore_datanode_length(recvNode)=0,");
    if (failed) return -1;
    // A preflight is answered as soon as its method is seen: the browser
    // waits for this answer before it sends the real request.
    if (checkPreflight() == 1) return 1;
    if (!tls_) {
        int st = TiiContentLengthRule(&progress_, node_, 0, closed);
        if (st == TII_REQ_INCOMPLETE && closed) return -1;  // the peer left before the request was whole
        return st;
    }
    // Over TLS a chunked body is complete once its last chunk is there and
    // nothing more is on its way, with or without a Content-Length; the
    // receive that returned bytes has also found that nothing more is there
    // for now.
    int st = TiiContentLengthRule(&progress_, node_, 0, 0);
    if (st == TII_REQ_REFUSED) return -1;
    if ((!closed || progress_.contentLen[0]) && chunks_.complete(node_) == 1) {
        progress_.byChunks = 1;
        return 1;
    }
    if (st == TII_REQ_COMPLETE) return 1;
    return closed ? -1 : 0;
}

// As tcore_datanode_startsWith(node, "OPTIONS", 7), looking only at the
// bytes that came since the last call: a request of blanks must not be
// scanned whole after every read.
int TiiConnection::checkPreflight() {
    static const char kOptions[] = "OPTIONS";
    const int n = static_cast<int>(sizeof kOptions - 1);
    if (preflight_ >= 0) return preflight_;
    int len = tcore_datanode_length(node_);
    if (methodAt_ < 0) {
        if (len <= blankScanned_) return -1;
        std::string fresh(static_cast<size_t>(len - blankScanned_), '\0');
        tcore_datanode_getSubData(node_, blankScanned_, fresh.data(), len - blankScanned_);
        size_t at = fresh.find_first_not_of(" \t\r\n");
        if (at == std::string::npos) {
            blankScanned_ = len;
            return -1;
        }
        methodAt_ = blankScanned_ + static_cast<int>(at);
    }
    char head[sizeof kOptions] = {};
    int have = tcore_datanode_getSubData(node_, methodAt_, head, n);
    if (have < 0) return -1;
    if (memcmp(head, kOptions, static_cast<size_t>(have)) != 0) return preflight_ = 0;  // can never match now
    if (have < n) return -1;
    return preflight_ = 1;
}

void TiiConnection::finishReading(TiiClock::time_point now) {
    state_ = State::Waiting;
    phaseStart_ = now;
    if (!tls_) return;
    if (preflight_ != 1) zeb_acx_log_info(progress_.byChunks ? "TiiDisposeChunkedData," : "strlen(contentLen)>0,");
    zeb_acx_log_info("recvNode length:%d,", tcore_datanode_length(node_));
}

// Closed without an answer while (or before) reading the request.
void TiiConnection::refuse() {
    if (tls_ && state_ == State::Reading) {
        int len = tcore_datanode_length(node_);
        zeb_acx_log_info("recvNode length:%d,", len);
        if (len <= 0) zeb_acx_log_info("tcore_datanode_length(recvNode)<=0,SSL_shutdown,");
    }
    close();
}

// The site the request comes from, for the methods that need its
// permission; the clean-up after the answer forgets it.
static void takeOrigin(TiiSession &s, tcore_datanode *node) {
    std::string origin;
    if (TiiRequestOrigin(node, &origin) == 1)
        s.setOrigin(std::move(origin));
    else
        s.clearOrigin();
}

int TiiConnection::answer(TiiSession &s, TiiServerBuffers *b, const TiiApi *api, TiiClock::time_point now,
                          bool blocking) {
    if (state_ != State::Waiting) return 0;
    int built = 0;
    if (preflight_ == 1) {
        TiiBuildPreflightBody(b->jsondata);
        if (tls_) zeb_acx_log_info("OPTIONS,");
        built = 1;
    } else if (tls_) {
        if (tcore_datanode_findString(node_, 0, "Transfer-Encoding:") >= 1) {
            zeb_acx_log_info("TiiTrimChunkedData:%d,", TiiTrimChunkedData(node_));
        }
        std::string text = requestText(node_);
        zeb_acx_log_info("tcore_datanode_getSubData:%d,", tcore_datanode_length(node_));
        zeb_acx_log_info("recvData:%s", TiiLogRequest(text.data(), text.size()).c_str());
        int rc = ParseReqContent_Ex(node_, b->fields);
        zeb_acx_log_info("ParseReqContent_Ex:%d,", rc);
        if (rc < 0) {
            zeb_acx_log_info("ParseReqContent_Ex failed,SSL_shutdown,");
        } else {
            takeOrigin(s, node_);
            TiiBuildAnswerBody(s, b->jsondata, b->fields, 1, api);
            zeb_acx_log_info("OPTIONS,");
            built = 1;
        }
    } else if (tcore_datanode_length(node_) > 0 && ParseReqContent_Ex(node_, b->fields) >= 0) {
        takeOrigin(s, node_);
        TiiBuildAnswerBody(s, b->jsondata, b->fields, 0, api);
        std::string text = requestText(node_);
        zeb_acx_log_info("recvData:%s", TiiLogRequest(text.data(), text.size()).c_str());
        built = 1;
    }

    if (built) {
        if (tls_) zeb_acx_log_info("------------new httpdata-------------------\n");
        int rc = TiiBuildHttpAnswer(b->head, b->jsondata, preflight_ == 1 ? 1 : 0, &out_, &outLen_);
        if (tls_) zeb_acx_log_info("createHeader:%d,", rc < 0 ? rc : tcore_datanode_length(b->head));
        if (rc < 0) {
            built = 0;
        } else if (tls_) {
            zeb_acx_log_info("senddata:%s,", TiiLogAnswer(out_).c_str());
        }
    }
    // A preflight is answered as soon as its first word is in: the rest of
    // it may still be on its way.
    expectMore_ = preflight_ == 1 && tcore_datanode_findString(node_, 0, "\r\n\r\n") < 0;
    TiiConnectionCleanup(s, node_, b->jsondata, b->head, b->fields);

    if (!built) {
        close();
        return 0;
    }
    outSent_ = 0;
    if (blocking) {
        answerSent_ = t_->send(out_, outLen_) == outLen_;
        close();
        return 1;
    }
    state_ = State::Sending;
    phaseStart_ = now;
    lastActivity_ = now;
    sendMore(now);
    return 1;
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

int TiiServeConnection(tnet_transport &conn, TiiServerBuffers *b, TiiSession &s, const TiiRequestLimits &limits) {
    TiiConnection c(conn, limits, false, TiiClock::now(), b->recvNode);
    c.advance(TiiClock::now());
    while (c.state() == TiiConnection::State::Opening || c.state() == TiiConnection::State::Reading) {
        auto left = c.deadline() - TiiClock::now();
        // Rounded up: a wait that ends just before the deadline would only
        // come round again.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        int w = ms > 0 ? conn.wait(static_cast<int>(ms)) : 0;
        auto now = TiiClock::now();
        if (w < 0) c.close();  // waiting itself failed
        else if (w > 0) c.advance(now);
        else c.expire(now);
    }
    int answered = c.answer(s, b, nullptr, TiiClock::now(), true);
    c.close();
    TiiConnectionCleanup(s, b->recvNode, b->jsondata, b->head, b->fields);
    return answered && c.answerSent() ? 1 : 0;
}

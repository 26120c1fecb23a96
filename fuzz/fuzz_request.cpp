// libFuzzer target: the request path of the server, from the bytes of a
// connection to the answer. A transport of the fuzzer's own hands the
// bytes over in pieces, and the connection is driven through its states the
// way the server's loop drives it (TiiConnection: advance on readiness,
// expire at its deadline, answer in its turn, the answer taken by a slow or
// vanishing reader, the goodbye), on a clock of the fuzzer's own, so no
// time bound costs real time. From the transport up the real code runs:
// the request reader (the head parsed as it arrives, the Content-Length
// rule, the preflight check, the chunked body and, with chunked framing,
// its de-chunking), "100 Continue", the request parser and the field
// list, the dispatcher with a fresh API session per input, and the
// answer's construction.
//
// Input: two flag bytes, then per cut two bytes (little-endian length of a
// piece), then the connection's bytes.
//   a & 0x0F    number of cuts (the last piece is what remains)
//   a >> 4 & 3  after the last piece the peer 0 closes, 1 stays silent
//               (its deadline passes), 2 fails, 3 closes together with the
//               last piece (bytes and the close in one receive)
//   a & 0x40    the peer takes the answer in small bites, now and then
//               nothing
//   a & 0x80    4 MiB more bytes follow the pieces (the size limit)
//   b & 0x01    TLS framing (chunked bodies complete without a close and
//               are de-chunked; every step logged)
//   b & 0x02    unused (older seeds may set it)
//   b & 0x04    the opening (handshake) takes one more round
//   b & 0x08    the peer never takes any of the answer
//   b & 0x10    the peer sends more after the answer before it closes
//
// Only key-less methods run: an input naming any other method of the table
// (file hashing, logging, selection, signing: they touch files or ask the
// user), in its bytes or in its de-chunked body, is skipped before it is
// fed, so every input stays inside the process. The session's user
// interface cancels every question anyway.
//
// Besides the sanitizers, the target fails when an answer is sent for a
// request the reader must refuse, when the answer is not an HTTP 200 whose
// Content-Length matches a body "{...}" ending with the item "err", when
// the connection is used after it was closed or left open at the end, when
// the shared buffers are not clean after a connection, when the head or
// the chunked body come out differently for the same bytes in other
// pieces, when "100 Continue" is sent unasked, or when the request's
// Origin is normalised to something that is not a normal form (or shown
// as anything but short printable text).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "tnet_errors.h"
#include "tnet_transport.h"
#include "zebctl_connection.h"
#include "zebctl_dispatch.h"
#include "zebctl_request.h"
#include "zebctl_server.h"
#include "zebctl_session.h"
#include "zebctl_site.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail = std::string()) {
    fprintf(stderr, "fuzz_request: %s %s\n", what, detail.c_str());
    abort();
}

const char *const kKeyless[] = {
    "Tii_Init", "Tii_InitEx", "Tii_Clean", "Tii_SetAlgType", "Tii_SetSignHash", "Tii_CreateHashData",
    "Tii_CreateHashDataEx", "Tii_Verify", "Tii_P7_Verify", "Tii_GetCertSubject", "Tii_GetSerialNumber",
    "Tii_GetCertSubjectInfo", "Tii_P7_GetCert", "Tii_P7_GetOriData", "Tii_P7_GetB64OriData",
    "Tii_GetLastError", "Tii_GetCspLastError", "Tii_UnSetLog", "Tii_ListCSP", "Tii_GetUUID", "Tii_GetVersion",
};

// Lower-case names of the methods that must not run.
std::vector<std::string> g_denied;
std::string g_home;
TiiServerBuffers g_buffers;

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string nodeText(tcore_datanode *node) {
    int len = tcore_datanode_length(node);
    std::string s(static_cast<size_t>(len > 0 ? len : 0), '\0');
    if (len > 0) tcore_datanode_copyOut(node, s.data(), len);
    return s;
}

// A method value equals its name whole, so a name that occurs neither in
// the bytes nor in their de-chunked form cannot be dispatched (the bytes a
// connection has read are a prefix of the stream, and de-chunking a prefix
// gives a prefix of the whole stream's de-chunked form).
bool namesDeniedMethod(const std::string &stream, const std::string &dechunked) {
    std::string a = lower(stream), b = lower(dechunked);
    for (const auto &name : g_denied)
        if (a.find(name) != std::string::npos || b.find(name) != std::string::npos) return true;
    return false;
}

enum class End { Close, Silent, Fail, CloseWithLast };

struct Behaviour {
    End end = End::Close;
    bool slowReader = false;    // takes the answer in small bites
    bool neverReads = false;    // takes none of it
    bool slowOpening = false;   // the handshake needs a second round
    bool talksAfter = false;    // sends more after the answer
};

class FuzzTransport final : public tnet_transport {
public:
    FuzzTransport(std::vector<std::string> pieces, const Behaviour &b) : pieces_(std::move(pieces)), b_(b) {}

    // ---- the peer's side, for the driver ----
    bool morePieces() const { return arrived_ < pieces_.size(); }
    void arrive() {
        if (arrived_ < pieces_.size()) arrived_++;
    }
    bool unread() const { return next_ < arrived_; }

    int receive(tcore_datanode *node, int room) override {
        use("receive");
        if (!node) return -10002;
        if (room <= 0) return TNET_ERR_WOULDBLOCK;
        if (next_ < arrived_) {
            std::string &p = pieces_[next_];
            size_t n = std::min(p.size() - offset_, static_cast<size_t>(room));
            tcore_datanode_append(node, p.data() + offset_, static_cast<int>(n));
            delivered_.append(p, offset_, n);
            offset_ += n;
            if (offset_ == p.size()) {
                next_++;
                offset_ = 0;
            }
            if (next_ == pieces_.size() && b_.end == End::CloseWithLast) return 0;
            if (n > 0) return static_cast<int>(n);
        }
        if (next_ < pieces_.size()) return TNET_ERR_WOULDBLOCK;  // the next piece has not arrived
        switch (b_.end) {
        case End::Close: case End::CloseWithLast: return 0;
        case End::Fail: return TNET_ERR_RECV;
        case End::Silent: return TNET_ERR_WOULDBLOCK;
        }
        return TNET_ERR_WOULDBLOCK;
    }

    void close() override { closed_ = true; }
    int fd() const override { return closed_ ? -1 : 1000; }

    int handshake() override {
        use("handshake");
        if (b_.slowOpening && !opened_) {
            opened_ = true;
            return 0;
        }
        return 1;
    }

    int sendSome(const void *data, int len) override {
        use("sendSome");
        if (!data || len < 1) return -10002;
        if (outputEnded_) fail("sendSome after endOutput");
        if (b_.neverReads) return TNET_ERR_WOULDBLOCK;
        if (b_.slowReader && (bites_++ % 3 == 2)) return TNET_ERR_WOULDBLOCK;
        int n = b_.slowReader ? std::min(len, 7) : len;
        answer_.append(static_cast<const char *>(data), static_cast<size_t>(n));
        return n;
    }

    void endOutput() override {
        use("endOutput");
        outputEnded_ = true;
    }

    // Once the answer is out: the loop looks for bytes beyond the request
    // before it ends its output, and reads them away afterwards.
    int drain() override {
        use("drain");
        if (b_.talksAfter && drained_++ < 2) return 5;
        return 0;
    }

    const std::string &delivered() const { return delivered_; }
    const std::string &answer() const { return answer_; }
    size_t drained() const { return static_cast<size_t>(drained_); }
    bool closed() const { return closed_; }

private:
    void use(const char *what) const {
        if (closed_) fail("connection used after close:", what);
    }

    std::vector<std::string> pieces_;
    Behaviour b_;
    size_t arrived_ = 1;  // the first piece is there when the connection is accepted
    size_t next_ = 0, offset_ = 0;
    std::string delivered_, answer_;
    bool closed_ = false, opened_ = false, outputEnded_ = false;
    int bites_ = 0, drained_ = 0;
};

// What the connection owns: it forwards to the fuzzer's transport, which
// outlives the connection so that the target can look at what happened.
class Forward final : public tnet_transport {
public:
    explicit Forward(tnet_transport *inner) : inner_(inner) {}
    int receive(tcore_datanode *n, int room) override { return inner_->receive(n, room); }
    void close() override { inner_->close(); }
    int fd() const override { return inner_->fd(); }
    short needs() const override { return inner_->needs(); }
    int handshake() override { return inner_->handshake(); }
    int pending() const override { return inner_->pending(); }
    int sendSome(const void *d, int len) override { return inner_->sendSome(d, len); }
    void endOutput() override { inner_->endOutput(); }
    int drain() override { return inner_->drain(); }

private:
    tnet_transport *inner_;
};

// An answer must be a 200 whose Content-Length matches a body "{...}"
// ending with the item "err".
void checkAnswer(const std::string &answer, bool preflight) {
    size_t headEnd = answer.find("\r\n\r\n");
    if (answer.compare(0, 17, "HTTP/1.1 200 OK\r\n") != 0 || headEnd == std::string::npos)
        fail("answer head", answer.substr(0, 80));
    std::string head = answer.substr(0, headEnd + 2), body = answer.substr(headEnd + 4);
    size_t cl = head.find("\r\nContent-Length:");
    if (cl == std::string::npos) fail("answer without Content-Length");
    if (strtoul(head.c_str() + cl + 17, nullptr, 10) != body.size()) fail("answer Content-Length");
    size_t err = body.rfind("\"err\":\"");
    if (body.size() < 2 || body.front() != '{' || body.back() != '}' || err == std::string::npos ||
        body.compare(body.size() - 2, 2, "\"}") != 0 || body.find('"', err + 7) != body.size() - 2)
        fail("answer body", body.substr(0, 80));
    if (preflight && (body != "{\"err\":\"0\"}" || head.find("Access-Control-Max-Age:") == std::string::npos))
        fail("preflight answer", answer.substr(0, 200));
}

bool startsWithMethod(const std::string &stream, const char *method) {
    size_t p = stream.find_first_not_of(" \t\r\n");
    return p != std::string::npos && stream.compare(p, strlen(method), method) == 0;
}

// What the reader may answer at all: a preflight, or a POST with a blank
// line that announced its length (or, over TLS, sent a chunked body).
bool answerable(const std::string &stream, bool tls) {
    if (startsWithMethod(stream, "OPTIONS")) return true;
    if (!startsWithMethod(stream, "POST") || stream.find("\r\n\r\n") == std::string::npos) return false;
    return stream.find("Content-Length: ") != std::string::npos ||
           (tls && stream.find("Transfer-Encoding:") != std::string::npos);
}

// The head and the chunked body of the whole stream come out the same fed
// in the input's pieces, a body that is complete can be trimmed, and
// trimming never makes the request longer. Returns the trimmed text and
// the head.
std::string checkHeadAndChunks(const std::string &stream, const std::vector<std::string> &pieces,
                               TiiRequestHead *headOut) {
    TiiRequestHead whole, cut;
    TiiRequestHeadFeed(&whole, stream.data(), static_cast<int>(stream.size()));
    for (const std::string &p : pieces) TiiRequestHeadFeed(&cut, p.data(), static_cast<int>(p.size()));
    if (whole.complete != cut.complete || whole.headEnd != cut.headEnd || whole.refused != cut.refused ||
        whole.contentLength != cut.contentLength || whole.origin != cut.origin || whole.host != cut.host ||
        whole.expect != cut.expect || whole.method != cut.method || whole.framedByChunks != cut.framedByChunks)
        fail("the head differs by how its bytes are cut");
    int complete = 0;
    if (whole.complete && whole.framedByChunks) {
        std::string body = stream.substr(static_cast<size_t>(whole.headEnd) + 4);
        TiiChunkDecoder a, b;
        a.feed(body.data(), static_cast<int>(body.size()));
        for (size_t at = 0; at < body.size(); at += 3) b.feed(body.data() + at, static_cast<int>(std::min<size_t>(3, body.size() - at)));
        if (a.complete() != b.complete()) fail("the chunked body differs by how its bytes are cut");
        complete = a.complete();
    }
    tcore_datanode *node = tcore_datanode_new();
    if (!stream.empty()) tcore_datanode_append(node, stream.data(), static_cast<int>(stream.size()));
    int trimmed = TiiTrimChunkedData(node, whole);
    if (complete == 1 && trimmed != 1) fail("a complete chunked body does not trim");
    if (tcore_datanode_length(node) > static_cast<int>(stream.size())) fail("trimming made the request longer");
    std::string text = nodeText(node);
    tcore_list *fields = tcore_list_new(free);
    ParseReqContent_Ex(node, whole, fields);
    tcore_kvlist_clear(fields);
    tcore_list_free(fields);
    tcore_datanode_free(node);
    *headOut = whole;
    return text;
}

// The request's Origin and what the site check makes of it: a site that
// normalises comes out in its own normal form, and what a log line or a
// dialog shows of any value is short printable text.
void checkOrigin(const TiiRequestHead &head) {
    if (!head.hasOrigin) return;
    const std::string &origin = head.origin;
    std::string site, again;
    int kind = TiiSiteNormalize(origin, &site);
    if (kind == TII_SITE_NAMED) {
        if (TiiSiteNormalize(site, &again) != TII_SITE_NAMED || again != site) fail("a site is not in its normal form");
        if (site.size() > origin.size()) fail("normalising made the origin longer");
    } else if (kind == TII_SITE_OPAQUE ? site != "null" : !site.empty()) {
        fail("the normalised site does not match its kind");
    }
    std::string shown = TiiSiteDisplay(origin);
    if (shown.size() > 200) fail("the shown site is too long");
    for (unsigned char c : shown)
        if (c < 0x20 || c >= 0x7f) fail("the shown site holds a byte that is not printable");
}

// The loop's steps for one connection, on the fuzzer's clock.
void driveLikeTheLoop(FuzzTransport *t, std::unique_ptr<tnet_transport> owned, bool tls, TiiSession &session) {
    TiiClock::time_point now{};  // any start will do: only differences count
    TiiConnection c(std::move(owned), TiiRequestLimits(), TiiFraming{tls, tls}, now);
    c.advance(now);
    int stalled = 0;
    for (int step = 0; step < 100000 && c.state() != TiiConnection::State::Closed; step++) {
        now += std::chrono::milliseconds(1);
        switch (c.state()) {
        case TiiConnection::State::Opening:
        case TiiConnection::State::Reading:
            if (c.hasPending()) {
                c.advance(now);
            } else if (t->morePieces()) {
                t->arrive();
                c.advance(now);
            } else if (t->unread()) {
                c.advance(now);  // the room ran out before: the rest is still there
            } else {
                // Nothing more will come: the peer's end shows on the next
                // readiness, a silent peer lets the deadline pass.
                if (c.deadline() > now) now = c.deadline();
                c.advance(now);
                c.expire(now);
            }
            break;
        case TiiConnection::State::Waiting:
            c.answer(session, &g_buffers, nullptr, now);
            break;
        case TiiConnection::State::Sending:
        case TiiConnection::State::Closing: {
            // A peer that takes nothing several rounds running has stopped:
            // its deadline passes.
            auto before = std::make_pair(c.state(), t->answer().size() + t->drained());
            c.advance(now);
            stalled = std::make_pair(c.state(), t->answer().size() + t->drained()) == before ? stalled + 1 : 0;
            if (stalled > 3) {
                now = c.deadline();
                c.expire(now);
            }
            break;
        }
        case TiiConnection::State::Closed:
            break;
        }
    }
    if (c.state() != TiiConnection::State::Closed) fail("the connection never ends");
}

void removeHome() {
    TiiServerBuffersFree(&g_buffers);
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (const TiiMethodRow &row : g_tiiMethods) {
        bool keyless = false;
        for (const char *k : kKeyless) keyless = keyless || strcmp(k, row.name) == 0;
        if (!keyless) g_denied.push_back(lower(row.name));
    }
    // The selection and provider methods read the registry: a private one.
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_request-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        abort();
    }
    g_home = buf.data();
    setenv("SEALDESK_HOME", g_home.c_str(), 1);
    TiiCryptoStartup();
    // One set of buffers for every connection, as the serving thread keeps.
    TiiServerBuffersInit(&g_buffers);
    atexit(removeHome);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    const uint8_t a = data[0], b = data[1];
    size_t cuts = a & 0x0F;
    if (size < 2 + 2 * cuts) return 0;
    const uint8_t *cut = data + 2;
    std::string stream(reinterpret_cast<const char *>(data) + 2 + 2 * cuts, size - 2 - 2 * cuts);
    std::vector<std::string> pieces;
    size_t pos = 0;
    for (size_t i = 0; i < cuts && pos < stream.size(); i++) {
        size_t len = cut[2 * i] | (cut[2 * i + 1] << 8);
        len = len % (stream.size() - pos + 1);
        pieces.push_back(stream.substr(pos, len));  // an empty piece: a wake-up with nothing new
        pos += len;
    }
    pieces.push_back(stream.substr(pos));
    if (a & 0x80) {
        pieces.push_back(std::string(TII_REQUEST_MAX_BYTES + 1, 'x'));
        stream += pieces.back();
    }

    TiiRequestHead head;
    std::string dechunked = checkHeadAndChunks(stream, pieces, &head);
    checkOrigin(head);
    if (namesDeniedMethod(stream, dechunked)) return 0;

    Behaviour how;
    how.end = static_cast<End>((a >> 4) & 3);
    how.slowReader = (a & 0x40) != 0;
    how.neverReads = (b & 0x08) != 0;
    how.slowOpening = (b & 0x04) != 0;
    how.talksAfter = (b & 0x10) != 0;
    const bool tls = (b & 0x01) != 0;

    auto transport = std::make_unique<FuzzTransport>(pieces, how);
    FuzzTransport *t = transport.get();
    TiiSession session;
    driveLikeTheLoop(t, std::make_unique<Forward>(t), tls, session);

    if (!t->closed()) fail("the connection was left open");
    // An interim "100 Continue" only for a head that asked for it; what
    // follows it is checked as any answer.
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string answer = t->answer();
    if (answer.compare(0, kContinue.size(), kContinue) == 0) {
        if (lower(t->delivered()).find("expect:") == std::string::npos) fail("100 Continue unasked");
        answer.erase(0, kContinue.size());
    }
    // FUZZ_REQUEST_SHOW=1 prints each answer's body (for looking at seeds).
    static const bool show = getenv("FUZZ_REQUEST_SHOW") != nullptr;
    if (show) fprintf(stderr, "answer: %s\n", answer.empty() ? "(none)" : answer.substr(answer.find("\r\n\r\n") + 4, 160).c_str());
    if (!answer.empty()) {
        if (!answerable(t->delivered(), tls)) fail("answered a request it must refuse", t->delivered().substr(0, 80));
        if (t->delivered().size() > TII_REQUEST_MAX_BYTES) fail("answered a request above the size limit");
        // The loop waits for a slow reader.
        if (!how.neverReads) checkAnswer(answer, startsWithMethod(t->delivered(), "OPTIONS"));
    }
    if (tcore_list_count(g_buffers.fields) != 0 ||
        tcore_datanode_length(g_buffers.jsondata) != 0)
        fail("buffers not reset after the connection");
    return 0;
}

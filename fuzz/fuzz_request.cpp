// libFuzzer target: the request path of the server, from the bytes of a
// connection to the answer. A transport of the fuzzer's own hands the
// bytes to TiiServeConnection in pieces; from there the real code runs: the
// bounded reader and the Content-Length rule, the chunked-body check, the
// request parser and the field list, the dispatcher with a fresh API
// session per input, and the answer's construction. The chunked-body
// routines also get the whole stream directly.
//
// Input: one flag byte, then per cut two bytes (little-endian length of a
// piece), then the connection's bytes.
//   flags & 0x0F  number of cuts (the last piece is what remains)
//   flags >> 4 & 3  after the last piece the peer 0 closes, 1 stays silent
//                 (the reader's wait runs out), 2 fails, 3 closes together
//                 with the last piece (bytes and the close in one receive)
//   flags & 0x40  the peer stops taking the answer half-way
//   flags & 0x80  4 MiB more bytes follow the pieces (the size limit)
//
// Only key-less methods run: an input naming any other method of the table
// (file hashing, logging, selection, signing: they touch files or ask the
// user) is skipped before it is fed, so every input stays inside the
// process. The session's user interface cancels every question anyway.
//
// Besides the sanitizers, the target fails when an answer is sent for a
// request that is not a POST with a Content-Length header and a blank line,
// when the answer is not an HTTP 200 whose Content-Length matches a body
// "{...}" that ends with the item "err", when the connection is used after
// it was closed, or when the chunked-body routines disagree.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "tnet_errors.h"
#include "tnet_transport.h"
#include "zebctl_chunked.h"
#include "zebctl_dispatch.h"
#include "zebctl_request.h"
#include "zebctl_server.h"
#include "zebctl_session.h"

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

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// A method value equals its name whole, so a name that does not occur in
// the bytes cannot be dispatched.
bool namesDeniedMethod(const std::string &stream) {
    std::string l = lower(stream);
    for (const auto &name : g_denied)
        if (l.find(name) != std::string::npos) return true;
    return false;
}

enum class End { Close, Silent, Fail, CloseWithLast };

class FuzzTransport final : public tnet_transport {
public:
    FuzzTransport(std::vector<std::string> pieces, End end, bool shortSend)
        : pieces_(std::move(pieces)), end_(end), shortSend_(shortSend) {}

    int receive(tcore_datanode *node, int room) override {
        if (closed_) fail("receive after close");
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
            if (next_ == pieces_.size() && end_ == End::CloseWithLast) return 0;
            return static_cast<int>(n);
        }
        if (next_ < pieces_.size()) return TNET_ERR_WOULDBLOCK;  // the next piece has not arrived
        switch (end_) {
        case End::Close: case End::CloseWithLast: return 0;
        case End::Fail: return TNET_ERR_RECV;
        case End::Silent: return TNET_ERR_WOULDBLOCK;
        }
        return TNET_ERR_WOULDBLOCK;
    }

    // No real waiting: the next piece arrives at once; a silent peer makes
    // the wait run out.
    int wait(int timeoutMs) override {
        if (closed_) fail("wait after close");
        if (timeoutMs < 0) fail("negative wait");
        if (arrived_ < pieces_.size()) {
            arrived_++;
            return 1;
        }
        return end_ == End::Silent ? 0 : 1;
    }

    int send(const void *data, int len) override {
        if (closed_) fail("send after close");
        if (!data || len < 1) return -10002;
        sends_++;
        int n = shortSend_ ? len / 2 : len;
        answer_.append(static_cast<const char *>(data), static_cast<size_t>(n));
        return n;
    }

    void close() override { closed_ = true; }

    const std::string &delivered() const { return delivered_; }
    const std::string &answer() const { return answer_; }
    int sends() const { return sends_; }
    bool closed() const { return closed_; }
    bool shortSend() const { return shortSend_; }

private:
    std::vector<std::string> pieces_;
    End end_;
    bool shortSend_;
    size_t arrived_ = 1;  // the first piece is there when the connection is accepted
    size_t next_ = 0, offset_ = 0;
    std::string delivered_, answer_;
    int sends_ = 0;
    bool closed_ = false;
};

// An answer must be a 200 whose Content-Length matches a body "{...}"
// ending with the item "err".
void checkAnswer(const std::string &answer) {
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
}

// What the reader may answer at all: a POST (after blanks) carrying
// "Content-Length: " and a blank line.
bool answerable(const std::string &stream) {
    size_t p = stream.find_first_not_of(" \t\r\n");
    return p != std::string::npos && stream.compare(p, 4, "POST") == 0 &&
           stream.find("Content-Length: ") != std::string::npos && stream.find("\r\n\r\n") != std::string::npos;
}

// The chunked-body routines on the whole stream: a body that is complete
// can be trimmed, and trimming never makes the request longer.
void checkChunked(const std::string &stream) {
    tcore_datanode *node = tcore_datanode_new();
    if (!stream.empty()) tcore_datanode_append(node, stream.data(), static_cast<int>(stream.size()));
    int complete = TiiDisposeChunkedData(node);
    int trimmed = TiiTrimChunkedData(node);
    if (complete == 1 && trimmed != 1) fail("a complete chunked body does not trim");
    if (tcore_datanode_length(node) > static_cast<int>(stream.size())) fail("trimming made the request longer");
    tcore_list *fields = tcore_list_new(free);
    ParseReqContent_Ex(node, fields);
    tcore_kvlist_clear(fields);
    tcore_list_free(fields);
    tcore_datanode_free(node);
}

TiiServerBuffers g_buffers;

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
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t flags = data[0];
    size_t cuts = flags & 0x0F;
    if (size < 1 + 2 * cuts) return 0;
    std::string stream(reinterpret_cast<const char *>(data) + 1 + 2 * cuts, size - 1 - 2 * cuts);
    std::vector<std::string> pieces;
    size_t pos = 0;
    for (size_t i = 0; i < cuts && pos < stream.size(); i++) {
        size_t len = data[1 + 2 * i] | (data[2 + 2 * i] << 8);
        len = len % (stream.size() - pos + 1);
        pieces.push_back(stream.substr(pos, len));  // an empty piece: a wake-up with nothing new
        pos += len;
    }
    pieces.push_back(stream.substr(pos));
    if (flags & 0x80) {
        pieces.push_back(std::string(TII_REQUEST_MAX_BYTES + 1, 'x'));
        stream += pieces.back();
    }
    if (namesDeniedMethod(stream)) return 0;

    checkChunked(stream);

    End end = static_cast<End>((flags >> 4) & 3);
    FuzzTransport conn(pieces, end, (flags & 0x40) != 0);
    TiiSession session;
    int answered = TiiServeConnection(conn, &g_buffers, session);

    if (!conn.closed()) fail("the connection was left open");
    if (conn.sends() > 1) fail("more than one answer");
    if (answered != (conn.sends() == 1 && !conn.shortSend())) fail("the result does not say whether it answered");
    if (conn.sends() == 1) {
        if (!answerable(conn.delivered())) fail("answered a request that is no POST with Content-Length", conn.delivered().substr(0, 80));
        if (conn.delivered().size() > TII_REQUEST_MAX_BYTES) fail("answered a request above the size limit");
        if (!conn.shortSend()) checkAnswer(conn.answer());
    }
    if (tcore_datanode_length(g_buffers.recvNode) != 0 || tcore_list_count(g_buffers.fields) != 0 ||
        tcore_datanode_length(g_buffers.jsondata) != 0)
        fail("buffers not reset after the connection");
    return 0;
}

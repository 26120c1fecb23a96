#include "zebctl_request.h"

#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "zebctl_errors.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// `text` equals the lower-case `lower` without regard to ASCII case.
bool sameText(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Bytes [from, node's end) as one flat string.
std::string bytesFrom(tcore_datanode *node, int from) {
    int len = tcore_datanode_length(node);
    if (from < 0 || from >= len) return std::string();
    std::string s(static_cast<size_t>(len - from), '\0');
    if (tcore_datanode_getSubData(node, from, s.data(), len - from) < 0) return std::string();
    return s;
}

// ---- the head ----

const char kContentLength[] = "Content-Length: ";
const int kContentLengthLen = sizeof kContentLength - 1;
const int kContentLengthDigits = 15;
const size_t kMethodBytes = 7;  // as long as "OPTIONS"

void joinValue(std::string *to, bool *seen, std::string_view value) {
    if (*seen) to->append(", ");
    to->append(value);
    *seen = true;
}

// The Content-Length value of a whole line: 1-15 decimal digits within the
// request limit, else -1.
long long contentLengthValue(std::string_view v) {
    if (v.empty() || v.size() > static_cast<size_t>(kContentLengthDigits)) return -1;
    long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n > TII_REQUEST_MAX_BYTES ? -1 : n;
}

// Looks for "Content-Length: " in the line so far (whole or not): found at
// the stream's very start it cannot be a POST request; a value that has
// grown too long refuses at once (a full-length one whose CR came without
// its LF yet may still be good).
void scanContentLength(TiiRequestHead *h, bool whole) {
    if (h->contentLength >= 0 || h->refused) return;
    // A line that grows is searched only where a match may start anew.
    size_t at = h->line.find(kContentLength, static_cast<size_t>(h->lineSearched));
    if (at == std::string::npos) {
        int from = static_cast<int>(h->line.size()) - (kContentLengthLen - 1);
        if (from > h->lineSearched) h->lineSearched = from;
        return;
    }
    h->lineSearched = static_cast<int>(at);
    h->contentLengthAt = h->lineAt + static_cast<int>(at);
    std::string_view value = std::string_view(h->line).substr(at + kContentLengthLen);
    if (h->contentLengthAt == 0) h->refused = 1;
    if (whole) {
        h->contentLength = contentLengthValue(value);
        if (h->contentLength < 0) h->refused = 1;
        return;
    }
    size_t pending = value.size();
    if (pending > static_cast<size_t>(kContentLengthDigits) + 1 ||
        (pending == static_cast<size_t>(kContentLengthDigits) + 1 && value.back() != '\r'))
        h->refused = 1;
}

void takeHeaderLine(TiiRequestHead *h, std::string_view line) {
    if (line.find("Transfer-Encoding:") != std::string_view::npos) h->framedByChunks = 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || h->lines == 0) return;
    std::string_view name = line.substr(0, colon), value = trimBlanks(line.substr(colon + 1));
    bool seen;
    if (sameText(name, "origin")) {
        seen = h->hasOrigin != 0;
        joinValue(&h->origin, &seen, value);  // an empty value still counts as a second Origin
        h->hasOrigin = 1;
    } else if (sameText(name, "host")) {
        seen = !h->host.empty();
        joinValue(&h->host, &seen, value);
    } else if (sameText(name, "expect")) {
        seen = !h->expect.empty();
        joinValue(&h->expect, &seen, value);
    } else if (sameText(name, "transfer-encoding")) {
        seen = !h->transferEncoding.empty();
        joinValue(&h->transferEncoding, &seen, value);
    }
}

// A line is whole (its CRLF came at offset `crlfAt`).
void endLine(TiiRequestHead *h, int crlfAt) {
    h->line.pop_back();  // the CR
    if (h->line.empty() && h->lines > 0) {
        h->complete = 1;
        h->headEnd = crlfAt - 2;
        h->line.clear();
        return;
    }
    scanContentLength(h, true);
    if (h->lines == 0) h->requestLine = h->line;
    takeHeaderLine(h, h->line);
    h->lines++;
    h->line.clear();
    h->lineSearched = 0;
    h->lineAt = crlfAt + 2;
}

// ---- chunked bodies ----

enum class SizeLine { Ok, Last, Malformed };

// A whole size line (without its CRLF).
SizeLine readSizeLine(std::string_view line, long long *size) {
    if (line.empty() || line.size() > TII_CHUNK_SIZE_LINE_MAX) return SizeLine::Malformed;
    if (line == "0") return SizeLine::Last;
    long long n = 0;
    for (char c : line) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return SizeLine::Malformed;
        n = n * 16 + digit;
        if (n > TII_REQUEST_MAX_BYTES) return SizeLine::Malformed;  // also stops overflow
    }
    *size = n;
    return SizeLine::Ok;
}

}  // namespace

int TiiRequestHeadFeed(TiiRequestHead *h, const char *bytes, int n) {
    if (!h || (!bytes && n > 0)) return TII_ERR_ARG;
    for (int i = 0; i < n && (!h->complete || h->method.size() < kMethodBytes); i++) {
        char b = bytes[i];
        int at = h->fed++;
        if (h->methodAt < 0 && b != ' ' && b != '\t' && b != '\r' && b != '\n') h->methodAt = at;
        if (h->methodAt >= 0 && h->method.size() < kMethodBytes) h->method.push_back(b);
        if (h->complete) continue;
        if (b == '\n' && !h->line.empty() && h->line.back() == '\r') {
            endLine(h, at - 1);
            continue;
        }
        h->line.push_back(b);
    }
    if (!h->complete) scanContentLength(h, false);
    if (h->refused) return TII_REQ_REFUSED;
    return h->complete;
}

int TiiRequestIsPreflight(const TiiRequestHead &h) {
    static const char kOptions[] = "OPTIONS";
    if (h.method.compare(0, h.method.size(), kOptions, h.method.size()) != 0) return 0;  // can never match now
    return h.method.size() < kMethodBytes ? -1 : 1;
}

bool TiiRequestExpectsContinue(const TiiRequestHead &h) {
    std::string_view line(h.requestLine);
    static const char kVersion[] = " HTTP/1.1";
    const size_t n = sizeof kVersion - 1;
    bool http11 = line.size() >= n && line.substr(line.size() - n) == kVersion;
    return http11 && sameText(h.expect, "100-continue");
}

void TiiChunkDecoder::feed(const char *bytes, int n, std::string *data) {
    for (int i = 0; i < n; i++) {
        char b = bytes[i];
        switch (phase_) {
        case Phase::SizeLine: {
            line_.push_back(b);
            size_t size = line_.size();
            if (size >= 2 && line_[size - 2] == '\r' && b == '\n') {
                long long chunk = 0;
                switch (readSizeLine(std::string_view(line_).substr(0, size - 2), &chunk)) {
                case SizeLine::Last:
                    chunks_++;
                    phase_ = Phase::Complete;
                    return;
                case SizeLine::Ok:
                    left_ = chunk;
                    phase_ = left_ > 0 ? Phase::Data : Phase::DataCr;
                    line_.clear();
                    if (left_ == 0) chunks_++;
                    break;
                case SizeLine::Malformed: phase_ = Phase::Malformed; return;
                }
            } else if (size > TII_CHUNK_SIZE_LINE_MAX && !(size == TII_CHUNK_SIZE_LINE_MAX + 1 && b == '\r')) {
                // No line end within the longest size line there may be
                // (whose CR may have come without its LF yet).
                phase_ = Phase::Malformed;
                return;
            }
            break;
        }
        case Phase::Data: {
            int take = n - i < left_ ? n - i : static_cast<int>(left_);
            if (data) chunk_.append(bytes + i, static_cast<size_t>(take));
            left_ -= take;
            i += take - 1;
            if (left_ > 0) break;
            // The chunk's data are all in: it counts, whatever follows.
            chunks_++;
            if (data) data->append(chunk_);
            chunk_.clear();
            phase_ = Phase::DataCr;
            break;
        }
        case Phase::DataCr:
        case Phase::DataLf:
            if (b != (phase_ == Phase::DataCr ? '\r' : '\n')) {
                phase_ = Phase::Malformed;
                return;
            }
            phase_ = phase_ == Phase::DataCr ? Phase::DataLf : Phase::SizeLine;
            break;
        default: return;
        }
    }
}

int TiiRequestReader::update(tcore_datanode *node, bool peerClosed) {
    if (!node) return TII_REQ_REFUSED;
    int len = tcore_datanode_length(node);
    if (head_.fed < len && (!head_.complete || head_.method.size() < kMethodBytes)) {
        std::string fresh = bytesFrom(node, head_.fed);
        TiiRequestHeadFeed(&head_, fresh.data(), static_cast<int>(fresh.size()));
    }
    if (TiiRequestIsPreflight(head_) == 1) return TII_REQ_COMPLETE;
    if (len > TII_REQUEST_MAX_BYTES || head_.refused) return TII_REQ_REFUSED;
    if (!head_.complete) return peerClosed ? TII_REQ_REFUSED : TII_REQ_INCOMPLETE;

    int bodyAt = head_.headEnd + 4;
    if (head_.framedByChunks) {
        if (chunksFed_ < bodyAt) chunksFed_ = bodyAt;
        if (chunksFed_ < len) {
            std::string fresh = bytesFrom(node, chunksFed_);
            chunks_.feed(fresh.data(), static_cast<int>(fresh.size()));
            chunksFed_ = len;
        }
        bool lengthKnown = head_.contentLength >= 0;
        bool ends = framing_.chunkedBodies ? !peerClosed || lengthKnown : peerClosed && lengthKnown;
        if (ends && chunks_.complete()) {
            byChunks_ = true;
            return TII_REQ_COMPLETE;
        }
    }
    if (head_.contentLength >= 0 && len - bodyAt >= head_.contentLength) return TII_REQ_COMPLETE;
    return peerClosed ? TII_REQ_REFUSED : TII_REQ_INCOMPLETE;
}

int TiiTrimChunkedData(tcore_datanode *node, const TiiRequestHead &head) {
    if (!node || !head.complete || !head.framedByChunks) return 0;
    int bodyAt = head.headEnd + 4;
    std::string body = bytesFrom(node, bodyAt);
    if (body.empty()) return 0;
    TiiChunkDecoder decoder;
    std::string data;
    decoder.feed(body.data(), static_cast<int>(body.size()), &data);
    if (decoder.chunks() == 0) return 0;

    // The rebuilt request is handled as text from here on.
    std::string out(static_cast<size_t>(bodyAt), '\0');
    tcore_datanode_getSubData(node, 0, out.data(), bodyAt);
    out += data;
    size_t textLen = strnlen(out.data(), out.size());
    tcore_datanode_reset(node);
    if (textLen > 0) tcore_datanode_append(node, out.data(), static_cast<int>(textLen));
    return 1;
}

int ParseReqContent_Ex(tcore_datanode *recvNode, const TiiRequestHead &head, tcore_list *fields) {
    if (!recvNode || !fields) return TII_ERR_ARG;
    if (head.method.compare(0, 4, "POST") != 0) return TII_ERR_NOT_POST;
    int len = tcore_datanode_length(recvNode);
    int bodyStart = head.headEnd + 4;
    // A node cut short after its head was parsed (de-chunking stops at a
    // NUL byte) is judged by what it holds now.
    if (head.complete && bodyStart > len) return ParseReqContent_Ex(recvNode, fields);
    if (!head.complete || head.headEnd <= 0) return TII_ERR_NO_HEADER_END;

    // One flat copy of the body: the scan below is then linear.
    std::string body = bytesFrom(recvNode, bodyStart);
    std::string_view rest(body);
    for (;;) {
        size_t eq = rest.find('=');
        size_t amp = rest.find('&');
        if (eq == std::string_view::npos || amp == std::string_view::npos || amp < eq) return 0;
        if (tcore_list_count(fields) >= TII_REQUEST_MAX_FIELDS) return 0;
        std::string name(rest.substr(0, eq));
        // An empty name (also one that starts with a NUL byte) is skipped
        // here, so a flood of them costs no argument-check log lines.
        if (name.c_str()[0] != '\0') {
            std::string value(rest.substr(eq + 1, amp - eq - 1));
            tcore_kvlist_add(fields, name.c_str(), value.c_str());  // a repeated name drops out
        }
        rest.remove_prefix(amp + 1);
    }
}

int ParseReqContent_Ex(tcore_datanode *recvNode, tcore_list *fields) {
    if (!recvNode || !fields) return TII_ERR_ARG;
    TiiRequestHead head;
    std::string bytes = bytesFrom(recvNode, 0);
    TiiRequestHeadFeed(&head, bytes.data(), static_cast<int>(bytes.size()));
    return ParseReqContent_Ex(recvNode, head, fields);
}

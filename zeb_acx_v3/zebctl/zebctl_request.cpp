#include "zebctl_request.h"

#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "zebctl_errors.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

int ParseReqContent_Ex(tcore_datanode *recvNode, tcore_list *fields) {
    if (!recvNode || !fields) return TII_ERR_ARG;
    if (tcore_datanode_startsWith(recvNode, "POST", 4) != 1) return TII_ERR_NOT_POST;
    int headEnd = tcore_datanode_findString(recvNode, 0, "\r\n\r\n");
    if (headEnd <= 0) return TII_ERR_NO_HEADER_END;

    // One flat copy of the body: the scan below is then linear.
    int len = tcore_datanode_length(recvNode);
    int bodyStart = headEnd + 4;
    std::string body;
    if (bodyStart < len) {
        body.resize(static_cast<size_t>(len - bodyStart));
        if (tcore_datanode_getSubData(recvNode, bodyStart, body.data(), len - bodyStart) < 0) return 0;
    }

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

bool isOriginName(std::string_view name) { return sameText(name, "origin"); }

std::string_view trimBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

namespace {

const char kContentLength[] = "Content-Length: ";
const int kContentLengthLen = sizeof kContentLength - 1;
const int kContentLengthDigits = 15;

void joinValue(std::string *to, std::string_view value) {
    if (!to->empty()) to->append(", ");
    to->append(value);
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
    if (h->contentLengthAt >= 0 && h->contentLength >= 0) return;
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
    if (sameText(name, "host")) joinValue(&h->host, value);
    else if (sameText(name, "origin")) {
        // An empty value still counts as a second Origin.
        if (h->hasOrigin) h->origin.append(", ");
        h->origin.append(value);
        h->hasOrigin = 1;
    } else if (sameText(name, "expect")) joinValue(&h->expect, value);
    else if (sameText(name, "transfer-encoding")) joinValue(&h->transferEncoding, value);
}

// A line is whole (its CRLF came at offset `crlfAt`).
void endLine(TiiRequestHead *h, int crlfAt) {
    h->line.pop_back();  // the CR
    if (h->line.empty() && h->lines > 0) {
        h->complete = 1;
        h->headEnd = crlfAt - 2;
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

}  // namespace

int TiiRequestHeadFeed(TiiRequestHead *h, const char *bytes, int n) {
    if (!h || (!bytes && n > 0)) return TII_ERR_ARG;
    for (int i = 0; i < n && !h->complete && !h->refused; i++) {
        char b = bytes[i];
        int at = h->fed++;
        if (h->methodAt < 0 && b != ' ' && b != '\t' && b != '\r' && b != '\n') h->methodAt = at;
        if (h->methodAt >= 0 && h->method.size() < 7) h->method.push_back(b);
        if (b == '\n' && !h->line.empty() && h->line.back() == '\r') {
            endLine(h, at - 1);
            continue;
        }
        h->line.push_back(b);
    }
    if (!h->complete && !h->refused) scanContentLength(h, false);
    if (h->refused) return TII_REQ_HEAD_REFUSED;
    return h->complete;
}

bool TiiRequestExpectsContinue(const TiiRequestHead &h) {
    std::string_view line(h.requestLine);
    static const char kVersion[] = " HTTP/1.1";
    const size_t n = sizeof kVersion - 1;
    bool http11 = line.size() >= n && line.substr(line.size() - n) == kVersion;
    return http11 && sameText(h.expect, "100-continue");
}

int TiiRequestOrigin(tcore_datanode *recvNode, std::string *origin) {
    if (!recvNode || !origin) return TII_ERR_ARG;
    origin->clear();
    int headEnd = tcore_datanode_findString(recvNode, 0, "\r\n\r\n");
    if (headEnd <= 0) return 0;
    std::string head(static_cast<size_t>(headEnd), '\0');
    if (tcore_datanode_getSubData(recvNode, 0, head.data(), headEnd) < 0) return 0;

    int found = 0;
    std::string_view rest(head);
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return 0;  // the request line alone
    rest.remove_prefix(eol + 2);
    while (!rest.empty()) {
        eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isOriginName(line.substr(0, colon))) continue;
        if (found) origin->append(", ");
        origin->append(trimBlanks(line.substr(colon + 1)));
        found = 1;
    }
    return found;
}

std::string TiiJsonEscape(const char *text) {
    std::string out;
    for (const char *p = text; p && *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int TiiAppendItem(tcore_datanode *jsondata, const char *name, const char *value) {
    if (!jsondata || !name || !value) return TII_ERR_ARG;
    tcore_datanode_appendString(jsondata, "\"");
    tcore_datanode_appendString(jsondata, name);
    tcore_datanode_appendString(jsondata, "\":\"");
    // Base64 values pass unchanged; plain text (a path, content) must not
    // break the page's JSON.parse.
    tcore_datanode_appendString(jsondata, TiiJsonEscape(value).c_str());
    tcore_datanode_appendString(jsondata, "\",");
    return 0;
}

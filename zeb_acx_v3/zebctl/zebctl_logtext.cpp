/*
 * Builds the log lines for requests and answers. The HTTP head is kept, escaped, up to its blank
 * line, and the body is rewritten so that field values appear only as byte lengths. Request bodies
 * are parsed as name=value pairs split on '&', and answers as "name":"value" items. Whatever in an
 * answer does not fit that shape is shown as its remaining length.
 */
#include "zebctl_logtext.h"

#include "tcore_log.h"
#include "zeb_acx_log.h"

#include <cstring>

namespace {

std::string lengthText(size_t n) {
    std::string out = "(";
    out += std::to_string(n);
    out += " bytes)";
    return out;
}

// The head (through its blank line) and where the body starts; the whole
// text is head when there is no blank line.
size_t bodyStart(const std::string &s) {
    size_t end = s.find("\r\n\r\n");
    // The 4 added bytes keep the blank line in the head: for "GET / HTTP/1.1\r\n\r\nx" the body
    // starts at the "x".
    return end == std::string::npos ? s.size() : end + 4;
}

std::string requestBody(const std::string &body) {
    std::string out;
    size_t at = 0;
    while (at < body.size()) {
        size_t amp = body.find('&', at);
        size_t stop = amp == std::string::npos ? body.size() : amp;
        std::string piece = body.substr(at, stop - at);
        size_t eq = piece.find('=');
        // A piece without '=' is shown as its length alone: "method=Sign&data=hello&x" becomes
        // "method=Sign&data=(5 bytes)&(1 bytes)".
        if (eq == std::string::npos) {
            out += lengthText(piece.size());
        } else {
            std::string name = piece.substr(0, eq);
            const char *value = piece.c_str() + eq + 1;
            out += tcore_log_escape(name) + "=" + (name == "method" ? TiiLogWord(value) : lengthText(strlen(value)));
        }
        if (amp == std::string::npos) break;
        out += "&";
        at = amp + 1;
    }
    return out;
}

bool keptItem(const std::string &name) {
    return name == "err" || name == "errCode" || name == "cspErrcode" || name == "version";
}

// A quoted string at `at` (backslash escapes inside); its raw text without
// the quotes into *raw, the index after it returned; npos when unterminated.
size_t quoted(const std::string &s, size_t at, std::string *raw) {
    if (at >= s.size() || s[at] != '"') return std::string::npos;
    size_t i = at + 1;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    if (i >= s.size()) return std::string::npos;
    *raw = s.substr(at + 1, i - at - 1);
    return i + 1;
}

std::string answerBody(const std::string &body) {
    std::string out;
    size_t i = 0;
    while (i < body.size()) {
        char c = body[i];
        if (c != '"') {
            out += tcore_log_escape(&c, 1);
            i++;
            continue;
        }
        std::string name, value;
        size_t afterName = quoted(body, i, &name);
        // An item is parsed only when ':' directly follows its quoted name and a quoted value
        // comes next. Anything else, such as a number value, ends parsing and replaces the rest
        // with its length: {"err":"0","n":5} gives {"err":"0",(6 bytes).
        if (afterName == std::string::npos || afterName >= body.size() || body[afterName] != ':')
            return out + lengthText(body.size() - i);
        size_t afterValue = quoted(body, afterName + 1, &value);
        if (afterValue == std::string::npos) return out + lengthText(body.size() - i);
        out += '"';
        out += tcore_log_escape(name);
        out += "\":";
        if (keptItem(name)) {
            out += '"';
            out += TiiLogWord(value.c_str());
            out += '"';
        } else {
            out += lengthText(value.size());
        }
        i = afterValue;
    }
    return out;
}

}  // namespace

std::string TiiLogRequest(const char *data, size_t len) {
    if (!data || !zeb_acx_log_currentName()) return "";  // no log: nothing to work out
    std::string s(data, len);
    size_t body = bodyStart(s);
    std::string out = tcore_log_escape(s.data(), body);
    out += requestBody(s.substr(body));
    return out;
}

std::string TiiLogAnswer(const char *text) {
    if (!text || !zeb_acx_log_currentName()) return "";
    std::string s(text);
    size_t body = bodyStart(s);
    std::string out = tcore_log_escape(s.data(), body);
    out += answerBody(s.substr(body));
    return out;
}

std::string TiiLogValueLength(const char *value) { return value ? lengthText(strlen(value)) : "(none)"; }

std::string TiiLogWord(const char *value) {
    if (!value) return "(none)";
    static const size_t kMax = 64;
    size_t n = strlen(value);
    // Example: a 100-byte value keeps its first 64 bytes, escaped, plus "..."; a value of exactly
    // 64 bytes gets no "...".
    std::string out = tcore_log_escape(value, n < kMax ? n : kMax);
    return n > kMax ? out + "..." : out;
}

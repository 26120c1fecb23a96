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

bool isOriginName(std::string_view name) {
    static const char kName[] = "origin";
    if (name.size() != sizeof kName - 1) return false;
    for (size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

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

/*
 * Turns one request's results into the bytes sent back. TiiBuildAnswerBody (or
 * TiiBuildPreflightBody) opens the JSON object, lets the API callback or CreateResponse add items
 * through TiiAppendItem, adds "err" and closes the object by overwriting the trailing comma.
 * TiiBuildHttpAnswer then writes a 200 head into `head` and joins it with a copy of that body into
 * one buffer the caller frees. TiiConnectionCleanup empties the same nodes, field list and session
 * state for the next request.
 */
#include "zebctl_answer.h"

#include "tcore_datanode.h"
#include "tcore_errors.h"
#include "tcore_kvlist.h"
#include "tcore_mem.h"
#include "tnet_httpmsg.h"
#include "zeb_acx_log.h"
#include "zebctl_dispatch.h"
#include "zebctl_errors.h"
#include "zebctl_session.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int TiiBuildAnswerBody(TiiSession &s, tcore_datanode *jsondata, tcore_list *fields, int logSteps,
                       const TiiApi *api) {
    int appended = tcore_datanode_appendString(jsondata, "{");
    if (logSteps) zeb_acx_log_info("appendString jsondata:%d,", appended);
    // A `api` that is given but holds an empty std::function falls back to CreateResponse, just as
    // a null pointer does.
    int rc = api && *api ? (*api)(s, jsondata, fields) : CreateResponse(s, jsondata, fields);
    if (logSteps) zeb_acx_log_info("CreateResponse:%d,", rc);
    char err[16];
    // 16 bytes hold any int in decimal. A non-negative result always reports "0", whatever error
    // the session still holds.
    snprintf(err, sizeof err, "%d", rc < 0 ? s.lastError() : 0);
    int written = TiiAppendItem(jsondata, "err", err);
    if (logSteps) {
        zeb_acx_log_info("err:%d,", written);
        zeb_acx_log_info("err,");
    }
    // The comma after the last item becomes the closing brace.
    tcore_datanode_putBrace(jsondata, tcore_datanode_length(jsondata) - 1);
    return rc;
}

void TiiBuildPreflightBody(tcore_datanode *jsondata) {
    tcore_datanode_appendString(jsondata, "{");
    TiiAppendItem(jsondata, "err", "0");
    tcore_datanode_putBrace(jsondata, tcore_datanode_length(jsondata) - 1);
}

int TiiBuildHttpAnswer(tcore_datanode *head, tcore_datanode *jsondata, int preflight,
                       char **out, int *outLen) {
    if (!head || !jsondata || !out || !outLen) return TCORE_ERR_ARG;
    *out = nullptr;
    *outLen = 0;

    int bodyLen = tcore_datanode_length(jsondata);
    char *body = static_cast<char *>(tcore_zalloc(static_cast<size_t>(bodyLen) + 1));
    if (bodyLen > 0) tcore_datanode_copyOut(jsondata, body, bodyLen);

    tnet_httpmsg *msg = tnet_httpmsg_new();
    msg->version = 1;
    msg->status = 200;
    tnet_httpmsg_setContentType(msg);
    tnet_httpmsg_addHeader(msg, "Cache-Control", "no-cache, must-revalidate");
    tnet_httpmsg_addHeader(msg, "Connection", "close");
    tnet_httpmsg_addHeader(msg, "Access-Control-Allow-Origin", "*");
    if (preflight) {
        tnet_httpmsg_addHeader(msg, "Access-Control-Allow-Private-Network", "true");
        tnet_httpmsg_addHeader(msg, "Access-Control-Max-Age", "86400");
    }
    tnet_httpmsg_setContentLength(msg, bodyLen);
    if (bodyLen > 0) tnet_httpmsg_appendBody(msg, bodyLen, body);

    // The message is freed whether or not serialisation succeeded, and a negative headLen is
    // returned to the caller unchanged.
    int headLen = createHeader(head, msg);
    tnet_httpmsg_free(msg);
    // headLen + bodyLen + 1 must fit in an int. With a 200-byte head the body may be at most
    // INT_MAX - 201 bytes; beyond that the call fails with TCORE_ERR_ARG and *out stays null.
    if (headLen < 0 || bodyLen > INT_MAX - 1 - headLen) {
        free(body);
        return headLen < 0 ? headLen : TCORE_ERR_ARG;
    }

    char *buf = static_cast<char *>(tcore_zalloc(static_cast<size_t>(headLen) + bodyLen + 1));
    tcore_datanode_copyOut(head, buf, headLen);
    if (bodyLen > 0) memcpy(buf + headLen, body, static_cast<size_t>(bodyLen));
    free(body);
    *out = buf;
    *outLen = headLen + bodyLen;
    return 0;
}

void TiiConnectionCleanup(TiiSession &s, tcore_datanode *jsondata, tcore_datanode *head, tcore_list *fields) {
    tcore_datanode_reset(jsondata);
    tcore_datanode_reset(head);
    tcore_kvlist_clear(fields);
    // Runs after each answer, whether it was built or not, so no fields, results or origin from
    // one request reach the next.
    s.releaseRequestResults();
    s.clearOrigin();
}

std::string TiiJsonEscape(const char *text) {
    std::string out;
    for (const char *p = text; p && *p; p++) {
        // Read as unsigned so that UTF-8 bytes of 0x80 and above are not taken for control
        // characters and pass through unchanged.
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
    // Every item ends in a comma, which the body builders overwrite with the closing brace after
    // the last item.
    tcore_datanode_appendString(jsondata, "\",");
    return 0;
}

// The answer writer: items and their JSON escaping, the answer's body, its
// head and the bytes sent, and the clean-up after a request.
//
// A response body is "{", one item per result, the item "err", with the
// comma after the last item replaced by "}". An item is
//   "name":"value",
// with no blanks; the value escaped for JSON (TiiJsonEscape).
#pragma once
#include <functional>
#include <string>

class TiiSession;
struct tcore_datanode;
struct tcore_list;

// What the server hands a parsed request to: runs the API method and
// appends its items to jsondata, returning the last error as
// CreateResponse (zebctl_dispatch.h) does. An empty one means
// CreateResponse itself.
using TiiApi = std::function<int(TiiSession &s, tcore_datanode *jsondata, tcore_list *fields)>;

// Builds the response body in `jsondata` (which must be empty): "{", the
// items of CreateResponse run with the session, the item "err" (the
// session's last error when CreateResponse returned a negative value, else
// "0"), closing "}".
// With logSteps (the TLS transport) the steps are logged at information
// level: "appendString jsondata:%d," (bytes appended), "CreateResponse:%d,",
// "err:%d," (the item writer's result) and "err,".
// `api` replaces CreateResponse when it is given and not empty.
// Returns CreateResponse's result.
int TiiBuildAnswerBody(TiiSession &s, tcore_datanode *jsondata, tcore_list *fields, int logSteps,
                       const TiiApi *api = nullptr);

// The body of the answer to a preflight (an OPTIONS request), into the
// empty `jsondata`: "{", the item "err" with the value "0", "}". Nothing is
// parsed or dispatched for a preflight.
void TiiBuildPreflightBody(tcore_datanode *jsondata);

// Serialises the answer: status line and headers (Content-Type,
// Cache-Control, Connection, Access-Control-Allow-Origin, in a preflight
// answer also Access-Control-Allow-Private-Network and
// Access-Control-Max-Age, then Content-Length) into `head`, followed by a
// copy of `jsondata`. Stores a new NUL-terminated buffer (caller frees)
// through `out` and its length without the NUL through `outLen`.
// Returns 0; -10002 for a null argument; the negative code of the HTTP
// message functions when serialisation fails.
int TiiBuildHttpAnswer(tcore_datanode *head, tcore_datanode *jsondata, int preflight,
                       char **out, int *outLen);

// Clean-up after every request: resets the two data nodes (either may be
// null), empties the field list, releases the per-request results of the
// session and forgets the request's origin.
void TiiConnectionCleanup(TiiSession &s, tcore_datanode *jsondata, tcore_datanode *head, tcore_list *fields);

// Appends the item "name":"value", to `jsondata`, the value escaped for
// JSON (TiiJsonEscape).
// Returns 0; -1001 (nothing appended) when any argument is null.
int TiiAppendItem(tcore_datanode *jsondata, const char *name, const char *value);

// Text made safe inside a JSON string: quote and backslash get a backslash,
// control characters (below 0x20, and DEL) become \u00XX; everything else,
// UTF-8 included, stays as it is. Base64 text comes out unchanged. Null
// gives "".
std::string TiiJsonEscape(const char *text);

// Request messages: the request parser and the response item writer.
//
// A request body is a run of pairs "name=value&". Names and values are taken
// byte for byte (no percent-decoding, no "+" to blank); a value runs from
// the first "=" after its name to the next "&", so it may hold "=" but not
// "&". Text after the last "&" is ignored.
//
// A response body is "{", one item per result, the item "err", with the
// comma after the last item replaced by "}". An item is
//   "name":"value",
// with no blanks and no escaping of any character.
#pragma once
#include <string>
#include <string_view>

struct tcore_datanode;
struct tcore_list;

// Bounds of one request, the same for every transport: a connection whose
// request grows beyond TII_REQUEST_MAX_BYTES, that makes no progress for
// TII_REQUEST_IDLE_MS, or whose request is not whole after
// TII_REQUEST_TOTAL_MS (a client trickling bytes), is closed without an
// answer. Files travel as paths and data as base64, so any legitimate
// request fits easily.
#define TII_REQUEST_MAX_BYTES (4 * 1024 * 1024)
#define TII_REQUEST_IDLE_MS 5000
#define TII_REQUEST_TOTAL_MS 30000
// At most this many fields are taken from one request; later pairs are
// ignored. Real calls carry a handful; the bound keeps the duplicate check
// of the field list from turning a large request into minutes of work.
#define TII_REQUEST_MAX_FIELDS 256

// The head of a request, parsed as its bytes arrive.
//
// Contract: feed the connection's bytes in order, in pieces of any size
// (TiiRequestHeadFeed); each byte is looked at once. The head ends at the
// first "\r\n\r\n" of the stream; nothing after it is read as a header.
// Lines end at CRLF; the first line is the request line, the others are
// header lines "name:value". Host, Origin, Expect and Transfer-Encoding are
// found by name without regard to ASCII case, their values without the
// blanks and tabs around them; repeated ones are joined with ", ". The
// Content-Length value is found only where its line holds the exact text
// "Content-Length: " (the first such line), and must be 1-15 decimal digits
// at most TII_REQUEST_MAX_BYTES: anything else refuses the request, as soon
// as it can tell (a value still growing past 15 characters too).
struct TiiRequestHead {
    int complete = 0;       // 1 once the blank line that ends the head is in
    int headEnd = -1;       // offset of that "\r\n\r\n" (the body starts 4 later)
    int refused = 0;        // 1 when the Content-Length value refuses the request
    int methodAt = -1;      // first byte that is no blank, tab, CR or LF; -1 not yet
    std::string method;     // up to 7 bytes from methodAt (enough to tell "OPTIONS")
    std::string requestLine;
    std::string host, origin, expect, transferEncoding;
    int hasOrigin = 0;      // an Origin header was there (even an empty one)
    int framedByChunks = 0; // the head holds the text "Transfer-Encoding:"
    int contentLengthAt = -1;      // offset of "Content-Length: ", -1 none (yet)
    long long contentLength = -1;  // its value once its line is whole

    // Reading progress.
    int fed = 0;
    std::string line;       // the line so far, without its CRLF
    int lineAt = 0;         // offset of its first byte
    int lineSearched = 0;   // where the next search of the line for Content-Length starts
    int lines = 0;          // lines done
};

// Feeds the next `n` bytes of the stream. Returns 1 once the head is
// complete (later calls change nothing), 0 while it is not,
// TII_REQ_HEAD_REFUSED (-1) once the Content-Length value refuses the
// request (for good), TII_ERR_ARG (-1001) for a null head or bytes with
// n > 0.
int TiiRequestHeadFeed(TiiRequestHead *h, const char *bytes, int n);
#define TII_REQ_HEAD_REFUSED (-1)

// True when the head asks for "100 Continue" before its body is sent: an
// HTTP/1.1 request line and the Expect value "100-continue" (ASCII case
// ignored).
bool TiiRequestExpectsContinue(const TiiRequestHead &h);

// Parses the raw request in `recvNode` (request line, headers, blank line,
// body) into the field list `fields` (tcore_kvlist records).
// Returns 0 on success, also when no pair was found;
//   -1001 null argument;
//   -1051 the request, after leading blanks, tabs, CR and LF, does not begin
//         with "POST" (case-sensitive);
//   -1052 no "\r\n\r\n" at a position greater than 0.
// Content-Length is not consulted: the body runs to the end of the node.
// Parsing stops at the first pair lacking "=" or "&" (or with "&" first),
// or once TII_REQUEST_MAX_FIELDS fields are stored; a repeated name keeps
// its first value, an empty name is skipped.
int ParseReqContent_Ex(tcore_datanode *recvNode, tcore_list *fields);

// Finds the request's Origin header (name without regard to ASCII case,
// value without the blanks and tabs around it) among the header lines of
// the raw request in `recvNode`, which end at the first "\r\n\r\n".
// Repeated Origin headers are joined with ", ", as HTTP combines repeated
// fields (no single origin reads that way, so a site cannot hide behind a
// second one). Returns 1 with the value in *origin; 0 when the request has
// no Origin header (or no header end); -1001 for a null argument.
int TiiRequestOrigin(tcore_datanode *recvNode, std::string *origin);

// Appends the item "name":"value", to `jsondata`, the value escaped for
// JSON (TiiJsonEscape).
// Returns 0; -1001 (nothing appended) when any argument is null.
int TiiAppendItem(tcore_datanode *jsondata, const char *name, const char *value);

// Text made safe inside a JSON string: quote and backslash get a backslash,
// control characters (below 0x20, and DEL) become \u00XX; everything else,
// UTF-8 included, stays as it is. Base64 text comes out unchanged. Null
// gives "".
std::string TiiJsonEscape(const char *text);

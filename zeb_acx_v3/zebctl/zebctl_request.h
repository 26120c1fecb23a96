// The request reader: a request's bytes as they arrive, parsed once into
// its head, the rule that says when the request is complete, the chunked
// body, and the body parsed into fields.
//
// A request is a head (request line, header lines, blank line) and a body,
// a run of pairs "name=value&". Names and values are taken byte for byte
// (no percent-decoding, no "+" to blank); a value runs from the first "="
// after its name to the next "&", so it may hold "=" but not "&". Text
// after the last "&" is ignored.
#pragma once
#include <string>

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
// The longest chunk-size line of a chunked body.
#define TII_CHUNK_SIZE_LINE_MAX 31

enum {
    TII_REQ_INCOMPLETE = 0,  // keep reading
    TII_REQ_COMPLETE = 1,    // answer it
    TII_REQ_REFUSED = -1,    // close without an answer
};

// The head of a request, parsed as its bytes arrive.
//
// Contract: feed the connection's bytes in order, in pieces of any size
// (TiiRequestHeadFeed); each byte is looked at once. The head ends at the
// first "\r\n\r\n" of the stream; nothing after it is read as a header.
// Lines end at CRLF; the first line is the request line, the others are
// header lines "name:value". Host, Origin, Expect and Transfer-Encoding are
// found by name without regard to ASCII case, their values without the
// blanks and tabs around them; repeated ones are joined with ", " (no
// single origin reads that way, so a site cannot hide behind a second
// one). The Content-Length value is found only where a line holds the
// exact text "Content-Length: " (the first such line), and must be 1-15
// decimal digits at most TII_REQUEST_MAX_BYTES: anything else refuses the
// request as soon as it can tell (a value still growing past 15
// characters too). A body is framed by chunks when the head holds the
// text "Transfer-Encoding:".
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

// Feeds the next `n` bytes of the stream. Bytes after the head are only
// looked at while the method (its first 7 bytes) is not known yet.
// Returns 1 once the head is complete, 0 while it is not,
// TII_REQ_REFUSED (-1) once the Content-Length value refuses the request
// (for good; the head's end is still found), TII_ERR_ARG (-1001) for a
// null head or null bytes with n > 0.
int TiiRequestHeadFeed(TiiRequestHead *h, const char *bytes, int n);

// 1 when the request is a preflight (its method, after any leading blanks,
// tabs, CR and LF, is "OPTIONS"), 0 when it cannot be one, -1 while too
// few bytes are in to tell.
int TiiRequestIsPreflight(const TiiRequestHead &h);

// True when the head asks for "100 Continue" before its body is sent: an
// HTTP/1.1 request line and the Expect value "100-continue" (ASCII case
// ignored).
bool TiiRequestExpectsContinue(const TiiRequestHead &h);

// A chunked body, fed as it arrives. Each chunk is a size line
// (hexadecimal digits 0-9, A-F, a-f, at most TII_CHUNK_SIZE_LINE_MAX
// characters, ended by CRLF), that many data bytes and a CRLF; the size
// line "0" ends the body. A size line that is empty, too long, holds any
// other character or names more bytes than a request may hold, or data not
// followed by CRLF, makes the body malformed: it never completes.
class TiiChunkDecoder {
public:
    // Feeds the next n bytes of the body. With `data`, the data of every
    // chunk whose bytes are all in is appended there.
    void feed(const char *bytes, int n, std::string *data = nullptr);
    bool complete() const { return phase_ == Phase::Complete; }
    // Chunks read: those whose data are all in, and the "0" chunk.
    int chunks() const { return chunks_; }

private:
    enum class Phase { SizeLine, Data, DataCr, DataLf, Complete, Malformed };
    Phase phase_ = Phase::SizeLine;
    std::string line_;    // the size line so far
    std::string chunk_;   // data of the current chunk so far (when collecting)
    long long left_ = 0;  // data bytes of the current chunk still to come
    int chunks_ = 0;
};

// How a kind of connection frames and logs its requests.
struct TiiFraming {
    // A complete chunked body ends the request while the peer keeps the
    // connection open, and is de-chunked before the body is parsed. Without
    // it a chunked body ends a request that announced a Content-Length
    // only once the peer has closed, and stays framed.
    bool chunkedBodies = false;
    // Every step of reading and answering is logged (the TLS loop's
    // lines); without it only "recvData:%s".
    bool logSteps = false;
};

// One request as its bytes arrive in a data node that only grows.
class TiiRequestReader {
public:
    explicit TiiRequestReader(TiiFraming framing) : framing_(framing) {}

    // After a read into `node`; `peerClosed` once the peer has closed.
    // Returns TII_REQ_COMPLETE when the request is whole:
    //  - a preflight, as soon as its method is in (the browser waits for
    //    this answer before it sends the real request);
    //  - a complete chunked body (TiiChunkDecoder) where the framing ends
    //    requests by their chunks and the peer is still there or the head
    //    had a Content-Length; without such framing, once the peer has
    //    closed, when the head had a Content-Length;
    //  - at least Content-Length bytes after the head (more are accepted:
    //    the parser ignores text after the last "&").
    // TII_REQ_REFUSED: a request longer than TII_REQUEST_MAX_BYTES, a
    // refused head (TiiRequestHead), or a peer that closed before the
    // request was whole. Else TII_REQ_INCOMPLETE.
    int update(tcore_datanode *node, bool peerClosed);

    const TiiRequestHead &head() const { return head_; }
    TiiFraming framing() const { return framing_; }
    // The request was found complete by its chunked body.
    bool byChunks() const { return byChunks_; }

private:
    TiiFraming framing_;
    TiiRequestHead head_;
    TiiChunkDecoder chunks_;
    int chunksFed_ = 0;  // offset of the next body byte for the decoder
    bool byChunks_ = false;
};

// Rebuilds `node` as the request's head (up to and including the blank
// line) followed by the data of its chunked body without framing, taken as
// a NUL-terminated string (a NUL byte in the data ends it). Decoding stops
// at the "0" chunk, at the end of the data or at a malformed or incomplete
// chunk. Returns 1 when the node was rebuilt (at least one chunk was
// read), 0 when nothing was changed (also for a head that is not complete
// or not framed by chunks, or a null node).
int TiiTrimChunkedData(tcore_datanode *node, const TiiRequestHead &head);

// Parses the raw request in `recvNode`, whose head is `head`, into the
// field list `fields` (tcore_kvlist records).
// Returns 0 on success, also when no pair was found;
//   -1001 null argument;
//   -1051 the request, after leading blanks, tabs, CR and LF, does not begin
//         with "POST" (case-sensitive);
//   -1052 the head ends at offset 0 or not within the node.
// Content-Length is not consulted: the body runs to the end of the node.
// Parsing stops at the first pair lacking "=" or "&" (or with "&" first),
// or once TII_REQUEST_MAX_FIELDS fields are stored; a repeated name keeps
// its first value, an empty name is skipped.
int ParseReqContent_Ex(tcore_datanode *recvNode, const TiiRequestHead &head, tcore_list *fields);
// The same, parsing the head from the node first.
int ParseReqContent_Ex(tcore_datanode *recvNode, tcore_list *fields);

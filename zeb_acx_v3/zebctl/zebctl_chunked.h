// Chunked request bodies ("Transfer-Encoding: chunked"), shared by the plain
// and the TLS transport.
//
// The body starts 4 bytes after the first "\r\n\r\n" that follows the text
// "Transfer-Encoding:". Each chunk is a size line (hexadecimal digits 0-9,
// A-F, a-f, at most TII_CHUNK_SIZE_LINE_MAX characters, ended by CRLF), that
// many data bytes and a CRLF; the size line "0" ends the body. A size line
// that is empty, too long, holds any other character or names more bytes
// than a request may hold is malformed: the body never counts as complete
// and trimming stops there. Nothing is read outside the received bytes.
#pragma once
#include <string>

struct tcore_datanode;

#define TII_CHUNK_SIZE_LINE_MAX 31

// 1 when the chunked body held in `node` is complete (its "0" chunk has
// arrived and every chunk before it is whole); 0 otherwise, also for a null
// node, a request without "Transfer-Encoding:" or a malformed chunk.
int TiiDisposeChunkedData(tcore_datanode *node);

// Rebuilds `node` as the request head (up to and including the blank line)
// followed by the chunks' data without framing, taken as a NUL-terminated
// string (a NUL byte in the data ends it). Processing stops at the "0" chunk,
// at the end of the data or at a malformed or incomplete chunk.
// Returns 1 when the node was rebuilt (at least one chunk was read), 0 when
// nothing was changed.
int TiiTrimChunkedData(tcore_datanode *node);

// TiiDisposeChunkedData for a request that only grows between calls, in
// time proportional to the bytes that arrived since the last call (the
// server checks after every read, and a body of many small chunks must not
// cost a walk over all of them each time). Same answers as
// TiiDisposeChunkedData on the same bytes. One scan per request; construct
// it afresh (or reset it) for the next.
class TiiChunkScan {
public:
    // 1 when the chunked body in `node` is complete, else 0 (also for a
    // null node, and for good once the body is malformed).
    int complete(tcore_datanode *node);
    void reset() { *this = TiiChunkScan(); }

private:
    enum class Phase { Header, Blank, SizeLine, Data, DataCr, DataLf, Complete, Malformed };
    void feed(const char *bytes, int n);

    Phase phase_ = Phase::Header;
    int fed_ = 0;        // bytes of the node looked at so far
    int searchFrom_ = 0; // where the next search for the header or the blank line starts
    std::string line_;   // the size line so far
    long long left_ = 0; // data bytes of the current chunk still to come
};

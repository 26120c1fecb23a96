/*
 * Decides whether a chunked request body has fully arrived, and strips its framing. The two
 * one-shot functions copy the whole node into a string, find the body after the header's blank
 * line and walk the chunks with readSizeLine. TiiChunkScan reaches the same verdict incrementally.
 * complete() looks for the header and then the blank line, resuming each search where the last one
 * stopped. It then passes only newly arrived body bytes to feed(), a byte-wise phase machine that
 * collects each size line and hands it to the same readSizeLine.
 */
#include "zebctl_chunked.h"

#include "tcore_datanode.h"
#include "zebctl_request.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Start of the chunked body, or npos when the request has no
// "Transfer-Encoding:" header followed by a blank line.
size_t chunkedBodyStart(std::string_view data) {
    size_t te = data.find("Transfer-Encoding:");
    if (te == std::string_view::npos) return std::string_view::npos;
    size_t blank = data.find("\r\n\r\n", te);
    if (blank == std::string_view::npos) return std::string_view::npos;
    return blank + 4;
}

enum class Chunk { Ok, Last, Incomplete, Malformed };

struct ChunkInfo {
    size_t dataStart = 0;  // first data byte
    size_t size = 0;       // data bytes
};

// Reads the size line at `pos`. The "0" line is Last; a line still missing
// its CRLF is Incomplete.
Chunk readSizeLine(std::string_view data, size_t pos, ChunkInfo *out) {
    size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) {
        // A size line can never grow past its limit: no point in waiting.
        return data.size() - pos > TII_CHUNK_SIZE_LINE_MAX ? Chunk::Malformed : Chunk::Incomplete;
    }
    std::string_view line = data.substr(pos, eol - pos);
    if (line.empty() || line.size() > TII_CHUNK_SIZE_LINE_MAX) return Chunk::Malformed;
    // Only the exact line "0" ends the body. "00" parses as an ordinary chunk of size 0, which
    // must still be followed by CRLF.
    if (line == "0") return Chunk::Last;
    size_t size = 0;
    for (char c : line) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return Chunk::Malformed;
        // Hex digits accumulate from left to right: "1A" gives 1, then 1*16+10 = 26.
        size = size * 16 + static_cast<size_t>(digit);
        if (size > TII_REQUEST_MAX_BYTES) return Chunk::Malformed;  // also stops overflow
    }
    out->dataStart = eol + 2;
    out->size = size;
    return Chunk::Ok;
}

std::string nodeBytes(tcore_datanode *node) {
    int len = tcore_datanode_length(node);
    std::string s(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0) tcore_datanode_copyOut(node, s.data(), len);
    return s;
}

}  // namespace

int TiiDisposeChunkedData(tcore_datanode *node) {
    if (!node) return 0;
    std::string bytes = nodeBytes(node);
    std::string_view data(bytes);
    size_t pos = chunkedBodyStart(data);
    // A head whose blank line ends the received bytes has no body yet, so it is not complete.
    if (pos == std::string_view::npos || pos >= data.size()) return 0;

    while (pos < data.size()) {
        ChunkInfo c;
        switch (readSizeLine(data, pos, &c)) {
        case Chunk::Last: return 1;
        case Chunk::Incomplete:
        case Chunk::Malformed: return 0;
        case Chunk::Ok: break;
        }
        size_t end = c.dataStart + c.size;  // the chunk's closing CRLF
        // A chunk of size 5 whose data starts at 100 needs its CRLF at 105 and 106, so at least
        // 107 bytes must be present.
        if (end + 2 > data.size() || data.compare(end, 2, "\r\n") != 0) return 0;
        pos = end + 2;
    }
    return 0;
}

int TiiTrimChunkedData(tcore_datanode *node) {
    if (!node) return 0;
    std::string bytes = nodeBytes(node);
    std::string_view data(bytes);
    size_t pos = chunkedBodyStart(data);
    if (pos == std::string_view::npos || pos >= data.size()) return 0;

    std::string out(data.substr(0, pos));
    int chunks = 0;
    while (pos < data.size()) {
        ChunkInfo c;
        Chunk kind = readSizeLine(data, pos, &c);
        if (kind == Chunk::Last) {
            // The "0" line counts as a chunk, so a body that is only "0\r\n" still rebuilds the
            // node as the bare head.
            chunks++;
            break;
        }
        // An incomplete or malformed size line, or data cut short, ends the rebuild with the
        // chunks read so far. The two bytes after each chunk's data are passed over as its CRLF.
        if (kind != Chunk::Ok || c.dataStart + c.size > data.size()) break;
        out.append(data.substr(c.dataStart, c.size));
        chunks++;
        pos = c.dataStart + c.size + 2;
    }
    if (chunks == 0) return 0;

    // The rebuilt request is handled as text from here on.
    size_t textLen = strnlen(out.data(), out.size());
    tcore_datanode_reset(node);
    if (textLen > 0) tcore_datanode_append(node, out.data(), static_cast<int>(textLen));
    return 1;
}

int TiiChunkScan::complete(tcore_datanode *node) {
    if (!node) return 0;
    int len = tcore_datanode_length(node);
    if (phase_ == Phase::Header) {
        static const char kHeader[] = "Transfer-Encoding:";
        int at = tcore_datanode_findString(node, searchFrom_, kHeader);
        if (at < 0) {
            // A match can only start in the last bytes or later.
            int from = len - static_cast<int>(sizeof kHeader - 2);
            // kHeader has 18 characters, so with 100 bytes the next search starts at 83; a match
            // starting earlier would already have been found whole.
            searchFrom_ = from > searchFrom_ ? from : searchFrom_;
            return 0;
        }
        phase_ = Phase::Blank;
        searchFrom_ = at;
    }
    if (phase_ == Phase::Blank) {
        int at = tcore_datanode_findString(node, searchFrom_, "\r\n\r\n");
        if (at < 0) {
            // Keeps the last 3 bytes, the most of "\r\n\r\n" that can be present without a full
            // match.
            int from = len - 3;
            searchFrom_ = from > searchFrom_ ? from : searchFrom_;
            return 0;
        }
        phase_ = Phase::SizeLine;
        // Body bytes that arrived together with the blank line are fed below, in this same call.
        fed_ = at + 4;
    }
    // Once the phase is Complete or Malformed, later bytes are never fed, so the verdict stays
    // fixed.
    if (phase_ != Phase::Complete && phase_ != Phase::Malformed && fed_ < len) {
        // Only the bytes that came since the last call.
        std::string fresh(static_cast<size_t>(len - fed_), '\0');
        tcore_datanode_getSubData(node, fed_, fresh.data(), len - fed_);
        feed(fresh.data(), len - fed_);
        fed_ = len;
    }
    return phase_ == Phase::Complete ? 1 : 0;
}

void TiiChunkScan::feed(const char *bytes, int n) {
    for (int i = 0; i < n; i++) {
        char b = bytes[i];
        switch (phase_) {
        case Phase::SizeLine: {
            line_.push_back(b);
            size_t size = line_.size();
            // line_ keeps its CRLF, which readSizeLine finds at offset 0. With a limit of 31, a
            // 32nd byte is allowed only as the CR of a line whose LF has not yet come.
            if (size >= 2 && line_[size - 2] == '\r' && b == '\n') {
                ChunkInfo c;
                switch (readSizeLine(line_, 0, &c)) {
                case Chunk::Last: phase_ = Phase::Complete; return;
                case Chunk::Ok:
                    left_ = static_cast<long long>(c.size);
                    // A size-0 chunk such as "00" goes straight to its CRLF.
                    phase_ = left_ > 0 ? Phase::Data : Phase::DataCr;
                    line_.clear();
                    break;
                default: phase_ = Phase::Malformed; return;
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
            // Data is skipped in one step: with 10 bytes left and 4 in this buffer, left_ drops to
            // 6 and the phase stays Data. The -1 offsets the loop's own increment.
            long long skip = n - i < left_ ? n - i : left_;
            left_ -= skip;
            i += static_cast<int>(skip) - 1;
            if (left_ == 0) phase_ = Phase::DataCr;
            break;
        }
        // The data must be followed by exactly CR then LF; anything else makes the body malformed
        // for good.
        case Phase::DataCr:
            if (b != '\r') {
                phase_ = Phase::Malformed;
                return;
            }
            phase_ = Phase::DataLf;
            break;
        case Phase::DataLf:
            if (b != '\n') {
                phase_ = Phase::Malformed;
                return;
            }
            phase_ = Phase::SizeLine;
            break;
        default: return;
        }
    }
}

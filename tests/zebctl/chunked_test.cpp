/*
 * A table test of the chunked-body decoder and TiiTrimChunkedData, run against one set of
 * requests. Each request's head is parsed with TiiRequestHeadFeed. TiiChunkDecoder is then fed the
 * body in pieces of several sizes and must give the same completeness verdict for each.
 * TiiTrimChunkedData rewrites a datanode holding the whole request into the head plus the
 * de-chunked data, or leaves it byte for byte as it was.
 */
#include "tcore_datanode.h"
#include "zebctl_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// A head with chunked framing and no Host or length header; it is 47 bytes, so its blank line
// starts at offset 43.
const std::string kHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string contents(tcore_datanode *node) {
    int len = tcore_datanode_length(node);
    std::string s(static_cast<size_t>(len), '\0');
    // The copy is skipped for an empty node.
    if (len > 0) tcore_datanode_copyOut(node, s.data(), len);
    return s;
}

TiiRequestHead headOf(const std::string &request) {
    TiiRequestHead h;
    // The whole request is fed at once; only complete, framedByChunks and headEnd are used
    // afterwards.
    TiiRequestHeadFeed(&h, request.data(), static_cast<int>(request.size()));
    return h;
}

// Whether the request's chunked body is complete, its body fed to the
// decoder in pieces of `step` bytes.
int completeInSteps(const std::string &request, size_t step) {
    TiiRequestHead h = headOf(request);
    if (!h.complete || !h.framedByChunks) return 0;
    // headEnd is where the CRLFCRLF begins, so the body starts 4 bytes later; for kHead that is
    // offset 47.
    std::string body = request.substr(static_cast<size_t>(h.headEnd) + 4);
    TiiChunkDecoder d;
    // A step longer than the body feeds it in one piece.
    for (size_t at = 0; at < body.size(); at += step) {
        d.feed(body.data() + at, static_cast<int>(std::min(step, body.size() - at)));
    }
    return d.complete() ? 1 : 0;
}

struct Case {
    const char *what;
    std::string request;
    int complete;         // the decoder's verdict on the whole body
    int trimmed;          // TiiTrimChunkedData
    std::string body;     // body after trimming (when trimmed)
};

}  // namespace

// One grammar for both uses: whether a body is complete (the same for any
// pieces it arrives in) and what de-chunking makes of the request.
TEST(Chunked, CompleteAndTrimTable) {
    const std::string big(9000, 'b');  // data that spans two node chunks
    char bigSize[16];
    // 9000 is written as hex "2328".
    snprintf(bigSize, sizeof bigSize, "%zX", big.size());
    // Only a single "0" size line ends the body, and "00" is an ordinary empty chunk. A size line
    // may hold at most 31 characters. A cut-off body that parses up to that point is still trimmed
    // to the data decoded so far, while a bad size or partial chunk data leaves it untouched. A
    // NUL in the data ends the text at "a".
    const Case cases[] = {
        {"one chunk", kHead + "5\r\nhello\r\n0\r\n\r\n", 1, 1, "hello"},
        {"several chunks", kHead + "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", 1, 1, "abcdefg"},
        {"upper-case size", kHead + "A\r\n0123456789\r\n0\r\n\r\n", 1, 1, "0123456789"},
        {"lower-case size", kHead + "a\r\n0123456789\r\n0\r\n\r\n", 1, 1, "0123456789"},
        {"big chunk", kHead + bigSize + "\r\n" + big + "\r\n0\r\n\r\n", 1, 1, big},
        {"a chunk of size 00 is not the last", kHead + "A\r\n0123456789\r\n00\r\n\r\n0\r\n\r\n", 1, 1, "0123456789"},
        {"\"0\" as chunk data", kHead + "1\r\n0\r\n1\r\n0\r\n0\r\n\r\n", 1, 1, "00"},
        {"only the last chunk", kHead + "0\r\n\r\n", 1, 1, ""},
        {"last chunk still missing", kHead + "3\r\nabc\r\n", 0, 1, "abc"},
        {"data still arriving", kHead + "5\r\nhel", 0, 0, ""},
        {"size line still arriving", kHead + "3\r\nabc\r\n1", 0, 1, "abc"},
        {"chunk not closed by CRLF", kHead + "3\r\nabcX\r\n0\r\n\r\n", 0, 1, "abc"},
        {"bad size character", kHead + "zz\r\nab\r\n0\r\n\r\n", 0, 0, ""},
        {"size with extension", kHead + "3;x=y\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"empty size line", kHead + "\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"the longest size line there may be", kHead + std::string(31, '0') + "\r\n\r\n0\r\n\r\n", 1, 1, ""},
        {"size line over 31 characters", kHead + std::string(32, '0') + "3\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"endless size line", kHead + std::string(40, '1'), 0, 0, ""},
        {"huge size", kHead + "FFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"size beyond the data", kHead + "FFFF\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"no body yet", kHead, 0, 0, ""},
        {"with a length too",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 1, 1,
         "abc"},
        {"not chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"the header's text only in the body",
         "POST / HTTP/1.1\r\nContent-Length: 30\r\n\r\nTransfer-Encoding:\r\n\r\n0\r\n\r\n", 0, 0, ""},
        {"NUL byte ends the text", kHead + std::string("3\r\na\0c\r\n0\r\n\r\n", 13), 1, 1, "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The pieces of 1, 2, 7, 4096 and the whole request plus one must all give the same
        // verdict, whatever the split.
        for (size_t step : {size_t(1), size_t(2), size_t(7), size_t(4096), c.request.size() + 1})
            EXPECT_EQ(completeInSteps(c.request, step), c.complete) << "in pieces of " << step;
        tcore_datanode *node = tcore_datanode_new();
        tcore_datanode_append(node, c.request.data(), static_cast<int>(c.request.size()));
        TiiRequestHead head = headOf(c.request);
        EXPECT_EQ(TiiTrimChunkedData(node, head), c.trimmed);
        std::string headText = c.request.substr(0, c.request.find("\r\n\r\n") + 4);
        // The expected text is the head plus the de-chunked body when trimmed, otherwise the
        // unchanged request.
        std::string expected = c.trimmed ? headText + c.body : c.request;  // else untouched
        EXPECT_EQ(contents(node), expected);
        tcore_datanode_free(node);
    }
    // A null node is not trimmed and gives 0.
    EXPECT_EQ(TiiTrimChunkedData(nullptr, headOf(kHead + "0\r\n\r\n")), 0);
}

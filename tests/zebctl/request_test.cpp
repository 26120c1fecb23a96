/*
 * Tests the request routines on three paths. ParseReqContent_Ex splits the body of a POST held in
 * a tcore_datanode into name/value fields. TiiRequestHeadFeed builds a TiiRequestHead from bytes
 * fed in pieces. TiiRequestReader decides after each read whether a request is incomplete,
 * complete or refused. The Parser fixture owns one node and one field list per test and empties
 * both before every parse, so cases run in a loop see only their own request. The helpers cut the
 * same stream at different sizes to show that results do not depend on where reads end.
 */
#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "zebctl_errors.h"
#include "zebctl_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class Parser : public ::testing::Test {
protected:
    // TearDown runs after every TEST_F, so each test starts from the fresh node_ and fields_ made
    // by the member initialisers. The fields are cleared before the list that holds them is freed.
    void TearDown() override {
        tcore_kvlist_clear(fields_);
        tcore_list_free(fields_);
        tcore_datanode_free(node_);
    }
    // The list is emptied and the node reset on every call, so fields from an earlier case never
    // show up in pairs(). It returns ParseReqContent_Ex's code: 0 on success, otherwise a TII_ERR_
    // value.
    int parse(const std::string &request) {
        tcore_kvlist_clear(fields_);
        tcore_datanode_reset(node_);
        tcore_datanode_append(node_, request.data(), static_cast<int>(request.size()));
        return ParseReqContent_Ex(node_, fields_);
    }
    // Copies the fields in list order. A null value becomes the text "(null)", so an expectation
    // can tell it apart from an empty value.
    Pairs pairs() {
        Pairs out;
        for (int i = 0; i < tcore_list_count(fields_); i++) {
            auto *f = static_cast<TiiReqField *>(tcore_list_get(fields_, i));
            out.emplace_back(f->name, f->value ? f->value : "(null)");
        }
        return out;
    }
    tcore_datanode *node_ = tcore_datanode_new();
    tcore_list *fields_ = tcore_list_new(free);
};

// The announced Content-Length of 99 matches none of the bodies, yet every body is parsed. The
// parser reads whatever follows the blank line, whatever length the head announces.
const std::string kHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99\r\n\r\n";

// Every case returns 0, even when nothing is extracted. An empty or unterminated body is therefore
// an empty field list, not an error.
TEST_F(Parser, BodiesBecomeFields) {
    struct Case {
        std::string body;
        Pairs expected;
    } cases[] = {
        {"oriData=YWJj&algType=ALL&method=Tii_Sign&",
         {{"oriData", "YWJj"}, {"algType", "ALL"}, {"method", "Tii_Sign"}}},
        {"method=Tii_Sign", {}},                        // no closing "&"
        {"a=1&tail-without-amp", {{"a", "1"}}},          // text after the last "&" is ignored
        {"sig=QUJD==&", {{"sig", "QUJD=="}}},            // "=" inside a value
        {"x=1&x=2&", {{"x", "1"}}},                      // first value wins
        {"=lost&a=1&", {{"a", "1"}}},                    // empty name skipped
        {"a=&b=2&", {{"a", ""}, {"b", "2"}}},            // empty value kept
        {"a&b=c&", {}},                                  // "&" before "=" ends the parse
        {"abc&", {}},                                    // no "=" at all
        {"v=\xe4\xb8\xad%41+&", {{"v", "\xe4\xb8\xad%41+"}}},  // bytes, no decoding
        {"Method=Tii_GetVersion&", {{"Method", "Tii_GetVersion"}}},
        {"", {}},
    };
    for (const auto &c : cases) {
        // The body is streamed into the failure message so that a failing case names itself.
        EXPECT_EQ(parse(kHead + c.body), 0) << c.body;
        EXPECT_EQ(pairs(), c.expected) << c.body;
    }
}

// The method check comes first, so an empty or binary request gets TII_ERR_NOT_POST rather than
// TII_ERR_NO_HEADER_END. The check is case-sensitive, since "post" is refused. A bare
// "POST\r\n\r\n", with no target and no headers, is enough to pass.
TEST_F(Parser, RefusesWhatIsNotAPostWithHeaders) {
    struct Case {
        std::string request;
        int rc;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\nmethod=x&", TII_ERR_NOT_POST},
        {"post / HTTP/1.1\r\n\r\nmethod=x&", TII_ERR_NOT_POST},
        {"", TII_ERR_NOT_POST},
        {std::string("\x00\xff\x10garbage", 10), TII_ERR_NOT_POST},
        {"POST / HTTP/1.1\r\nContent-Length: 9\r\nmethod=x&", TII_ERR_NO_HEADER_END},
        {"\r\n\r\nPOST / HTTP/1.1\r\n\r\nmethod=x&", TII_ERR_NO_HEADER_END},  // blank line at 0
        {" \t\r\nPOST / HTTP/1.1\r\n\r\nmethod=x&", 0},  // leading white space is skipped
        {"POST\r\n\r\n", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(parse(c.request), c.rc) << c.request;
    // A null node or a null list is refused with TII_ERR_ARG before anything is read.
    EXPECT_EQ(ParseReqContent_Ex(nullptr, fields_), TII_ERR_ARG);
    EXPECT_EQ(ParseReqContent_Ex(node_, nullptr), TII_ERR_ARG);
}

// A name of 1 << 20 = 1048576 bytes is cut to its first 63 bytes instead of being refused. The
// 20000-byte value after it is kept whole, and the parse goes on to the later fields.
TEST_F(Parser, HugeNamesAndValuesAcrossChunks) {
    std::string hugeName(1 << 20, 'N');
    std::string value(20000, 'v');
    std::string body = hugeName + "=x&data=" + value + "&method=Tii_GetVersion&";
    ASSERT_EQ(parse(kHead + body), 0);
    Pairs got = pairs();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, std::string(63, 'N'));
    EXPECT_EQ(got[1].second, value);
    // The field is looked up by name, not position, which shows that the cut name did not disturb
    // the fields after it.
    EXPECT_STREQ(tcore_kvlist_get(fields_, "method"), "Tii_GetVersion");
}

// Fields beyond TII_REQUEST_MAX_FIELDS are dropped silently and rc stays 0. Because f255 is kept
// and f256 is not, the expectations tie the limit to 256 fields (f0 through f255). "method", which
// comes last, is lost with the rest.
TEST_F(Parser, FieldCountIsBounded) {
    std::string body;
    // Each piece has the form "f<i>=&", so every value is empty, which f255's "" confirms.
    for (int i = 0; i < 100000; i++) body += "f" + std::to_string(i) + "=&";
    body += "method=Tii_GetVersion&";
    ASSERT_EQ(parse(kHead + body), 0);
    EXPECT_EQ(tcore_list_count(fields_), TII_REQUEST_MAX_FIELDS);
    EXPECT_STREQ(tcore_kvlist_get(fields_, "f255"), "");
    EXPECT_EQ(tcore_kvlist_get(fields_, "f256"), nullptr);
    EXPECT_EQ(tcore_kvlist_get(fields_, "method"), nullptr);
}

TEST_F(Parser, BinaryBytesDoNotBreakIt) {
    // The explicit length 16 keeps the embedded NULs: "a\0b=1&" is 6 bytes, "c=\0\xff&" is 5 and
    // "\xfe\xfd=2&" is 5.
    std::string body("a\0b=1&c=\0\xff&\xfe\xfd=2&", 16);
    EXPECT_EQ(parse(kHead + body), 0);
    // Names and values are C texts: a NUL byte ends them.
    EXPECT_STREQ(tcore_kvlist_get(fields_, "a"), "1");
    // The value "\0\xff" ends at its first byte, so it compares as empty.
    EXPECT_STREQ(tcore_kvlist_get(fields_, "c"), "");
    // Non-ASCII bytes in a name are kept as they are.
    EXPECT_STREQ(tcore_kvlist_get(fields_, "\xfe\xfd"), "2");
}

}  // namespace

namespace {

// The head parsed from `stream` fed in pieces of `piece` bytes (0: whole).
TiiRequestHead headOf(const std::string &stream, size_t piece, int *rc) {
    // All the state between pieces lives in h, so the pieces must go in order to the same object.
    TiiRequestHead h;
    *rc = 0;
    // Piece 0 means one piece holding the whole stream. An empty stream gets 1 so the loop step is
    // never 0; the loop then runs zero times and rc stays 0.
    if (piece == 0) piece = stream.size() ? stream.size() : 1;
    for (size_t at = 0; at < stream.size(); at += piece) {
        // The last piece is shorter when the length is not a multiple of piece: for example, 10
        // bytes in pieces of 7 are fed as 7, then 3.
        size_t n = std::min(piece, stream.size() - at);
        *rc = TiiRequestHeadFeed(&h, stream.data() + at, static_cast<int>(n));
    }
    // Only the code from the last feed reaches *rc, because each call overwrites the one before.
    return h;
}

}  // namespace

// The head comes out the same however the bytes are cut, the body is never
// read as a header, and Content-Length refuses as soon as it can tell.
TEST(RequestHead, SameResultForEveryCutAndOnlyTheHeadIsRead) {
    struct Case {
        const char *what;
        std::string stream;
        int rc;               // after the last piece
        // This is the offset where "\r\n\r\n" begins, or -1 until it is found. In the first case
        // the head before it is 17 + 22 + 27 + 17 = 83 bytes.
        int headEnd;
        // This is -1 unless a header is written exactly as "Content-Length: ". Other letter case,
        // a missing space, or the text appearing only in the body all leave it at -1.
        long long contentLength;
        std::string origin, host, expect;
        int chunks;           // framedByChunks
        bool continues;       // TiiRequestExpectsContinue
    } cases[] = {
        {"a page's request",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nOrigin: https://a.example\r\nContent-Length: 3\r\n\r\nabc", 1, 83, 3,
         "https://a.example", "127.0.0.1:8000", "", 0, false},
        {"names in any case, values trimmed, repeats joined",
         "POST / HTTP/1.1\r\nORIGIN:\t x \r\norigin: y\r\nhOsT: h\r\nEXPECT: 100-Continue\r\nContent-Length: 0\r\n\r\n",
         1, 89, 0, "x, y", "h", "100-Continue", 0, true},
        {"the body is no header",
         "POST / HTTP/1.1\r\nHost: h\r\n\r\nOrigin: evil\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", 1, 24, -1,
         "", "h", "", 0, false},
        {"Content-Length only as its exact text",
         "POST / HTTP/1.1\r\ncontent-length: 3\r\nContent-Length:3\r\n\r\nabc", 1, 52, -1, "", "", "", 0, false},
        {"chunked framing by its text", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", 1, 43, -1, "", "",
         "", 1, false},
        {"HTTP/1.0 is not invited", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", 1, 56, 1, "",
         "", "100-continue", 0, false},
        {"head not complete yet", "POST / HTTP/1.1\r\nHost: h\r\n", 0, -1, -1, "", "h", "", 0, false},
        {"leading blank lines end the head at once", "\r\n\r\nPOST / HTTP/1.1\r\n\r\n", 1, 0, -1, "", "", "", 0, false},
        {"value not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", -1, -1, -1, "", "", "", 0, false},
        {"value too large", "POST / HTTP/1.1\r\nContent-Length: 4194305\r\n", -1, -1, -1, "", "", "", 0, false},
        {"empty value", "POST / HTTP/1.1\r\nContent-Length: \r\n", -1, -1, -1, "", "", "", 0, false},
        {"value still growing past 15 digits", "POST / HTTP/1.1\r\nContent-Length: 1234567890123456", -1, -1, -1, "", "",
         "", 0, false},
        {"15 digits and a CR may still end well", "POST / HTTP/1.1\r\nContent-Length: 000000000000001\r", 0, -1, -1, "",
         "", "", 0, false},
        {"at the very start", "Content-Length: 1\r\n\r\nx", -1, -1, -1, "", "", "", 0, false},
    };
    for (const Case &c : cases) {
        // Piece sizes 0 (the whole stream), 1, 2 and 7 are used. Since 7 divides almost none of
        // the streams, tokens and CR LF pairs get split in different places.
        for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(7)}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            int rc;
            TiiRequestHead h = headOf(c.stream, piece, &rc);
            EXPECT_EQ(rc, c.rc);
            // For a refused stream the head fields are not compared, only the code.
            if (rc < 0) continue;
            EXPECT_EQ(h.complete, c.rc);
            EXPECT_EQ(h.headEnd, c.headEnd);
            EXPECT_EQ(h.contentLength, c.contentLength);
            EXPECT_EQ(h.origin, c.origin);
            EXPECT_EQ(h.host, c.host);
            EXPECT_EQ(h.expect, c.expect);
            EXPECT_EQ(h.framedByChunks, c.chunks);
            EXPECT_EQ(TiiRequestExpectsContinue(h), c.continues);
        }
    }
    // A null head, or null data with a positive length, gives TII_ERR_ARG. Null data with length 0
    // is accepted and returns 0.
    EXPECT_EQ(TiiRequestHeadFeed(nullptr, "x", 1), TII_ERR_ARG);
    TiiRequestHead h;
    EXPECT_EQ(TiiRequestHeadFeed(&h, nullptr, 1), TII_ERR_ARG);
    EXPECT_EQ(TiiRequestHeadFeed(&h, nullptr, 0), 0);
}

// The method is known from its first bytes, after any blanks, long before
// the head is whole.
TEST(RequestHead, MethodAfterLeadingBlanks) {
    int rc;
    TiiRequestHead h = headOf(" \r\n\tOPTIONS / HTTP/1.1\r\n", 3, &rc);
    // The four blank bytes " ", "\r", "\n", "\t" come before the method, so it starts at offset 4.
    // Pieces of 3 split "OPTIONS" across feeds, and it is still found.
    EXPECT_EQ(h.methodAt, 4);
    EXPECT_EQ(h.method, "OPTIONS");
    // With nothing but blanks there is no method yet, so methodAt stays -1.
    EXPECT_EQ(headOf("   ", 1, &rc).methodAt, -1);
}

namespace {

std::string post(const std::string &body, const std::string &lengthLine = "") {
    // With no lengthLine, the header announces the body's exact size. Otherwise lengthLine
    // replaces that header word for word, which lets wrong or malformed lengths be tested.
    std::string len = lengthLine.empty() ? "Content-Length: " + std::to_string(body.size()) : lengthLine;
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + len + "\r\n\r\n" + body;
}

// Feeds the pieces one read at a time to a reader of `framing`; returns
// its verdict after each piece. The last piece may be followed by the peer
// closing.
std::vector<int> feed(const std::vector<std::string> &pieces, bool closeAtEnd = false, TiiFraming framing = {}) {
    // The node only grows, never being reset, so each update sees all bytes received so far, while
    // the reader keeps its own state between calls.
    TiiRequestReader reader(framing);
    tcore_datanode *node = tcore_datanode_new();
    std::vector<int> verdicts;
    for (size_t i = 0; i < pieces.size(); i++) {
        tcore_datanode_append(node, pieces[i].data(), static_cast<int>(pieces[i].size()));
        // The peer counts as closed only with the last piece, and only when closeAtEnd is set.
        bool done = closeAtEnd && i + 1 == pieces.size();
        verdicts.push_back(reader.update(node, done));
        // Feeding stops at the first final verdict, so the verdict list has fewer entries than
        // pieces when the decision comes early.
        if (verdicts.back() != TII_REQ_INCOMPLETE) break;
    }
    tcore_datanode_free(node);
    return verdicts;
}

// Short names keep the table rows readable.
constexpr int I = TII_REQ_INCOMPLETE, C = TII_REQ_COMPLETE, R = TII_REQ_REFUSED;

// When a request is whole, piece by piece; the last rows with the framing
// of TLS, where a complete chunked body ends the request while the peer is
// still there, with or without a length, and once it has gone only with one.
TEST(RequestReader, CompletenessTable) {
    // The body is 22 bytes (7 + 14 + 1), which is why the "Content-Length: 22" rows match it
    // exactly.
    const std::string body = "method=Tii_GetVersion&";
    const std::string whole = post(body);
    const TiiFraming tls{true, true};
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunkedWithLength =
        "POST / HTTP/1.1\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The verdict list gives one verdict per update until the first final one. For example, the
    // "split in three" row expects I, I, C.
    struct Case {
        const char *what;
        std::vector<std::string> pieces;
        bool closeAtEnd;
        std::vector<int> verdicts;
        TiiFraming framing = {};
    } cases[] = {
        {"whole request", {whole}, false, {C}},
        {"split in three", {whole.substr(0, 20), whole.substr(20, 40), whole.substr(60)}, false, {I, I, C}},
        {"byte by byte tail", {whole.substr(0, whole.size() - 1), whole.substr(whole.size() - 1)}, false, {I, C}},
        {"value line still open", {"POST / HTTP/1.1\r\nContent-Length: 2", "2\r\n\r\n" + body}, false, {I, C}},
        {"empty body", {post("")}, false, {C}},
        {"more than announced", {post(body + "\r\n", "Content-Length: 22")}, false, {C}},
        {"fifteen digits", {post("a=b&", "Content-Length: 000000000000004")}, false, {C}},
        {"fifteen digits, CR and LF in two reads",
         {"POST / HTTP/1.1\r\nContent-Length: 000000000000004\r", "\n\r\na=b&"}, false, {I, C}},
        {"other letter case", {post(body, "content-length: 22")}, false, {I}},
        {"other letter case, peer gone", {post(body, "content-length: 22")}, true, {R}},
        {"peer gone early", {whole.substr(0, 50)}, true, {R}},
        {"no Content-Length", {"POST / HTTP/1.1\r\n\r\n" + body}, false, {I}},
        {"Content-Length only in the body", {"POST / HTTP/1.1\r\n\r\nContent-Length: 0\r\n\r\n"}, false, {I}},
        {"negative", {post(body, "Content-Length: -1")}, false, {R}},
        {"not a number", {post(body, "Content-Length: abc")}, false, {R}},
        {"empty value", {post(body, "Content-Length: ")}, false, {R}},
        {"twenty digits", {post(body, "Content-Length: 99999999999999999999")}, false, {R}},
        {"sixteen digits", {post(body, "Content-Length: 0000000000000022")}, false, {R}},
        {"endless value", {"POST / HTTP/1.1\r\nContent-Length: 1234567890123456"}, false, {R}},
        {"above the limit", {post(body, "Content-Length: 99999999")}, false, {R}},
        {"chunked body, peer done",
         {"POST / HTTP/1.1\r\nContent-Length: 999\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=b\r\n0\r\n\r\n"},
         true, {C}},
        {"chunked body, peer still there",
         {"POST / HTTP/1.1\r\nContent-Length: 999\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=b\r\n0\r\n\r\n"},
         false, {I}},
        {"chunked body incomplete, peer done",
         {"POST / HTTP/1.1\r\nContent-Length: 999\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=b\r\n"},
         true, {R}},
        {"a preflight at its first word", {"  OPTIO", "NS / HTTP/1.1\r\n"}, false, {I, C}},
        {"TLS: complete, no length", {chunked, "3\r\na=b\r\n", "0\r\n\r\n"}, false, {I, I, C}, tls},
        {"TLS: complete, no length, peer gone", {chunked + "3\r\na=b\r\n0\r\n\r\n"}, true, {R}, tls},
        {"TLS: complete, with length, peer gone", {chunkedWithLength + "3\r\na=b\r\n0\r\n\r\n"}, true, {C}, tls},
        {"TLS: malformed", {chunked + "3\r\na=bX\r\n0\r\n\r\n"}, false, {I}, tls},
        {"TLS: the header's text only in the body",
         {"POST / HTTP/1.1\r\nContent-Length: 99\r\n\r\nTransfer-Encoding:\r\n\r\n0\r\n\r\n"}, false, {I}, tls},
    };
    // Each row is fed to a fresh reader with its own framing. The default framing is used except
    // in the TLS rows.
    for (const auto &c : cases) EXPECT_EQ(feed(c.pieces, c.closeAtEnd, c.framing), c.verdicts) << c.what;
}

// One byte past TII_REQUEST_MAX_BYTES with no head at all is refused on the first update, without
// waiting for more data. A null node is refused as well.
TEST(RequestReader, SizeAndNothing) {
    TiiRequestReader reader(TiiFraming{});
    tcore_datanode *node = tcore_datanode_new();
    // A request past the limit is refused whatever it announces.
    std::string big(TII_REQUEST_MAX_BYTES + 1, 'x');
    tcore_datanode_append(node, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(reader.update(node, false), R);
    tcore_datanode_free(node);
    EXPECT_EQ(TiiRequestReader(TiiFraming{}).update(nullptr, false), R);
}

}  // namespace

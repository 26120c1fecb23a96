#include "tcore_datanode.h"
#include "zebctl_chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

const std::string kHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string contents(tcore_datanode *node) {
    int len = tcore_datanode_length(node);
    std::string s(static_cast<size_t>(len), '\0');
    if (len > 0) tcore_datanode_copyOut(node, s.data(), len);
    return s;
}

struct Case {
    const char *what;
    std::string request;
    int complete;         // TiiDisposeChunkedData
    int trimmed;          // TiiTrimChunkedData
    std::string body;     // body after trimming (when trimmed)
};

TEST(Chunked, DisposeAndTrimTable) {
    const std::string big(9000, 'b');  // data that spans two node chunks
    char bigSize[16];
    snprintf(bigSize, sizeof bigSize, "%zX", big.size());
    const Case cases[] = {
        {"one chunk", kHead + "5\r\nhello\r\n0\r\n\r\n", 1, 1, "hello"},
        {"several chunks", kHead + "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", 1, 1, "abcdefg"},
        {"upper-case size", kHead + "A\r\n0123456789\r\n0\r\n\r\n", 1, 1, "0123456789"},
        {"lower-case size", kHead + "a\r\n0123456789\r\n0\r\n\r\n", 1, 1, "0123456789"},
        {"big chunk", kHead + bigSize + "\r\n" + big + "\r\n0\r\n\r\n", 1, 1, big},
        {"only the last chunk", kHead + "0\r\n\r\n", 1, 1, ""},
        {"last chunk still missing", kHead + "3\r\nabc\r\n", 0, 1, "abc"},
        {"data still arriving", kHead + "5\r\nhel", 0, 0, ""},
        {"size line still arriving", kHead + "3\r\nabc\r\n1", 0, 1, "abc"},
        {"chunk not closed by CRLF", kHead + "3\r\nabcX\r\n0\r\n\r\n", 0, 1, "abc"},
        {"bad size character", kHead + "zz\r\nab\r\n0\r\n\r\n", 0, 0, ""},
        {"size with extension", kHead + "3;x=y\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"empty size line", kHead + "\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"size line over 31 characters", kHead + std::string(32, '0') + "3\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"endless size line", kHead + std::string(40, '1'), 0, 0, ""},
        {"huge size", kHead + "FFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"size beyond the data", kHead + "FFFF\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"no body yet", kHead, 0, 0, ""},
        {"not chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, 0, ""},
        {"NUL byte ends the text", kHead + std::string("3\r\na\0c\r\n0\r\n\r\n", 13), 1, 1, "a"},
    };
    for (const auto &c : cases) {
        tcore_datanode *node = tcore_datanode_new();
        tcore_datanode_append(node, c.request.data(), static_cast<int>(c.request.size()));
        EXPECT_EQ(TiiDisposeChunkedData(node), c.complete) << c.what;
        EXPECT_EQ(TiiTrimChunkedData(node), c.trimmed) << c.what;
        std::string expected = c.trimmed ? kHead + c.body : c.request;  // else untouched
        EXPECT_EQ(contents(node), expected) << c.what;
        tcore_datanode_free(node);
    }
    EXPECT_EQ(TiiDisposeChunkedData(nullptr), 0);
    EXPECT_EQ(TiiTrimChunkedData(nullptr), 0);
}

}  // namespace

// The scan the server runs after every read answers as TiiDisposeChunkedData
// does on the bytes received so far, whatever pieces they arrive in.
TEST(Chunked, ScanOfAGrowingRequestAgreesWithTheWholeCheck) {
    const std::string big(9000, 'b');
    const std::string requests[] = {
        kHead + "5\r\nhello\r\n0\r\n\r\n",
        kHead + "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
        kHead + "A\r\n0123456789\r\na\r\n0123456789\r\n00\r\n\r\n0\r\n\r\n",
        kHead + "2328\r\n" + big + "\r\n0\r\n\r\n",
        kHead + "3\r\nabcX\r\n0\r\n\r\n",
        kHead + "zz\r\nab\r\n0\r\n\r\n",
        kHead + std::string(31, '0') + "\r\n\r\n0\r\n\r\n",  // the longest size line there may be
        kHead + std::string(31, '0') + "3\r\nabc\r\n0\r\n\r\n",
        kHead + "FFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n",
        kHead + "1\r\n0\r\n1\r\n0\r\n0\r\n\r\n",  // "0" as chunk data
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 30\r\n\r\nTransfer-Encoding:\r\n\r\n0\r\n\r\n",  // the header text in the body
    };
    for (const std::string &request : requests) {
        for (size_t step : {size_t(1), size_t(7), size_t(4096)}) {
            tcore_datanode *growing = tcore_datanode_new();
            TiiChunkScan scan;
            for (size_t at = 0; at < request.size();) {
                size_t n = std::min(step, request.size() - at);
                tcore_datanode_append(growing, request.data() + at, static_cast<int>(n));
                at += n;
                tcore_datanode *whole = tcore_datanode_new();
                tcore_datanode_append(whole, request.data(), static_cast<int>(at));
                ASSERT_EQ(scan.complete(growing), TiiDisposeChunkedData(whole))
                    << "after " << at << " bytes in steps of " << step << ": " << ::testing::PrintToString(request.substr(0, 120));
                tcore_datanode_free(whole);
            }
            tcore_datanode_free(growing);
        }
    }
    EXPECT_EQ(TiiChunkScan().complete(nullptr), 0);
}

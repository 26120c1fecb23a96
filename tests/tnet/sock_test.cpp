/*
 * Tests tnet_sock_recvAll on the non-blocking end of a Unix socket pair, while the test writes to
 * the other end directly. Each call appends everything available to the node and returns how many
 * bytes it took. It returns TNET_ERR_WOULDBLOCK when nothing is waiting and 0 once the peer has
 * closed, even if data came in the same call. A receive failure is logged with its error number,
 * and SetUp calls tnet_sock_startup before any socket use.
 */
#include "tcore_errors.h"
#include "tcore_log.h"
#include "tnet_sock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> g_lines;
void captureSink(const char *text) { g_lines.emplace_back(text); }

class SockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(tnet_sock_startup(), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // Only fds_[0] is non-blocking. The test's writes to fds_[1] block when the buffer is
        // full, which the writer thread depends on.
        ASSERT_EQ(tnet_sock_setNonBlocking(fds_[0]), 0);
        node_ = tcore_datanode_new();
        g_lines.clear();
        tcore_log_sink = captureSink;
    }
    void TearDown() override {
        tcore_log_sink = nullptr;
        tcore_datanode_free(node_);
        closePeer();
        if (fds_[0] >= 0) close(fds_[0]);
    }
    void closePeer() {
        if (fds_[1] >= 0) close(fds_[1]);
        // Marked -1 so TearDown does not close the descriptor a second time.
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
    tcore_datanode *node_ = nullptr;
};

TEST_F(SockTest, RecvAllReportsPendingDataThenWouldBlockThenClose) {
    EXPECT_EQ(tnet_sock_recvAll(fds_[0], node_), TNET_ERR_WOULDBLOCK);

    std::string msg = "POST / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(write(fds_[1], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    EXPECT_EQ(tnet_sock_recvAll(fds_[0], node_), static_cast<int>(msg.size()));
    EXPECT_EQ(tnet_sock_recvAll(fds_[0], node_), TNET_ERR_WOULDBLOCK);

    // Data followed by the peer's close: 0, but the bytes are kept.
    ASSERT_EQ(write(fds_[1], "abc", 3), 3);
    closePeer();
    // The three bytes and the close are read in one call. It returns 0, but the bytes are still
    // appended, as the length check shows.
    EXPECT_EQ(tnet_sock_recvAll(fds_[0], node_), 0);
    EXPECT_EQ(tcore_datanode_length(node_), static_cast<int>(msg.size()) + 3);
    EXPECT_EQ(tnet_sock_recvAll(fds_[0], node_), 0);
    // Neither WOULDBLOCK nor the peer's close is logged.
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(SockTest, RecvAllFillsChunksInPlace) {
    std::string big(20000, '\0');
    // The i * 7 pattern makes a chunk that arrives out of order or twice show up in the
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    tcore_datanode_appendString(node_, "head");
    std::thread writer([&] {
        size_t off = 0;
        while (off < big.size()) {
            ssize_t n = write(fds_[1], big.data() + off, big.size() - off);
            if (n > 0) off += static_cast<size_t>(n);
        }
    });
    int total = 0;
    while (total < 20000) {
        // The writer thread and this loop run at the same time. Each call returns the bytes it got
        // now, and WOULDBLOCK between chunks is expected.
        int n = tnet_sock_recvAll(fds_[0], node_);
        ASSERT_TRUE(n > 0 || n == TNET_ERR_WOULDBLOCK) << n;
        if (n > 0) total += n;
    }
    writer.join();
    EXPECT_EQ(total, 20000);
    ASSERT_EQ(tcore_datanode_length(node_), 20004);
    std::string got(20004, '\0');
    tcore_datanode_copyOut(node_, got.data(), 20004);
    // The "head" already in the node stays in front, since recvAll only appends.
    EXPECT_EQ(got, "head" + big);
}

TEST_F(SockTest, RecvAllRejectsBadArgumentsAndReportsFailure) {
    EXPECT_EQ(tnet_sock_recvAll(-1, node_), TCORE_ERR_ARG);
    EXPECT_EQ(tnet_sock_recvAll(fds_[0], nullptr), TCORE_ERR_ARG);
    int fd = dup(fds_[0]);
    // dup then close gives a descriptor number that is no longer open, so recv fails with EBADF,
    // logged as 9.
    close(fd);  // a descriptor that is no longer open
    EXPECT_EQ(tnet_sock_recvAll(fd, node_), TNET_ERR_RECV);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("WSA error 9 from recv"), std::string::npos) << g_lines[0];
    // Setting non-blocking mode on the closed descriptor fails with its own code.
    EXPECT_EQ(tnet_sock_setNonBlocking(fd), TNET_ERR_NONBLOCK);
}

}  // namespace

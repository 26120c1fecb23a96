// The plain socket transport over a socket pair: what receive, sendSome
// and close report, and that the reader's room bounds every receive.
#include "tcore_errors.h"
#include "tnet_sock.h"
#include "tnet_transport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class SockTransport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(tnet_sock_startup(), 0);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn_ = std::make_unique<tnet_socktransport>(fds[0]);  // left in blocking mode on purpose
        peer_ = fds[1];
        node_ = tcore_datanode_new();
    }
    void TearDown() override {
        tcore_datanode_free(node_);
        if (peer_ >= 0) close(peer_);
    }
    void peerSends(const std::string &s) {
        ASSERT_EQ(write(peer_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    std::string received() {
        int len = tcore_datanode_length(node_);
        std::string s(static_cast<size_t>(len), '\0');
        if (len > 0) tcore_datanode_copyOut(node_, s.data(), len);
        return s;
    }
    std::unique_ptr<tnet_socktransport> conn_;
    int peer_ = -1;
    tcore_datanode *node_ = nullptr;
};

TEST_F(SockTransport, ReceiveReportsBytesNothingAndTheEnd) {
    // Nothing yet: no waiting, even though the socket blocks.
    EXPECT_EQ(conn_->receive(node_, 100), TNET_ERR_WOULDBLOCK);
    peerSends("hello");
    EXPECT_EQ(conn_->receive(node_, 100), 5);
    EXPECT_EQ(conn_->receive(node_, 100), TNET_ERR_WOULDBLOCK);
    peerSends("bye");
    close(peer_);
    peer_ = -1;
    // The bytes before the end come first; the end is reported by the next
    // receive (the socket stays readable for a poll until then).
    EXPECT_EQ(conn_->receive(node_, 100), 3);
    EXPECT_EQ(received(), "hellobye");
    EXPECT_EQ(conn_->receive(node_, 100), 0);
    EXPECT_EQ(conn_->receive(node_, 100), 0);
    EXPECT_EQ(conn_->receive(nullptr, 100), TCORE_ERR_ARG);
}

TEST_F(SockTransport, RoomBoundsEveryReceive) {
    std::string big(20000, 'x');
    peerSends(big);
    EXPECT_EQ(conn_->receive(node_, 9000), 9000);
    EXPECT_EQ(conn_->receive(node_, 0), TNET_ERR_WOULDBLOCK);
    EXPECT_EQ(conn_->receive(node_, -5), TNET_ERR_WOULDBLOCK);
    EXPECT_EQ(conn_->receive(node_, 100000), 11000);
    EXPECT_EQ(received(), big);
}

TEST_F(SockTransport, SendAndCloseOwnTheDescriptor) {
    EXPECT_EQ(conn_->sendSome("answer", 6), 6);
    char buf[16] = {};
    EXPECT_EQ(read(peer_, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "answer");
    EXPECT_EQ(conn_->sendSome(nullptr, 6), TCORE_ERR_ARG);
    int fd = conn_->fd();
    conn_->close();
    EXPECT_EQ(conn_->fd(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // really closed
    conn_->close();                     // a second close does nothing
    EXPECT_EQ(read(peer_, buf, sizeof buf), 0);  // the peer sees the end
}

// A peer that has gone: an error, not a signal that ends the process.
TEST_F(SockTransport, SendingToAPeerThatHasGoneFails) {
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(conn_->sendSome("x", 1), TNET_ERR_SEND);
}

}  // namespace

namespace {

// For a loop that must not wait: sendSome takes what fits, endOutput lets
// the peer read the end at once while what the peer still sends is drained.
TEST_F(SockTransport, SendSomeTakesWhatFitsAndTheEndComesBeforeTheClose) {
    std::string chunk(65536, 'a');
    int taken = 0, n;
    while ((n = conn_->sendSome(chunk.data(), static_cast<int>(chunk.size()))) > 0) taken += n;
    EXPECT_EQ(n, TNET_ERR_WOULDBLOCK);  // full, and no waiting although the socket blocks
    ASSERT_GT(taken, 0);
    std::string got(static_cast<size_t>(taken), '\0');
    size_t off = 0;
    while (off < got.size()) {
        ssize_t r = read(peer_, &got[off], got.size() - off);
        ASSERT_GT(r, 0);
        off += static_cast<size_t>(r);
    }
    EXPECT_EQ(conn_->sendSome("end", 3), 3);
    EXPECT_EQ(conn_->sendSome(nullptr, 3), TCORE_ERR_ARG);

    conn_->endOutput();
    char buf[16] = {};
    EXPECT_EQ(read(peer_, buf, sizeof buf), 3);
    EXPECT_EQ(read(peer_, buf, sizeof buf), 0);  // the end, while the connection is still open
    EXPECT_EQ(conn_->drain(), TNET_ERR_WOULDBLOCK);
    peerSends("late bytes");
    EXPECT_EQ(conn_->drain(), 10);
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(conn_->drain(), 0);
}

}  // namespace

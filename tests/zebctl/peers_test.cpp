// Who the server serves on this machine, and who else holds its port.
#include "zebctl_peers.h"

#include "sealdesk_server.h"
#include "sealdesk_test.h"
#include "zeb_acx_log.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <grp.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Opens a log under home() for each test, so that refusal lines and port notices can be counted.
// TearDown also removes the notice hook, so that one test's hook never reaches the next.
class Peers : public sealdesk_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        log_ = home() + "/peers.log";
        ASSERT_EQ(zeb_acx_log_init(log_.c_str(), 0), 0);
    }
    void TearDown() override {
        zeb_acx_log_close();
        TiiSetNoticeHook(nullptr);
        HomeTest::TearDown();
    }
    // Counts every occurrence of text in the log file. Overlapping ones are included, since each
    // search restarts one character past the last hit.
    size_t logged(const std::string &text) const {
        std::string log = sealdesk_test::readFile(log_);
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    std::string log_;
};

// A loopback listener and a connection to it; `served` is the server's end.
struct Connection {
    // Binds to port 0 on loopback so that the system picks a free port, which getsockname reads
    // back. The client connects and the listener accepts, so both ends of served belong to this
    // process. Return values are not checked here; the test asserts served.
    Connection() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener, reinterpret_cast<sockaddr *>(&a), len);
        listen(listener, 4);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr *>(&a), len);
        served = accept(listener, nullptr, nullptr);
    }
    ~Connection() {
        for (int fd : {served, client, listener}) close(fd);
    }
    int listener, client, served, port;
};

TEST_F(Peers, OnlyTheOwnAccountIsServedAndRefusalsAreLoggedOnceAMinute) {
    Connection c;
    ASSERT_GE(c.served, 0);
    // A default guard admits this connection, whose other end is this same process.
    EXPECT_TRUE(TiiPeerGuard().admit(c.served));

    // Seen by a server of another account, this test's program is a stranger.
    const uid_t me = geteuid();
    // A guard built for another uid treats this process as a stranger.
    TiiPeerGuard other(me + 1);
    const std::string line = "connection from uid " + std::to_string(me) + " refused";
    auto t0 = TiiPeerGuard::Clock::now();
    // Refusals at t0 and 59 s later write one log line between them. At 61 s the minute has
    // passed, so a second line is written.
    EXPECT_FALSE(other.admitAt(c.served, t0));
    EXPECT_FALSE(other.admitAt(c.served, t0 + 59s));
    EXPECT_EQ(logged(line), 1u);
    EXPECT_FALSE(other.admitAt(c.served, t0 + 61s));
    EXPECT_EQ(logged(line), 2u);

    // A socket that is no connection has no owner to tell: refused too.
    int lone = socket(AF_INET, SOCK_STREAM, 0);
    // An unconnected socket has no peer, so it is refused and logged as coming from an unknown
    // account.
    EXPECT_FALSE(TiiPeerGuard().admit(lone));
    close(lone);
    EXPECT_EQ(logged("connection from an unknown account refused"), 1u);
}

// Collects the texts sent through the notice hook, so the test can count them and compare them.
std::vector<std::string> g_notices;
void keepNotice(const char *text) { g_notices.emplace_back(text); }

TEST_F(Peers, APortOfAnotherAccountIsToldOnce) {
    Connection own;
    TiiSetNoticeHook(keepNotice);
    g_notices.clear();
    // The own account's listener is reported as 0, with no notice sent.
    EXPECT_EQ(TiiReportPortHolder(own.port), 0) << "the own account's listener is no impostor";
    if (geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root (the CI runs the tests as root)";

    int port = sealdesk_test::freePort();
    bool listening;
    {
        sealdesk_test::NobodyListener impostor(port, true);  // an IPv6 listener counts as well
        listening = impostor.ok();
        if (listening) {
            // Each report returns 1 and is logged, but the hook is told only once, as the notice
            // count below checks.
            EXPECT_EQ(TiiReportPortHolder(port), 1);
            EXPECT_EQ(TiiReportPortHolder(port), 1);
        }
    }
    // Asserted only after the block, once the other account's listener has been destroyed.
    ASSERT_TRUE(listening) << "the other account's listener did not start";
    const std::string text = "port " + std::to_string(port) +
                             " is held by another user's program (uid 65534); pages may reach it instead of this service";
    // Both reports reach the log, while the tray notice is sent once.
    EXPECT_EQ(logged(text), 2u);
    ASSERT_EQ(g_notices.size(), 1u) << "told in the tray once";
    EXPECT_EQ(g_notices[0], text);
}

}  // namespace

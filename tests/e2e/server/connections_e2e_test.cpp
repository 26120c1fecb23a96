// Many connections at once against the real sealdesk_corvina, over plain
// HTTP and over HTTPS: clients that stall (silent, half a request, inside
// the TLS hello, never reading their answer) do not hold a normal request
// up, and a crowd of them is capped, the oldest idle given up first.
#include "sealdesk_client.h"
#include "sealdesk_server.h"
#include "sealdesk_test.h"

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sealdesk_test::postRequest;
using sealdesk_test::versionAnswer;

// Open descriptors of process `pid`.
int openDescriptors(pid_t pid) {
    int n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A client that stays connected and does not finish its part; closed when
// it goes away.
struct Stalled {
    int fd = -1;                                 // a raw connection, or
    std::unique_ptr<sealdesk_test::TlsClient> tls;  // a TLS one
    ~Stalled() {
        if (fd >= 0) close(fd);
    }
    int socket() const { return tls ? tls->fd() : fd; }
};

class Connections : public sealdesk_test::HomeTest, public ::testing::WithParamInterface<bool> {
protected:
    bool https() const { return GetParam(); }
    void SetUp() override {
        HomeTest::SetUp();
        port_ = sealdesk_test::freePort();
        std::vector<std::string> args{"--port", std::to_string(port_)};
        if (!https()) args.push_back("--http");
        server_ = std::make_unique<sealdesk_test::Server>(home(), args);
        ASSERT_TRUE(server_->waitListening()) << server_->stderrText();
        ASSERT_EQ(server_->url().rfind(https() ? "https://" : "http://", 0), 0u) << server_->url();
    }
    void TearDown() override {
        server_.reset();
        HomeTest::TearDown();
    }
    std::string ca() const { return home() + "/user/tls/root-ca.pem"; }

    // One request as a page sends it; the whole answer.
    std::string ask(const std::string &request) {
        if (https()) return sealdesk_test::tlsAsk(port_, ca(), request);
        int s = sealdesk_test::connectLoopback(port_);
        if (s < 0) return "(connect failed)";
        sealdesk_test::sendBytes(s, request);
        std::string got = sealdesk_test::readUntilClosed(s);
        close(s);
        return got;
    }
    // How long a normal request takes now; it must get the exact answer.
    Clock::duration timedVersion() {
        auto t0 = Clock::now();
        EXPECT_EQ(ask(postRequest("method=Tii_GetVersion&")), versionAnswer());
        return Clock::now() - t0;
    }

    // A connection that sends `bytes` (raw, before any TLS) and stops.
    std::unique_ptr<Stalled> raw(const std::string &bytes) {
        auto c = std::make_unique<Stalled>();
        c->fd = sealdesk_test::connectLoopback(port_);
        EXPECT_GE(c->fd, 0);
        if (!bytes.empty()) {
            EXPECT_TRUE(sealdesk_test::sendBytes(c->fd, bytes));
        }
        return c;
    }
    // A connection that sends `request` as a page would (over TLS when the
    // server speaks it) and stops, with a receive window of `rcvbuf` bytes.
    std::unique_ptr<Stalled> speaking(const std::string &request, int rcvbuf = 0) {
        if (!https()) {
            auto c = std::make_unique<Stalled>();
            c->fd = sealdesk_test::connectLoopback(port_, rcvbuf);
            EXPECT_GE(c->fd, 0);
            EXPECT_TRUE(sealdesk_test::sendBytes(c->fd, request));
            return c;
        }
        auto c = std::make_unique<Stalled>();
        c->tls = std::make_unique<sealdesk_test::TlsClient>(ca());
        EXPECT_TRUE(c->tls->connect(port_, "localhost", rcvbuf)) << c->tls->error();
        EXPECT_TRUE(c->tls->send(request));
        return c;
    }

    std::unique_ptr<sealdesk_test::Server> server_;
    int port_ = 0;
};

// A request for Tii_P7_GetOriData whose answer carries `size` bytes of
// content: far more than the socket buffers hold for a peer that does not
// read.
std::string bigAnswerRequest(const std::string &dir, size_t size) {
    sealdesk_test::writeFile(dir + "/content.txt", std::string(size, 'A'));
    std::string p7;
    int rc = sealdesk_test::run(
        "cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem"
        " -out cert.pem -subj /CN=big -days 2 -config /dev/null 2>/dev/null"
        " && openssl cms -sign -binary -nodetach -in content.txt -signer cert.pem -inkey key.pem -outform DER"
        " | base64 -w0 | tr '+/=' '-_~'",
        &p7);
    EXPECT_EQ(rc, 0);
    return postRequest("method=Tii_P7_GetOriData&p7Data=" + p7 + "&");
}

TEST_P(Connections, StalledClientsDoNotDelayANormalRequest) {
    const std::string half = postRequest("method=Tii_GetVersion&").substr(0, 40);
    const std::string big = bigAnswerRequest(home(), 2 << 20);
    struct Case {
        const char *what;
        bool tlsOnly;
        std::function<std::unique_ptr<Stalled>()> make;
    } cases[] = {
        {"connected and silent", false, [&] { return raw(""); }},
        {"half a request sent", false, [&] { return speaking(half); }},
        {"stopped inside its TLS hello", true, [&] { return raw(std::string("\x16\x03\x01\x02\x00\x01\x00", 7)); }},
        {"never reads its answer", false, [&] { return speaking(big, 4096); }},
    };
    for (const Case &c : cases) {
        if (c.tlsOnly && !https()) continue;
        SCOPED_TRACE(c.what);
        std::unique_ptr<Stalled> stalled = c.make();
        std::this_thread::sleep_for(200ms);  // the server has it in hand
        EXPECT_LT(timedVersion(), 1s);
        // The stall was real: the server still holds the connection.
        EXPECT_TRUE(sealdesk_test::stillOpen(stalled->socket()));
    }
}

TEST_P(Connections, AHundredStalledClientsAreCappedAndANormalRequestIsAnswered) {
    const int base = openDescriptors(server_->pid());
    ASSERT_GT(base, 0);
    std::vector<std::unique_ptr<Stalled>> crowd;
    for (int i = 0; i < 100; i++) crowd.push_back(raw(""));
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(timedVersion(), 1s);
    // The open connections stay within the cap (64) ...
    int open = openDescriptors(server_->pid());
    EXPECT_LE(open, base + 64) << "descriptors before: " << base;
    // ... because the oldest idle ones were given up for the newcomers.
    int closedFirst = 0, closedLast = 0;
    for (int i = 0; i < 100; i++) {
        bool closed = sealdesk_test::closedByPeer(crowd[i]->socket(), 20ms);
        (i < 36 ? closedFirst : closedLast) += closed;
    }
    EXPECT_EQ(closedFirst, 36);
    EXPECT_LE(closedLast, 1);  // the normal request took one more place
}

INSTANTIATE_TEST_SUITE_P(Schemes, Connections, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Https" : "Http"; });

}  // namespace

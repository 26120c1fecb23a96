// Many connections at once against the real sealdesk_corvina, over plain
// HTTP and over HTTPS: clients that stall (silent, half a request, inside
// the TLS hello, never reading their answer) do not hold a normal request
// up, and a crowd of them is capped, the oldest idle given up first.
// Answers far larger than the socket buffers reach fast and slow readers
// whole, and a body announced with "Expect: 100-continue" is invited.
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

    // One request as a page sends it; the whole answer. With a `pause` the
    // answer is read slowly: 4 KiB at a time, that long a sleep after each.
    std::string ask(const std::string &request, std::chrono::milliseconds pause = 0ms) {
        if (https()) {
            sealdesk_test::TlsClient c(ca());
            if (!c.connect(port_) || !c.send(request)) return "(" + c.error() + ")";
            return c.readAll(20000ms, pause);
        }
        int s = sealdesk_test::connectLoopback(port_);
        if (s < 0) return "(connect failed)";
        sealdesk_test::sendBytes(s, request);
        std::string got = sealdesk_test::readUntilClosed(s, 20000ms, pause);
        close(s);
        return got;
    }
    // curl as scripts call the server (its default Expect behaviour: a body
    // above 1 MiB waits for "100 Continue"), posting the file `bodyFile`.
    // Returns curl's exit code; the answer's body in *out, curl's
    // transcript (-v) in *trace.
    int curl(const std::string &bodyFile, std::string *out, std::string *trace) {
        std::string url = (https() ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
        std::string files = home() + "/curl";
        int rc = sealdesk_test::run("curl -sS -v --max-time 20 " + (https() ? "--cacert '" + ca() + "' " : std::string()) +
                                    "--data-binary @'" + bodyFile + "' -o '" + files + ".out' " + url + " 2>'" + files +
                                    ".trace'");
        *out = sealdesk_test::readFile(files + ".out");
        *trace = sealdesk_test::readFile(files + ".trace");
        return rc;
    }
    // How long a normal request takes now; it must get the exact answer.
    // A server that waited on a stalled client would answer only after that
    // client's bound (5 s without progress): the tests check that the
    // stalled connection is still held once the answer is in, and that the
    // answer came well inside the bound, with room for a loaded machine.
    static constexpr Clock::duration kWellInsideTheBound = 3s;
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

// URL-safe base64 of the file `path`, as pages send and the server answers.
std::string urlB64Of(const std::string &path) {
    std::string text;
    EXPECT_EQ(sealdesk_test::run("base64 -w0 '" + path + "' | tr '+/=' '-_~'", &text), 0);
    return text;
}

// A request for `method` with an attached PKCS#7 over the file `content`
// (signed by a throw-away key).
std::string p7Request(const std::string &dir, const std::string &content, const std::string &method) {
    int rc = sealdesk_test::run(
        "cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem"
        " -out cert.pem -subj /CN=big -days 2 -config /dev/null 2>/dev/null"
        " && openssl cms -sign -binary -nodetach -in '" + content + "' -signer cert.pem -inkey key.pem -outform DER"
        " -out p7.der");
    EXPECT_EQ(rc, 0);
    return postRequest("method=" + method + "&p7Data=" + urlB64Of(dir + "/p7.der") + "&");
}

// A request for Tii_P7_GetOriData whose answer carries `size` bytes of
// content: far more than the socket buffers hold for a peer that does not
// read.
std::string bigAnswerRequest(const std::string &dir, size_t size) {
    sealdesk_test::writeFile(dir + "/content.txt", std::string(size, 'A'));
    return p7Request(dir, "content.txt", "Tii_P7_GetOriData");
}

// The server's answer with `body`, head and all.
std::string answerWith(const std::string &body) {
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type:text/html;charset=UTF-8\r\n"
           "Cache-Control:no-cache, must-revalidate\r\n"
           "Connection:close\r\n"
           "Access-Control-Allow-Origin:*\r\n"
           "Content-Length:" +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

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
        EXPECT_LT(timedVersion(), kWellInsideTheBound);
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
    EXPECT_LT(timedVersion(), kWellInsideTheBound);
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

// 1,000,000 bytes of content come back byte for byte (1,333,365 bytes of
// answer body), to a reader that takes them as fast as they come and to
// one that takes 4 KiB at a time with a pause between.
TEST_P(Connections, AnswersOfAMegabyteReachFastAndSlowReadersWhole) {
    ASSERT_EQ(sealdesk_test::run("openssl rand -out '" + home() + "/million.bin' 1000000"), 0);
    const std::string request = p7Request(home(), "million.bin", "Tii_P7_GetB64OriData");
    const std::string want =
        answerWith(R"({"p7B64oriData":")" + urlB64Of(home() + "/million.bin") + R"(","err":"0"})");
    for (auto pause : {0ms, 2ms}) {
        SCOPED_TRACE(pause.count() ? "slow reader" : "fast reader");
        std::string got = ask(request, pause);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << got.substr(0, 300);
    }
}

// curl with its defaults posts 2 MB with "Expect: 100-continue": the server
// invites the body at once and answers; a request it refuses (announcing
// more than a request may hold) gets no invitation.
TEST_P(Connections, CurlsExpectContinueIsAnswered) {
    const std::string data = home() + "/two.bin";
    ASSERT_EQ(sealdesk_test::run("openssl rand -out '" + data + "' 2000000"), 0);
    sealdesk_test::writeFile(home() + "/hash.body",
                             "method=Tii_CreateHashDataEx&oriData=" + urlB64Of(data) + "&algType=1&");
    std::string digest;
    ASSERT_EQ(sealdesk_test::run("openssl dgst -sha256 -binary '" + data + "' | base64 -w0 | tr '+/=' '-_~'", &digest), 0);
    std::string out, trace;
    EXPECT_EQ(curl(home() + "/hash.body", &out, &trace), 0) << trace;
    EXPECT_EQ(out, R"({"hashData":")" + digest + R"(","err":"0"})");
    ASSERT_NE(trace.find("> Expect: 100-continue"), std::string::npos) << "curl did not ask: " << trace;
    EXPECT_NE(trace.find("< HTTP/1.1 100 Continue"), std::string::npos) << trace;

    sealdesk_test::writeFile(home() + "/huge.body", "method=Tii_GetVersion&" + std::string(4500000, 'x'));
    EXPECT_NE(curl(home() + "/huge.body", &out, &trace), 0) << "refused without an answer";
    ASSERT_NE(trace.find("> Expect: 100-continue"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("100 Continue"), std::string::npos) << trace;
}

// The invitation byte for byte, only where it is due: the head asks for it
// (the header's name and value in any case) on an HTTP/1.1 request whose
// body is to be read; the answer that follows is unchanged.
TEST_P(Connections, ContinueIsSentOnlyWhenTheHeadAsksForIt) {
    const std::string body = "method=Tii_GetVersion&";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char *what;
        std::string head;
        bool invited;
        bool answered;
    } cases[] = {
        {"asked", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + "Expect: 100-continue\r\n\r\n", true, true},
        {"any case", "POST / HTTP/1.1\r\n" + length + "eXpEcT:  100-Continue \r\n\r\n", true, true},
        {"HTTP/1.0", "POST / HTTP/1.0\r\n" + length + "Expect: 100-continue\r\n\r\n", false, true},
        {"not asked", "POST / HTTP/1.1\r\n" + length + "\r\n", false, true},
        {"refused", "POST / HTTP/1.1\r\nContent-Length: 99999999\r\nExpect: 100-continue\r\n\r\n", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Stalled> conn = speaking(c.head);
        // What arrives before the body is sent.
        std::string early = https() ? conn->tls->readAll(400ms) : sealdesk_test::readUntilClosed(conn->fd, 400ms);
        EXPECT_EQ(early, c.invited ? kContinue : "");
        if (!c.answered) {
            EXPECT_FALSE(sealdesk_test::stillOpen(conn->socket()));
            continue;
        }
        if (https()) {
            ASSERT_TRUE(conn->tls->send(body));
            EXPECT_EQ(conn->tls->readAll(), versionAnswer());
        } else {
            ASSERT_TRUE(sealdesk_test::sendBytes(conn->fd, body));
            EXPECT_EQ(sealdesk_test::readUntilClosed(conn->fd), versionAnswer());
        }
    }
    // Head and body in one go: nothing to invite.
    EXPECT_EQ(ask("POST / HTTP/1.1\r\n" + length + "Expect: 100-continue\r\n\r\n" + body), versionAnswer());
}

INSTANTIATE_TEST_SUITE_P(Schemes, Connections, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Https" : "Http"; });

}  // namespace

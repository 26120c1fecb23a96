/*
 * These tests cover the HTTP answers of the local request server and the serving of one connection
 * from start to end. TiiAppendItem and TiiJsonEscape build the JSON fields, and TiiBuildHttpAnswer
 * wraps the header and JSON buffers into a full response with a fixed header order. The
 * ServeConnection fixture runs a TiiConnection over a Unix socket pair using the server's own
 * poll, advance, expire and answer loop. It checks answered requests, requests closed without an
 * answer, and the two time limits. The last test checks that the crypto start-up prepares the SM2
 * curve only once.
 */
#include "sealdesk_test.h"

#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "tnet_sock.h"
#include "tnet_transport.h"
#include "zebctl_connection.h"
#include "topl_sm2.h"
#include "zebctl_answer.h"
#include "zebctl_errors.h"
#include "zebctl_request.h"
#include "zebctl_server.h"
#include "zebctl_session.h"

#include <fcntl.h>
#include <poll.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The exact bytes of the Tii_GetVersion answer; 29 is the length of the JSON body
// {"version":"4.0.0","err":"0"}.
const std::string kVersionAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type:text/html;charset=UTF-8\r\n"
    "Cache-Control:no-cache, must-revalidate\r\n"
    "Connection:close\r\n"
    "Access-Control-Allow-Origin:*\r\n"
    "Content-Length:29\r\n"
    "\r\n"
    "{\"version\":\"4.0.0\",\"err\":\"0\"}";

// Adds a Content-Length computed from the body unless a replacement header line is passed;
// post("a=b&", "Content-Length: -1") sends a negative length.
std::string post(const std::string &body, const std::string &lengthLine = "") {
    std::string len = lengthLine.empty() ? "Content-Length: " + std::to_string(body.size()) : lengthLine;
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + len + "\r\n\r\n" + body;
}

// Each item becomes "name":"value", with a trailing comma and the value escaped. A null node, name
// or value gives TII_ERR_ARG and appends nothing, so only two items reach the output.
TEST(AppendItem, WritesQuotedItemsEscapedForJson) {
    tcore_datanode *node = tcore_datanode_new();
    EXPECT_EQ(TiiAppendItem(node, "version", "4.0.0"), 0);
    EXPECT_EQ(TiiAppendItem(node, "q", "a\"b"), 0);
    EXPECT_EQ(TiiAppendItem(nullptr, "a", "b"), TII_ERR_ARG);
    EXPECT_EQ(TiiAppendItem(node, nullptr, "b"), TII_ERR_ARG);
    EXPECT_EQ(TiiAppendItem(node, "a", nullptr), TII_ERR_ARG);
    int len = tcore_datanode_length(node);
    std::string out(static_cast<size_t>(len), '\0');
    tcore_datanode_copyOut(node, out.data(), len);
    EXPECT_EQ(out, "\"version\":\"4.0.0\",\"q\":\"a\\\"b\",");
    tcore_datanode_free(node);
}

TEST(JsonEscape, PlainTextCannotBreakTheAnswer) {
    struct Case {
        const char *text, *want;
    } cases[] = {
        {"C:\\dir\\\"x\".txt", "C:\\\\dir\\\\\\\"x\\\".txt"},
        {"line\nnext\ttab\r\x01\x1f\x7f", "line\\u000anext\\u0009tab\\u000d\\u0001\\u001f\\u007f"},
        {"/home/ann/文件 ä.pdf", "/home/ann/文件 ä.pdf"},
        {"MIIB-_~+/=", "MIIB-_~+/="},  // base64 in either alphabet passes unchanged
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(TiiJsonEscape(c.text), c.want) << c.text;
    EXPECT_EQ(TiiJsonEscape(nullptr), "");
}

// With flag 0 the headers come out in a fixed order with no blank values. With flag 1,
// Private-Network and Max-Age lines are added between Allow-Origin and Content-Length.
TEST(HttpAnswer, HeadersInOrderWithoutBlanks) {
    tcore_datanode *head = tcore_datanode_new();
    tcore_datanode *json = tcore_datanode_new();
    tcore_datanode_appendString(json, "{\"version\":\"4.0.0\",\"err\":\"0\"}");
    char *out = nullptr;
    int len = 0;
    ASSERT_EQ(TiiBuildHttpAnswer(head, json, 0, &out, &len), 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(len)), kVersionAnswer);
    // The buffer carries a NUL after len bytes, so it can also be used as a C string; the caller
    // frees it with free.
    EXPECT_EQ(out[len], '\0');
    free(out);

    ASSERT_EQ(TiiBuildHttpAnswer(head, json, 1, &out, &len), 0);
    std::string preflight(out, static_cast<size_t>(len));
    free(out);
    EXPECT_NE(preflight.find("Access-Control-Allow-Origin:*\r\n"
                             "Access-Control-Allow-Private-Network:true\r\n"
                             "Access-Control-Max-Age:86400\r\n"
                             "Content-Length:29\r\n\r\n"),
              std::string::npos)
        << preflight;
    EXPECT_EQ(TiiBuildHttpAnswer(nullptr, json, 0, &out, &len), -10002);
    tcore_datanode_free(head);
    tcore_datanode_free(json);
}

// One connection served over a socket pair, the client side in this thread,
// the server side driven as the server's loop drives it.
class ServeConnection : public sealdesk_test::HomeTest {
protected:
    // Sockets are started before any connection is made, and the shared buffers are set up once
    // for every exchange in the test.
    void SetUp() override {
        HomeTest::SetUp();
        ASSERT_EQ(tnet_sock_startup(), 0);
        TiiServerBuffersInit(&buffers_);
    }
    void TearDown() override {
        TiiServerBuffersFree(&buffers_);
        HomeTest::TearDown();
    }
    // Sends the request (then half-closes when asked) and returns all the
    // server wrote before it closed.
    std::string exchange(const std::string &request, bool halfClose, int *answered) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The server side runs in its own thread because serve blocks until the connection closes.
        std::thread server([&] { *answered = serve(fds[1]); });
        if (!request.empty()) {
            EXPECT_EQ(write(fds[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
        }
        // Half-closing lets an incomplete request end early instead of waiting for a deadline.
        if (halfClose) shutdown(fds[0], SHUT_WR);
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        server.join();
        close(fds[0]);
        return got;
    }
    // Serves the connection on socket sd as the plain server does: poll for
    // what the connection waits for until its deadline, advance, expire,
    // answer in its turn. 1 when the whole answer was taken, else 0.
    int serve(int sd) {
        fcntl(sd, F_SETFL, fcntl(sd, F_GETFL) | O_NONBLOCK);  // as the server's accept4 makes it
        // Default framing, with limits_ and the current time starting the connection's deadlines.
        TiiConnection c(TiiPlainTransport().accept(sd), limits_, TiiFraming{}, TiiClock::now());
        // One advance before the loop takes anything already waiting on the socket.
        c.advance(TiiClock::now());
        while (c.state() != TiiConnection::State::Closed) {
            // Waiting means a whole request has been read and is owed an answer; answering needs
            // no poll.
            if (c.state() == TiiConnection::State::Waiting) {
                c.answer(session_, &buffers_, nullptr, TiiClock::now());
                continue;
            }
            // Rounding up turns a deadline 0.3 ms away into a 1 ms poll rather than a busy 0 ms
            // wait.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(c.deadline() - TiiClock::now()).count();
            pollfd p{c.fd(), c.pollEvents(), 0};
            // Once the deadline has passed, poll is skipped and only expire runs.
            int ready = ms > 0 ? poll(&p, 1, static_cast<int>(ms)) : 0;
            if (ready > 0) c.advance(TiiClock::now());
            // Runs on every pass, whether or not the socket was ready, so a passed deadline always
            // closes the connection.
            c.expire(TiiClock::now());
        }
        return c.answerSent() ? 1 : 0;
    }
    // These persist across the cases of one test, which is why the tests check that the JSON
    // buffer and field list are empty after each one.
    TiiServerBuffers buffers_{};
    TiiSession session_;
    TiiRequestLimits limits_;
};

// After answering, the shared JSON data and parsed fields must be left empty for the next
// connection.
TEST_F(ServeConnection, AnswersAndCleansUp) {
    int answered = -1;
    EXPECT_EQ(exchange(post("method=Tii_GetVersion&"), false, &answered), kVersionAnswer);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(tcore_datanode_length(buffers_.jsondata), 0);
    EXPECT_EQ(tcore_list_count(buffers_.fields), 0);
}

// Each case is half-closed, so every one must end with no bytes sent and with answered set to 0.
TEST_F(ServeConnection, ClosesWithoutAnswer) {
    struct Case {
        const char *what;
        std::string request;
    } cases[] = {
        {"not a POST", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"garbage", std::string("\x01\x02\xff garbage \r\n\r\n\x00", 17)},
        {"no blank line", "POST / HTTP/1.1\r\nContent-Length: 3\r\n"},
        {"closed mid-request", post("method=Tii_GetVersion&").substr(0, 60)},
        {"negative length", post("a=b&", "Content-Length: -1")},
        {"nothing at all", ""},
    };
    for (const auto &c : cases) {
        int answered = -1;
        EXPECT_EQ(exchange(c.request, true, &answered), "") << c.what;
        EXPECT_EQ(answered, 0) << c.what;
        EXPECT_EQ(tcore_datanode_length(buffers_.jsondata), 0) << c.what;
    }
}

TEST_F(ServeConnection, TimeBoundsCloseSilentAndTricklingClients) {
    // Going by the timing bounds below, a silent client is dropped near the first value and a
    // client that never finishes its request is dropped near the second.
    limits_ = {200, 700};
    using Clock = std::chrono::steady_clock;
    std::string req = post("method=Tii_GetVersion&");
    struct Case {
        const char *what;
        int sendEveryMs;  // 0: send nothing
        int minMs, maxMs;
    } cases[] = {
        {"silent", 0, 150, 600},
        {"trickling", 50, 600, 1500},  // progress every 50 ms, never whole in time
    };
    for (const auto &c : cases) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int answered = -1;
        auto t0 = Clock::now();
        std::thread server([&] { answered = serve(fds[1]); });
        std::string got;
        // Sends all but the last byte, one at a time, so the request is never whole. That is 82 of
        // 83 bytes at 50 ms each, over four seconds, so the server closes first. MSG_NOSIGNAL then
        // turns the failed send into an error that breaks the loop instead of raising SIGPIPE.
        for (size_t i = 0; c.sendEveryMs && i + 1 < req.size(); i++) {
            if (send(fds[0], &req[i], 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.sendEveryMs));
        }
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        server.join();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        close(fds[0]);
        EXPECT_EQ(got, "") << c.what;
        EXPECT_EQ(answered, 0) << c.what;
        // The window proves the connection closed on its deadline, neither at once nor long after.
        EXPECT_GE(ms, c.minMs) << c.what;
        EXPECT_LE(ms, c.maxMs) << c.what;
    }
}

}  // namespace

// The server's crypto start-up builds the SM2 curve: SM2 verification and
// signing find it ready without any set-up of their own.
TEST(CryptoStartup, BuildsTheSm2CurveOnce) {
    TiiCryptoStartup();
    const topl_sm2_curve *curve = topl_sm2_getCurve();
    ASSERT_NE(curve, nullptr);
    EXPECT_NE(curve->bnCtx, nullptr);
    EXPECT_NE(curve->group, nullptr);
    EXPECT_NE(curve->G, nullptr);
    TiiCryptoStartup();  // a second call changes nothing
    // The same group pointer shows that the second start-up did not rebuild the curve.
    EXPECT_EQ(topl_sm2_getCurve()->group, curve->group);
}

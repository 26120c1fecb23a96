// The server object in this process: it serves until asked to stop, wakes
// at once when asked, reports a start-up failure instead of ending the
// process, and keeps its API session to itself.
#include "sealdesk_client.h"
#include "sealdesk_server.h"
#include "sealdesk_test.h"

#include "tcore_kvlist.h"
#include "topl_servercred.h"
#include "zeb_acx_log.h"
#include "zeb_acx_ui.h"
#include "zebctl_dispatch.h"
#include "zebctl_https.h"
#include "zebctl_request.h"
#include "zebctl_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request on a fresh connection; the answer's body, or "" when the
// server closed without one or cannot be reached.
std::string ask(int port, const std::string &body) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string got;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string req = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (auto end = Clock::now() + 10s; Clock::now() < end;) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(s);
    size_t at = got.find("\r\n\r\n");
    return at == std::string::npos ? "" : got.substr(at + 4);
}

const std::string kVersion = R"({"version":"4.0.0","err":"0"})";

// Asks until the server answers (it listens shortly after start).
bool serving(int port) {
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        if (ask(port, "method=Tii_GetVersion&") == kVersion) return true;
    }
    return false;
}

class ServerObject : public sealdesk_test::HomeTest {};

TEST_F(ServerObject, ServesUntilStoppedAndWakesAtOnce) {
    TiiServer server;
    int port = sealdesk_test::freePort();
    server.setPort(port);
    ASSERT_EQ(server.start(), 0);
    ASSERT_TRUE(serving(port));
    EXPECT_EQ(server.start(), -1);  // a server runs once

    // Idle in its poll: a stop must not wait for a time-out or a connection.
    std::this_thread::sleep_for(100ms);
    auto t0 = Clock::now();
    server.requestStop();
    TiiServerOutcome outcome = server.join();
    EXPECT_LT(Clock::now() - t0, 250ms);
    EXPECT_EQ(outcome.end, TiiServerEnd::Stopped);
    EXPECT_EQ(outcome.message, nullptr);
    EXPECT_EQ(ask(port, "method=Tii_GetVersion&"), "");  // the listener is gone
}

TEST_F(ServerObject, StartFailureIsReportedNotFatal) {
    int port = sealdesk_test::freePort();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    TiiServer server;
    server.setPort(port);
    ASSERT_EQ(server.start(), 0);
    TiiServerOutcome outcome = server.join();
    close(holder);
    EXPECT_EQ(outcome.end, TiiServerEnd::StartFailed);
    EXPECT_STREQ(outcome.message, "bind fail,Unable to start service");
    // Still here: the failure ended the thread, not the process.

    TiiServer never;
    EXPECT_EQ(never.join().end, TiiServerEnd::StartFailed);
}

TEST_F(ServerObject, StopBeforeStartAndDestructionWhileServing) {
    {
        TiiServer early;
        early.setPort(sealdesk_test::freePort());
        early.requestStop();  // as a signal arriving during start-up would
        ASSERT_EQ(early.start(), 0);
        EXPECT_EQ(early.join().end, TiiServerEnd::Stopped);
    }
    auto t0 = Clock::now();
    {
        TiiServer running;
        int port = sealdesk_test::freePort();
        running.setPort(port);
        ASSERT_EQ(running.start(), 0);
        ASSERT_TRUE(serving(port));
        t0 = Clock::now();
    }  // stops and joins
    EXPECT_LT(Clock::now() - t0, 250ms);
}

// Each server has its own API session: one's last error is not the other's.
TEST_F(ServerObject, SessionsAreTheirOwn) {
    TiiServer a, b;
    int portA = sealdesk_test::freePort();
    a.setPort(portA);
    ASSERT_EQ(a.start(), 0);
    ASSERT_TRUE(serving(portA));
    int portB = sealdesk_test::freePort();
    b.setPort(portB);
    ASSERT_EQ(b.start(), 0);
    ASSERT_TRUE(serving(portB));

    EXPECT_EQ(ask(portA, "method=Tii_Foo&"), R"({"err":"-2036"})");
    EXPECT_EQ(ask(portB, "method=Tii_SetAlgType&algType=9&"), R"({"err":"-2035"})");
    EXPECT_EQ(ask(portA, "method=Tii_GetLastError&"), R"({"errCode":"-2036","err":"0"})");
    EXPECT_EQ(ask(portB, "method=Tii_GetLastError&"), R"({"errCode":"-2035","err":"0"})");
    a.requestStop();
    b.requestStop();
    EXPECT_EQ(a.join().end, TiiServerEnd::Stopped);
    EXPECT_EQ(b.join().end, TiiServerEnd::Stopped);
    EXPECT_EQ(a.session().lastError(), 0);  // after the join the owner may look
}

}  // namespace

namespace {

// A dialog that stays open until the test closes it: asked while a request
// is handled, as the desktop's file dialog is.
class HeldDialog : public zeb_acx_ui {
public:
    void close() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = false;
        cv_.notify_all();
    }
    bool waitAsked(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, limit, [this] { return asked_; });
    }

protected:
    int askFile(std::string &path, const std::string &) override {
        std::unique_lock<std::mutex> lock(m_);
        asked_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, 20s, [this] { return !open_; });
        path = "/chosen/file";
        return 0;
    }
    int askCertificate(const std::vector<std::string> &) override { return ZEB_ACX_UI_CANCELLED; }
    int askPin(int, char *) override { return ZEB_ACX_UI_CANCELLED; }
    void tellLocked() override {}
    void tell(const char *) override {}
    int askSiteConsent(const std::string &, unsigned, bool) override { return ZEB_ACX_UI_CANCELLED; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool asked_ = false;
    bool open_ = true;
};

// A raw connection that has sent `body` as a complete request.
int sendRequest(int port, const std::string &body) {
    int s = sealdesk_test::connectLoopback(port);
    if (s >= 0) sealdesk_test::sendBytes(s, sealdesk_test::postRequest(body));
    return s;
}

}  // namespace

// While a dialog is open no other request is handled; a request that
// completed meanwhile waits, even beyond the time bounds of reading (what
// arrived during the dialog is progress), and is answered once the dialog
// has closed. Connections are still bounded: one that said nothing is
// closed.
TEST_F(ServerObject, ARequestCompletedDuringADialogWaitsForItAndIsThenAnswered) {
    HeldDialog dialog;
    std::atomic<int> inside{0}, mostInside{0};
    TiiServer server;
    int port = sealdesk_test::freePort();
    server.setPort(port);
    server.setRequestLimits({300, 800});
    server.session().setUi(dialog);
    // "Tii_AskFile" asks the user through the session's interface, as the
    // methods that open dialogs do; everything else is the real API.
    server.setApi([&](TiiSession &s, tcore_datanode *json, tcore_list *fields) {
        int now = ++inside;
        mostInside = std::max(mostInside.load(), now);
        int rc;
        const char *method = tcore_kvlist_get(fields, "method");
        if (method && strcmp(method, "Tii_AskFile") == 0) {
            std::string path;
            rc = s.ui().chooseFile(path);
            TiiAppendItem(json, "filePath", path.c_str());
        } else {
            rc = CreateResponse(s, json, fields);
        }
        --inside;
        return rc;
    });
    ASSERT_EQ(server.start(), 0);
    ASSERT_TRUE(serving(port));

    // Two connections the server holds before the dialog opens: one has sent
    // half its request, the other nothing.
    const std::string request = sealdesk_test::postRequest("method=Tii_GetVersion&");
    int waiting = sealdesk_test::connectLoopback(port);
    ASSERT_TRUE(sealdesk_test::sendBytes(waiting, request.substr(0, 20)));
    int silent = sealdesk_test::connectLoopback(port);
    std::this_thread::sleep_for(100ms);
    int asking = sendRequest(port, "method=Tii_AskFile&");
    ASSERT_TRUE(dialog.waitAsked(5s));
    // The rest of the request comes while the dialog is open, which stays
    // open for longer than a request may take to arrive.
    ASSERT_TRUE(sealdesk_test::sendBytes(waiting, request.substr(20)));
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(sealdesk_test::stillOpen(waiting));
    pollfd p{waiting, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "answered while the dialog was open";
    dialog.close();

    std::string answer = sealdesk_test::readUntilClosed(asking, 5000ms);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), R"({"filePath":"/chosen/file","err":"0"})");
    EXPECT_EQ(sealdesk_test::readUntilClosed(waiting, 5000ms), sealdesk_test::versionAnswer());
    EXPECT_TRUE(sealdesk_test::closedByPeer(silent, 3000ms));
    EXPECT_EQ(mostInside.load(), 1);
    close(asking);
    close(waiting);
    close(silent);
    server.requestStop();
    EXPECT_EQ(server.join().end, TiiServerEnd::Stopped);
}

// The HTTPS kind: it fails to start without a credential, with the message
// the user sees and the log line with a full stop; with the credential the
// program keeps for its user, it serves over TLS.
TEST_F(ServerObject, HttpsStartsOnlyWithACredentialAndLogsItsFailures) {
    std::string logPath = home() + "/server.log";
    ASSERT_EQ(zeb_acx_log_init(logPath.c_str(), 0), 0);
    int taken = sealdesk_test::freePort();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(taken));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    struct Case {
        const char *what;
        bool credential;
        int port;
        const char *message;
    } cases[] = {
        {"no credential", false, sealdesk_test::freePort(), "CertficateLoading fail,Unable to start service"},
        {"port taken", true, taken, "bind fail,Unable to start service"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.credential) {
            ASSERT_GE(topl_servercred_ensure(), 0);
        }
        TiiServer server(std::make_unique<TiiHttpsTransport>());
        server.setPort(c.port);
        ASSERT_EQ(server.start(), 0);
        TiiServerOutcome outcome = server.join();
        EXPECT_EQ(outcome.end, TiiServerEnd::StartFailed);
        EXPECT_STREQ(outcome.message, c.message);
        EXPECT_NE(sealdesk_test::readFile(logPath).find("] " + std::string(c.message) + ".\n"), std::string::npos);
    }
    close(holder);
    zeb_acx_log_close();

    std::string why;
    std::unique_ptr<TiiServerTransport> chosen = TiiChooseTransport(false, &why);
    EXPECT_STREQ(chosen->scheme(), "https");
    EXPECT_EQ(why, "");
    EXPECT_STREQ(TiiChooseTransport(true, &why)->scheme(), "http");
    TiiServer server(std::move(chosen));
    int port = sealdesk_test::freePort();
    server.setPort(port);
    ASSERT_EQ(server.start(), 0);
    std::string ca = home() + "/user/tls/root-ca.pem";
    std::string answer;
    for (auto end = Clock::now() + 10s; answer.empty() && Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        answer = sealdesk_test::tlsAsk(port, ca, sealdesk_test::postRequest("method=Tii_GetVersion&"));
    }
    EXPECT_EQ(answer, sealdesk_test::versionAnswer());
    server.requestStop();
    EXPECT_EQ(server.join().end, TiiServerEnd::Stopped);
}

// A peer that never reads its answer is given up once it has taken nothing
// for the send bound (short here: the bounds are the server's settings),
// its answer cut off, while the next client is served before and after;
// over plain HTTP and over TLS.
TEST_F(ServerObject, AReaderThatNeverReadsIsDroppedAfterTheSendBounds) {
    ASSERT_GE(topl_servercred_ensure(), 0);
    const std::string ca = home() + "/user/tls/root-ca.pem";
    const std::string big(8 << 20, 'A');  // far beyond what the socket buffers hold
    const std::string request = sealdesk_test::postRequest("method=Tii_Big&");
    const std::string version = sealdesk_test::postRequest("method=Tii_GetVersion&");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        std::unique_ptr<TiiServerTransport> kind;
        if (tls) kind = std::make_unique<TiiHttpsTransport>();
        else kind = std::make_unique<TiiPlainTransport>();
        TiiServer server(std::move(kind));
        int port = sealdesk_test::freePort();
        server.setPort(port);
        TiiRequestLimits limits;
        limits.sendIdleMs = 300;
        limits.sendTotalMs = 2000;
        server.setRequestLimits(limits);
        server.setApi([&](TiiSession &s, tcore_datanode *json, tcore_list *fields) {
            const char *method = tcore_kvlist_get(fields, "method");
            if (method && strcmp(method, "Tii_Big") == 0) return TiiAppendItem(json, "big", big.c_str());
            return CreateResponse(s, json, fields);
        });
        ASSERT_EQ(server.start(), 0);
        auto ask = [&] {
            if (tls) return sealdesk_test::tlsAsk(port, ca, version);
            int s = sendRequest(port, "method=Tii_GetVersion&");
            std::string got = sealdesk_test::readUntilClosed(s, 5000ms);
            close(s);
            return got;
        };
        std::string first;
        for (auto end = Clock::now() + 10s; first.empty() && Clock::now() < end; std::this_thread::sleep_for(20ms))
            first = ask();
        ASSERT_EQ(first, sealdesk_test::versionAnswer());

        // Connected with a small window, asks for the big answer, never reads.
        int raw = -1;
        sealdesk_test::TlsClient client(ca);
        if (tls) {
            ASSERT_TRUE(client.connect(port, "localhost", 4096)) << client.error();
            ASSERT_TRUE(client.send(request));
        } else {
            raw = sealdesk_test::connectLoopback(port, 4096);
            ASSERT_TRUE(sealdesk_test::sendBytes(raw, request));
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(ask(), sealdesk_test::versionAnswer()) << "while the reader stalls";
        std::this_thread::sleep_for(1000ms);  // beyond the bound without progress
        EXPECT_EQ(ask(), sealdesk_test::versionAnswer()) << "after it was given up";

        // What the reader gets now is a cut answer, then the end.
        std::string got = tls ? client.readAll(5000ms) : sealdesk_test::readUntilClosed(raw, 5000ms);
        EXPECT_TRUE(sealdesk_test::closedByPeer(tls ? client.fd() : raw, 500ms));
        EXPECT_EQ(got.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0);
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), big.size()) << "the whole answer went out";
        if (raw >= 0) close(raw);
        server.requestStop();
        EXPECT_EQ(server.join().end, TiiServerEnd::Stopped);
    }
}

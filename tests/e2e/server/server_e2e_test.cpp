// The real sealdesk_corvina on a free port with a fresh SEALDESK_HOME,
// spoken to with curl and with raw sockets.
#include "sealdesk_server.h"
#include "sealdesk_test.h"
#include "sealdesk_urlb64.h"

#include "plat_lasterror.h"
#include "plat_registry.h"
#include "tcore_base64.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using sealdesk_test::urlB64;

using sealdesk_test::freePort;
using sealdesk_test::Server;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The body is exactly 29 bytes ({ 1, "version" 9, : 1, "4.0.0" 7, , 1, "err" 5, : 1, "0" 3, } 1),
// which is the Content-Length the answer below announces.
const std::string kVersionBody = R"({"version":"4.0.0","err":"0"})";
// Exact bytes the server sends for Tii_GetVersion: header names and values with no space after the
// colon, and "Connection:close", so reading until the peer closes yields the whole answer and
// nothing more.
const std::string kVersionAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type:text/html;charset=UTF-8\r\n"
    "Cache-Control:no-cache, must-revalidate\r\n"
    "Connection:close\r\n"
    "Access-Control-Allow-Origin:*\r\n"
    "Content-Length:29\r\n"
    "\r\n" + kVersionBody;

// A `lengthLine` replaces the whole Content-Length line, so malformed lengths can be sent; by
// default it comes from the body, e.g. "method=Tii_GetVersion&" is 22 bytes, giving
// "Content-Length: 22".
std::string post(const std::string &body, const std::string &lengthLine = "") {
    std::string len = lengthLine.empty() ? "Content-Length: " + std::to_string(body.size()) : lengthLine;
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + len + "\r\n\r\n" + body;
}

// A listener the test holds, to make a port taken.
struct PortHolder {
    // The default binds loopback only; the start-up test passes INADDR_ANY so that the server's
    // own bind on the port fails too.
    explicit PortHolder(int port, in_addr_t addr = htonl(INADDR_LOOPBACK)) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;  // lingering TIME_WAIT connections of earlier runs do not count
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addr;
        a.sin_port = htons(static_cast<uint16_t>(port));
        // `ok` is true only if both bind and listen succeeded; a backlog of 1 is enough because
        // nothing connects here, the port only has to be occupied.
        ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    }
    // When the test has already closed the descriptor and set it to -1, this close fails with
    // EBADF and touches no other descriptor.
    ~PortHolder() { close(fd); }
    int fd;
    bool ok;
};

// Returns -1 when the connect fails. TCP_NODELAY makes each small send leave at once, so split
// writes reach the server as separate pieces instead of being held back and merged.
int connectTo(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// MSG_NOSIGNAL turns a send to a connection the server already closed into an error return instead
// of a SIGPIPE that would kill the test process.
void sendAll(int s, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close early on bad input
        off += static_cast<size_t>(n);
    }
}

// Everything until the server closes (or `limit` passes).
std::string readToEnd(int s, std::chrono::milliseconds limit = 15000ms) {
    std::string got;
    char buf[4096];
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
        pollfd p{s, POLLIN, 0};
        // Polling in 50 ms slices lets the deadline be checked even when nothing arrives; recv
        // returning 0 (peer closed) or an error ends the read.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// An end of stream also makes the socket readable, so this is true both when answer bytes arrive
// and when the server closes.
bool readable(int s, std::chrono::milliseconds wait) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// With `halfClose` the write side is shut after the request, so the server sees end of stream at
// once and does not wait for more bytes before deciding.
std::string talk(int port, const std::string &request, bool halfClose = false) {
    int s = connectTo(port);
    if (s < 0) return "(connect failed)";
    sendAll(s, request);
    if (halfClose) shutdown(s, SHUT_WR);
    std::string got = readToEnd(s);
    close(s);
    return got;
}

// Everything after the first blank line; an empty answer (connection closed without a reply) gives
// "".
std::string bodyOf(const std::string &answer) {
    size_t p = answer.find("\r\n\r\n");
    return p == std::string::npos ? "" : answer.substr(p + 4);
}

// `data` is placed inside single quotes on a shell command line. curl's exit code is not checked;
// what curl printed, the answer body, is returned.
std::string curlPost(int port, const std::string &data) {
    std::string out;
    sealdesk_test::run("curl -s --max-time 10 -X POST --data '" + data + "' http://127.0.0.1:" +
                           std::to_string(port) + "/",
                       &out);
    return out;
}

// Local address of the listening socket on `port`, from /proc/net/tcp
// ("0100007F" is 127.0.0.1), or "" when none.
std::string listenAddressHex(int port) {
    std::istringstream in(sealdesk_test::readFile("/proc/net/tcp"));
    std::string line;
    char portHex[8];
    // The local address column ends in ":PPPP", the port as four uppercase hex digits, e.g. 8001
    // gives "1F41".
    snprintf(portHex, sizeof portHex, "%04X", port);
    // Skips the header line of the table.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        // State "0A" marks a listening socket; the length check keeps the ":PPPP" suffix in range,
        // and the returned part drops those five characters.
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == portHex) {
            return local.substr(0, local.size() - 5);
        }
    }
    return "";
}

class ServerTest : public sealdesk_test::HomeTest {
protected:
    // Each start takes a new free port and always passes --http; `extra` is appended after these.
    void start(std::vector<std::string> extra = {}) {
        port_ = freePort();
        std::vector<std::string> args{"--port", std::to_string(port_), "--http"};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<Server>(home(), args);
        ASSERT_TRUE(server_->waitListening()) << server_->stderrText();
    }
    void TearDown() override {
        server_.reset();  // kills the server, also after a failed assertion
        HomeTest::TearDown();
    }
    std::unique_ptr<Server> server_;
    int port_ = 0;
};

TEST_F(ServerTest, GetVersionExactBytes) {
    start();
    EXPECT_EQ(talk(port_, post("method=Tii_GetVersion&")), kVersionAnswer);
    // Start-up prints exactly one line on stdout, naming the loopback URL and the chosen port.
    EXPECT_EQ(server_->stdoutText(), "sealdesk_corvina: listening on http://127.0.0.1:" + std::to_string(port_) + "/\n");
}

TEST_F(ServerTest, CurlTalksToIt) {
    start();
    EXPECT_EQ(curlPost(port_, "method=Tii_GetVersion&"), kVersionBody);
    // The lower-case method name is still dispatched, and the UUID comes back as a fixed value.
    EXPECT_EQ(curlPost(port_, "method=tii_getuuid&"), R"({"UUID":"35EF7549-2477-46ec-9770-A50C9D94FC8C","err":"0"})");
    EXPECT_EQ(curlPost(port_, "method=Tii_Sign&oriData=YWJj&"), R"({"err":"-1001"})");  // algType missing
    // The first query reports the -1001 of the failed Tii_Sign; the second reports 0, so the
    // successful query itself replaced the stored error.
    EXPECT_EQ(curlPost(port_, "method=Tii_GetLastError&"), R"({"errCode":"-1001","err":"0"})");
    EXPECT_EQ(curlPost(port_, "method=Tii_GetLastError&"), R"({"errCode":"0","err":"0"})");
}

TEST_F(ServerTest, EmptyBodyAnswersAtOnce) {
    start();
    auto t0 = Clock::now();
    // An empty body is refused with -2036 at once, well inside the 2 s checked below, not after
    // the server's idle bound.
    EXPECT_EQ(bodyOf(talk(port_, post(""))), R"({"err":"-2036"})");
    EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(ServerTest, BodyInSeveralSegmentsIsAnsweredAfterTheLastByte) {
    start();
    std::string req = post("method=Tii_GetVersion&");
    int s = connectTo(port_);
    ASSERT_GE(s, 0);
    // For this 78-byte request the cuts are 10, 54 (just after the Content-Length line, before the
    // blank line), 73 and 77, so the last byte is sent alone; no answer may appear after any
    // piece.
    size_t cuts[] = {10, req.find("\r\n\r\n") + 2, req.size() - 5, req.size() - 1};
    size_t from = 0;
    for (size_t cut : cuts) {
        sendAll(s, req.substr(from, cut - from));
        from = cut;
        EXPECT_FALSE(readable(s, 150ms)) << "answered before byte " << cut;
    }
    sendAll(s, req.substr(from));
    EXPECT_EQ(readToEnd(s), kVersionAnswer);
    close(s);
}

// A client in the middle of its request does not hold a second one, whose
// request is complete: that one is answered at once, the first when its
// request is whole.
TEST_F(ServerTest, AClientInTheMiddleOfItsRequestDoesNotHoldAnother) {
    start();
    std::string req = post("method=Tii_GetVersion&");
    int a = connectTo(port_);
    int b = connectTo(port_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // `a` sends only its first 30 bytes and stays open, holding an unfinished request while `b`
    // sends a whole one.
    sendAll(a, req.substr(0, 30));
    std::this_thread::sleep_for(100ms);
    sendAll(b, req);
    EXPECT_TRUE(readable(b, 1000ms)) << "second client held while the first was in progress";
    EXPECT_EQ(readToEnd(b), kVersionAnswer);
    EXPECT_FALSE(readable(a, 100ms)) << "first client answered before its request was whole";
    sendAll(a, req.substr(30));
    EXPECT_EQ(readToEnd(a), kVersionAnswer);
    close(a);
    close(b);
}

TEST_F(ServerTest, StalledClientsAreClosedAndOthersServed) {
    start();
    int silent = connectTo(port_);   // connects and sends nothing
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(50ms);
    int partial = connectTo(port_);  // sends half a request, then stalls
    ASSERT_GE(partial, 0);
    sendAll(partial, post("method=Tii_GetVersion&").substr(0, 40));
    int waiting = connectTo(port_);
    ASSERT_GE(waiting, 0);
    sendAll(waiting, post("method=Tii_GetVersion&"));

    auto t0 = Clock::now();
    // All three requests are already sent before `t0`; the silent client must be closed with no
    // bytes, between 4 s and 8 s after that.
    EXPECT_EQ(readToEnd(silent), "");
    auto silentClosed = Clock::now() - t0;
    EXPECT_GE(silentClosed, 4s);
    EXPECT_LT(silentClosed, 8s);
    // The half request is also closed without an answer, while the complete one, sent last, is
    // still answered.
    EXPECT_EQ(readToEnd(partial), "");
    EXPECT_EQ(readToEnd(waiting), kVersionAnswer);
    EXPECT_LT(Clock::now() - t0, 14s);
    close(silent);
    close(partial);
    close(waiting);
}

TEST_F(ServerTest, BadInputIsAnsweredOrClosedAndServingGoesOn) {
    start();
    std::string hugeName(1 << 20, 'N');
    std::string manyFields = "method=Tii_GetVersion&";
    // The fields take about 2.6 MB (e.g. 200000 six-digit indexes at 9 bytes each give 1.8 MB),
    // under the 3 MiB that still fits; the empty names below take 900,000 bytes.
    for (int i = 0; i < 300000; i++) manyFields += "f" + std::to_string(i) + "=&";
    std::string emptyNames = "method=Tii_GetVersion&";
    for (int i = 0; i < 300000; i++) emptyNames += "=x&";
    struct Case {
        const char *what;
        std::string request;
        std::string body;  // expected answer body; "" = closed without answer
    } cases[] = {
        {"garbage", "hello there\r\n\r\n", ""},
        {"binary", std::string("\x00\x01\x02\xff\xfe\r\n\r\n\x80", 10), ""},
        {"not POST", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
        {"no blank line", "POST / HTTP/1.1\r\nContent-Length: 3\r\n", ""},
        {"length -1", post("a=b&", "Content-Length: -1"), ""},
        {"length 20 digits", post("a=b&", "Content-Length: 99999999999999999999"), ""},
        {"length abc", post("a=b&", "Content-Length: abc"), ""},
        {"length above the limit", post("a=b&", "Content-Length: 104857600"), ""},
        {"closed mid-request", post("method=Tii_GetVersion&").substr(0, 50), ""},
        {"no Content-Length", "POST / HTTP/1.1\r\n\r\nmethod=Tii_GetVersion&", ""},
        {"body without =", post("abcdef&"), R"({"err":"-2036"})"},
        {"body without &", post("method=Tii_GetVersion"), R"({"err":"-2036"})"},
        {"1 MiB field name", post(hugeName + "=x&method=Tii_GetVersion&"), kVersionBody},
        {"300000 fields", post(manyFields), kVersionBody},
        {"300000 empty names", post(emptyNames), kVersionBody},
        {"chunked, bad size line",
         "POST / HTTP/1.1\r\nContent-Length: 60\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, 'z') + "\r\n",
         ""},
        {"chunked, complete",
         "POST / HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
         "16\r\nmethod=Tii_GetVersion&\r\n0\r\n\r\n",
         R"({"err":"-2036"})"},  // chunk framing stays in the body on plain HTTP
    };
    for (const auto &c : cases) {
        auto t0 = Clock::now();
        std::string answer = talk(port_, c.request, true);
        EXPECT_EQ(bodyOf(answer), c.body) << c.what;
        // For the closed cases the whole answer, not only its body, must be empty.
        if (c.body.empty()) {
            EXPECT_EQ(answer, "") << c.what;
        }
        EXPECT_LT(Clock::now() - t0, 3s) << c.what;  // decided without the idle bound
        // After every case a normal request must still get the exact answer, so no bad input stops
        // the serving.
        EXPECT_EQ(talk(port_, post("method=Tii_GetVersion&")), kVersionAnswer) << "after " << c.what;
    }
}

TEST_F(ServerTest, RequestBeyondTheLimitIsClosed) {
    start();
    // 5 MiB of data is closed with no answer, while 3 MiB is answered, so the request limit lies
    // between the two.
    std::string body = "data=" + std::string(5 * 1024 * 1024, 'A') + "&method=Tii_GetVersion&";
    EXPECT_EQ(talk(port_, post(body)), "");
    std::string fits = "data=" + std::string(3 * 1024 * 1024, 'A') + "&method=Tii_GetVersion&";
    EXPECT_EQ(talk(port_, post(fits)), kVersionAnswer);
}

// The provider's error of a failed call is what Tii_GetCspLastError
// answers, however many requests (and socket calls) come in between.
TEST_F(ServerTest, CspLastErrorIsTheProvidersError) {
    start();
    EXPECT_EQ(curlPost(port_, "method=Tii_GetCspLastError&"), R"({"cspErrcode":"0","err":"0"})");
    // A file where the providers keep their key containers: the digest
    // provider cannot be opened.
    std::filesystem::create_directories(home() + "/user");
    // A plain file sits where a folder is expected, so the digest provider fails and the call
    // answers -2009.
    sealdesk_test::writeFile(home() + "/user/crypto", "not a folder");
    EXPECT_EQ(curlPost(port_, "method=Tii_CreateHashData&oriData=" + urlB64("abc") + "&"), R"({"err":"-2009"})");
    // A successful call in between must leave the provider's error in place.
    EXPECT_EQ(curlPost(port_, "method=Tii_GetVersion&"), kVersionBody);
    // The constant is cast to int32_t so it prints as the signed number the JSON answer carries.
    const std::string providerError = std::to_string(static_cast<int32_t>(plat::PLAT_E_WRITE));
    EXPECT_EQ(curlPost(port_, "method=Tii_GetCspLastError&"), R"({"cspErrcode":")" + providerError + R"(","err":"0"})");
    // It leaves the last error to Tii_GetLastError.
    EXPECT_EQ(curlPost(port_, "method=Tii_CreateHashData&oriData=" + urlB64("abc") + "&"), R"({"err":"-2009"})");
    // The "err" field now carries the -2009 of the previous call, while "cspErrcode" still holds
    // the provider's error.
    EXPECT_EQ(curlPost(port_, "method=Tii_GetCspLastError&"),
              R"({"cspErrcode":")" + providerError + R"(","err":"-2009"})");
    EXPECT_EQ(curlPost(port_, "method=Tii_GetLastError&"), R"({"errCode":"-2009","err":"0"})");
}

TEST_F(ServerTest, LogGoesWhereSetLogPoints) {
    start();
    std::string logPath = home() + "/user/log/api.log";  // a page's log stays in the log folder
    // The page asks for a log next to the home folder with fileSize 1; the answer must be
    // {"err":"0"}.
    EXPECT_EQ(curlPost(port_, "method=Tii_SetLog&filePath=" + urlB64(home() + "/api.log") + "&fileSize=1&"),
              R"({"err":"0"})");
    EXPECT_EQ(curlPost(port_, "method=Tii_GetVersion&"), kVersionBody);
    std::string log = sealdesk_test::readFile(logPath);
    size_t method = log.find("----------CreateResponse method=Tii_GetVersion-------------");
    // The request line is searched only after the method marker, so the order check below compares
    // entries of the same request; without the marker the search starts at 0.
    size_t recv = log.find("recvData:POST / HTTP/1.1\\r\\n", method == std::string::npos ? 0 : method);
    EXPECT_NE(method, std::string::npos) << log;
    EXPECT_NE(recv, std::string::npos) << log;
    EXPECT_LT(method, recv);  // the request is logged after it was answered
    // The request body appears in the log followed by a newline.
    EXPECT_NE(log.find("method=Tii_GetVersion&\n"), std::string::npos) << log;

    EXPECT_EQ(curlPost(port_, "method=Tii_UnSetLog&"), R"({"err":"0"})");
    size_t size = sealdesk_test::readFile(logPath).size();
    curlPost(port_, "method=Tii_GetVersion&");
    // After Tii_UnSetLog a further request adds nothing to the log file.
    EXPECT_EQ(sealdesk_test::readFile(logPath).size(), size);
}

TEST_F(ServerTest, LogFromTheRegistryAtStartUp) {
    std::filesystem::create_directories(home() + "/logs");
    namespace reg = plat::reg;
    // The value is set before the server starts, so it has to be read at start-up; the log file is
    // then created in that folder under a fixed name.
    ASSERT_EQ(reg::setValue(reg::CurrentUser, "SOFTWARE\\TARN_II\\Log",
                            reg::Value::text("SignLogPath", home() + "/logs/")), 0);
    start();
    EXPECT_EQ(curlPost(port_, "method=Tii_GetVersion&"), kVersionBody);
    std::string log = sealdesk_test::readFile(home() + "/logs/sealdesk_corvina_server.txt");
    size_t init = log.find("] InitInstance:sealdesk_corvina,\n");
    size_t start = log.find("] ----------CreateResponse start-------------\n\n");
    EXPECT_NE(init, std::string::npos) << log;
    EXPECT_NE(start, std::string::npos) << log;
    // The start-up entry precedes the first request's entry.
    EXPECT_LT(init, start);
}

TEST_F(ServerTest, ListensOnLoopbackUnlessConfigured) {
    start();
    EXPECT_EQ(listenAddressHex(port_), "0100007F");
    server_.reset();

    namespace reg = plat::reg;
    // The setting is read from LocalMachine, not CurrentUser; each start below takes a new port.
    ASSERT_EQ(reg::setValue(reg::LocalMachine, "SOFTWARE\\TARN_II\\Server",
                            reg::Value::text("ListenAddress", "0.0.0.0")), 0);
    start();
    EXPECT_EQ(listenAddressHex(port_), "00000000");
    EXPECT_EQ(talk(port_, post("method=Tii_GetVersion&")), kVersionAnswer);
    server_.reset();

    ASSERT_EQ(reg::setValue(reg::LocalMachine, "SOFTWARE\\TARN_II\\Server",
                            reg::Value::text("ListenAddress", "not-an-address")), 0);
    start();
    // An unparsable address falls back to loopback, and stderr names the rejected value.
    EXPECT_EQ(listenAddressHex(port_), "0100007F");
    EXPECT_NE(server_->stderrText().find("not-an-address"), std::string::npos);
}

TEST_F(ServerTest, StartupFailuresAndOptions) {
    int port = freePort();
    PortHolder taken(port, htonl(INADDR_ANY));
    ASSERT_TRUE(taken.ok);
    Server s(home(), {"--port", std::to_string(port)});
    ASSERT_TRUE(s.exited(10000ms));
    // A taken port is not a failed exit: the server reports it on stderr and exits with status 0.
    EXPECT_TRUE(WIFEXITED(s.status()) && WEXITSTATUS(s.status()) == 0);
    EXPECT_EQ(s.stderrText(), "bind fail,Unable to start service\n");

    std::string out;
    std::string bin = sealdesk_test::binDir() + "/sealdesk_corvina";
    EXPECT_EQ(sealdesk_test::run(bin + " --version", &out), 0);
    EXPECT_EQ(out, "sealdesk_corvina 4.0.0\n");
    EXPECT_EQ(sealdesk_test::run(bin + " --help", &out), 0);
    EXPECT_NE(out.find("--port N"), std::string::npos);
    EXPECT_NE(out.find("--http "), std::string::npos);
    // Bad options (a non-numeric port, 70000 beyond the 16-bit range, an unknown flag) exit with
    // status 2.
    EXPECT_EQ(sealdesk_test::run(bin + " --port abc 2>/dev/null", &out), 2);
    EXPECT_EQ(sealdesk_test::run(bin + " --port 70000 2>/dev/null", &out), 2);
    EXPECT_EQ(sealdesk_test::run(bin + " --bogus 2>/dev/null", &out), 2);
}

TEST_F(ServerTest, TermStopsItInOrder) {
    start();
    int idle = connectTo(port_);  // a connection in hand is finished first
    ASSERT_GE(idle, 0);
    std::this_thread::sleep_for(100ms);
    server_->terminate();
    std::this_thread::sleep_for(200ms);
    // 200 ms after terminate the server is still running, because it holds the open connection.
    EXPECT_FALSE(server_->exited(0ms));
    sendAll(idle, post("method=Tii_GetVersion&"));
    // The connection that was open before terminate is still answered in full, and only then does
    // the server exit, within 3 s and with status 0.
    EXPECT_EQ(readToEnd(idle), kVersionAnswer);
    close(idle);
    ASSERT_TRUE(server_->exited(3000ms));
    EXPECT_TRUE(WIFEXITED(server_->status()) && WEXITSTATUS(server_->status()) == 0);
}

TEST_F(ServerTest, FallsBackTo8001When8000IsTaken) {
    PortHolder p8000(8000);
    PortHolder probe8001(8001);
    if (!p8000.ok || !probe8001.ok) GTEST_SKIP() << "ports 8000/8001 are in use on this machine";
    // The probe only checks that 8001 is free; it is released so that the server, started with no
    // --port, can bind it after finding 8000 taken.
    close(probe8001.fd);
    probe8001.fd = -1;
    Server s(home(), {"--http"});
    ASSERT_TRUE(s.waitListening()) << s.stderrText();
    EXPECT_EQ(s.stdoutText(), "sealdesk_corvina: listening on http://127.0.0.1:8001/\n");
    EXPECT_EQ(talk(8001, post("method=Tii_GetVersion&")), kVersionAnswer);
}

}  // namespace

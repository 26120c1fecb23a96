// Proof with a real browser: headless Chromium, whose HOME is the fake
// home, loads a page from http://127.0.0.1:<port2> whose script fetches
// https://127.0.0.1:<port>/. Before sealdesk_corvina --trust-repair the
// browser refuses the local root; after it, the fetch gets its answer.
//
// Two servers stand at <port>: openssl s_server with a root and server
// certificate made here (so the repair's effect on the browser is proven
// whatever the program serves), and the program itself over HTTPS,
// answering "method=Tii_GetVersion&".
#include "trust_e2e.h"

#include "zebctl_nssdb.h"

#include "sealdesk_server.h"
#include "sealdesk_trust.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sealdesk_test;

// Serves one HTML page to every GET on a loopback port, from a thread.
class PageServer {
public:
    explicit PageServer(std::string page) : page_(std::move(page)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[2048];
            while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0) break;
                ssize_t got = recv(c, buf, sizeof buf, 0);
                if (got <= 0) break;
                req.append(buf, static_cast<size_t>(got));
            }
            bool page = req.rfind("GET / ", 0) == 0 || req.rfind("GET /index.html ", 0) == 0;
            std::string body = page ? page_ : "not here";
            std::string answer = std::string(page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                                 "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
            ssize_t ignored = send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            (void)ignored;
            close(c);
        }
    }
    std::string page_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A child process killed (with its group) when the object goes away.
class Child {
public:
    Child(const std::vector<std::string> &args, const std::string &log) {
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

private:
    pid_t pid_ = -1;
};

bool acceptsConnections(int port) {
    for (int i = 0; i < 100; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The page: one fetch, its outcome written into <div id="r">.
std::string fetchPage(const std::string &url, const std::string &init) {
    return "<!doctype html><html><body><div id=\"r\">pending</div><script>\n"
           "fetch(\"" + url + "\", " + init + ")\n"
           "  .then(r => r.text())\n"
           "  .then(t => { document.getElementById(\"r\").textContent = \"RESULT:OK \" + t; },\n"
           "        e => { document.getElementById(\"r\").textContent = \"RESULT:FAIL \" + e; });\n"
           "</script></body></html>\n";
}

class TrustBrowser : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        unsetenv("TMPDIR");
        // The browser keeps its cache and data under HOME too, never in the real home.
        for (const char *v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) unsetenv(v);
        if (!haveProgram("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    }

    // What the page showed in headless Chromium: the text of <div id="r">
    // ("RESULT:OK ...", "RESULT:FAIL ...", "pending"), or the browser's
    // output when there is no such element. The browser's profile lives in
    // the fake home, where a Chromium user's profile is.
    std::string browse(int pagePort) {
        std::vector<std::string> args{"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      "--user-data-dir=" + home() + "/.config/chromium",
                                      "--virtual-time-budget=10000", "--dump-dom",
                                      "http://127.0.0.1:" + std::to_string(pagePort) + "/"};
        std::string out;
        int rc = TiiRunProgram(args, &out, 90000);
        const std::string open = "<div id=\"r\">";
        size_t a = out.find(open);
        size_t b = a == std::string::npos ? a : out.find("</div>", a);
        if (b == std::string::npos) return "chromium exit " + std::to_string(rc) + ": " + out;
        return out.substr(a + open.size(), b - a - open.size());
    }
};

TEST_F(TrustBrowser, ChromiumTrustsALocalServerOnlyAfterTheRepair) {
    TempDir work;
    RootCa root = makeRootCa();
    Pkey serverKey = ecKey("P-256");
    X509Ptr rootX509 = x509FromDer(root.der);
    Der server = issueCert(serverKey.get(), "127.0.0.1", rootX509.get(), root.key.get(), false);
    writeFile(work.path() / "server.pem", toPem(server));
    writeFile(work.path() / "server.key", keyToPem(serverKey.get()));
    writeCredential({root.der});

    int port = freePort();
    Child tls({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
               work.str() + "/server.pem", "-key", work.str() + "/server.key", "-www", "-quiet"},
              work.str() + "/s_server.log");
    ASSERT_TRUE(acceptsConnections(port)) << readFile(work.path() / "s_server.log");
    // s_server sends no CORS headers: the page asks only whether the
    // connection can be made, which is what trust decides.
    PageServer page(fetchPage("https://127.0.0.1:" + std::to_string(port) + "/", "{mode: \"no-cors\"}"));
    ASSERT_GT(page.port(), 0);

    std::string before = browse(page.port());
    EXPECT_EQ(before.rfind("RESULT:FAIL", 0), 0u) << before;

    Ran repair = runCorvina({"--trust-repair"});
    ASSERT_EQ(repair.code, 0) << repair.out;

    std::string after = browse(page.port());
    EXPECT_EQ(after.rfind("RESULT:OK", 0), 0u) << after;
}

TEST_F(TrustBrowser, ChromiumGetsTheServersAnswerOnlyAfterTheRepair) {
    TempDir work;
    int port = freePort();
    Server server(work.str(), {"--port", std::to_string(port)});
    ASSERT_TRUE(server.waitListening()) << server.stderrText();
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    std::string probe;
    if (TiiRunProgram({"curl", "-k", "-s", "-S", "--max-time", "10", "-d", "method=Tii_GetVersion&", url}, &probe,
                      20000) != 0)
        GTEST_SKIP() << "the server does not answer over HTTPS yet (curl -k " << url << ": " << probe
                     << "); this test runs once it does";

    // The server made its credential at start; the page asks it for its version.
    PageServer page(fetchPage(url, "{method: \"POST\", body: \"method=Tii_GetVersion&\"}"));
    ASSERT_GT(page.port(), 0);
    std::string before = browse(page.port());
    EXPECT_EQ(before.rfind("RESULT:FAIL", 0), 0u) << before;

    Ran repair = runCorvina({"--trust-repair"});
    ASSERT_EQ(repair.code, 0) << repair.out;

    std::string after = browse(page.port());
    EXPECT_EQ(after.rfind("RESULT:OK", 0), 0u) << after;
    EXPECT_NE(after.find("\"version\":\"4.0.0\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"err\":\"0\""), std::string::npos) << after;
}

// A current Chromium keeps its database in ~/.local/share/pki/nssdb and
// reads ~/.pki/nssdb instead whenever that exists: the server's start and
// the repair must put the root into the current one and never make the
// legacy one, which would hide the user's own certificates from Chromium.
TEST_F(TrustBrowser, ChromiumsCurrentDatabaseIsRepairedAndNoLegacyOneIsMade) {
    TempDir work;
    std::string current = home() + "/.local/share/pki/nssdb";
    fs::create_directories(current);
    ASSERT_EQ(run("certutil -N -d 'sql:" + current + "' --empty-password"), 0);
    fs::create_directories(home() + "/.config/chromium");
    std::string rootPem = home() + "/user/tls/root-ca.pem";
    auto trustedInCurrent = [&] {
        return run("vfychain -d 'sql:" + current + "' -u 3 -a '" + rootPem + "' >/dev/null 2>&1") == 0;
    };

    int port = freePort();
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    PageServer page(fetchPage(url, "{method: \"POST\", body: \"method=Tii_GetVersion&\"}"));
    ASSERT_GT(page.port(), 0);
    {
        Server server(work.str(), {"--port", std::to_string(port)});
        ASSERT_TRUE(server.waitListening()) << server.stderrText();
        ASSERT_EQ(server.url(), url) << "the server serves HTTPS by default";
        EXPECT_FALSE(fs::exists(home() + "/.pki")) << "the server's start made the legacy database";
        EXPECT_TRUE(trustedInCurrent()) << certutilList(current);
        std::string answer = browse(page.port());
        EXPECT_EQ(answer.rfind("RESULT:OK", 0), 0u) << answer;
        EXPECT_NE(answer.find("\"version\":\"4.0.0\""), std::string::npos) << answer;
    }

    // The repair, on a database that lost the root again.
    std::string listing = certutilList(current);
    size_t at = listing.find("sealdesk local root ");
    ASSERT_NE(at, std::string::npos) << listing;
    std::string nick = listing.substr(at, std::string("sealdesk local root ").size() + 8);
    ASSERT_EQ(run("certutil -D -d 'sql:" + current + "' -n '" + nick + "'"), 0);
    ASSERT_FALSE(trustedInCurrent());
    Ran repair = runCorvina({"--trust-repair"});
    EXPECT_EQ(repair.code, 0) << repair.out;
    EXPECT_NE(repair.out.find("Chromium certificate database " + current + ": root added"), std::string::npos)
        << repair.out;
    EXPECT_FALSE(fs::exists(home() + "/.pki")) << repair.out;
    EXPECT_TRUE(trustedInCurrent()) << certutilList(current);
    Server server(work.str(), {"--port", std::to_string(port)});
    ASSERT_TRUE(server.waitListening()) << server.stderrText();
    std::string answer = browse(page.port());
    EXPECT_EQ(answer.rfind("RESULT:OK", 0), 0u) << answer;
    EXPECT_FALSE(fs::exists(home() + "/.pki"));
}

}  // namespace

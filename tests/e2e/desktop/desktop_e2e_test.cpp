// The real program on a desktop of its own (a display name for the tray
// path, Qt's offscreen platform to draw on, which has no tray host): one
// instance per session, the log lines, the orderly end on a stop signal
// with a request in flight, and the headless paths.
#include "sealdesk_server.h"
#include "sealdesk_test.h"

#include "plat_registry.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace reg = plat::reg;
using sealdesk_test::Server;

// POSTs body to 127.0.0.1:port; the response body, "" without one.
std::string httpPost(int port, const std::string &body, int ms = 30000) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string resp;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string req = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        send(s, req.data(), req.size(), MSG_NOSIGNAL);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 100) < 0) break;
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            resp.append(buf, static_cast<size_t>(n));
        }
    }
    close(s);
    size_t at = resp.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : resp.substr(at + 4);
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class DesktopE2E : public sealdesk_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // This test's own session: its lock folder, a display name that
        // makes the program a tray program, and a platform that draws
        // nowhere.
        runtime_ = home() + "/run";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("DISPLAY", ":sealdesk-test", 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("WAYLAND_DISPLAY");
        ASSERT_EQ(reg::setValue(reg::CurrentUser, "SOFTWARE\\TARN_II\\Log",
                                reg::Value::text("SignLogPath", home() + "/logs/")),
                  0);
        fs::create_directories(home() + "/logs");
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("DISPLAY");
        HomeTest::TearDown();
    }
    std::string logText() const { return sealdesk_test::readFile(home() + "/logs/sealdesk_corvina_server.txt"); }
    // A folder for one more process's output.
    std::string dir(const std::string &name) const {
        std::string d = home() + "/" + name;
        fs::create_directories(d);
        return d;
    }
    // Plain HTTP: these tests are about the desktop, not the transport.
    static std::vector<std::string> on(int port) { return {"--port", std::to_string(port), "--http"}; }
    static void expectCleanExit(Server &s) {
        ASSERT_TRUE(s.exited(20s)) << "still running";
        ASSERT_TRUE(WIFEXITED(s.status())) << "ended by signal " << WTERMSIG(s.status()) << "\n" << s.stderrText();
        EXPECT_EQ(WEXITSTATUS(s.status()), 0) << s.stderrText();
    }
    std::string runtime_;
};

TEST_F(DesktopE2E, SecondStartEndsSilentlyAndTheFirstKeepsServing) {
    int port = sealdesk_test::freePort();
    Server first(dir("first"), on(port));
    ASSERT_TRUE(first.waitListening()) << first.stderrText();

    Server second(dir("second"), on(sealdesk_test::freePort()));
    ASSERT_TRUE(second.exited(5s));
    EXPECT_TRUE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 0);
    EXPECT_EQ(second.stdoutText(), "");
    EXPECT_EQ(second.stderrText(), "");
    std::string log = logText();
    EXPECT_EQ(count(log, "InitInstance:sealdesk_corvina,"), 2u) << log;
    EXPECT_EQ(count(log, "ERROR_ALREADY_EXISTS,"), 1u) << log;

    EXPECT_EQ(httpPost(port, "method=Tii_GetVersion&"), R"({"version":"4.0.0","err":"0"})");

    // A server without the GUI is no session instance: it runs beside it.
    int headlessPort = sealdesk_test::freePort();
    std::vector<std::string> args = on(headlessPort);
    args.push_back("--no-gui");
    Server headless(dir("headless"), args);
    ASSERT_TRUE(headless.waitListening()) << headless.stderrText();
    EXPECT_EQ(httpPost(headlessPort, "method=Tii_GetVersion&"), R"({"version":"4.0.0","err":"0"})");

    // The lock ends with its process, however it ends.
    first.stop();
    Server third(dir("third"), on(port));
    EXPECT_TRUE(third.waitListening()) << third.stderrText();
}

TEST_F(DesktopE2E, WithoutATrayHostItRunsAndSaysSoOnce) {
    int port = sealdesk_test::freePort();
    Server server(dir("one"), on(port));
    ASSERT_TRUE(server.waitListening()) << server.stderrText();
    EXPECT_EQ(httpPost(port, "method=Tii_GetVersion&"), R"({"version":"4.0.0","err":"0"})");
    EXPECT_EQ(httpPost(port, "method=Tii_GetVersion&"), R"({"version":"4.0.0","err":"0"})");
    server.terminate();
    expectCleanExit(server);
    EXPECT_EQ(count(logText(), "no system tray"), 1u) << logText();
}

// A stop signal while a request waits for the user (the open-file dialog):
// the request is answered as cancelled, the server ends before the state
// is released, and the program exits cleanly (under the sanitizers too).
TEST_F(DesktopE2E, StopSignalWithARequestInFlight) {
    int port = sealdesk_test::freePort();
    Server server(dir("one"), on(port));
    ASSERT_TRUE(server.waitListening()) << server.stderrText();
    std::string answer;
    std::thread client([&] { answer = httpPost(port, "method=Tii_GetFilePath&"); });
    for (int i = 0; i < 500 && logText().find("Tii_GetFilePath start") == std::string::npos; i++)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // the dialog opens meanwhile
    server.terminate();
    client.join();
    EXPECT_EQ(answer, R"({"err":"-1056"})");
    expectCleanExit(server);
    EXPECT_EQ(server.stderrText().find("Sanitizer"), std::string::npos) << server.stderrText();
}

TEST_F(DesktopE2E, WithoutADisplayOrWithNoGuiItServesHeadless) {
    struct Case {
        const char *what;
        const char *display;  // null: unset
        bool noGui;
    } cases[] = {
        {"no display", nullptr, false},
        {"empty display", "", false},
        {"--no-gui on a desktop", ":sealdesk-test", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
        // Two at once: no session lock on this path.
        int p1 = sealdesk_test::freePort(), p2 = sealdesk_test::freePort();
        std::vector<std::string> a1 = on(p1), a2 = on(p2);
        if (c.noGui) {
            a1.push_back("--no-gui");
            a2.push_back("--no-gui");
        }
        Server one(dir("a"), a1), two(dir("b"), a2);
        ASSERT_TRUE(one.waitListening()) << one.stderrText();
        ASSERT_TRUE(two.waitListening()) << two.stderrText();
        // Nobody to ask: the question is cancelled at once.
        EXPECT_EQ(httpPost(p1, "method=Tii_GetFilePath&", 5000), R"({"err":"-1056"})");
        one.terminate();
        two.terminate();
        expectCleanExit(one);
        expectCleanExit(two);
    }
    EXPECT_EQ(count(logText(), "no system tray"), 0u);
}

TEST_F(DesktopE2E, ConfigureNeedsADisplay) {
    unsetenv("DISPLAY");
    std::string out;
    int rc = sealdesk_test::run("'" + sealdesk_test::binDir() + "/sealdesk_corvina' --configure 2>&1", &out);
    EXPECT_EQ(rc, 2);
    EXPECT_NE(out.find("--trust-status"), std::string::npos) << out;
}

}  // namespace

// The real sealdesk_corvina over HTTPS on a free port with a fresh
// SEALDESK_HOME: the credential it makes for its user, the answers over
// TLS (curl, openssl s_client and an OpenSSL client of our own, all
// checking the server against <user>/tls/root-ca.pem), the preflight,
// chunked bodies, the credential's replacement at start, its validity
// dates, the log lines and the browsers' trust repaired at start.
#include "sealdesk_certgen.h"
#include "sealdesk_client.h"
#include "sealdesk_server.h"
#include "sealdesk_test.h"

#include "plat_registry.h"

#include <openssl/pkcs12.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sealdesk_test::postRequest;
using sealdesk_test::readFile;
using sealdesk_test::run;
using sealdesk_test::Server;
using sealdesk_test::versionAnswer;
using sealdesk_test::writeFile;

const std::string kVersionBody = R"({"version":"4.0.0","err":"0"})";

bool haveProgramOnPath(const std::string &name) { return run("command -v '" + name + "' >/dev/null 2>&1") == 0; }

// The answer to a preflight, headers 1 to 7 in their order.
const std::string kPreflightAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type:text/html;charset=UTF-8\r\n"
    "Cache-Control:no-cache, must-revalidate\r\n"
    "Connection:close\r\n"
    "Access-Control-Allow-Origin:*\r\n"
    "Access-Control-Allow-Private-Network:true\r\n"
    "Access-Control-Max-Age:86400\r\n"
    "Content-Length:11\r\n"
    "\r\n"
    R"({"err":"0"})";

// What a browser sends before a POST from a public page to a local address.
const std::string kPreflight =
    "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://pages.example\r\n"
    "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Private-Network: true\r\n\r\n";

// A PKCS#12 with the server's password whose certificate expired yesterday.
std::string expiredCredential() {
    sealdesk_test::Pkey key = sealdesk_test::ecKey("P-256");
    sealdesk_test::CertFields certFields;
    certFields.notBeforeOffset = -3 * 86400;
    certFields.notAfterOffset = -86400;
    std::vector<uint8_t> der = sealdesk_test::makeCert(key.get(), certFields);
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    PKCS12 *p12 = PKCS12_create("975310", nullptr, key.get(), x, nullptr, 0, 0, 0, 0, 0);
    unsigned char *out = nullptr;
    int n = i2d_PKCS12(p12, &out);
    std::string bytes(reinterpret_cast<char *>(out), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(out);
    PKCS12_free(p12);
    X509_free(x);
    return bytes;
}

class Https : public sealdesk_test::HomeTest {
protected:
    void TearDown() override {
        server_.reset();
        HomeTest::TearDown();
    }
    // Starts the server (HTTPS unless the arguments say otherwise) through
    // `launcher` (a program and its arguments before the server's own).
    void start(std::vector<std::string> extra = {}, std::vector<std::string> launcher = {}) {
        port_ = sealdesk_test::freePort();
        std::vector<std::string> args;
        std::string program;
        if (!launcher.empty()) {
            program = launcher[0];
            args.assign(launcher.begin() + 1, launcher.end());
            args.push_back(sealdesk_test::binDir() + "/sealdesk_corvina");
        }
        args.insert(args.end(), {"--port", std::to_string(port_)});
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<Server>(home(), args, program);
        ASSERT_TRUE(server_->waitListening()) << server_->stderrText();
    }
    fs::path tls() const { return fs::path(home()) / "user" / "tls"; }
    std::string ca() const { return (tls() / "root-ca.pem").string(); }
    std::string base(const std::string &host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + "/";
    }
    // curl with the server's root as the only trusted one; what it printed
    // (-i: the status line and headers as received, then the body).
    std::string curl(const std::string &options, const std::string &url, int *rc = nullptr) {
        std::string out;
        int r = run("curl -s -i --max-time 10 --cacert '" + ca() + "' " + options + " '" + url + "'", &out);
        if (rc) *rc = r;
        return out;
    }
    // openssl s_client against the server, checking it for localhost;
    // sends `request` and prints everything.
    std::string sClient(const std::string &options, const std::string &request, int *rc = nullptr) {
        writeFile(fs::path(home()) / "request.txt", request);
        std::string out;
        int r = run("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                        " -servername localhost -verify_hostname localhost -verify_return_error -CAfile '" + ca() +
                        "' -ign_eof " + options + " < '" + home() + "/request.txt' 2>&1",
                    &out);
        if (rc) *rc = r;
        return out;
    }
    std::unique_ptr<Server> server_;
    int port_ = 0;
};

TEST_F(Https, TheFirstStartMakesTheCredentialAndCurlGetsTheExactAnswer) {
    ASSERT_FALSE(fs::exists(tls()));
    start();
    EXPECT_EQ(server_->url(), base());
    for (const char *name : {"server.p12", "root-ca.pem", "root-chain.txt", "root-chain.id"}) {
        EXPECT_TRUE(fs::is_regular_file(tls() / name)) << name;
        EXPECT_EQ(fs::status(tls() / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    for (const char *host : {"127.0.0.1", "localhost"}) {
        EXPECT_EQ(curl("-X POST --data 'method=Tii_GetVersion&'", base(host)), versionAnswer()) << host;
        EXPECT_EQ(sealdesk_test::tlsAsk(port_, ca(), postRequest("method=Tii_GetVersion&"), host), versionAnswer())
            << host;
    }
    // Trusted for the loopback names only.
    int rc = 0;
    curl("--resolve elsewhere.test:" + std::to_string(port_) + ":127.0.0.1 --data 'method=Tii_GetVersion&'",
         "https://elsewhere.test:" + std::to_string(port_) + "/", &rc);
    EXPECT_EQ(rc, 60) << "curl: the certificate must not pass for another name";

    // The next start keeps it.
    std::string p12 = readFile(tls() / "server.p12");
    server_.reset();
    start();
    EXPECT_EQ(readFile(tls() / "server.p12"), p12);
    EXPECT_EQ(curl("--data 'method=Tii_GetVersion&'", base()), versionAnswer());
}

TEST_F(Https, OnlyTls12And13AndSessionsResume) {
    start();
    const std::string request = postRequest("method=Tii_GetVersion&");
    for (const char *old : {"-tls1_1", "-tls1"}) {
        int rc = 0;
        std::string out = sClient(std::string(old) + " -cipher DEFAULT@SECLEVEL=0", request, &rc);
        EXPECT_NE(rc, 0) << old;
        EXPECT_NE(out.find("alert protocol version"), std::string::npos) << old << "\n" << out;
        EXPECT_EQ(out.find(kVersionBody), std::string::npos) << old;
    }
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        std::string session = home() + "/session" + version;
        std::string first = sClient(std::string(version) + " -sess_out " + session, request);
        EXPECT_NE(first.find("New, TLSv1."), std::string::npos) << first;
        EXPECT_NE(first.find(kVersionBody), std::string::npos) << first;
        std::string second = sClient(std::string(version) + " -sess_in " + session, request);
        EXPECT_NE(second.find("Reused, TLSv1."), std::string::npos) << version << "\n" << second;
        EXPECT_NE(second.find(kVersionBody), std::string::npos) << second;
    }
}

// Both loops answer a preflight with headers 1 to 7, as soon as its first
// word is in, without waiting for the rest of it.
TEST_F(Https, APreflightGetsItsHeadersInOrderOverTlsAndPlain) {
    start();
    fs::create_directories(fs::path(home()) / "plain");
    Server plain(home() + "/plain", {"--port", std::to_string(sealdesk_test::freePort()), "--http"});
    ASSERT_TRUE(plain.waitListening()) << plain.stderrText();
    const int plainPort = std::stoi(plain.url().substr(plain.url().rfind(':') + 1));
    const std::string partial = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string &request : {kPreflight, partial}) {
        SCOPED_TRACE(request);
        std::string error;
        EXPECT_EQ(sealdesk_test::tlsAsk(port_, ca(), request, "localhost", &error), kPreflightAnswer) << error;
        int s = sealdesk_test::connectLoopback(plainPort);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(sealdesk_test::sendBytes(s, request));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(sealdesk_test::readUntilClosed(s), kPreflightAnswer);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        close(s);
    }
    // curl's own preflight.
    EXPECT_EQ(curl("-X OPTIONS -H 'Origin: https://pages.example' -H 'Access-Control-Request-Method: POST'", base()),
              kPreflightAnswer);
}

TEST_F(Https, ChunkedBodiesAreJoinedBeforeParsing) {
    start();
    // curl sends the body chunked, without Content-Length.
    writeFile(fs::path(home()) / "body.txt", "method=Tii_GetVersion&");
    EXPECT_EQ(curl("-H 'Transfer-Encoding: chunked' --data-binary @'" + home() + "/body.txt'", base()),
              versionAnswer());

    struct Case {
        const char *what;
        std::vector<std::string> pieces;  // sent one after the other, with a pause between
    } cases[] = {
        {"sizes in upper and lower case, with a Content-Length",
         {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
          "B\r\nmethod=Tii_\r\nb\r\nGetVersion&\r\n0\r\n\r\n"}},
        {"chunks arriving one by one",
         {"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nmethod=\r\n",
          "f\r\nTii_GetVersion&\r\n", "0\r\n\r\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sealdesk_test::TlsClient client(ca());
        ASSERT_TRUE(client.connect(port_)) << client.error();
        for (size_t i = 0; i < c.pieces.size(); i++) {
            if (i > 0) {
                EXPECT_FALSE(client.dataWithin(150ms)) << "answered before the last chunk";
            }
            ASSERT_TRUE(client.send(c.pieces[i]));
        }
        EXPECT_EQ(client.readAll(), versionAnswer());
    }
}

// A credential that cannot serve is replaced at start; when it cannot be
// replaced, the server serves plain HTTP and says why.
TEST_F(Https, AnUnusableCredentialIsReplacedAtStartOrLeavesPlainHttp) {
    start();
    server_.reset();
    struct Case {
        const char *what;
        std::function<void()> spoil;
    } cases[] = {
        {"expired", [&] { writeFile(tls() / "server.p12", expiredCredential()); }},
        {"corrupted", [&] {
             std::string p12 = readFile(tls() / "server.p12");
             p12[p12.size() / 2] ^= 0x55;
             writeFile(tls() / "server.p12", p12);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string root = readFile(tls() / "root-ca.pem");
        c.spoil();
        std::string spoilt = readFile(tls() / "server.p12");
        start();
        EXPECT_EQ(server_->url(), base());
        EXPECT_NE(readFile(tls() / "server.p12"), spoilt);
        EXPECT_NE(readFile(tls() / "root-ca.pem"), root);  // a new root: browsers must trust it anew
        EXPECT_EQ(curl("--data 'method=Tii_GetVersion&'", base()), versionAnswer());
        server_.reset();
    }

    // The folder read-only: the spoilt credential stays, and so does plain
    // HTTP. Root writes anywhere, so as root the server runs without the
    // capabilities that let it ignore file permissions.
    writeFile(tls() / "server.p12", "spoilt");
    ASSERT_EQ(chmod(tls().c_str(), 0500), 0);
    std::vector<std::string> launcher;
    if (geteuid() == 0) {
        if (!haveProgramOnPath("setpriv")) {
            GTEST_SKIP() << "setpriv (util-linux) is missing";
        }
        launcher = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner"};
    }
    start({}, launcher);
    chmod(tls().c_str(), 0700);
    EXPECT_EQ(server_->url(), "http://127.0.0.1:" + std::to_string(port_) + "/");
    EXPECT_NE(server_->stderrText().find("serving plain HTTP"), std::string::npos) << server_->stderrText();
    EXPECT_EQ(readFile(tls() / "server.p12"), "spoilt");
    std::string out;
    run("curl -s --max-time 10 --data 'method=Tii_GetVersion&' http://127.0.0.1:" + std::to_string(port_) + "/", &out);
    EXPECT_EQ(out, kVersionBody);
}

// validFrom and validTo are the certificate's dates in the server's local
// time, as the command line reads them from the certificate it serves.
TEST_F(Https, ServerValidDateIsTheServedCertificatesInLocalTime) {
    setenv("TZ", "XST-5:30", 1);  // an offset that shows any mix-up of local and universal time
    tzset();
    start();
    std::string pem;
    ASSERT_EQ(run("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                      " -servername localhost < /dev/null 2>/dev/null | openssl x509 -noout -dates",
                  &pem),
              0);
    auto localText = [&](const std::string &field) {
        size_t at = pem.find(field + "=");
        if (at == std::string::npos) return std::string("(no ") + field + ")";
        struct tm t {};
        if (!strptime(pem.c_str() + at + field.size() + 1, "%b %d %H:%M:%S %Y GMT", &t)) return std::string("(bad date)");
        time_t when = timegm(&t);
        struct tm local {};
        localtime_r(&when, &local);
        char text[64];
        snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec);
        return std::string(text);
    };
    std::string expected =
        R"({"validFrom":")" + localText("notBefore") + R"(","validTo":")" + localText("notAfter") + R"(","err":"0"})";
    std::string answer = curl("--data 'method=Tii_GetServerValidDate&'", base());
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), expected) << pem;
    unsetenv("TZ");
    tzset();
}

// Every step of a connection is logged, in order.
TEST_F(Https, TheLogFollowsEveryStep) {
    fs::create_directories(fs::path(home()) / "logs");
    namespace reg = plat::reg;
    ASSERT_EQ(reg::setValue(reg::CurrentUser, "SOFTWARE\\TARN_II\\Log",
                            reg::Value::text("SignLogPath", home() + "/logs/")),
              0);
    start();
    EXPECT_EQ(curl("--data 'method=Tii_GetVersion&'", base()), versionAnswer());
    EXPECT_EQ(sealdesk_test::tlsAsk(port_, ca(), kPreflight), kPreflightAnswer);
    std::string log = readFile(fs::path(home()) / "logs" / "sealdesk_corvina_server.txt");
    // Each line after the one before.
    const char *expected[] = {
        "] start,\n",
        "] listen_sd:",
        "] TiiFileConfigCheck:-4003,\n",  // no browser in this home
        // the POST
        "] listen_sd:",
        "] sd:",
        "SSL_accept,\n",
        "] strlen(contentLen)>0,\n",
        "] recvNode length:",
        "] tcore_datanode_getSubData:",
        "] recvData:POST / HTTP/1.1\\r\\n",
        "] ParseReqContent_Ex:0,\n",
        "] appendString jsondata:1,\n",
        "] ----------CreateResponse method=Tii_GetVersion-------------\n",
        "] CreateResponse:0,\n",
        "] err:0,\n",
        "] err,\n",
        "] OPTIONS,\n",
        "] ------------new httpdata-------------------\n",
        "] createHeader:",
        "] senddata:HTTP/1.1 200 OK\\r\\n",
        // the preflight: answered without parsing
        "] sd:",
        "SSL_accept,\n",
        "] recvNode length:",
        "] OPTIONS,\n",
        "] ------------new httpdata-------------------\n",
        "] senddata:HTTP/1.1 200 OK\\r\\nContent-Type:text/html;charset=UTF-8\\r\\nCache-Control:no-cache, must-revalidate\\r\\n"
        "Connection:close\\r\\nAccess-Control-Allow-Origin:*\\r\\nAccess-Control-Allow-Private-Network:true\\r\\n",
    };
    size_t at = 0;
    for (const char *line : expected) {
        size_t next = log.find(line, at);
        ASSERT_NE(next, std::string::npos) << "missing after position " << at << ": " << line << "\n" << log;
        at = next + 1;
    }
    size_t preflight = log.rfind("] sd:");
    EXPECT_EQ(log.find("ParseReqContent_Ex", preflight), std::string::npos) << "a preflight is not parsed";
}

// At start the HTTPS server repairs what it finds missing in the browsers'
// trust (here a Firefox profile without the preference) before it serves;
// later connections only log the status, which is not checked anew for
// each of them: that runs the NSS tools once per database.
TEST_F(Https, TheBrowsersTrustIsRepairedAtStartAndOnlyLoggedPerConnection) {
    if (!haveProgramOnPath("certutil") || !haveProgramOnPath("vfychain"))
        GTEST_SKIP() << "certutil or vfychain missing (libnss3-tools)";
    fs::path profile = fs::path(home()) / ".mozilla" / "firefox" / "abcd.default";
    fs::create_directories(profile);
    writeFile(profile / "prefs.js", "user_pref(\"browser.startup.page\", 1);\n");
    // vfychain behind a wrapper that counts its runs.
    fs::path tools = fs::path(home()) / "tools";
    fs::create_directories(tools);
    std::string real;
    run("command -v vfychain | tr -d '\\n'", &real);
    writeFile(tools / "vfychain", "#!/bin/sh\necho run >> '" + home() + "/vfychain.runs'\nexec '" + real + "' \"$@\"\n");
    fs::permissions(tools / "vfychain", fs::perms::owner_all);
    std::string path = tools.string() + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    fs::create_directories(fs::path(home()) / "logs");
    namespace reg = plat::reg;
    ASSERT_EQ(reg::setValue(reg::CurrentUser, "SOFTWARE\\TARN_II\\Log",
                            reg::Value::text("SignLogPath", home() + "/logs/")),
              0);

    start();
    EXPECT_NE(readFile(profile / "prefs.js").find("user_pref(\"security.enterprise_roots.enabled\", true);"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(profile / "cert9.db"));
    auto runs = [&] {
        std::string text = readFile(fs::path(home()) / "vfychain.runs");
        return std::count(text.begin(), text.end(), '\n');
    };
    const long atStart = runs();
    ASSERT_GT(atStart, 0) << "the check at start looks at the profile's database";
    const int connections = 10;
    for (int i = 0; i < connections; i++) EXPECT_EQ(curl("--data 'method=Tii_GetVersion&'", base()), versionAnswer());
    EXPECT_EQ(runs(), atStart);
    std::string log = readFile(fs::path(home()) / "logs" / "sealdesk_corvina_server.txt");
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("] TiiFileConfigCheck:", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 1u + connections) << log;
}

}  // namespace

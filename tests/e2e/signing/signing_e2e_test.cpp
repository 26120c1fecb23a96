// Selection and signing through the running server: stores set up as a
// user does (sealdesk_cert, softskf, SoftHSM2, .reg imports), requests sent
// with curl, dialogs answered by a SEALDESK_UI_SCRIPT file, and every
// signature checked with the openssl command line.
#include "engine_fixture.h"
#include "keyless_e2e.h"
#include "topl_p7sign.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using keyless_e2e::fromUrl;
using keyless_e2e::u;
using Items = std::map<std::string, std::string>;
using sealdesk_test::readFile;
using sealdesk_test::run;
using sealdesk_test::writeFile;

class SigningE2E : public engine_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        dir_ = home() + "/work";
        std::filesystem::create_directories(dir_);
        script_ = home() + "/ui.script";
        setenv("SEALDESK_UI_SCRIPT", script_.c_str(), 1);
        writeFile(script_, "");
    }
    void TearDown() override {
        server_.reset();
        unsetenv("SEALDESK_UI_SCRIPT");
        EngineTest::TearDown();
    }

    // Starts the server once the stores are set up (the token settings in
    // the environment reach it).
    void start(const std::vector<std::string> &more = {}) {
        port_ = sealdesk_test::freePort();
        std::vector<std::string> args{"--port", std::to_string(port_)};
        args.insert(args.end(), more.begin(), more.end());
        server_ = std::make_unique<sealdesk_test::Server>(home(), args);
        ASSERT_TRUE(server_->waitListening()) << server_->stderrText();
        std::string out = server_->stdoutText();
        // The scheme the server announces (it may speak TLS by default).
        scheme_ = out.find("https://") != std::string::npos ? "https" : "http";
    }

    // POSTs body with curl; from a web page at `origin` when that is not
    // empty (its bytes go into the Origin header as they are).
    // curl's exit code goes to *exitCode when given.
    std::string call(const std::string &body, const std::string &origin = "", int *exitCode = nullptr) {
        std::string file = dir_ + "/request.body";
        writeFile(file, body);
        std::string headers;
        if (!origin.empty()) {
            writeFile(dir_ + "/request.headers", "Origin: " + origin + "\n");
            headers = "-H @'" + dir_ + "/request.headers' ";
        }
        std::string out;
        int rc = sealdesk_test::run("curl -sk --max-time 60 -X POST " + headers + "--data-binary @'" + file + "' " +
                                        scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/",
                                    &out);
        if (exitCode) *exitCode = rc;
        return out;
    }
    std::string err(const std::string &body, Items *got = nullptr, const std::string &origin = "") {
        std::string answer = call(body, origin);
        Items m = keyless_e2e::items(answer);
        if (got) *got = m;
        return m.count("err") ? m["err"] : "(no err in " + answer + ")";
    }
    void expectServing() { EXPECT_EQ(call("method=Tii_GetVersion&"), R"({"version":"4.0.0","err":"0"})"); }

    // Appends answers to the dialog script.
    void answer(const std::string &lines) { writeFile(script_, readFile(script_) + lines); }
    std::string transcript() const { return readFile(script_ + ".transcript"); }

    std::string sh(const std::string &cmd) { return keyless_e2e::sh(dir_, cmd); }
    bool shOk(const std::string &cmd) { return run("cd '" + dir_ + "' && " + cmd + " >/dev/null 2>&1") == 0; }
    void put(const std::string &name, const std::string &bytes) { writeFile(dir_ + "/" + name, bytes); }

    // Writes the answer's signCert as NAME.pem and signData's bytes as
    // NAME.sig; returns the certificate's subject CN.
    std::string keep(const Items &got, const std::string &name) {
        put(name + ".cert.b64", fromUrl(got.at("signCert")) + "\n");
        put(name + ".sig.b64", fromUrl(got.at("signData")) + "\n");
        sh("openssl base64 -d -A -in " + name + ".cert.b64 | openssl x509 -inform DER -out " + name + ".pem");
        sh("openssl base64 -d -A -in " + name + ".sig.b64 -out " + name + ".sig");
        sh("openssl x509 -in " + name + ".pem -pubkey -noout > " + name + ".pub");
        std::string cn = sh("openssl x509 -in " + name + ".pem -noout -subject -nameopt multiline | sed -n 's/^ *commonName *= //p'");
        while (!cn.empty() && cn.back() == '\n') cn.pop_back();
        return cn;
    }
    // A raw signature NAME.sig over the file DATA: RSA with the digest, SM2
    // with SM3 and the default user ID.
    bool rawVerifies(const std::string &name, const std::string &data, const std::string &dgst = "-sha1") {
        return shOk("openssl dgst " + dgst + " -verify " + name + ".pub -signature " + name + ".sig " + data);
    }
    bool sm2Verifies(const std::string &name, const std::string &data) {
        return shOk("openssl dgst -sm3 -verify " + name + ".pub -sigopt distid:1234567812345678 -signature " + name +
                    ".sig " + data);
    }
    // An SM2 PKCS#7 NAME.sig: OpenSSL 3.0's cms cannot check SM2 messages, so
    // the message is taken apart and its signature checked with openssl dgst
    // over the content (SM3 with the default user ID). Attached messages
    // must carry exactly that content, detached ones none.
    bool sm2P7Verifies(const std::string &name, const std::string &content, bool detached) {
        std::string der = readFile(dir_ + "/" + name + ".sig");
        topl_p7_info info;
        if (topl_p7_parse(reinterpret_cast<const unsigned char *>(der.data()), static_cast<int>(der.size()), &info) != 0)
            return false;
        std::string inside(reinterpret_cast<const char *>(info.content), info.content ? info.ncontent : 0);
        if (detached ? info.content != nullptr : inside != content) return false;
        if (info.digestKid != 110) return false;
        put(name + ".inner", std::string(reinterpret_cast<const char *>(info.sign), info.nsign));
        put(name + ".content", content);
        return shOk("openssl dgst -sm3 -verify " + name + ".pub -sigopt distid:1234567812345678 -signature " + name +
                    ".inner " + name + ".content");
    }

    // PKCS#7 NAME.sig (DER) checked by openssl cms against its own signer.
    bool cmsVerifies(const std::string &name, const std::string &content = "") {
        std::string cmd = "openssl cms -verify -binary -inform DER -in " + name + ".sig -CAfile " + name +
                          ".pem -purpose any -out " + name + ".out";
        if (!content.empty()) cmd += " -content " + content;
        return shOk(cmd);
    }

    std::string dir_, script_, scheme_ = "http";
    int port_ = 0;
    std::unique_ptr<sealdesk_test::Server> server_;
};

TEST_F(SigningE2E, OneStoreCertificateSignsWithoutADialog) {
    importPfx("alice");
    start();
    put("hello", "hello");
    Items got;
    ASSERT_EQ(err("method=Tii_Sign&algType=ALL&oriData=" + u("hello") + "&", &got), "0");
    EXPECT_EQ(keep(got, "s1"), "Alice Store");
    EXPECT_TRUE(rawVerifies("s1", "hello"));
    EXPECT_FALSE(std::filesystem::exists(script_ + ".transcript")) << "no question was asked: " << transcript();

    // Binary data: every byte is signed, the NUL and what follows it too,
    // and the server's own check tells the two apart.
    std::string bin("abc\0X", 5), other("abc\0Y", 5);
    put("bin", bin);
    ASSERT_EQ(err("method=Tii_Sign&algType=RSA&oriData=" + u(bin) + "&", &got), "0");
    keep(got, "nul");
    put("abc", "abc");
    EXPECT_TRUE(rawVerifies("nul", "bin"));
    EXPECT_FALSE(rawVerifies("nul", "abc"));
    std::string verify = "&certData=" + got["signCert"] + "&signData=" + got["signData"] + "&";
    EXPECT_EQ(err("method=Tii_Verify&oriData=" + u(bin) + verify), "0");
    EXPECT_NE(err("method=Tii_Verify&oriData=" + u(other) + verify), "0");
    EXPECT_NE(err("method=Tii_Verify&oriData=" + u("abc") + verify), "0");

    // PKCS#7: attached, detached ("1"), attached for any other text.
    for (std::string detached : {"0", "1", "true"}) {
        SCOPED_TRACE(detached);
        ASSERT_EQ(err("method=Tii_P7_Sign&isDetached=" + detached + "&oriData=" + u(bin) + "&algType=ALL&", &got), "0");
        keep(got, "p7");
        if (detached == "1") {
            EXPECT_FALSE(cmsVerifies("p7")) << "no content inside";
            EXPECT_TRUE(cmsVerifies("p7", "bin"));
        } else {
            EXPECT_TRUE(cmsVerifies("p7"));
            EXPECT_EQ(readFile(dir_ + "/p7.out"), bin);
        }
    }
    // The content of an attached message comes back whole.
    ASSERT_EQ(err("method=Tii_P7_Sign&isDetached=0&oriData=" + u(bin) + "&algType=ALL&", &got), "0");
    Items ori;
    ASSERT_EQ(err("method=Tii_P7_GetB64OriData&p7Data=" + got["signData"] + "&", &ori), "0");
    EXPECT_EQ(ori["p7B64oriData"], u(bin));

    // Files: a non-ASCII path, a detached PKCS#7 for isDetached 2, the
    // file's digest signed.
    std::string file = "文件 ä.bin";
    put(file, "file content\n");
    ASSERT_EQ(err("method=Tii_FileSign&filePath=" + u(dir_ + "/" + file) + "&", &got), "0");
    keep(got, "f1");
    EXPECT_TRUE(rawVerifies("f1", "'" + file + "'"));
    ASSERT_EQ(err("method=Tii_P7_FileSign&filePath=" + u(dir_ + "/" + file) + "&isDetached=2&", &got), "0");
    keep(got, "f2");
    EXPECT_TRUE(cmsVerifies("f2", "'" + file + "'"));
    ASSERT_EQ(err("method=Tii_FileHashSignEx&filePath=" + u(dir_ + "/" + file) + "&algType=SHA256&", &got), "0");
    keep(got, "f3");
    sh("openssl dgst -sha256 -binary '" + file + "' > f3.md");
    EXPECT_TRUE(rawVerifies("f3", "f3.md")) << "the digest bytes are the signed data";
    ASSERT_EQ(err("method=Tii_P7_FileHashSign&filePath=" + u(dir_ + "/" + file) + "&", &got), "0");
    keep(got, "f4");
    EXPECT_TRUE(cmsVerifies("f4")) << "attached";
    EXPECT_EQ(readFile(dir_ + "/f4.out"), sh("openssl dgst -sha1 -binary '" + file + "'")) << "the session's digest";

    // A digest the page made with openssl, sent as base64 inside base64.
    std::string md64 = sh("openssl dgst -sha256 -binary hello | openssl base64 -A");
    ASSERT_EQ(err("method=Tii_P7_Sign_Hash&oriData=" + u(md64) + "&algType=1&", &got), "0");
    keep(got, "h1");
    EXPECT_TRUE(cmsVerifies("h1", "hello"));
    ASSERT_EQ(err("method=Tii_Sign_Hash&oriData=" + u(md64) + "&algType=1&SN=0a1b&", &got), "0");
    keep(got, "h2");
    EXPECT_TRUE(rawVerifies("h2", "hello", "-sha256"));
    expectServing();
}

// An attached signature over 2.9 MB (an answer of 3.9 MB, far beyond the
// socket buffers) reaches curl whole over plain HTTP and over HTTPS, and
// openssl gets the data back out of it.
TEST_F(SigningE2E, ALargeAttachedSignatureArrivesWhole) {
    importPfx("alice");
    ASSERT_TRUE(shOk("openssl rand -out big.bin 2900000"));
    const std::string data = readFile(dir_ + "/big.bin");
    for (bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "http" : "https");
        start(plain ? std::vector<std::string>{"--http"} : std::vector<std::string>{});
        ASSERT_EQ(scheme_, plain ? "http" : "https");
        int exitCode = -1;
        Items got = keyless_e2e::items(call("method=Tii_P7_Sign&isDetached=0&oriData=" + u(data) + "&algType=ALL&", "", &exitCode));
        EXPECT_EQ(exitCode, 0) << "curl";
        ASSERT_EQ(got["err"], "0");
        keep(got, "big");
        EXPECT_TRUE(cmsVerifies("big"));
        EXPECT_TRUE(readFile(dir_ + "/big.out") == data) << "the data inside differs";
        server_.reset();
    }
}

TEST_F(SigningE2E, TheUserChoosesAmongSeveralAndASelectionSignsOnce) {
    importPfx("alice");
    importPfx("twin");
    start();
    put("data", "two certificates");
    answer("select 1\ncancel\n");
    Items got;
    ASSERT_EQ(err("method=Tii_Sign&algType=ALL&oriData=" + u("two certificates") + "&", &got), "0");
    std::string cn = keep(got, "s");
    EXPECT_TRUE(rawVerifies("s", "data"));
    // Both lines as offered, the chosen one is line 1.
    std::string t = transcript();
    EXPECT_NE(t.find("chooseCertificate 2\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  0:RSA:"), std::string::npos) << t;
    size_t line1 = t.find("  1:RSA:");
    ASSERT_NE(line1, std::string::npos) << t;
    std::string self = cn + ":" + cn;  // self-signed: subject CN and issuer CN
    EXPECT_EQ(t.substr(line1 + 8, self.size()), self) << t;
    EXPECT_TRUE(t.find("  0:RSA:Alice Store:Alice Store\n") != std::string::npos ||
                t.find("  0:RSA:Twin:Twin\n") != std::string::npos) << t;

    // Cancelled: -1005 and no signature.
    EXPECT_EQ(err("method=Tii_Sign&algType=ALL&oriData=" + u("x") + "&", &got), "-1005");
    EXPECT_EQ(got.count("signData"), 0u);

    // A selection by serial signs once without a dialog; the next call asks.
    writeFile(script_ + ".transcript", "");
    ASSERT_EQ(err("method=Tii_SelectCertBySn&SN=7777&algType=ALL&", &got), "0");
    ASSERT_EQ(err("method=Tii_Sign&algType=ALL&oriData=" + u("two certificates") + "&", &got), "0");
    EXPECT_EQ(keep(got, "sn"), "Twin");
    EXPECT_EQ(transcript(), "");
    answer("select 0\n");
    ASSERT_EQ(err("method=Tii_Sign&algType=ALL&oriData=" + u("two certificates") + "&", &got), "0");
    EXPECT_NE(transcript().find("chooseCertificate 2"), std::string::npos);

    // Selection failures select nothing; the next call asks again.
    struct Case {
        std::string request, err;
    } cases[] = {
        {"method=Tii_SelectCertByDn&oidName=cn&oidval=" + u("Twin") + "&algType=ALL&", "-1055"},
        {"method=Tii_SelectCertByRdn&oidName=CN,O&oidval=" + u("Twin") + "&algType=ALL&", "-3004"},
        {"method=Tii_SelectCertByDn&oidName=CN&oidval=" + u("Nobody") + "&algType=ALL&", "-3011"},
        {"method=Tii_SelectCertBySn&SN=0BAD&algType=ALL&", "-3011"},
    };
    for (const Case &c : cases) EXPECT_EQ(err(c.request), c.err) << c.request;
    ASSERT_EQ(err("method=Tii_SelectCertByRdn&oidName=CN,O&oidval=" + u("Twi,Sealdesk") + "&algType=RSA&", &got), "0");
    EXPECT_FALSE(got["signCert"].empty());
    ASSERT_EQ(err("method=Tii_Sign&algType=SM2&oriData=" + u("x") + "&", &got), "-2034") << "RSA selection, SM2 asked";
    writeFile(script_ + ".transcript", "");
    answer("cancel\n");
    EXPECT_EQ(err("method=Tii_Sign&algType=RSA&oriData=" + u("x") + "&"), "-1005") << "the selection is gone";
    EXPECT_NE(transcript().find("chooseCertificate 2"), std::string::npos);
    expectServing();
}

TEST_F(SigningE2E, Sm2OnTheSoftwareTokenAsksForThePin) {
    registerSkf("SoftSKF", engine_test::skfDriver());
    skfToken({"dave"});
    start();
    put("data", "sm2 data");
    const std::string longPin(200, '7');
    answer("pin 00000000\npin 12345678\n");
    Items got;
    ASSERT_EQ(err("method=Tii_Sign&algType=SM2&oriData=" + u("sm2 data") + "&", &got), "0");
    EXPECT_EQ(keep(got, "s"), "Dave SKF SM2");
    EXPECT_TRUE(sm2Verifies("s", "data"));
    std::string t = transcript();
    EXPECT_NE(t.find("enterPin -1\nanswer pin\nenterPin 2\nanswer pin\n"), std::string::npos) << t;

    // PKCS#7 of data, attached and detached.
    for (std::string detached : {"0", "1"}) {
        SCOPED_TRACE(detached);
        answer("pin 12345678\n");
        ASSERT_EQ(err("method=Tii_P7_Sign&isDetached=" + detached + "&oriData=" + u("sm2 data") + "&algType=SM2&", &got),
                  "0");
        keep(got, "p7");
        EXPECT_TRUE(sm2P7Verifies("p7", "sm2 data", detached == "1"));
        EXPECT_FALSE(sm2P7Verifies("p7", "sm2 date", detached == "1"));
    }

    // An SM3 digest signs; a SHA-256 digest does not suit an SM2 key.
    std::string md64 = sh("openssl dgst -sm3 -binary data | openssl base64 -A");
    answer("pin 12345678\n");
    ASSERT_EQ(err("method=Tii_Sign_Hash&oriData=" + u(md64) + "&algType=5&", &got), "0");
    EXPECT_EQ(err("method=Tii_Sign_Hash&oriData=" + u(md64) + "&algType=1&"), "-3030");

    // A cancelled PIN is -1005; a 200-character PIN is cut as the dialog
    // cuts it and refused by the token.
    answer("cancel\npin " + longPin + "\ncancel\n");
    EXPECT_EQ(err("method=Tii_Sign&algType=SM2&oriData=" + u("x") + "&", &got), "-1005");
    EXPECT_EQ(got.count("signData"), 0u);
    EXPECT_EQ(err("method=Tii_Sign&algType=SM2&oriData=" + u("x") + "&"), "-1005");
    t = transcript();
    EXPECT_EQ(t.find("12345678"), std::string::npos) << "no PIN in the transcript";
    EXPECT_EQ(t.find("0000000"), std::string::npos);
    EXPECT_EQ(t.find("777777"), std::string::npos);

    // Locked: wrong PINs until no try is left; then only the notice.
    answer("pin 11111111\npin 11111111\npin 11111111\npin 11111111\n");
    EXPECT_EQ(err("method=Tii_Sign&algType=SM2&oriData=" + u("x") + "&"), "-1040");
    EXPECT_NE(transcript().find("enterPin 0\nlocked\n"), std::string::npos) << transcript();
    answer("pin 12345678\n");
    EXPECT_EQ(err("method=Tii_Sign&algType=SM2&oriData=" + u("x") + "&"), "-1040") << "the right PIN no longer helps";
    expectServing();
}

TEST_F(SigningE2E, RsaOnAPkcs11TokenWithThePinTypedThroughTheScript) {
    p11Tokens();
    registerPkcs11("SoftHSM2", SOFTHSM2_MODULE);
    start();
    put("data", "pkcs11 data");
    Items got;
    ASSERT_EQ(err("method=Tii_SelectCertByDn&oidName=CN&oidval=" + u("sign") + "&algType=ALL&", &got), "0");
    answer("pin 1234\n");
    ASSERT_EQ(err("method=Tii_Sign&algType=RSA&oriData=" + u("pkcs11 data") + "&", &got), "0");
    EXPECT_EQ(keep(got, "s"), "sign");
    EXPECT_TRUE(rawVerifies("s", "data"));
    EXPECT_NE(transcript().find("enterPin -1\nanswer pin\n"), std::string::npos) << transcript();
    expectServing();
}

TEST_F(SigningE2E, BadInputIsAnsweredAndTheServerKeepsServing) {
    importPfx("alice");
    start();
    put("empty", "");
    std::filesystem::create_directories(dir_ + "/folder");
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    std::string notB64 = u("not base64!");
    struct Case {
        std::string request, err;
    } cases[] = {
        {"method=Tii_Sign&algType=ALL&", "-1001"},
        {"method=Tii_Sign&algType=&oriData=" + u("x") + "&", "-1001"},
        {"method=Tii_Sign&algType=ALL&oriData=@@@@&", "-1011"},
        {"method=Tii_P7_Sign&oriData=" + u("x") + "&algType=ALL&", "-1001"},
        {"method=Tii_FileSign&", "-1001"},
        {"method=Tii_FileSign&filePath=" + u(dir_ + "/missing") + "&", "-1013"},
        {"method=Tii_FileSign&filePath=" + u(dir_ + "/folder") + "&", "-1013"},
        {"method=Tii_FileSign&filePath=" + u(dir_ + "/fifo") + "&", "-1013"},
        {"method=Tii_FileSign&filePath=" + u(dir_ + "/empty") + "&", "-1013"},
        {"method=Tii_P7_FileSign&filePath=" + u(dir_ + "/empty") + "&", "-1001"},
        {"method=Tii_FileHashSign&filePath=" + u(dir_ + "/fifo") + "&", "-1013"},
        {"method=Tii_P7_FileHashSignEx&filePath=" + u(dir_ + "/missing") + "&algType=SM3&", "-1013"},
        {"method=Tii_Sign_Hash&oriData=" + u("AAAA") + "&algType=9&", "-2035"},
        {"method=Tii_Sign_Hash&oriData=" + notB64 + "&algType=1&", "-1011"},
        {"method=Tii_Sign_Hash&algType=1&", "-1001"},
        {"method=Tii_P7_Sign_Hash&oriData=" + u(std::string(32, 'A')) + "&algType=5&", "-3030"},
        {"method=Tii_Sign_Hash&oriData=" + u("AAAA") + "&algType=1&", "-3031"},
        {"method=Tii_SelectCertByDn&oidName=CN&algType=ALL&", "-1001"},
        {"method=Tii_SelectCertByDn&oidName=CN&oidval=@@@@&algType=ALL&", "-1011"},
        {"method=Tii_SelectCertBySn&SN=0A1B&", "-1001"},
        {"method=Tii_SelectCertByCspProvider&", "-1001"},
        {"method=Tii_SelectCertByCspProvider&provName=" + u("No Such Provider") + "&", "-1004"},
    };
    for (const Case &c : cases) {
        std::string answer = call(c.request);
        EXPECT_NE(answer.find("\"err\":\"" + c.err + "\""), std::string::npos) << c.request << " -> " << answer;
        EXPECT_EQ(answer.find("signData"), std::string::npos) << c.request;
    }
    expectServing();
}

TEST_F(SigningE2E, MoreCertificatesThanTheChoiceHolds) {
    // 129 certificates of one key in the store, their keys with a provider
    // of their own: the first 128 are offered.
    std::string cmds = "for i in $(seq 1 129); do openssl req -x509 -new -key " + mat("alice.key") +
                       " -subj \"/CN=Many $i\" -set_serial $i -days 30 -out c.crt 2>/dev/null && "
                       "openssl pkcs12 -export -inkey " + mat("alice.key") + " -in c.crt -out m$i.p12 -passout pass:pw "
                       "|| exit 1; done";
    sh(cmds);
    regImport("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Many Keys CSP]\r\n"
              "\"Type\"=dword:00000001\r\n");
    for (int i = 1; i <= 129; i++)
        tool("sealdesk_cert", "import-pfx '" + dir_ + "/m" + std::to_string(i) + ".p12' --password pw --provider 'Many Keys CSP'");
    start();
    answer("select 127\n");
    Items got;
    ASSERT_EQ(err("method=Tii_Sign&algType=ALL&oriData=" + u("many") + "&", &got), "0");
    EXPECT_NE(transcript().find("chooseCertificate 128\n"), std::string::npos);
    answer("select 0\n");
    EXPECT_EQ(err("method=Tii_SelectCertByDn&oidName=&oidval=&algType=ALL&", &got), "0");
    // The RDN match stops collecting at 128; a provider's list is refused whole.
    writeFile(script_ + ".transcript", "");
    answer("select 5\n");
    EXPECT_EQ(err("method=Tii_SelectCertByDn&oidName=CN&oidval=" + u("Many") + "&algType=RSA&", &got), "0");
    EXPECT_NE(transcript().find("chooseCertificate 128\n"), std::string::npos) << transcript();
    EXPECT_EQ(err("method=Tii_SelectCertByCspProvider&provName=" + u("Many Keys") + "&"), "-1003");
    expectServing();
}

// A web page signs or reads files only once the user allowed its site:
// denial lasts as long as the server runs, "always" across restarts until
// forgotten on the command line, and the administrator's lists come first.
TEST_F(SigningE2E, ASiteSignsOnlyWithTheUsersPermission) {
    importPfx("alice");
    start();
    put("hello", "hello");
    const std::string shop = "https://shop.example";
    const std::string sign = "method=Tii_Sign&algType=ALL&oriData=" + u("hello") + "&";
    const std::string hashFile = "method=Tii_CreatHashEx&filePath=" + u(dir_ + "/hello") + "&algType=SHA256&";
    const std::string refused = R"({"err":"-4010"})";
    auto asked = [this] {
        std::string t = std::filesystem::exists(script_ + ".transcript") ? transcript() : "";
        size_t n = 0;
        for (size_t at = t.find("askSite"); at != std::string::npos; at = t.find("askSite", at + 1)) n++;
        return n;
    };
    Items got;

    answer("site deny\n");
    EXPECT_EQ(call(sign, shop), refused);
    EXPECT_EQ(call(sign, shop), refused) << "denied: refused without a question";
    EXPECT_EQ(asked(), 1u);
    EXPECT_NE(transcript().find("askSite certificates https://shop.example\nanswer site deny\n"), std::string::npos)
        << transcript();
    EXPECT_EQ(err("method=Tii_CreateHashData&oriData=" + u("hello") + "&", nullptr, shop), "0") << "key-less";
    ASSERT_EQ(err(sign, &got), "0") << "a local program (no Origin) signs as before";
    EXPECT_EQ(asked(), 1u);

    // A new run (its answers read from the start of a new script): the
    // denial is gone. "This time" signs once.
    server_.reset();
    writeFile(script_, "");
    start();
    answer("site once\nsite always\n");
    ASSERT_EQ(err(sign, &got, shop), "0");
    keep(got, "once");
    EXPECT_TRUE(rawVerifies("once", "hello"));
    ASSERT_EQ(err(sign, &got, shop), "0") << "asked again and allowed always";
    ASSERT_EQ(err(sign, &got, shop), "0") << "not asked";
    EXPECT_EQ(asked(), 3u);
    // Other schemes and ports are other sites; files were not allowed.
    for (const std::string &other : {std::string("http://shop.example"), std::string("https://shop.example:8443")})
        EXPECT_EQ(call(sign, other), refused) << other;
    EXPECT_EQ(call(hashFile, shop), refused);
    EXPECT_EQ(asked(), 6u);

    // Remembered across a restart, until forgotten.
    server_.reset();
    writeFile(script_, "");
    start();
    ASSERT_EQ(err(sign, &got, shop), "0");
    EXPECT_EQ(asked(), 6u);
    std::string out;
    EXPECT_EQ(run(engine_test::bin("sealdesk_corvina") + " --origins", &out), 0);
    EXPECT_NE(out.find("  https://shop.example  certificates\n"), std::string::npos) << out;
    EXPECT_EQ(run(engine_test::bin("sealdesk_corvina") + " --forget-origin https://shop.example", &out), 0);
    EXPECT_EQ(call(sign, shop), refused) << "asked again (no answer left)";
    EXPECT_EQ(asked(), 7u);
    EXPECT_NE(run(engine_test::bin("sealdesk_corvina") + " --forget-origin https://shop.example", &out), 0);

    // Hostile Origin values: refused at once, the server keeps serving.
    for (const std::string &hostile : {std::string(8000, 'x'), std::string("https://a.example\x01\x7f"),
                                       std::string("https://a.example\", \"err\":\"0")}) {
        EXPECT_EQ(call(sign, hostile), refused);
    }
    EXPECT_EQ(asked(), 7u);
    // "null": asked, and never offered "always".
    answer("site once\n");
    ASSERT_EQ(err(sign, &got, "null"), "0");
    EXPECT_NE(transcript().find("askSite certificates null (once only)"), std::string::npos);

    // The administrator's lists, read while the server runs.
    ASSERT_EQ(run(engine_test::bin("sealdesk_reg") +
                  " set 'HKLM\\SOFTWARE\\TARN_II\\Sites' AllowedOrigins 'https://intranet.example'"), 0);
    ASSERT_EQ(run(engine_test::bin("sealdesk_reg") +
                  " set 'HKLM\\SOFTWARE\\TARN_II\\Sites' BlockedOrigins 'https://evil.example'"), 0);
    ASSERT_EQ(err(sign, &got, "https://intranet.example"), "0");
    EXPECT_EQ(call(sign, "https://evil.example"), refused);
    EXPECT_EQ(asked(), 8u) << "neither was asked";
    expectServing();
}

// Each site has an API session of its own: the digest it sets, the
// certificate it selects and its last error; programs without an Origin
// share one. Another site's Tii_SetAlgType, Tii_Clean or Tii_Init changes
// none of them.
TEST_F(SigningE2E, EachSiteKeepsItsOwnDigestSelectionAndLastError) {
    importPfx("alice");
    importPfx("twin");
    ASSERT_EQ(run(engine_test::bin("sealdesk_reg") + " set 'HKLM\\SOFTWARE\\TARN_II\\Sites' AllowedOrigins "
                                                     "'https://shop.example https://evil.example'"),
              0);
    start();
    const std::string shop = "https://shop.example", evil = "https://evil.example";
    const std::string p7Sign = "method=Tii_P7_Sign&isDetached=0&oriData=" + u("per-site data") + "&algType=ALL&";
    // The digest algorithm the PKCS#7 NAME.sig names.
    auto digestOf = [this](const std::string &name) {
        std::string printed = sh("openssl cms -cmsout -print -inform DER -in " + name + ".sig");
        bool sha1 = printed.find("sha1 (1.3.14.3.2.26)") != std::string::npos;
        bool md5 = printed.find("md5 (1.2.840.113549.2.5)") != std::string::npos;
        return sha1 == md5 ? std::string("?") : sha1 ? std::string("sha1") : std::string("md5");
    };
    Items got;

    ASSERT_EQ(err("method=Tii_SetAlgType&algType=2&", nullptr, evil), "0");  // MD5
    ASSERT_EQ(err("method=Tii_SelectCertBySn&SN=7777&algType=ALL&", &got, shop), "0");
    ASSERT_EQ(err("method=Tii_Clean&", nullptr, evil), "0");
    ASSERT_EQ(err("method=Tii_Init&"), "0");
    ASSERT_EQ(err("method=Tii_Init&", nullptr, "https://third.example"), "0");
    // The shop's selection signs without a question, with SHA-1.
    ASSERT_EQ(err(p7Sign, &got, shop), "0");
    EXPECT_EQ(keep(got, "shop"), "Twin");
    EXPECT_TRUE(cmsVerifies("shop"));
    EXPECT_EQ(digestOf("shop"), "sha1");
    EXPECT_FALSE(std::filesystem::exists(script_ + ".transcript")) << transcript();
    // The other site's own setting holds for it; it chooses for itself.
    answer("select 0\n");
    ASSERT_EQ(err(p7Sign, &got, evil), "0");
    keep(got, "evil");
    EXPECT_EQ(digestOf("evil"), "md5");
    EXPECT_NE(transcript().find("chooseCertificate 2"), std::string::npos);
    // And a local program's.
    answer("select 0\n");
    ASSERT_EQ(err(p7Sign, &got), "0");
    keep(got, "local");
    EXPECT_EQ(digestOf("local"), "sha1");

    // Last errors, each its own.
    EXPECT_EQ(err("method=Tii_Foo&", nullptr, shop), "-2036");
    EXPECT_EQ(err("method=Tii_SetAlgType&algType=99&", nullptr, evil), "-2035");
    EXPECT_EQ(err("method=Tii_SelectCertByDn&oidName=cn&oidval=" + u("Twin") + "&algType=ALL&"), "-1055");
    for (const auto &[from, code] : {std::pair<std::string, std::string>{shop, "-2036"}, {evil, "-2035"}, {"", "-1055"}}) {
        ASSERT_EQ(err("method=Tii_GetLastError&", &got, from), "0") << from;
        EXPECT_EQ(got["errCode"], code) << from;
    }
    expectServing();
}

}  // namespace

// The per-user server credential: what is made, what the openssl command
// line says about it, what is kept, what is replaced, and what happens when
// the folder cannot be written.
#include "cert_fixture.h"

#include "tcore_log.h"
#include "topl_errors.h"
#include "topl_p12.h"
#include "topl_servercred.h"
#include "topl_sm2.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <linux/capability.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cert_fixture::pemBody;
using cert_fixture::sh;
using sealdesk_test::readFile;
using sealdesk_test::run;
using sealdesk_test::writeFile;

// Lines from the tcore log. SetUp clears it and points tcore_log_sink at capture, so tests can
// count and search what ensure reports.
std::vector<std::string> g_log;
void capture(const char *text) { g_log.emplace_back(text); }

// Returns the permission bits of p, including the set-id and sticky bits, or -1 when stat fails.
int modeOf(const fs::path &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Names of the entries directly in dir, without recursing. A set is used so comparisons ignore
// order.
std::set<std::string> namesIn(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Runs f in a child process without the capabilities that let root write
// into folders regardless of their mode (a no-op for other users), so a
// read-only folder is read-only for the test whoever runs it. Returns f's
// result.
int withoutDacOverride(const std::function<int()> &f) {
    // The child's return code comes back through a pipe because fork gives the child its own
    // memory. rc stays 1 if the pipe cannot be made or the read comes up short.
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Only the effective set is reduced. All three capability numbers are below 32, so they
        // live in data[0]. If capget fails, f still runs with the capabilities it had.
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &hdr, data) == 0) {
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[0].effective &= ~(1u << cap);
            syscall(SYS_capset, &hdr, data);
        }
        int rc = f();
        // _exit keeps the child from running the parent's exit handlers and test teardown. A
        // failed write exits with 2, but the parent then sees a short read and returns 1.
        if (write(fds[1], &rc, sizeof rc) != sizeof rc) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    int rc = 1;
    if (read(fds[0], &rc, sizeof rc) != sizeof rc) rc = 1;
    close(fds[0]);
    int status = 0;
    // Reaps the child; only the code read from the pipe is returned, not the exit status.
    waitpid(pid, &status, 0);
    return rc;
}

class ServerCred : public sealdesk_test::HomeTest {
protected:
    // The SM2 curve is built once for the suite, before any credential is made or loaded.
    static void SetUpTestSuite() { ASSERT_EQ(topl_sm2_init(), 0); }
    void SetUp() override {
        HomeTest::SetUp();
        g_log.clear();
        tcore_log_sink = capture;
        // A temporary folder kept apart from tls(). Tests count the files in tls(), so extracted
        // PEMs and keys go here instead.
        scratch_ = std::make_unique<sealdesk_test::TempDir>();
    }
    void TearDown() override {
        tcore_log_sink = nullptr;
        ERR_clear_error();
        // scratch_ is dropped before HomeTest::TearDown, the reverse of the order SetUp created
        // them.
        scratch_.reset();
        HomeTest::TearDown();
    }
    fs::path tls() const { return fs::path(home()) / "user" / "tls"; }
    std::string file(const char *name) const { return (tls() / name).string(); }
    std::string scratch(const std::string &name) const { return scratch_->str() + "/" + name; }

    // The server certificate, out of the PKCS#12 by the command line.
    std::string serverPem() {
        // -nokeys -clcerts extracts only the certificate that belongs to the stored key, leaving
        // out the CA. Each call rewrites the same scratch file.
        sh("openssl pkcs12 -in " + file(TOPL_SERVERCRED_P12) + " -passin pass:975310 -nokeys -clcerts -out " +
           scratch("server.pem"));
        return scratch("server.pem");
    }

    std::unique_ptr<sealdesk_test::TempDir> scratch_;
};

TEST_F(ServerCred, AFreshHomeGetsACredentialThatIsThenKept) {
    // A result of 1 means a credential was made. The tls folder must then hold exactly the four
    // named files, with the folder at 0700 and each file at 0600.
    ASSERT_EQ(topl_servercred_ensure(), 1);
    EXPECT_EQ(namesIn(tls()), (std::set<std::string>{TOPL_SERVERCRED_P12, TOPL_SERVERCRED_ROOT_PEM,
                                                     TOPL_SERVERCRED_CHAIN, TOPL_SERVERCRED_IDENTITY}));
    EXPECT_EQ(modeOf(tls()), 0700);
    for (const auto &e : fs::directory_iterator(tls())) EXPECT_EQ(modeOf(e.path()), 0600) << e.path();
    // Exactly one log line is written, naming the folder and mentioning trust.
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find(tls().string()), std::string::npos) << g_log[0];
    EXPECT_NE(g_log[0].find("trust"), std::string::npos) << g_log[0];

    EXPECT_EQ(topl_servercred_usable(), 1);
    std::string p12 = readFile(file(TOPL_SERVERCRED_P12));
    g_log.clear();
    // A second ensure returns 0, leaves the PKCS#12 byte-identical and logs nothing.
    EXPECT_EQ(topl_servercred_ensure(), 0);
    EXPECT_EQ(readFile(file(TOPL_SERVERCRED_P12)), p12);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(ServerCred, OpensslVerifiesTheServerCertificateForTheLoopbackNamesOnly) {
    ASSERT_EQ(topl_servercred_ensure(), 1);
    std::string server = serverPem();
    // -x509_strict with -purpose sslserver checks the certificate against the stored root as a TLS
    // server certificate.
    std::string verify = "openssl verify -x509_strict -purpose sslserver -CAfile " + file(TOPL_SERVERCRED_ROOT_PEM);
    for (const char *name : {"-verify_hostname localhost", "-verify_ip 127.0.0.1", "-verify_ip ::1"}) {
        std::string out = sh(verify + " " + name + " " + server);
        EXPECT_NE(out.find(": OK"), std::string::npos) << name << "\n" << out;
    }
    for (const char *name : {"-verify_hostname example.com", "-verify_ip 127.0.0.2", "-verify_ip 10.0.0.1"}) {
        std::string out;
        // Names outside the loopback set go through run, so a nonzero exit is what is checked;
        // stderr is folded into out for the failure message.
        EXPECT_NE(run(verify + " " + name + " " + server + " 2>&1", &out), 0) << name << "\n" << out;
    }
}

TEST_F(ServerCred, CertificatesCarryTheirConstraints) {
    ASSERT_EQ(topl_servercred_ensure(), 1);
    // The checks match substrings of openssl's text dump, so the exact spacing and line breaks in
    // the expected strings matter.
    std::string root = sh("openssl x509 -noout -text -in " + file(TOPL_SERVERCRED_ROOT_PEM));
    std::string server = sh("openssl x509 -noout -text -in " + serverPem());
    // The root may vouch for the loopback names and nothing else.
    const char *rootLines[] = {
        "X509v3 Name Constraints: critical",
        "Permitted:",
        "DNS:localhost",
        "IP:127.0.0.1/255.255.255.255",
        "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF",
        "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
        "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign",
        "ASN1 OID: prime256v1",
        "Signature Algorithm: ecdsa-with-SHA256",
    };
    for (const char *line : rootLines) EXPECT_NE(root.find(line), std::string::npos) << line << "\n" << root;
    // The name constraints hold only a permitted list, with no excluded part.
    EXPECT_EQ(root.find("Excluded"), std::string::npos);
    const char *serverLines[] = {
        "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
        "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
        "X509v3 Basic Constraints: critical\n                CA:FALSE",
        "X509v3 Key Usage: critical\n                Digital Signature",
        "Subject: O = sealdesk local, CN = localhost",
        "ASN1 OID: prime256v1",
    };
    for (const char *line : serverLines) EXPECT_NE(server.find(line), std::string::npos) << line << "\n" << server;

    struct Span {
        std::string path;
        int days;
    } spans[] = {{file(TOPL_SERVERCRED_ROOT_PEM), 3650}, {serverPem(), 825}};
    for (const Span &s : spans) {
        BIO *b = BIO_new_file(s.path.c_str(), "r");
        X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        ASSERT_TRUE(x);
        int days = -1, secs = -1;
        ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
        EXPECT_EQ(days, s.days) << s.path;
        EXPECT_EQ(secs, 0);
        // A result of -1 means notBefore is already earlier than now.
        EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(x)), -1);  // already valid
        X509_free(x);
    }
}

TEST_F(ServerCred, TheOnlyPrivateKeyStoredIsTheServers) {
    ASSERT_EQ(topl_servercred_ensure(), 1);
    // Every stored file except the PKCS#12 must be free of any private-key PEM block.
    for (const auto &e : fs::directory_iterator(tls())) {
        if (e.path().filename() == TOPL_SERVERCRED_P12) continue;
        EXPECT_EQ(readFile(e.path()).find("PRIVATE"), std::string::npos) << e.path();
    }
    std::string keys = sh("openssl pkcs12 -in " + file(TOPL_SERVERCRED_P12) + " -passin pass:975310 -nocerts -nodes");
    // -nodes prints the key unencrypted, and exactly one key block may appear.
    size_t first = keys.find("BEGIN PRIVATE KEY");
    ASSERT_NE(first, std::string::npos) << keys;
    EXPECT_EQ(keys.find("BEGIN PRIVATE KEY", first + 1), std::string::npos) << keys;
    writeFile(scratch("key.pem"), keys);
    std::string keyPub = sh("openssl pkey -in " + scratch("key.pem") + " -pubout");
    std::string serverPub = sh("openssl x509 -noout -pubkey -in " + serverPem());
    std::string rootPub = sh("openssl x509 -noout -pubkey -in " + file(TOPL_SERVERCRED_ROOT_PEM));
    // The single stored key pairs with the server certificate and not with the root.
    EXPECT_EQ(keyPub, serverPub);
    EXPECT_NE(keyPub, rootPub);
}

TEST_F(ServerCred, RootChainTextAndIdentityDescribeTheRoot) {
    ASSERT_EQ(topl_servercred_ensure(), 1);
    std::string rootPem = readFile(file(TOPL_SERVERCRED_ROOT_PEM));
    // The chain text is a count followed by each certificate's PEM body inside numbered tags.
    EXPECT_EQ(readFile(file(TOPL_SERVERCRED_CHAIN)),
              "<certChainCount>1</certChainCount><certChain0>" + pemBody(rootPem) + "</certChain0>");

    std::string fp = sh("openssl x509 -noout -fingerprint -sha1 -in " + file(TOPL_SERVERCRED_ROOT_PEM));
    // The identity is the root's SHA-1 fingerprint as 40 lowercase hex digits, which is 20 bytes,
    // with the prefix and colons stripped.
    std::string hex;
    for (char c : fp.substr(fp.find('=') + 1))
        if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
    ASSERT_EQ(hex.size(), 40u);
    EXPECT_EQ(readFile(file(TOPL_SERVERCRED_IDENTITY)), hex);

    // Several certificates: counted, numbered, identities joined by ":".
    BIO *b = BIO_new_mem_buf(rootPem.data(), static_cast<int>(rootPem.size()));
    X509 *root = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_TRUE(root);
    X509 *two[] = {root, root};
    // Passing the root twice checks the numbering of the tags and the ':' join of identities.
    std::string text = topl_servercred_chainText(two, 2);
    EXPECT_EQ(text.rfind("<certChainCount>2</certChainCount><certChain0>", 0), 0u);
    EXPECT_NE(text.find("</certChain0><certChain1>" + pemBody(rootPem) + "</certChain1>"), std::string::npos);
    EXPECT_EQ(topl_servercred_identity(two, 2), hex + ":" + hex);
    X509 *none[] = {nullptr};
    // A null certificate gives empty chain text, and a count of 0 gives an empty identity.
    EXPECT_EQ(topl_servercred_chainText(none, 1), "");
    EXPECT_EQ(topl_servercred_identity(two, 0), "");
    X509_free(root);
}

// A PKCS#12 with the stored password whose P-256 certificate expired.
std::string expiredCredential() {
    sealdesk_test::Pkey key = sealdesk_test::ecKey("P-256");
    sealdesk_test::CertFields certFields;
    // Offsets are in seconds, so the certificate was valid from three days ago until one day ago.
    // It is expired now, and nothing else about it is unusual.
    certFields.notBeforeOffset = -3 * 86400;
    certFields.notAfterOffset = -86400;
    std::vector<uint8_t> der = sealdesk_test::makeCert(key.get(), certFields);
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // The stored password is used so the file still opens, and only the expiry makes it unusable.
    PKCS12 *p12 = PKCS12_create(TOPL_P12_PASSWORD, nullptr, key.get(), x, nullptr, 0, 0, 0, 0, 0);
    unsigned char *out = nullptr;
    int n = i2d_PKCS12(p12, &out);
    // If encoding fails, n is at or below 0 and the result is an empty string.
    std::string bytes(reinterpret_cast<char *>(out), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(out);
    PKCS12_free(p12);
    X509_free(x);
    return bytes;
}

TEST_F(ServerCred, AnUnusableCredentialIsReplaced) {
    // Each case spoils one part of a freshly made credential. The loop then expects usable to turn
    // 0 and ensure to rebuild the credential.
    struct Case {
        const char *what;
        std::function<void(const fs::path &)> spoil;
    } cases[] = {
        {"expired", [](const fs::path &d) { writeFile(d / TOPL_SERVERCRED_P12, expiredCredential()); }},
        {"corrupted", [](const fs::path &d) {
             std::string p12 = readFile(d / TOPL_SERVERCRED_P12);
             p12[p12.size() / 2] ^= 0x55;
             writeFile(d / TOPL_SERVERCRED_P12, p12);
         }},
        {"truncated", [](const fs::path &d) {
             std::string p12 = readFile(d / TOPL_SERVERCRED_P12);
             writeFile(d / TOPL_SERVERCRED_P12, p12.substr(0, 100));
         }},
        {"missing", [](const fs::path &d) { fs::remove(d / TOPL_SERVERCRED_P12); }},
        {"root missing", [](const fs::path &d) { fs::remove(d / TOPL_SERVERCRED_ROOT_PEM); }},
        {"chain text missing", [](const fs::path &d) { fs::remove(d / TOPL_SERVERCRED_CHAIN); }},
        {"identity changed", [](const fs::path &d) { writeFile(d / TOPL_SERVERCRED_IDENTITY, "00"); }},
        {"root of another credential", [](const fs::path &d) {
             std::string p12 = readFile(d / TOPL_SERVERCRED_P12);
             // make writes a whole new set, then the old PKCS#12 is put back, so the files
             // disagree only about which root they belong to.
             ASSERT_EQ(topl_servercred_make(), 0);
             writeFile(d / TOPL_SERVERCRED_P12, p12);  // the old PKCS#12 beside the new root
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh, usable credential, so earlier cases cannot affect it.
        ASSERT_EQ(topl_servercred_make(), 0);
        ASSERT_EQ(topl_servercred_usable(), 1);
        c.spoil(tls());
        EXPECT_EQ(topl_servercred_usable(), 0);
        g_log.clear();
        EXPECT_EQ(topl_servercred_ensure(), 1);
        EXPECT_EQ(topl_servercred_usable(), 1);
        EXPECT_EQ(ERR_peek_error(), 0u);
        // Four files afterwards means the rebuild left nothing extra and nothing missing.
        EXPECT_EQ(namesIn(tls()).size(), 4u);
    }
}

TEST_F(ServerCred, AFolderThatCannotBeWrittenIsReported) {
    // The tls folder read-only, holding a credential that must be replaced.
    ASSERT_EQ(topl_servercred_make(), 0);
    writeFile(file(TOPL_SERVERCRED_P12), "spoilt");
    std::string root = readFile(file(TOPL_SERVERCRED_ROOT_PEM));
    // Mode 0500 lets the folder be read and entered but not written.
    ASSERT_EQ(chmod(tls().c_str(), 0500), 0);
    // Runs in a child without the override capabilities; otherwise root could write into the
    // folder anyway.
    int rc = withoutDacOverride([] { return topl_servercred_ensure(); });
    EXPECT_EQ(rc, TOPL_ERR_CRED_WRITE);
    // Restored before the checks, so a failed check cannot leave a folder that TearDown is unable
    // to clean.
    chmod(tls().c_str(), 0700);
    // The failed replacement touched neither the spoilt PKCS#12 nor the root.
    EXPECT_EQ(readFile(file(TOPL_SERVERCRED_P12)), "spoilt");
    EXPECT_EQ(readFile(file(TOPL_SERVERCRED_ROOT_PEM)), root);
    EXPECT_EQ(namesIn(tls()).size(), 4u);  // no temporary left behind

    // No tls folder yet, and the user folder read-only.
    fs::remove_all(tls());
    fs::path user = fs::path(home()) / "user";
    ASSERT_EQ(chmod(user.c_str(), 0500), 0);
    // With the user folder read-only, the tls folder cannot be created; ensure reports that and
    // creates nothing.
    rc = withoutDacOverride([] { return topl_servercred_ensure(); });
    chmod(user.c_str(), 0700);
    EXPECT_EQ(rc, TOPL_ERR_CRED_NO_FOLDER);
    EXPECT_FALSE(fs::exists(tls()));

    // A usable credential in a read-only folder is simply kept.
    ASSERT_EQ(topl_servercred_make(), 0);
    ASSERT_EQ(chmod(tls().c_str(), 0500), 0);
    // A usable credential needs no write, so a read-only folder still gives 0.
    rc = withoutDacOverride([] { return topl_servercred_ensure(); });
    chmod(tls().c_str(), 0700);
    EXPECT_EQ(rc, 0);
}

TEST_F(ServerCred, NoUserFolderNoCredential) {
    // With these three variables unset there is no user folder: the directory comes back empty,
    // nothing loads, and ensure reports the missing folder.
    unsetenv("SEALDESK_HOME");
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(topl_servercred_dir(), "");
    EXPECT_EQ(topl_p12_load(), nullptr);
    EXPECT_EQ(topl_servercred_usable(), 0);
    EXPECT_EQ(topl_servercred_ensure(), TOPL_ERR_CRED_NO_FOLDER);
}

}  // namespace

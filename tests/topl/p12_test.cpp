// PKCS#12 credentials made by the openssl command line (an independent
// peer): RSA, SM2 and P-256 keys in shrouded and plain key bags, extra and
// mismatched certificates, and files that must be refused.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "cert_fixture.h"

#include "tcore_errors.h"
#include "tcore_log.h"
#include "topl_errors.h"
#include "topl_p12.h"
#include "topl_sm2.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cert_fixture::Keys;
using cert_fixture::sh;
using sealdesk_test::readFile;

// Captured log lines, cleared in SetUp; the tests read the vector directly.
std::vector<std::string> g_log;
void capture(const char *text) { g_log.emplace_back(text); }

// Deleter for P12Ptr, so a parsed PKCS12 is released even when an ASSERT leaves a test early.
struct P12Free {
    void operator()(PKCS12 *p) const { PKCS12_free(p); }
};
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;

// Reads a PEM certificate; it returns null if the file cannot be opened or parsed, and the caller
// frees the result.
X509 *readCert(const std::string &path) {
    BIO *b = BIO_new_file(path.c_str(), "r");
    X509 *x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return x;
}

// The private scalar (EC) or exponent (RSA) of a key, as hex; "" when none.
// Keys on the library's own SM2 group are legacy EC keys, read directly.
std::string privateHex(EVP_PKEY *key) {
    // The generic private-key parameter is tried first, then the RSA private exponent, then the
    // legacy EC_KEY path.
    BIGNUM *v = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &v) != 1 &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &v) != 1) {
        const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(key);
        if (ec && EC_KEY_get0_private_key(ec)) v = BN_dup(EC_KEY_get0_private_key(ec));
    }
    // The failed parameter lookups leave entries on the OpenSSL error queue, and later tests
    // assert that the queue is empty, so it is cleared here.
    ERR_clear_error();
    std::string out;
    if (v) {
        char *hex = BN_bn2hex(v);
        out = hex;
        OPENSSL_free(hex);
    }
    BN_free(v);
    return out;
}

class P12 : public ::testing::Test {
protected:
    // Keys and certificates are made once for the whole suite. A second RSA key gives a
    // certificate that matches none of the other keys.
    static void SetUpTestSuite() {
        keys_ = new Keys();
        ASSERT_EQ(topl_sm2_init(), 0);
        keys_->cert("rsa.pem", "", "-days 2", "rsa-cert.pem");
        keys_->cert("sm2.pem", "", "-days 2", "sm2-cert.pem");
        keys_->cert("p256.pem", "", "-days 2", "p256-cert.pem");
        sh("cd " + keys_->dir() + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2.pem");
        keys_->cert("rsa2.pem", "", "-days 2", "rsa2-cert.pem");
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    void SetUp() override {
        g_log.clear();
        tcore_log_sink = capture;
    }
    void TearDown() override {
        tcore_log_sink = nullptr;
        ERR_clear_error();
    }

    // `openssl pkcs12 -export` with the given arguments (run in the key
    // folder); the file's bytes.
    static std::string exportP12(const std::string &args) {
        // Every export writes the same out.p12, so its bytes are read at once; each later export
        // overwrites the file.
        sh("cd " + keys_->dir() + " && openssl pkcs12 -export " + args + " -out out.p12");
        return readFile(keys_->path("out.p12"));
    }
    // Returns a null P12Ptr when the bytes do not parse as PKCS#12.
    static P12Ptr fromBytes(const std::string &der) {
        return P12Ptr(topl_p12_fromDer(reinterpret_cast<const unsigned char *>(der.data()),
                                       static_cast<int>(der.size())));
    }
    static Keys *keys_;
};
Keys *P12::keys_ = nullptr;

TEST_F(P12, EveryKeyKindLoadsFromShroudedAndPlainBags) {
    struct Case {
        const char *key;
        const char *cert;
    } kinds[] = {{"rsa.pem", "rsa-cert.pem"}, {"sm2.pem", "sm2-cert.pem"}, {"p256.pem", "p256-cert.pem"}};
    // Plain: an unencrypted key bag in a plain data safe.
    const char *bags[] = {"", "-keypbe NONE -certpbe NONE"};
    // Three key types times two bag styles: six loads in all.
    for (const Case &k : kinds) {
        X509 *expected = readCert(keys_->path(k.cert));
        sealdesk_test::Pkey expectedKey = sealdesk_test::readPrivateKey(keys_->path(k.key));
        ASSERT_TRUE(expected && expectedKey);
        for (const char *bag : bags) {
            SCOPED_TRACE(std::string(k.key) + " " + bag);
            // The command line stores the certificate before the key.
            P12Ptr p12 = fromBytes(exportP12(std::string("-inkey ") + k.key + " -in " + k.cert +
                                             " -name friendly -passout pass:975310 " + bag));
            ASSERT_TRUE(p12);
            EVP_PKEY *key = nullptr;
            X509 *cert = nullptr;
            ASSERT_EQ(topl_p12_parse(p12.get(), &key, &cert), 0);
            ASSERT_TRUE(key && cert);
            EXPECT_EQ(X509_cmp(cert, expected), 0);
            // The private values are compared rather than the key objects, so SM2 keys on the
            // library's own group compare like the others.
            EXPECT_EQ(privateHex(key), privateHex(expectedKey.get()));
            // Rules out a pass in which both sides gave the empty string.
            EXPECT_FALSE(privateHex(key).empty());
            // The alias comes from -name friendly and must reach the returned certificate.
            const unsigned char *alias = X509_alias_get0(cert, nullptr);
            EXPECT_STREQ(reinterpret_cast<const char *>(alias), "friendly");
            int idLen = 0;
            EXPECT_NE(X509_keyid_get0(cert, &idLen), nullptr);
            EXPECT_GT(idLen, 0);
            EVP_PKEY_free(key);
            X509_free(cert);
        }
        X509_free(expected);
    }
    // None of the six loads may log anything.
    EXPECT_TRUE(g_log.empty()) << g_log.front();
}

TEST_F(P12, TheCertificateOfTheKeyIsPickedAmongOthers) {
    X509 *expected = readCert(keys_->path("rsa-cert.pem"));
    ASSERT_TRUE(expected);
    // Another RSA key, an EC key of another curve than the key's type, and
    // an SM2 certificate: each tried before the matching one and passed over.
    for (const char *other : {"rsa2-cert.pem", "p256-cert.pem", "sm2-cert.pem"}) {
        SCOPED_TRACE(other);
        // -certfile adds a second certificate, which must be passed over in favour of the one that
        // matches the key.
        P12Ptr p12 = fromBytes(exportP12(std::string("-inkey rsa.pem -in rsa-cert.pem -certfile ") + other +
                                         " -passout pass:975310"));
        ASSERT_TRUE(p12);
        topl_keystore *cred = topl_p12_toCredential(p12.get());
        ASSERT_TRUE(cred);
        ASSERT_TRUE(cred->pKey && cred->pCert);
        EXPECT_EQ(X509_cmp(cred->pCert, expected), 0);
        EXPECT_NE(X509_get_ex_data(cred->pCert, 0), nullptr);  // prepared by topl_x509cert_init
        topl_keystore_free(cred);
        EXPECT_EQ(ERR_peek_error(), 0u);  // the rejected candidates leave no error behind
    }
    X509_free(expected);
}

TEST_F(P12, AKeyWithoutItsCertificateGivesNoCertificate) {
    // Each key is exported without its own certificate and with an unrelated one, including an SM2
    // and P-256 pair in both directions.
    for (const char *args : {"-inkey rsa.pem -nocerts -certfile rsa2-cert.pem",
                             "-inkey p256.pem -nocerts -certfile sm2-cert.pem",
                             "-inkey sm2.pem -nocerts -certfile p256-cert.pem"}) {
        SCOPED_TRACE(args);
        P12Ptr p12 = fromBytes(exportP12(std::string(args) + " -passout pass:975310"));
        ASSERT_TRUE(p12);
        EVP_PKEY *key = nullptr;
        // A non-null sentinel proves that parse writes null when no certificate matches the key.
        X509 *cert = reinterpret_cast<X509 *>(1);
        EXPECT_EQ(topl_p12_parse(p12.get(), &key, &cert), 0);
        EXPECT_NE(key, nullptr);
        EXPECT_EQ(cert, nullptr);
        EVP_PKEY_free(key);
    }
}

TEST_F(P12, WrongPasswordBrokenMacAndNoMacAreRefused) {
    std::string good = exportP12("-inkey p256.pem -in p256-cert.pem -passout pass:975310");
    // A byte in the middle lies inside the encrypted certificate safe: the
    // file still parses, only the MAC no longer fits.
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    struct Case {
        const char *what;
        std::string der;
    } cases[] = {
        {"other password", exportP12("-inkey p256.pem -in p256-cert.pem -passout pass:975311")},
        {"empty password", exportP12("-inkey p256.pem -in p256-cert.pem -passout pass:")},
        {"changed content", flipped},
        {"no MAC", exportP12("-inkey p256.pem -in p256-cert.pem -passout pass:975310 -nomac")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        P12Ptr p12 = fromBytes(c.der);
        ASSERT_TRUE(p12);
        g_log.clear();
        // Sentinels show that both outputs are set to null on failure.
        EVP_PKEY *key = reinterpret_cast<EVP_PKEY *>(1);
        X509 *cert = reinterpret_cast<X509 *>(1);
        // All four files parse as PKCS#12 but are refused as credentials, including the file with
        // an empty password and the file with no MAC.
        EXPECT_EQ(topl_p12_parse(p12.get(), &key, &cert), TOPL_ERR_P12);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(cert, nullptr);
        EXPECT_EQ(topl_p12_toCredential(p12.get()), nullptr);
        ASSERT_FALSE(g_log.empty());
        // The last log line must name topl_p12_parse and code -152103.
        EXPECT_NE(g_log.back().find("topl_p12_parse failed -152103"), std::string::npos) << g_log.back();
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(P12, BytesThatAreNoPkcs12AndMissingArguments) {
    std::string good = exportP12("-inkey p256.pem -in p256-cert.pem -passout pass:975310");
    // Plain text, a file cut in half, and a four-byte SEQUENCE header whose length points past the
    // bytes present must all fail to parse.
    for (const std::string &bad : {std::string("not a credential"), good.substr(0, good.size() / 2),
                                   std::string("\x30\x82\xff\xff", 4)}) {
        EXPECT_FALSE(fromBytes(bad));
    }
    EXPECT_EQ(topl_p12_fromDer(nullptr, 10), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);

    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    EXPECT_EQ(topl_p12_parse(nullptr, &key, &cert), TCORE_ERR_ARG);
    P12Ptr p12 = fromBytes(good);
    EXPECT_EQ(topl_p12_parse(p12.get(), nullptr, &cert), TCORE_ERR_ARG);
    EXPECT_EQ(topl_p12_parse(p12.get(), &key, nullptr), TCORE_ERR_ARG);
}

TEST_F(P12, FilesAreReadWithinTheirBound) {
    std::string good = exportP12("-inkey rsa.pem -in rsa-cert.pem -passout pass:975310");
    sealdesk_test::writeFile(keys_->path("good.p12"), good);
    P12Ptr p12(topl_p12_loadFile(keys_->path("good.p12").c_str()));
    EXPECT_TRUE(p12);

    // The padding alone is TOPL_P12_MAX_BYTES long, so the file exceeds the bound by good.size()
    // bytes whatever the bound is.
    std::string big = good + std::string(TOPL_P12_MAX_BYTES, '\0');
    sealdesk_test::writeFile(keys_->path("big.p12"), big);
    EXPECT_EQ(topl_p12_loadFile(keys_->path("big.p12").c_str()), nullptr);
    EXPECT_EQ(topl_p12_loadFile(keys_->path("missing.p12").c_str()), nullptr);
    // A directory, a missing file and a null path all give null.
    EXPECT_EQ(topl_p12_loadFile(keys_->dir().c_str()), nullptr);  // a folder
    EXPECT_EQ(topl_p12_loadFile(nullptr), nullptr);
}

}  // namespace

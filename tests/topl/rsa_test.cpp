/*
 * Checks topl_rsa signature verification against signatures made by the openssl command line with
 * the fixture key rsa.pem, and also checks the kid tables and the one-shot digest helpers. The Rsa
 * fixture builds the Keys folder and loads the private key once per suite. Each test routes tcore
 * log output into g_log so it can search for a logged line. dgstSign and pkeyutlSign run openssl,
 * which writes the file sig in the keys folder, then read that file straight back, so each call
 * replaces the previous signature.
 */
#include "cert_fixture.h"

#include "tcore_errors.h"
#include "tcore_log.h"
#include "topl_errors.h"
#include "topl_rsa.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using cert_fixture::Keys;
using cert_fixture::sh;
using sealdesk_test::readFile;
using sealdesk_test::writeFile;

// Log lines collected by capture while tcore_log_sink points at it. SetUp clears it, so each test
// sees only its own lines.
std::vector<std::string> g_log;
void capture(const char *text) { g_log.emplace_back(text); }

// Views a string's bytes as the unsigned buffer the topl calls take. The pointer is valid only
// while the string lives and stays unchanged.
const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
int len(const std::string &s) { return static_cast<int>(s.size()); }

class Rsa : public ::testing::Test {
protected:
    // Runs once for the whole suite. The data file must exist before any dgstSign call, which
    // signs it by name. key_ is released from its owner here and freed by hand in
    // TearDownTestSuite.
    static void SetUpTestSuite() {
        keys_ = new Keys();
        writeFile(keys_->path("data"), "data signed with openssl dgst");
        key_ = sealdesk_test::readPrivateKey(keys_->path("rsa.pem")).release();
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(key_);
        delete keys_;
    }
    // Every test starts with an empty g_log and the sink installed. TearDown removes the sink and
    // clears the OpenSSL error queue, so errors left by one test cannot decide the ERR_peek_error
    // checks of the next.
    void SetUp() override {
        g_log.clear();
        tcore_log_sink = capture;
    }
    void TearDown() override {
        tcore_log_sink = nullptr;
        ERR_clear_error();
    }
    // openssl dgst -<digest> -sign: a PKCS#1 v1.5 signature with DigestInfo.
    static std::string dgstSign(const std::string &digest) {
        // Runs inside the keys folder so the relative names rsa.pem, data and sig resolve there.
        // The output overwrites any earlier sig.
        sh("cd " + keys_->dir() + " && openssl dgst -" + digest + " -sign rsa.pem -out sig data");
        return readFile(keys_->path("sig"));
    }
    // openssl pkeyutl over raw input with the given padding.
    static std::string pkeyutlSign(const std::string &in, const std::string &padding) {
        // The input goes to the file in, which pkeyutl signs with the requested padding mode. Like
        // dgstSign, this overwrites sig.
        writeFile(keys_->path("in"), in);
        sh("cd " + keys_->dir() + " && openssl pkeyutl -sign -inkey rsa.pem -pkeyopt rsa_padding_mode:" + padding +
           " -in in -out sig");
        return readFile(keys_->path("sig"));
    }
    static std::string data() { return readFile(keys_->path("data")); }
    static Keys *keys_;
    static EVP_PKEY *key_;
};
Keys *Rsa::keys_ = nullptr;
EVP_PKEY *Rsa::key_ = nullptr;

TEST_F(Rsa, DgstSignaturesForEveryDigestVerifyAndReportTheirKid) {
    // Each row pairs an openssl dgst digest with the kid topl reports for it, the matching
    // one-shot digest function and that function's output length.
    struct Case {
        const char *digest;
        int kid;
        int (*oneShot)(const unsigned char *, int, unsigned char *, int);
        int mdlen;
    } cases[] = {{"md5", 101, topl_md5, 16},
                 {"sha1", 102, topl_sha1, 20},
                 {"sha256", 103, topl_sha256, 32},
                 {"sha512", 104, topl_sha512, 64},
                 {"sha384", 105, topl_sha384, 48}};
    const std::string msg = data();
    for (const auto &c : cases) {
        const std::string sig = dgstSign(c.digest);
        // Every signature here is 256 bytes, the size of the key's modulus; the length checks in
        // the next test rely on that.
        ASSERT_EQ(sig.size(), 256u) << c.digest;
        // The kid pointer may be null. When it points at 0, verification fills in the kid found in
        // the signature. When it already holds a kid, that kid must match.
        EXPECT_EQ(topl_rsa_verify(key_, nullptr, u(msg), len(msg), u(sig), len(sig)), 0) << c.digest;
        int kid = 0;
        EXPECT_EQ(topl_rsa_verify(key_, &kid, u(msg), len(msg), u(sig), len(sig)), 0) << c.digest;
        EXPECT_EQ(kid, c.kid) << c.digest;
        kid = c.kid;
        EXPECT_EQ(topl_rsa_verify(key_, &kid, u(msg), len(msg), u(sig), len(sig)), 0) << c.digest;
        // The expected digest differs from the one in the signature.
        kid = c.kid == 102 ? 103 : 102;
        EXPECT_EQ(topl_rsa_verify(key_, &kid, u(msg), len(msg), u(sig), len(sig)), TOPL_ERR_DIGEST_MISMATCH)
            << c.digest;

        unsigned char md[64];
        // The digest is computed here and passed in directly. md has 64 bytes, so even the sha512
        // row fits.
        ASSERT_EQ(c.oneShot(u(msg), len(msg), md, sizeof md), c.mdlen);
        kid = 0;
        EXPECT_EQ(topl_rsa_verify_byDigest(key_, &kid, md, c.mdlen, u(sig), len(sig)), 0) << c.digest;
        EXPECT_EQ(kid, c.kid);
        // With no kid pointer, a digest with one flipped bit ends as TOPL_ERR_RSA_BAD_SIG.
        md[0] ^= 1;
        EXPECT_EQ(topl_rsa_verify_byDigest(key_, nullptr, md, c.mdlen, u(sig), len(sig)), TOPL_ERR_RSA_BAD_SIG);
        // Appending one byte changes the message digest, so the message form fails the same way.
        std::string other = msg + "!";
        EXPECT_EQ(topl_rsa_verify(key_, nullptr, u(other), len(other), u(sig), len(sig)), TOPL_ERR_RSA_BAD_SIG);
    }
}

TEST_F(Rsa, LengthAndKeyChecks) {
    const std::string msg = data(), sig = dgstSign("sha256");
    // The signature length must equal the 256-byte modulus: both 255 and 257 bytes are refused
    // with TOPL_ERR_RSA_SIG_LEN.
    EXPECT_EQ(topl_rsa_verify(key_, nullptr, u(msg), len(msg), u(sig), len(sig) - 1), TOPL_ERR_RSA_SIG_LEN);
    std::string longer = sig + "x";
    EXPECT_EQ(topl_rsa_verify(key_, nullptr, u(msg), len(msg), u(longer), len(longer)), TOPL_ERR_RSA_SIG_LEN);
    unsigned char sha1[20];
    topl_sha1(u(msg), len(msg), sha1, 20);
    // The signature and the expected kid 103 both name a 32-byte digest, but only 20 bytes are
    // supplied. That disagreement is reported as TOPL_ERR_DIGEST_MISMATCH.
    int kid = 103;
    EXPECT_EQ(topl_rsa_verify_byDigest(key_, &kid, sha1, 20, u(sig), len(sig)), TOPL_ERR_DIGEST_MISMATCH);

    // A freshly generated SM2 key is a valid key, but of the wrong type.
    EVP_PKEY *sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    EXPECT_EQ(topl_rsa_verify(sm2, nullptr, u(msg), len(msg), u(sig), len(sig)), TOPL_ERR_KEY_TYPE);
    EVP_PKEY_free(sm2);
    // A null key, a zero-length message and a null signature are each argument errors.
    EXPECT_EQ(topl_rsa_verify(nullptr, nullptr, u(msg), len(msg), u(sig), len(sig)), TCORE_ERR_ARG);
    EXPECT_EQ(topl_rsa_verify(key_, nullptr, u(msg), 0, u(sig), len(sig)), TCORE_ERR_ARG);
    EXPECT_EQ(topl_rsa_verify_byDigest(key_, nullptr, sha1, 20, nullptr, 256), TCORE_ERR_ARG);
    // Garbage of the right size that is not below the modulus / not PKCS#1.
    std::string junk(256, '\xFF');
    EXPECT_EQ(topl_rsa_verify(key_, nullptr, u(msg), len(msg), u(junk), len(junk)), TOPL_ERR_RSA_DECRYPT);
    // Even after the decryption failure, nothing is left on the OpenSSL error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// A block of type 02 is decrypted again without padding and compared whole.
TEST_F(Rsa, BlockTypeNot01IsRetriedWithoutPadding) {
    // The block is the same size as the modulus, and its leading zero byte keeps its value below
    // the modulus.
    std::string block(256, '\xAB');
    block[0] = 0x00;
    block[1] = 0x02;
    // The raw private-key operation on a chosen block (pkeyutl -sign refuses
    // inputs of modulus size; -decrypt without padding is the same operation).
    writeFile(keys_->path("in"), block);
    sh("cd " + keys_->dir() + " && openssl pkeyutl -decrypt -inkey rsa.pem -pkeyopt rsa_padding_mode:none -in in -out sig");
    const std::string sig = readFile(keys_->path("sig"));
    // The whole 256-byte block is passed as the digest. After type-01 unpadding fails, the raw
    // result is compared with it byte for byte, which is why this call succeeds.
    EXPECT_EQ(topl_rsa_verify_byDigest(key_, nullptr, u(block), len(block), u(sig), len(sig)), 0);
    // The retry shows only in the log, so the test searches g_log for the retry line.
    bool retried = false;
    for (const auto &l : g_log)
        if (l.find("openssl error [67567722] , try rsa decrypt with nopadding") != std::string::npos) retried = true;
    EXPECT_TRUE(retried);
    const std::string msg = data();
    // Against the real message's digest, the same signature no longer matches.
    EXPECT_EQ(topl_rsa_verify(key_, nullptr, u(msg), len(msg), u(sig), len(sig)), TOPL_ERR_RSA_BAD_SIG);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// A PKCS#1 block holding a bare digest (no DigestInfo).
TEST_F(Rsa, BareDigestBlocks) {
    const std::string msg = data();
    unsigned char sha1[20], sha256[32];
    topl_sha1(u(msg), len(msg), sha1, 20);
    topl_sha256(u(msg), len(msg), sha256, 32);
    // With pkcs1 padding, pkeyutl wraps the 20 bytes exactly as given, with no DigestInfo around
    // them.
    std::string sig = pkeyutlSign(std::string(reinterpret_cast<char *>(sha1), 20), "pkcs1");
    EXPECT_EQ(topl_rsa_verify(key_, nullptr, u(msg), len(msg), u(sig), len(sig)), 0);  // taken as SHA-1
    int kid = 0;
    EXPECT_EQ(topl_rsa_verify_byDigest(key_, &kid, sha1, 20, u(sig), len(sig)), 0);
    EXPECT_EQ(kid, 0);  // no DigestInfo: the pointer is left alone
    // A bare 32-byte digest fails when no kid is expected. An expected kid of 103 tells
    // verification which digest to compute, and then it passes.
    sig = pkeyutlSign(std::string(reinterpret_cast<char *>(sha256), 32), "pkcs1");
    EXPECT_EQ(topl_rsa_verify(key_, nullptr, u(msg), len(msg), u(sig), len(sig)), TOPL_ERR_RSA_BAD_SIG);
    kid = 103;
    EXPECT_EQ(topl_rsa_verify(key_, &kid, u(msg), len(msg), u(sig), len(sig)), 0);
    kid = 108;  // MD5+SHA-1 has no one-shot digest here
    EXPECT_EQ(topl_rsa_verify(key_, &kid, u(msg), len(msg), u(sig), len(sig)), TOPL_ERR_ALG);
}

TEST(RsaTables, IdsNidsAndLengths) {
    struct Case {
        // Each row is a kid, the nid it maps to in both directions, and its digest length. Kid 108
        // is reached only from a nid; its length is 36, which is 16 plus 20, and kid2nid refuses
        // it.
        int kid, nid, mdlen;
    } cases[] = {{101, 4, 16}, {102, 64, 20}, {103, 672, 32}, {104, 674, 64}, {105, 673, 48}};
    for (const auto &c : cases) {
        EXPECT_EQ(topl_rsa_kid2nid(c.kid), c.nid);
        EXPECT_EQ(topl_rsa_nid2kid(c.nid), c.kid);
        EXPECT_EQ(topl_rsa_kid2mdlen(c.kid), c.mdlen);
    }
    EXPECT_EQ(topl_rsa_nid2kid(114), 108);
    EXPECT_EQ(topl_rsa_kid2mdlen(108), 36);
    EXPECT_EQ(topl_rsa_kid2nid(108), TOPL_ERR_ALG);
    // Unknown values in any of the three lookups give TOPL_ERR_ALG.
    EXPECT_EQ(topl_rsa_kid2nid(110), TOPL_ERR_ALG);
    EXPECT_EQ(topl_rsa_nid2kid(6), TOPL_ERR_ALG);
    EXPECT_EQ(topl_rsa_kid2mdlen(100), TOPL_ERR_ALG);
}

TEST(RsaOneShot, OutputRules) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char out[40];
    memset(out, 0xEE, sizeof out);
    // A null output with size 0 returns the required length without hashing into anything.
    EXPECT_EQ(topl_sha256(abc, 3, nullptr, 0), 32);
    EXPECT_EQ(topl_sha256(abc, 3, out, 31), TCORE_ERR_BUFFER_SMALL);
    EXPECT_EQ(out[0], 0xEE);  // nothing written
    // With 40 bytes of room, 32 digest bytes are written and the remaining 8 are set to zero.
    EXPECT_EQ(topl_sha256(abc, 3, out, 40), 32);
    EXPECT_EQ(out[0], 0xBA);  // SHA-256("abc") = ba7816bf...
    EXPECT_EQ(out[39], 0);    // whole capacity cleared
    // A null input or a negative length is an argument error, while a zero-length input is
    // accepted, as the sha512 call shows.
    EXPECT_EQ(topl_md5(nullptr, 3, out, 40), TCORE_ERR_ARG);
    EXPECT_EQ(topl_sha1(abc, -1, out, 40), TCORE_ERR_ARG);
    EXPECT_EQ(topl_sha512(abc, 0, nullptr, 0), 64);
    EXPECT_EQ(topl_sha384(abc, 3, nullptr, 0), 48);
}

}  // namespace

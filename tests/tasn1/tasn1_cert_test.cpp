/*
 * Tests the certificate readers: turning DER, bare base64 or PEM text into DER, mapping the
 * keyUsage extension to a small kind code, and mapping the subject public key to a kid number.
 * Real certificates come from the shared Keys fixture, which is built once per suite and issued
 * with chosen -addext options. tlv, bin and fakeCert hand-build DER for cases a certificate tool
 * won't produce. The later tests truncate or randomly corrupt certificates inside exactly sized
 * heap copies, so a sanitizer build catches any read past the end.
 */
#include "tasn1.h"
#include "tcore_errors.h"

#include "cert_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

using cert_fixture::Keys;
using cert_fixture::pemBody;
using cert_fixture::pemToDer;

// Short-form TLV builder for hand-made structures.
std::string tlv(unsigned char tag, const std::string &content) {
    // Only the short length form is written: the size is cast to one octet, so content is expected
    // to stay below 128 bytes.
    std::string s(1, static_cast<char>(tag));
    s += static_cast<char>(content.size());
    return s + content;
}
std::string bin(std::initializer_list<int> b) {
    std::string s;
    // Each int is cast to a single char, so callers pass values from 0 to 255.
    for (int v : b) s += static_cast<char>(v);
    return s;
}

// A skeleton version-3 certificate whose subjectPublicKeyInfo carries `alg`.
std::string fakeCert(const std::string &alg) {
    // The tbs holds a [0] version wrapper with INTEGER 2, a serial INTEGER, four empty SEQUENCEs,
    // and then the key SEQUENCE made of alg followed by an empty BIT STRING. That puts the key at
    // the seventh element.
    std::string tbs = tlv(0xA0, bin({0x02, 0x01, 0x02})) + bin({0x02, 0x01, 0x01}) + tlv(0x30, "") +
                      tlv(0x30, "") + tlv(0x30, "") + tlv(0x30, "") + tlv(0x30, alg + bin({0x03, 0x01, 0x00}));
    // The certificate is wrapped twice: the outer SEQUENCE is the certificate and the inner one
    // the tbsCertificate. No signature fields follow.
    return tlv(0x30, tlv(0x30, tbs));
}

class Tasn1Cert : public ::testing::Test {
protected:
    // Keys is built once for the whole suite and shared by every test. TearDownTestSuite deletes
    // it.
    static void SetUpTestSuite() { keys_ = new Keys(); }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    static Keys *keys_;

    // The readers take a byte count rather than a NUL-terminated string, so the length is passed
    // explicitly as an int.
    static int kind(const std::string &text) { return tasn1_cert_getKeyUsageKind(text.data(), static_cast<int>(text.size())); }
    static int pubKid(const std::string &text) { return tasn1_cert_getPubKeyKid(text.data(), static_cast<int>(text.size())); }
    // Returns the reader's result. On success it copies the n bytes the reader allocated into
    // *der; in every case it releases the reader's buffer with free.
    static int toDer(const std::string &text, std::string *der) {
        // out starts as a non-null value so the failure branch can prove that the reader resets it
        // to nullptr rather than leaving it untouched.
        unsigned char *out = reinterpret_cast<unsigned char *>(1);
        int n = tasn1_cert_toDer(text.data(), static_cast<int>(text.size()), &out);
        if (n > 0) der->assign(reinterpret_cast<char *>(out), n);
        else EXPECT_EQ(out, nullptr);
        // On failure out is nullptr by then, which free accepts.
        free(out);
        return n;
    }
};
Keys *Tasn1Cert::keys_ = nullptr;

TEST_F(Tasn1Cert, ToDerAcceptsDerBase64AndPem) {
    std::string pem = keys_->cert("rsa.pem", "-addext keyUsage=digitalSignature");
    // This DER is the reference: raw DER, the base64 body and the full PEM must each yield these
    // same bytes and return their count.
    std::string der = pemToDer(pem);
    ASSERT_FALSE(der.empty());

    std::string out;
    EXPECT_EQ(toDer(der, &out), static_cast<int>(der.size()));
    EXPECT_EQ(out, der);
    out.clear();
    EXPECT_EQ(toDer(pemBody(pem), &out), static_cast<int>(der.size()));
    EXPECT_EQ(out, der);
    out.clear();
    EXPECT_EQ(toDer(pem, &out), static_cast<int>(der.size()));
    EXPECT_EQ(out, der);

    // Text before the marker and CR LF line ends.
    std::string crlf = "Subject: sealdesk\r\nnoise MMMM\r\n";
    // Inserts a CR before every LF, so each PEM line ends in CR LF. The prefix puts unrelated
    // text, including M characters, ahead of the begin marker.
    for (char c : pem) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    out.clear();
    EXPECT_EQ(toDer(crlf, &out), static_cast<int>(der.size()));
    EXPECT_EQ(out, der);

    // No NUL terminator needed: the text is read only within its length.
    auto *exact = static_cast<char *>(malloc(pem.size()));
    memcpy(exact, pem.data(), pem.size());
    unsigned char *buf = nullptr;
    EXPECT_EQ(tasn1_cert_toDer(exact, static_cast<int>(pem.size()), &buf), static_cast<int>(der.size()));
    free(buf);
    free(exact);
}

TEST_F(Tasn1Cert, ToDerRefusesBrokenText) {
    std::string pem = keys_->cert("rsa.pem", "");
    std::string body = pemBody(pem);
    // Keeps the begin marker and the body but drops everything from the END marker on.
    std::string endless = pem.substr(0, pem.find("-----END"));
    std::string out;
    struct Case {
        const char *what;
        std::string text;
        int code;
    } cases[] = {
        {"PEM without end marker", endless, TASN1_ERR_CERT},
        {"end marker before begin marker", "-----END CERTIFICATE-----\n" + endless, TASN1_ERR_CERT},
        {"no begin marker", "hello world", TASN1_ERR_CERT},
        {"markers without M", "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n", TASN1_ERR_CERT},
        {"base64 with junk", body.substr(0, 40) + "!@#$" + body.substr(44), -110004},
        {"base64 of bad length", body.substr(0, 41), TCORE_ERR_BUFFER_SMALL},
        {"single M", "M", TCORE_ERR_BUFFER_SMALL},
    };
    // The same out string is reused across cases. toDer only writes it on success, and on failure
    // it also checks that the output pointer came back null.
    for (const auto &c : cases) EXPECT_EQ(toDer(c.text, &out), c.code) << c.what;

    unsigned char *buf = nullptr;
    // A null text, a zero length and a null output pointer are each refused as argument errors.
    // The key readers check their arguments the same way.
    EXPECT_EQ(tasn1_cert_toDer(nullptr, 5, &buf), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_cert_toDer("M", 0, &buf), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_cert_toDer("M", 1, nullptr), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_cert_getKeyUsageKind(nullptr, 4), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_cert_getPubKeyKid("", 0), TCORE_ERR_ARG);
    // The key readers decode text the same way, so a PEM without an end marker fails for them just
    // as it does for toDer.
    EXPECT_EQ(kind(endless), TASN1_ERR_CERT);
    EXPECT_EQ(pubKid(endless), TASN1_ERR_CERT);
}

TEST_F(Tasn1Cert, KeyUsageKinds) {
    struct Case {
        const char *usage;  // -addext value, empty: no keyUsage extension
        int kind;
    } cases[] = {
        {"keyUsage=digitalSignature,nonRepudiation", 1},  // 0xC0
        {"keyUsage=keyEncipherment,dataEncipherment", 2},  // 0x30
        {"keyUsage=digitalSignature,dataEncipherment", 0},  // 0x90
        {"keyUsage=critical,digitalSignature", 1},
        {"keyUsage=keyCertSign", TASN1_ERR_CERT},          // 0x04
        {"keyUsage=digitalSignature,decipherOnly,keyAgreement", 1},  // two octets
        {"basicConstraints=CA:FALSE", 0},                 // other extensions only
        {"", 0},                                          // no extensions at all
    };
    for (const auto &c : cases) {
        // An empty usage passes no -addext at all, so the certificate carries no extensions.
        std::string addext = *c.usage ? std::string("-addext ") + c.usage : "";
        std::string pem = keys_->cert("rsa.pem", addext);
        std::string der = pemToDer(pem);
        // Each case is checked in all three input forms, and the forms must agree.
        EXPECT_EQ(kind(pem), c.kind) << c.usage << " (PEM)";
        EXPECT_EQ(kind(der), c.kind) << c.usage << " (DER)";
        EXPECT_EQ(kind(pemBody(pem)), c.kind) << c.usage << " (base64)";
    }
    // SM2 certificates read the same way.
    EXPECT_EQ(kind(keys_->cert("sm2.pem", "-addext keyUsage=nonRepudiation,digitalSignature")), 1);
}

TEST_F(Tasn1Cert, PublicKeyKind) {
    const std::string ext = "-addext basicConstraints=CA:FALSE";  // makes a version 3 certificate
    // An RSA key reads as 201 whether it is given as PEM or as DER.
    EXPECT_EQ(pubKid(keys_->cert("rsa.pem", ext)), 201);
    EXPECT_EQ(pubKid(pemToDer(keys_->cert("rsa.pem", ext))), 201);
    EXPECT_EQ(pubKid(keys_->cert("sm2.pem", ext)), 210);
    EXPECT_EQ(pubKid(keys_->cert("p256.pem", ext)), TASN1_ERR_CERT);  // EC, but not the SM2 curve
    // A version 1 certificate (no extensions, no version field) has its key
    // at another index: it is not classified.
    EXPECT_EQ(pubKid(keys_->cert("rsa.pem", "")), TASN1_ERR_CERT);

    // A complete OBJECT IDENTIFIER TLV. The calls below wrap it into the AlgorithmIdentifier
    // SEQUENCE, with and without a following NULL.
    const std::string rsaOid = bin({0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01});
    // With the NULL parameter present, the hand-made skeleton is classified the same as the real
    // RSA certificate.
    EXPECT_EQ(pubKid(fakeCert(tlv(0x30, rsaOid + bin({0x05, 0x00})))), 201);
    EXPECT_EQ(pubKid(fakeCert(tlv(0x30, rsaOid))), TASN1_ERR_CERT);  // NULL parameter omitted
}

// Cut certificates at every length: the readers must fail cleanly and never
// read past the (exactly sized) buffer.
TEST_F(Tasn1Cert, TruncatedCertificates) {
    // For the full certificate the known answers are kind 1 and kid 210; the loop below checks
    // every shorter prefix against them.
    std::string der = pemToDer(keys_->cert("sm2.pem", "-addext keyUsage=digitalSignature"));
    ASSERT_GT(der.size(), 100u);
    // Every proper prefix, from one byte up to one short of the whole, is copied into a block of
    // exactly n bytes.
    for (size_t n = 1; n < der.size(); ++n) {
        auto *buf = static_cast<char *>(malloc(n));
        memcpy(buf, der.data(), n);
        int k = tasn1_cert_getKeyUsageKind(buf, static_cast<int>(n));
        int p = tasn1_cert_getPubKeyKid(buf, static_cast<int>(n));
        // A prefix can still contain everything a reader needs, so the full answer is accepted
        // alongside TASN1_ERR_CERT. No other value is accepted.
        EXPECT_TRUE(k == TASN1_ERR_CERT || k == 1) << n;
        EXPECT_TRUE(p == TASN1_ERR_CERT || p == 210) << n;
        free(buf);
    }
}

// Walks every constructed element it can reach; every item must lie inside
// the buffer it was read from.
void walk(const unsigned char *tlv, int room, int depth, int *visited) {
    // The depth limit and the shared visited counter bound the recursion, because corrupted input
    // can nest deeply or hold many children.
    if (depth > 8 || ++*visited > 5000) return;
    // A broken header makes getSize return a negative code, and the loop then runs zero times.
    int n = tasn1_sequence_decode_getSize(tlv, room);
    for (int i = 0; i < n; ++i) {
        tasn1_item child{};
        if (tasn1_sequence_decode_getTLV(tlv, room, i, &child) != 0) return;
        ASSERT_GE(child.bytes, tlv);
        ASSERT_LE(child.bytes + child.length, tlv + room);
        // Recursion enters SEQUENCE, SET, and any tag of 0xA0 or above, the same tags the sequence
        // reader accepts as constructed. child holds a full TLV, so its bytes and length are
        // passed straight down.
        if (child.tag == 0x30 || child.tag == 0x31 || child.tag >= 0xA0) walk(child.bytes, child.length, depth + 1, visited);
    }
}

// Random corruption of a real certificate: no crash, no read outside the
// exactly sized copy (the sanitizer build checks), only defined results.
TEST_F(Tasn1Cert, RandomlyCorruptedCertificates) {
    const std::string der = pemToDer(keys_->cert("rsa.pem", "-addext keyUsage=digitalSignature"));
    // The fixed seed makes every run use the same 3000 corruptions.
    std::mt19937 rng(42);
    for (int round = 0; round < 3000; ++round) {
        std::string m = der;
        // One to four random positions are overwritten. Every third round the copy is also cut to
        // a random length between 1 and its size.
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<char>(rng());
        if (round % 3 == 0) m.resize(1 + rng() % m.size());
        auto *buf = static_cast<char *>(malloc(m.size()));
        memcpy(buf, m.data(), m.size());
        int k = tasn1_cert_getKeyUsageKind(buf, static_cast<int>(m.size()));
        int p = tasn1_cert_getPubKeyKid(buf, static_cast<int>(m.size()));
        // Only the ranges are checked: the kind is at most 2, and the kid is negative or one of
        // the two kids that real keys give.
        EXPECT_LE(k, 2) << round;
        EXPECT_TRUE(p < 0 || p == 201 || p == 210) << round;
        int visited = 0;
        walk(reinterpret_cast<unsigned char *>(buf), static_cast<int>(m.size()), 0, &visited);
        unsigned char *out = nullptr;
        // toDer is run only for its memory behaviour. Any buffer it returns is freed.
        int n = tasn1_cert_toDer(buf, static_cast<int>(m.size()), &out);
        if (n > 0) free(out);
        free(buf);
    }
}

}  // namespace

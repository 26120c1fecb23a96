// Parsing SignedData from other producers (the openssl CLI) and hand-built
// edge cases: content, signer certificate, other certificates, ids.
#include <openssl/x509.h>

#include <cstdlib>

#include "p7_util.h"
#include "tasn1_p7sign.h"
#include "topl_p7sign.h"
#include "topl_sm2.h"

using namespace p7test;

namespace {

// The message content for every test here; the fixture writes it to content.bin, and the trailing
// newline is kept as is because cmsSign passes -binary.
const Bytes kContent = toBytes("openssl made this message\n");

// Each test gets a fresh work folder in which content.bin holds kContent, so cmsSign always has
// its input file.
class P7Parse : public P7Fixture {
protected:
    // start must run before any cmsSign call; without it the openssl command has no content.bin to
    // read.
    void SetUp() override { start(kContent); }

    // openssl cms -sign with signed attributes; extra certificates from -certfile.
    Bytes cmsSign(const std::string &md, bool attached, bool extraCert) {
        // The output always goes to m.der in the work folder, so each call overwrites the previous
        // message.
        std::string cmd = "openssl cms -sign -binary -in " + path("content.bin") + " -signer " + fixture("rsa.pem") +
                          " -inkey " + fixture("rsa.key") + " -md " + md + " -outform DER -out " + path("m.der");
        // Without -nodetach openssl leaves the content out and the message is detached.
        if (attached) cmd += " -nodetach";
        // The certificate from -certfile becomes the one other certificate that OpensslCmsMessages
        // expects as certs[0].
        if (extraCert) cmd += " -certfile " + fixture("rsa2.pem");
        int rc = -1;
        std::string log = sh(cmd, &rc);
        // EXPECT rather than ASSERT because a fatal gtest assertion cannot be used in a method
        // that returns a value; a failed command is recorded and the method still reads m.der.
        EXPECT_EQ(rc, 0) << cmd << "\n" << log;
        return toBytes(sealdesk_test::readFile(path("m.der")));
    }

};

// The C API takes int lengths; info is filled and 0 or a negative code comes back.
int parse(const Bytes &m, topl_p7_info *info) { return topl_p7_parse(m.data(), static_cast<int>(m.size()), info); }

// A message from the library encoder around `certs` (the SignedData's
// certificate list replaced) and a SignerInfo for rsa.pem.
Bytes withCertificates(const std::vector<Bytes> &certs, const Bytes &content = kContent) {
    // The SignerInfo names rsa.pem by its issuer and serial, whatever the certificate list holds.
    const Bytes signer = certDer("rsa.pem");
    // With no signed attributes in the SignerInfo, the signature is made over the content itself.
    const Bytes sig = sign("rsa.key", EVP_sha256(), content);
    // Fields in order: version, issuerAndSerial, digest algorithm, signature algorithm, and the
    // signature as an OCTET STRING.
    Bytes si = seq({Bytes{0x02, 0x01, 0x01}, issuerAndSerial(signer), algNull("2.16.840.1.101.3.4.2.1"),
                    algNull("1.2.840.113549.1.1.1"), tlv(0x04, sig)});
    // The certificates go in exactly as given, so tests control their order, duplicates and count.
    return signedData(algNull("2.16.840.1.101.3.4.2.1"), &content, certs, si);
}

}  // namespace

// openssl cms messages (signed attributes; SHA-256 and SHA-1; attached and
// detached; with a second certificate): content, signer certificate, the
// other certificates and the ids come out right, as DER and as base64.
TEST_F(P7Parse, OpensslCmsMessages) {
    // DER forms, so the parser's output can be compared byte for byte.
    const Bytes signer = certDer("rsa.pem"), second = certDer("rsa2.pem");
    struct Case {
        const char *md;
        int kid;
        bool attached;
    } cases[] = {{"sha256", 103, true}, {"sha1", 102, true}, {"sha256", 103, false}, {"sha1", 102, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.md) + (c.attached ? " attached" : " detached"));
        Bytes m = cmsSign(c.md, c.attached, true);
        ASSERT_FALSE(m.empty());
        // make_unique value-initialises the struct, so every field starts zero or null before
        // parsing.
        auto info = std::make_unique<topl_p7_info>();
        ASSERT_EQ(parse(m, info.get()), 0);
        EXPECT_EQ(info->digestKid, c.kid);
        // The same signature id in all four cases, because only the digest changes.
        EXPECT_EQ(info->signKid, 201);
        EXPECT_NE(info->signedAttrs, nullptr);
        // signedAttrs points at the [0] tag itself, not past it.
        EXPECT_EQ(info->signedAttrs[0], 0xA0);
        EXPECT_EQ(info->nsign, 256);
        // ASSERT so the following comparison never reads past nsignCert octets.
        ASSERT_EQ(info->nsignCert, static_cast<int>(signer.size()));
        EXPECT_EQ(Bytes(info->signCert, info->signCert + info->nsignCert), signer);
        // The signer certificate is not counted among certs; of the two certificates sent, only
        // rsa2.pem remains.
        ASSERT_EQ(info->ncerts, 1);
        EXPECT_EQ(Bytes(info->certs[0], info->certs[0] + info->ncertsLen[0]), second);

        const std::string b64 = base64(m);
        for (int asText = 0; asText < 2; asText++) {
            // Each extraction is run once on the DER and once on its base64 text.
            const unsigned char *p = asText ? reinterpret_cast<const unsigned char *>(b64.data()) : m.data();
            int n = asText ? static_cast<int>(b64.size()) : static_cast<int>(m.size());
            // The room is 8 octets larger than the content and pre-filled with 0xEE, so the checks
            // below show the call zeroes what it does not fill.
            Bytes out(kContent.size() + 8, 0xEE);
            int rc = topl_p7sign_parseData(p, n, out.data(), static_cast<int>(out.size()));
            if (c.attached) {
                ASSERT_EQ(rc, static_cast<int>(kContent.size()));
                EXPECT_EQ(Bytes(out.begin(), out.begin() + rc), kContent);
                EXPECT_EQ(out[rc], 0) << "room is zero-filled";
            } else {
                // A detached message yields length 0 and still leaves the whole room zeroed.
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(out, Bytes(out.size(), 0));
            }
            const std::string certText = base64(signer);
            // A null buffer asks for the length; the text has no terminator, so exactly tl octets
            // are given back.
            int tl = topl_p7sign_parseSignCert(p, n, nullptr, 0);
            ASSERT_EQ(tl, static_cast<int>(certText.size()));
            std::string text(tl, '\0');
            EXPECT_EQ(topl_p7sign_parseSignCert(p, n, text.data(), tl), tl);
            EXPECT_EQ(text, certText);
            // The test takes ownership of the returned certificate through X509Ptr.
            X509Ptr x(topl_p7sign_getSignCert(p, n));
            X509Ptr expect(loadCert("rsa.pem"));
            ASSERT_NE(x, nullptr);
            // X509_cmp returning 0 means the two certificates are the same.
            EXPECT_EQ(X509_cmp(x.get(), expect.get()), 0);
        }
    }
}

// Output rooms: too small gives -10003; no buffer gives the length.
TEST_F(P7Parse, OutputRooms) {
    Bytes m = cmsSign("sha256", true, false);
    const int n = static_cast<int>(m.size());
    const int clen = static_cast<int>(kContent.size());
    // No buffer and zero room give the content length without writing anything.
    EXPECT_EQ(topl_p7sign_parseData(m.data(), n, nullptr, 0), clen);
    Bytes small(clen - 1);
    // One octet short of the content is refused.
    EXPECT_EQ(topl_p7sign_parseData(m.data(), n, small.data(), clen - 1), -10003);
    Bytes exact(clen);
    // Exactly the content length is enough; no terminator is written.
    EXPECT_EQ(topl_p7sign_parseData(m.data(), n, exact.data(), clen), clen);
    EXPECT_EQ(exact, kContent);

    int tl = topl_p7sign_parseSignCert(m.data(), n, nullptr, 0);
    ASSERT_GT(tl, 0);
    // The length is a multiple of 4 because the base64 is padded.
    EXPECT_EQ(tl % 4, 0);
    std::string text(tl - 1, '\0');
    EXPECT_EQ(topl_p7sign_parseSignCert(m.data(), n, text.data(), tl - 1), -10003);
}

// The library's detached form parses as a message without content.
TEST_F(P7Parse, LibraryDetachedFormHasNoContent) {
    // The library encoder takes the certificate as PEM text, not DER.
    const std::string pem = fileText(fixture("rsa.pem"));
    const Bytes sig = sign("rsa.key", EVP_sha1(), kContent);
    unsigned char *out = nullptr;
    // 102 is the SHA-1 id, matching the digest used for sig.
    int n = tasn1_p7sign_encode_detach(102, pem.data(), static_cast<int>(pem.size()), sig.data(),
                                       static_cast<int>(sig.size()), &out);
    // The encoder allocates out; it is released with free at the end.
    ASSERT_GT(n, 0);
    auto info = std::make_unique<topl_p7_info>();
    EXPECT_EQ(topl_p7_parse(out, n, info.get()), 0);
    EXPECT_EQ(info->content, nullptr);
    EXPECT_EQ(info->ncontent, 0);
    // The encoder signs the content directly, so there are no signed attributes.
    EXPECT_EQ(info->signedAttrs, nullptr);
    EXPECT_EQ(info->digestKid, 102);
    EXPECT_EQ(topl_p7sign_parseData(out, n, nullptr, 0), 0);
    free(out);
}

// Certificates: only the first 256 are examined; the signer is found by its
// serial number alone, and a later match replaces an earlier one.
TEST_F(P7Parse, CertificateSelection) {
    const Bytes signer = certDer("rsa.pem"), other = certDer("rsa2.pem"), twin = certDer("twin.pem");
    auto info = std::make_unique<topl_p7_info>();

    // 300 copies of rsa2.pem, so the list runs past the 256 that are examined.
    std::vector<Bytes> many(300, other);
    many[10] = signer;
    Bytes m = withCertificates(many);
    ASSERT_EQ(parse(m, info.get()), 0);
    EXPECT_EQ(info->nsignCert, static_cast<int>(signer.size()));
    // 256 examined minus the one signer certificate leaves 255 others.
    EXPECT_EQ(info->ncerts, 255);
    EXPECT_EQ(topl_p7sign_verify(m.data(), static_cast<int>(m.size()), nullptr, 0, 1), 0);

    many[10] = other;
    many[280] = signer;  // beyond the examined 256
    m = withCertificates(many);
    // info still holds pointers from the previous parse, so these checks also show parse resets
    // signCert and ncerts.
    ASSERT_EQ(parse(m, info.get()), 0);
    EXPECT_EQ(info->signCert, nullptr);
    // All 256 examined are others; the signer at index 280 is never reached.
    EXPECT_EQ(info->ncerts, 256);
    // The same code as the no-match case below: no signer certificate to verify with.
    EXPECT_EQ(topl_p7sign_verify(m.data(), static_cast<int>(m.size()), nullptr, 0, 1), -151303);

    // Serials that differ from the signer's: no signer certificate.
    m = withCertificates({other});
    ASSERT_EQ(parse(m, info.get()), 0);
    EXPECT_EQ(info->signCert, nullptr);
    // Mode 0 accepts the content inside or outside the message.
    EXPECT_EQ(topl_p7sign_verify(m.data(), static_cast<int>(m.size()), nullptr, 0, 0), -151303);
    EXPECT_EQ(topl_p7sign_getSignCert(m.data(), static_cast<int>(m.size())), nullptr);

    // No certificates at all.
    m = withCertificates({});
    ASSERT_EQ(parse(m, info.get()), 0);
    EXPECT_EQ(info->signCert, nullptr);
    EXPECT_EQ(info->ncerts, 0);

    // Same serial, other issuer: the serial alone decides, the later one wins.
    m = withCertificates({signer, twin});
    ASSERT_EQ(parse(m, info.get()), 0);
    EXPECT_EQ(Bytes(info->signCert, info->signCert + info->nsignCert), twin);
    // Both certificates matched the serial, so neither is counted among the others: ncerts is 0.
    EXPECT_EQ(info->ncerts, 0);
    // twin.pem wins but did not make the signature, so verification fails.
    EXPECT_LT(topl_p7sign_verify(m.data(), static_cast<int>(m.size()), nullptr, 0, 1), 0);
    m = withCertificates({twin, signer});
    ASSERT_EQ(parse(m, info.get()), 0);
    EXPECT_EQ(Bytes(info->signCert, info->signCert + info->nsignCert), signer);
    EXPECT_EQ(topl_p7sign_verify(m.data(), static_cast<int>(m.size()), nullptr, 0, 1), 0);
}

// Malformed and unsupported messages are refused with their codes; every
// truncation of a good message is refused or parsed without reading past it.
TEST_F(P7Parse, Refusals) {
    auto info = std::make_unique<topl_p7_info>();
    const Bytes good = withCertificates({certDer("rsa.pem")});
    const Bytes signer = certDer("rsa.pem");
    // A dummy signature is enough, since these cases are only parsed, never verified.
    const Bytes sig(256, 0x11);
    // `middle` takes the slot between digest and signature algorithms, where signed attributes go.
    auto siWith = [&](const Bytes &digestAlg, const Bytes &middle) {
        return seq({Bytes{0x02, 0x01, 0x01}, issuerAndSerial(signer), digestAlg, middle,
                    algNull("1.2.840.113549.1.1.1"), tlv(0x04, sig)});
    };
    // An AlgorithmIdentifier with NULL parameters, reused as the digest algorithm in several
    // cases.
    const Bytes sha1 = algNull("1.3.14.3.2.26");
    struct Case {
        const char *what;
        Bytes msg;
        int expected;
    } cases[] = {
        {"base64 text", toBytes("MIIB"), -10004},
        {"three children", seq({oid("1.2.840.113549.1.7.2"), tlv(0xA0, seq({})), Bytes{0x05, 0x00}}), -151101},
        {"one child", seq({oid("1.2.840.113549.1.7.2")}), -151101},
        {"SignedData of 3 children",
         seq({oid("1.2.840.113549.1.7.2"), tlv(0xA0, seq({Bytes{2, 1, 1}, set({sha1}), seq({})}))}), -151101},
        {"not DER", Bytes{0x04, 0x03, 0x61, 0x62, 0x63}, -151101},
        {"unknown digest OID",
         signedData(sha1, &kContent, {}, seq({Bytes{2, 1, 1}, issuerAndSerial(signer), algNull("1.2.3.4"),
                                               algNull("1.2.840.113549.1.1.1"), tlv(0x04, sig)})),
         -150050},
        {"unknown signature OID",
         signedData(sha1, &kContent, {}, seq({Bytes{2, 1, 1}, issuerAndSerial(signer), sha1, algNull("1.2.3.4"),
                                               tlv(0x04, sig)})),
         -150050},
        {"empty signed attributes", signedData(sha1, &kContent, {}, siWith(sha1, Bytes{0xA0, 0x00})), -151314},
        {"serial not an INTEGER",
         signedData(sha1, &kContent, {}, seq({Bytes{2, 1, 1}, seq({seq({}), Bytes{0x04, 0x01, 0x01}}), sha1,
                                               algNull("1.2.840.113549.1.1.1"), tlv(0x04, sig)})),
         -151101},
        {"certificate not readable", signedData(sha1, &kContent, {seq({Bytes{2, 1, 1}})}, siWith(sha1, sha1)),
         -151101},
    };
    // Every case reuses the same info object.
    for (const Case &c : cases) EXPECT_EQ(parse(c.msg, info.get()), c.expected) << c.what;
    // A null pointer or a zero length is refused before any decoding.
    EXPECT_EQ(topl_p7_parse(nullptr, 10, info.get()), -10002);
    EXPECT_EQ(topl_p7_parse(good.data(), 0, info.get()), -10002);
    EXPECT_EQ(topl_p7sign_parseData(nullptr, 10, nullptr, 0), -10002);

    // Truncations, each in a buffer of exactly that length (the sanitizer
    // build catches any read past it).
    for (size_t len = 1; len < good.size(); len += (len < 64 ? 1 : 37)) {
        // A separate vector of exactly len octets, so any read past the end lands outside its
        // allocation.
        Bytes cut(good.begin(), good.begin() + len);
        int rc = parse(cut, info.get());
        // Every prefix tried is refused by both parse and verify.
        EXPECT_LT(rc, 0) << "length " << len;
        EXPECT_LT(topl_p7sign_verify(cut.data(), static_cast<int>(len), nullptr, 0, 0), 0);
    }
}

// A SignerInfo with unsigned attributes [1] still yields its signature.
TEST_F(P7Parse, UnsignedAttributesAreSkipped) {
    const Bytes signer = certDer("rsa.pem");
    const Bytes sig = sign("rsa.key", EVP_sha256(), kContent);
    const Bytes unsignedAttrs = attribute("1.2.840.113549.1.9.6", seq({Bytes{2, 1, 5}}));
    // The unsigned attributes follow the signature under tag [1].
    Bytes si = seq({Bytes{0x02, 0x01, 0x01}, issuerAndSerial(signer), algNull("2.16.840.1.101.3.4.2.1"),
                    algNull("1.2.840.113549.1.1.1"), tlv(0x04, sig), tlv(0xA1, unsignedAttrs)});
    Bytes m = signedData(algNull("2.16.840.1.101.3.4.2.1"), &kContent, {signer}, si);
    auto info = std::make_unique<topl_p7_info>();
    ASSERT_EQ(parse(m, info.get()), 0);
    // The signature comes back intact although more fields follow it.
    EXPECT_EQ(Bytes(info->sign, info->sign + info->nsign), sig);
    EXPECT_EQ(topl_p7sign_verify(m.data(), static_cast<int>(m.size()), nullptr, 0, 1), 0);
}

// Signing with every key store, every signature checked by the openssl
// command line: raw RSA with `openssl dgst -verify`, raw SM2 with
// `openssl dgst -sm3 -verify -sigopt distid:1234567812345678`, PKCS#7 with
// `openssl cms -verify` (detached with -content).
#include "engine_fixture.h"

#include "topl_p7sign.h"
#include "zeb_acx_keystore.h"
#include "zeb_acx_sign.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace {

using engine_test::EngineTest;
using engine_test::quote;
using engine_test::unbase64;
using sealdesk_test::run;

// Registering the SM2 curve environment in a namespace-scope initializer runs it before main, so
// every test here sees it; gtest takes ownership of the object, and the pointer is kept only so
// the call has somewhere to go.
const auto *const kSm2Curve = ::testing::AddGlobalTestEnvironment(new engine_test::Sm2Curve);

using Selected = std::unique_ptr<zeb_acx_certinfo, void (*)(zeb_acx_certinfo *)>;

// Pairs an engine digest id with the name the openssl command line uses for the same digest, so
// one loop can sign with an id and verify with the matching `-md` option.
struct Digest {
    int kid;
    const char *name;  // openssl's
};
// The five ids 101 to 105 that RSA keys are tested with. Id 110 is left out because it is only
// passed to SM2 keys or to RSA tokens on purpose; SM2 verification ignores this table and always
// uses sm3.
const Digest kDigests[] = {
    {101, "md5"}, {102, "sha1"}, {103, "sha256"}, {104, "sha512"}, {105, "sha384"},
};

// The keys of the key stores, as a user chooses them: CN and token PIN.
struct Signer {
    // Subject CN that `entry()` looks the key up by after discovery.
    const char *cn;
    // Token PIN set on the selected record; null means the key sits in the store and no PIN is
    // set.
    const char *pin;  // null: store key
    // Picks the verification path: SM2 signatures are checked with sm3 and the default
    // distinguishing ID, RSA ones with the named digest.
    bool sm2;
};
const Signer kAlice = {"Alice Store", nullptr, false};
const Signer kCarol = {"Carol SM2", nullptr, true};
const Signer kDave = {"Dave SKF SM2", "12345678", true};
const Signer kErin = {"Erin SKF RSA", "12345678", false};
const Signer kSoftHsm = {"sign", "1234", false};
// Five signers, one per key-store kind. DigestsOfTheWrongSizeOrIdAreRefused counts exactly five
// start lines because of this count.
const Signer kEverySigner[] = {kAlice, kCarol, kDave, kErin, kSoftHsm};

// Adds helpers that pick a key, write its certificate and signatures to files under home(), and
// check them with the openssl command line. Every helper overwrites the same few file names, so
// their results must be used before the next helper runs.
class SignTest : public EngineTest {
protected:
    // alice and carol in the store, dave and erin on the software token,
    // the SoftHSM2 tokens.
    void everyStore() {
        // Two PFX files go into the store, two keys onto a software SKF token, and then the SKF
        // driver and the PKCS#11 module are registered. Each token is created before its driver is
        // registered.
        importPfx("alice");
        importPfx("carol");
        skfToken({"dave", "erin"});
        registerSkf("softskf", engine_test::skfDriver());
        p11Tokens();
        registerPkcs11("SoftHSM2", SOFTHSM2_MODULE);
    }

    // A fresh discovery and the selected record of this signer, its PIN set.
    Selected select(const Signer &s) {
        // An empty holder with the right deleter, so every early return still has a valid Selected
        // type; callers ASSERT_NE on it.
        Selected none(nullptr, zeb_acx_certinfo_freeSelected);
        int rc = 0;
        // Discovery runs again on each call so that keys imported or tokens changed since the last
        // select are seen; its return code is not checked here.
        discover(nullptr, &rc);
        // A CN that discovery did not find gives a null result without a test failure, so that a
        // caller can probe for it.
        zeb_acx_signcert *e = entry(s.cn);
        if (!e) return none;
        // Zero-initialized, so fields that fill does not set start null.
        zeb_acx_certinfo rec{};
        if (zeb_acx_certinfo_fill(e, &rec) != 0) {
            ADD_FAILURE() << "fill " << s.cn;
            return none;
        }
        // The selected record is owned by the returned holder and released with freeSelected when
        // the holder dies or is reassigned.
        Selected sel(zeb_acx_certinfo_select(&rec), zeb_acx_certinfo_freeSelected);
        // Only token signers get a PIN. A failing setPin is reported, but the record is still
        // returned so the test can go on.
        if (s.pin && zeb_acx_certinfo_setPin(sel.get(), s.pin) != 0) ADD_FAILURE() << "setPin";
        return sel;
    }

    std::string file(const std::string &name) const { return home() + "/" + name; }

    // The record's certificate (DER) and public key (PEM) as files.
    std::string publicKey(const zeb_acx_certinfo *rec) {
        // The record's cert field holds base64 DER, so it is decoded before openssl reads it as
        // DER.
        std::vector<unsigned char> der = unbase64(rec->cert);
        writeBytes("cert.der", der);
        // Overwrites cert.der and pub.pem on every call; the returned path is valid until the next
        // call.
        EXPECT_EQ(sealdesk_test::opensslPublicKeyOf(file("cert.der"), file("pub.pem"), true), 0);
        return file("pub.pem");
    }

    void writeBytes(const std::string &name, const std::vector<unsigned char> &b) {
        engine_test::writeFile(file(name), std::string(b.begin(), b.end()));
    }

    // True when openssl verifies the raw signature (base64) over data.
    bool rawVerifies(const zeb_acx_certinfo *rec, bool sm2, const char *md, const std::string &b64,
                     const std::string &data, std::string *out) {
        // The signature arrives as base64 text and openssl wants raw bytes, so it is decoded to
        // sig.bin first.
        writeBytes("sig.bin", unbase64(b64));
        engine_test::writeFile(file("data.bin"), data);
        // For SM2 the md argument is ignored: the command uses sm3 with distid 1234567812345678.
        // For RSA it uses `-<md>`, for example `-sha384` for id 105.
        std::string cmd = "openssl dgst -" + std::string(sm2 ? "sm3" : md) + " -verify " + quote(publicKey(rec)) +
                          (sm2 ? " -sigopt distid:1234567812345678" : "") + " -signature " + quote(file("sig.bin")) +
                          " " + quote(file("data.bin")) + " 2>&1";
        // A zero exit alone is not taken as proof; the output must also say Verified OK.
        return run(cmd, out) == 0 && out->find("Verified OK") != std::string::npos;
    }

    // True when openssl cms verifies the PKCS#7 (base64) and its content is
    // data (detached: given to it).
    bool cmsVerifies(const std::string &certB64, const std::string &p7b64, const std::string &data, bool detached,
                     std::string *out) {
        // -binary keeps the CRLF in the test data unchanged, and -noverify skips the chain check
        // because the test certificates have no trusted root.
        writeBytes("p7.der", unbase64(p7b64));
        engine_test::writeFile(file("data.bin"), data);
        // Removed first, so a content.out left by an earlier call cannot make a failed run compare
        // equal to data.
        std::filesystem::remove(file("content.out"));
        std::string cmd = "openssl cms -verify -binary -noverify -inform DER -in " + quote(file("p7.der")) +
                          (detached ? " -content " + quote(file("data.bin")) : "") + " -out " +
                          quote(file("content.out")) + " 2>&1";
        // Passes only if openssl exits 0 and the content it wrote back is byte for byte the signed
        // data, for detached messages too.
        bool ok = run(cmd, out) == 0 && engine_test::readFile(file("content.out")) == data;
        // The signer certificate the message carries is the record's.
        std::string certs;
        // Takes the first certificate the message carries, re-encodes it as DER and base64s it on
        // one line (-w0), so it can be compared as text with the record's cert field. A message
        // without a certificate gives an empty or garbage string and fails.
        run("openssl pkcs7 -inform DER -in " + quote(file("p7.der")) + " -print_certs -outform DER 2>&1 | "
            "openssl x509 -outform DER | base64 -w0",
            &certs);
        return ok && certs == certB64;
    }

    // True when the PKCS#7 (base64) is a good message of data by the
    // record's certificate. RSA: openssl cms -verify. SM2: openssl cms
    // checks SM2 signatures without the Z value (without signed attributes it
    // hands SM3 of the content to the key), so the message is taken apart
    // here and its signature checked with openssl dgst -sm3 over the data.
    bool p7Verifies(const std::string &certB64, const std::string &p7b64, const std::string &data, bool detached,
                    bool sm2, std::string *out) {
        // RSA messages go straight to openssl cms; only SM2 is taken apart by hand below.
        if (!sm2) return cmsVerifies(certB64, p7b64, data, detached, out);
        std::vector<unsigned char> der = unbase64(p7b64);
        topl_p7_info info;
        if (topl_p7_parse(der.data(), static_cast<int>(der.size()), &info) != 0) {
            *out = "does not parse";
            return false;
        }
        // A message without embedded content gives an empty string rather than reading through a
        // null pointer.
        std::string content(reinterpret_cast<const char *>(info.content), info.content ? info.ncontent : 0);
        std::vector<unsigned char> cert = unbase64(certB64);
        // Detached messages must carry no content at all; attached ones must carry exactly the
        // signed data.
        if (detached ? info.content != nullptr : content != data) {
            *out = "content";
            return false;
        }
        // The hand check below signs plain data, so it is only valid when there are no signed
        // attributes. The embedded certificate must equal the record's, and the digest id must be
        // 110.
        if (info.signedAttrs || std::vector<unsigned char>(info.signCert, info.signCert + info.nsignCert) != cert ||
            info.digestKid != 110) {
            *out = "signer";
            return false;
        }
        writeBytes("sig.bin", std::vector<unsigned char>(info.sign, info.sign + info.nsign));
        engine_test::writeFile(file("data.bin"), data);
        writeBytes("cert.der", cert);
        // The public key is taken from the expected certificate, the same one that was just
        // compared with the embedded one.
        if (sealdesk_test::opensslPublicKeyOf(file("cert.der"), file("pub.pem"), true) != 0) return false;
        return run("openssl dgst -sm3 -verify " + quote(file("pub.pem")) +
                       " -sigopt distid:1234567812345678 -signature " + quote(file("sig.bin")) + " " +
                       quote(file("data.bin")) + " 2>&1",
                   out) == 0 &&
               out->find("Verified OK") != std::string::npos;
    }

    // Digest of data with openssl's digest `md`.
    std::vector<unsigned char> digestOf(const char *md, const std::string &data) {
        engine_test::writeFile(file("data.bin"), data);
        run("openssl dgst -" + std::string(md) + " -binary " + quote(file("data.bin")) + " > " + quote(file("md.bin")));
        std::string d = engine_test::readFile(file("md.bin"));
        return std::vector<unsigned char>(d.begin(), d.end());
    }

    // e = SM3(Z || data) for the record's SM2 key with the default user ID,
    // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), made with
    // OpenSSL's SM2 curve and SM3.
    std::vector<unsigned char> sm2Digest(const zeb_acx_certinfo *rec, const std::string &data) {
        std::vector<unsigned char> der = unbase64(rec->cert);
        const unsigned char *p = der.data();
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
        BN_CTX *ctx = BN_CTX_new();
        // The sixth slot stays null so the free loop below can cover the array; bn[0] (p) is
        // fetched because the call needs it, but it is not part of Z.
        BIGNUM *bn[6] = {BN_new(), BN_new(), BN_new(), BN_new(), BN_new(), nullptr};  // p a b xG yG (xA yA)
        BIGNUM *xa = nullptr, *ya = nullptr;
        // ENTL is the bit length of the 16-byte ID: 16 × 8 = 128 = 0x0080, as two big-endian
        // bytes.
        std::string z = std::string("\x00\x80", 2) + "1234567812345678";
        // The public point is read as qx/qy parameters of the certificate's key; any failure here
        // is reported, but the loop below still runs.
        bool ok = x && g && EC_GROUP_get_curve(g, bn[0], bn[1], bn[2], ctx) == 1 &&
                  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), bn[3], bn[4], ctx) == 1 &&
                  EVP_PKEY_get_bn_param(X509_get0_pubkey(x), "qx", &xa) == 1 &&
                  EVP_PKEY_get_bn_param(X509_get0_pubkey(x), "qy", &ya) == 1;
        EXPECT_TRUE(ok);
        // Each of a, b, xG, yG, xA, yA is left-padded to 32 bytes. A value that could not be
        // fetched adds 32 zero bytes, so Z always has 2 + 16 + 6 × 32 = 210 bytes.
        for (BIGNUM *b : {bn[1], bn[2], bn[3], bn[4], xa, ya}) {
            unsigned char buf[32] = {0};
            if (b) BN_bn2binpad(b, buf, 32);
            z.append(reinterpret_cast<char *>(buf), 32);
        }
        for (BIGNUM *b : bn) BN_free(b);
        BN_free(xa);
        BN_free(ya);
        BN_CTX_free(ctx);
        EC_GROUP_free(g);
        X509_free(x);
        unsigned char zd[32], e[32];
        unsigned int n = 0;
        // Z is hashed first; e is then SM3 over that 32-byte Z followed by the data.
        EVP_Digest(z.data(), z.size(), zd, &n, EVP_sm3(), nullptr);
        std::string m = std::string(reinterpret_cast<char *>(zd), 32) + data;
        EVP_Digest(m.data(), m.size(), e, &n, EVP_sm3(), nullptr);
        return std::vector<unsigned char>(e, e + 32);
    }
};

// The signing API takes unsigned bytes and int lengths; these helpers cast std::string and vector
// sizes to match.
const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
int size(const std::string &s) { return static_cast<int>(s.size()); }
int size(const std::vector<unsigned char> &v) { return static_cast<int>(v.size()); }

// ---- raw signatures ------------------------------------------------------

TEST_F(SignTest, RsaKeysOfEveryStoreSignDataAndDigestsWithEveryDigest) {
    everyStore();
    const std::string data = "Raw RSA signatures: the page's data\n";
    for (const Signer &s : {kAlice, kErin, kSoftHsm}) {
        Selected sel = select(s);
        ASSERT_NE(sel, nullptr) << s.cn;
        for (const Digest &d : kDigests) {
            SCOPED_TRACE(std::string(s.cn) + " " + d.name);
            char out[ZEB_ACX_SIGN_OUT_SIZE];
            std::string text;
            int n = zeb_acx_sign(sel.get(), d.kid, bytes(data), size(data), out);
            // 344 = ceil(256 / 3) × 4 base64 characters for a 256-byte signature.
            ASSERT_EQ(n, 344) << log();  // 256 bytes of a 2048-bit key
            EXPECT_TRUE(rawVerifies(sel.get(), false, d.name, std::string(out, n), data, &text)) << text;

            // Signing openssl's digest of the same data must give a signature that verifies over
            // the data itself, the same as the data path does.
            std::vector<unsigned char> md = digestOf(d.name, data);
            n = zeb_acx_signHash(sel.get(), d.kid, md.data(), size(md), out);
            ASSERT_EQ(n, 344) << log();
            EXPECT_TRUE(rawVerifies(sel.get(), false, d.name, std::string(out, n), data, &text)) << text;
        }
        // A raw signature leaves the record as it was.
        EXPECT_NE(sel->certHandle, nullptr);
        // With a null output buffer the call still returns 344.
        EXPECT_EQ(zeb_acx_sign(sel.get(), 103, bytes(data), size(data), nullptr), 344);
    }
}

TEST_F(SignTest, Sm2KeysSignWithSm3WhateverTheDigest) {
    everyStore();
    // Only SM2 keys are used here; every digest id is tried and each signature is checked with
    // sm3.
    const std::string data = "Raw SM2 signatures";
    for (const Signer &s : {kCarol, kDave}) {
        Selected sel = select(s);
        ASSERT_NE(sel, nullptr) << s.cn;
        for (const Digest &d : kDigests) {
            SCOPED_TRACE(std::string(s.cn) + " " + d.name);
            char out[ZEB_ACX_SIGN_OUT_SIZE];
            std::string text;
            int n = zeb_acx_sign(sel.get(), d.kid, bytes(data), size(data), out);
            ASSERT_GT(n, 0) << log();
            EXPECT_TRUE(rawVerifies(sel.get(), true, "sm3", std::string(out, n), data, &text)) << text;
            // DER SEQUENCE { r, s }: 70 to 72 octets.
            std::vector<unsigned char> sig = unbase64(std::string(out, n));
            // 0x30 is the DER SEQUENCE tag; 8 octets is the least an r,s pair of one-byte integers
            // can take.
            EXPECT_EQ(sig.at(0), 0x30);
            EXPECT_GE(sig.size(), 8u);

            // The hash path is given e = SM3(Z || data) itself, and the result is still verified
            // over the data.
            std::vector<unsigned char> e = sm2Digest(sel.get(), data);
            n = zeb_acx_signHash(sel.get(), d.kid, e.data(), size(e), out);
            ASSERT_GT(n, 0) << log();
            EXPECT_TRUE(rawVerifies(sel.get(), true, "sm3", std::string(out, n), data, &text)) << text;
        }
    }
}

TEST_F(SignTest, DataIsTakenUpToItsFirstNulOnlyWithoutALength) {
    importPfx("alice");
    Selected sel = select(kAlice);
    // Seven bytes with a NUL at offset 3, so the two length modes give different signed content.
    const std::string withNul("abc\0XYZ", 7);
    char out[ZEB_ACX_SIGN_OUT_SIZE];
    std::string text;
    // With an explicit length all seven bytes are signed.
    int n = zeb_acx_sign(sel.get(), 103, bytes(withNul), size(withNul), out);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(rawVerifies(sel.get(), false, "sha256", std::string(out, n), withNul, &text)) << text;
    // With length 0 the data is read up to its first NUL, so the signature verifies over "abc".
    n = zeb_acx_sign(sel.get(), 103, bytes(withNul), 0, out);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(rawVerifies(sel.get(), false, "sha256", std::string(out, n), "abc", &text)) << text;
}

// ---- PKCS#7 ----------------------------------------------------------------

TEST_F(SignTest, Pkcs7OfDataFromEveryStoreVerifiesAttachedAndDetached) {
    everyStore();
    // The CRLF checks that the content comes back byte for byte.
    const std::string data = "PKCS#7 content\r\nline two";
    for (const Signer &s : kEverySigner) {
        for (int detached : {0, 1}) {
            SCOPED_TRACE(std::string(s.cn) + (detached ? " detached" : " attached"));
            // A fresh select for each message, so both the attached and the detached message start
            // from the same state.
            Selected sel = select(s);
            ASSERT_NE(sel, nullptr);
            std::string certB64 = sel->cert;
            // 8192 characters is taken as enough room for a base64 PKCS#7 carrying one
            // certificate.
            std::vector<char> out(8192);
            int n = zeb_acx_p7sign(sel.get(), 103, bytes(data), size(data), detached, out.data(), size(out));
            ASSERT_GT(n, 0) << log();
            std::string text;
            EXPECT_TRUE(p7Verifies(certB64, std::string(out.data(), n), data, detached, s.sm2, &text)) << text;
            // The record is left as it was: how long a selection lasts is
            // its holder's choice.
            EXPECT_NE(sel->certHandle, nullptr);
            // A second message from the same record must also succeed.
            EXPECT_GT(zeb_acx_p7sign(sel.get(), 103, bytes(data), size(data), detached, out.data(), size(out)), 0);
        }
    }
}

TEST_F(SignTest, Pkcs7OfADigestFromEveryStoreVerifiesAgainstTheData) {
    everyStore();
    const std::string data = "the document the page hashed";
    for (const Signer &s : kEverySigner) {
        SCOPED_TRACE(s.cn);
        Selected sel = select(s);
        ASSERT_NE(sel, nullptr);
        std::string certB64 = sel->cert;
        // RSA: SHA-256 from openssl; SM2: the value SM2 signs, SM3 over Z
        // and the data.
        std::vector<unsigned char> md = s.sm2 ? sm2Digest(sel.get(), data) : digestOf("sha256", data);
        char out[ZEB_ACX_P7HASH_OUT_SIZE];
        // Here the output buffer comes before the digest id; SM2 keys get 110 and RSA keys 103.
        int n = zeb_acx_p7signHash(sel.get(), out, s.sm2 ? 110 : 103, md.data(), size(md));
        ASSERT_GT(n, 0) << log();
        std::string text;
        // Only a digest was signed, so the message is always checked as detached against the data.
        EXPECT_TRUE(p7Verifies(certB64, std::string(out, n), data, true, s.sm2, &text)) << text;
    }
}

TEST_F(SignTest, Sm2Pkcs7FollowsTheUseQ7Switch) {
    everyStore();
    const std::string data = "SM2 PKCS#7";
    struct Case {
        const char *value;  // .reg value text; null: no value
        bool gmTypes;
    };
    // Only the string "1" turns on the SM2-specific message types. A DWORD 1, "11" and the longer
    // "1234" all leave it off, as does having no value at all.
    const Case cases[] = {
        {nullptr, false}, {"\"1\"", true}, {"\"0\"", false}, {"dword:00000001", false}, {"\"11\"", false},
        {"\"1234\"", false},  // longer than the 8 bytes read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        // The first case imports nothing; each later import replaces the value the previous case
        // wrote.
        if (c.value)
            regImport("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarn_P7Format]\r\n\"useQ7\"=" + std::string(c.value) + "\r\n");
        // The switch is read again on each call, so the new value is seen right away.
        EXPECT_EQ(zeb_acx_useQ7(), c.gmTypes ? 1 : 0);
        for (const Signer &s : {kCarol, kDave}) {
            for (int detached : {0, 1}) {
                SCOPED_TRACE(std::string(s.cn) + (detached ? " detached" : " attached"));
                Selected sel = select(s);
                ASSERT_NE(sel, nullptr);
                std::string certB64 = sel->cert;
                std::vector<char> out(8192);
                // Id 102 is given to SM2 keys on purpose: the message must still verify because it
                // is checked with SM3.
                int n = zeb_acx_p7sign(sel.get(), 102, bytes(data), size(data), detached, out.data(), size(out));
                ASSERT_GT(n, 0) << log();
                std::string p7(out.data(), n);
                std::string parsed;
                writeBytes("p7.der", unbase64(p7));
                run("openssl asn1parse -inform DER -in " + quote(file("p7.der")) + " 2>&1", &parsed);
                // SM2 signed data 1.2.156.10197.6.1.4.2.2 or PKCS#7 signedData.
                EXPECT_EQ(parsed.find("1.2.156.10197.6.1.4.2.2") != std::string::npos, c.gmTypes) << parsed;
                EXPECT_EQ(parsed.find(":pkcs7-signedData") != std::string::npos, !c.gmTypes) << parsed;
                std::string text;
                // Both forms must verify the same way.
                EXPECT_TRUE(p7Verifies(certB64, p7, data, detached, true, &text)) << text;
            }
        }
    }
}

// A token hashes data with the digests it knows and SHA-1 for the rest:
// the message names the digest the signature holds, so an RSA key asked for
// SM3 still gives a message that verifies.
TEST_F(SignTest, Pkcs7NamesTheDigestATokenReallyUsed) {
    everyStore();
    const std::string data = "an RSA token asked for SM3";
    for (const Signer &s : {kErin, kSoftHsm}) {
        SCOPED_TRACE(s.cn);
        Selected sel = select(s);
        ASSERT_NE(sel, nullptr);
        std::string certB64 = sel->cert;
        std::vector<char> out(8192);
        // An RSA token given id 110 must still produce a message that cms verifies, because the
        // message names the digest that was really used.
        int n = zeb_acx_p7sign(sel.get(), 110, bytes(data), size(data), 0, out.data(), size(out));
        ASSERT_GT(n, 0) << log();
        std::string text;
        EXPECT_TRUE(cmsVerifies(certB64, std::string(out.data(), n), data, false, &text)) << text;
    }
}

// ---- failures --------------------------------------------------------------

TEST_F(SignTest, ValidityIsCheckedBeforeAnyKeyStoreIsTouched) {
    // One private key serves for all four certificates; only the validity window and the CN
    // differ.
    sealdesk_test::Pkey key = sealdesk_test::readPrivateKey(mat("alice.key"));
    ASSERT_TRUE(key);
    struct Case {
        const char *name;
        long notBefore, notAfter;  // seconds from now
        int rc;
        int checkCode;
    };
    // Expired: valid from two hours ago to one hour ago. Future: valid from one hour from now to
    // two hours from now.
    const Case cases[] = {
        {"expired", -7200, -3600, ZEB_ACX_ERR_EXPIRED, -260035},
        {"future", 3600, 7200, ZEB_ACX_ERR_NOT_YET_VALID, -260034},
    };
    // Serials 0x50 to 0x53, one per certificate, so no two certificates share a serial.
    int serial = 0x50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sealdesk_test::CertFields certFields;
        certFields.subject = {{"CN", std::string("Store ") + c.name}};
        certFields.serial = {static_cast<uint8_t>(serial++)};
        certFields.notBeforeOffset = c.notBefore;
        certFields.notAfterOffset = c.notAfter;
        certFields.keyUsage = "digitalSignature";
        std::string storePem = sealdesk_test::toPem(sealdesk_test::makeCert(key.get(), certFields));
        // The token copy is the same certificate under another CN, so select can tell the store
        // key from the token key.
        certFields.subject = {{"CN", std::string("Token ") + c.name}};
        certFields.serial = {static_cast<uint8_t>(serial++)};
        std::string tokenPem = sealdesk_test::toPem(sealdesk_test::makeCert(key.get(), certFields));
        engine_test::writeFile(file(std::string(c.name) + ".crt"), storePem);
        engine_test::writeFile(file(std::string(c.name) + "-token.crt"), tokenPem);
        ASSERT_EQ(run("openssl pkcs12 -export -inkey " + quote(mat("alice.key")) + " -in " +
                      quote(file(std::string(c.name) + ".crt")) + " -out " + quote(file("v.p12")) + " -passout pass:pw"),
                  0);
        tool("sealdesk_cert", "import-pfx " + quote(file("v.p12")) + " --password pw");
    }
    tool("softskf", "create-device USBKEY1");
    // Three tries, fewer than the eight wrong-PIN signings below would use up if the PIN were ever
    // checked.
    tool("softskf", "create-app USBKEY1 APP1 --pin 12345678 --retries 3");
    for (const Case &c : cases)
        tool("softskf", "import USBKEY1 APP1 " + std::string(c.name) + " --key " + quote(mat("alice.key")) +
                            " --cert " + quote(file(std::string(c.name) + "-token.crt")));
    registerSkf("softskf", engine_test::skfDriver());

    const std::string data = "out of time";
    for (const Case &c : cases) {
        for (const char *where : {"Store ", "Token "}) {
            SCOPED_TRACE(std::string(where) + c.name);
            // A wrong PIN: three tries would lock the token if it were asked.
            Signer signer = {nullptr, "00000000", false};
            std::string cn = std::string(where) + c.name;
            signer.cn = cn.c_str();
            char out[ZEB_ACX_P7HASH_OUT_SIZE];
            std::vector<unsigned char> md = digestOf("sha256", data);
            // All four signing calls must fail the same way: data, hash, PKCS#7 of data, and
            // PKCS#7 of a hash.
            for (int op = 0; op < 4; op++) {
                Selected sel = select(signer);
                ASSERT_NE(sel, nullptr);
                int rc = op == 0   ? zeb_acx_sign(sel.get(), 103, bytes(data), size(data), out)
                         : op == 1 ? zeb_acx_signHash(sel.get(), 103, md.data(), size(md), out)
                         : op == 2 ? zeb_acx_p7sign(sel.get(), 103, bytes(data), size(data), 1, out, sizeof out)
                                   : zeb_acx_p7signHash(sel.get(), out, 103, md.data(), size(md));
                EXPECT_EQ(rc, c.rc) << op;
            }
            EXPECT_TRUE(logged("twcyt_cert_checkValidity fail " + std::to_string(c.checkCode))) << log();
        }
    }
    // Neither the store path nor the token path was ever reached.
    EXPECT_FALSE(logged(" use CSP")) << log();
    EXPECT_FALSE(logged(" use SKF")) << log();
    // The right PIN still verifies, so the token was never asked to check the wrong one.
    Selected sel = select({"Token expired", "12345678", false});
    int retry = 0;
    EXPECT_EQ(zeb_acx_certinfo_verifyPin(sel.get(), &retry), 0) << "the token counted tries";
}

TEST_F(SignTest, DigestsOfTheWrongSizeOrIdAreRefused) {
    everyStore();
    // 20 bytes is the size of a SHA-1 digest, so it does not fit SHA-256 or SM3.
    const std::vector<unsigned char> sha1(20, 0x11);
    for (const Signer &s : kEverySigner) {
        SCOPED_TRACE(s.cn);
        Selected sel = select(s);
        ASSERT_NE(sel, nullptr);
        char out[ZEB_ACX_P7HASH_OUT_SIZE];
        // 20 bytes named SHA-256 (and SM3 for SM2 keys, whatever the id).
        EXPECT_EQ(zeb_acx_signHash(sel.get(), 103, sha1.data(), size(sha1), out), ZEB_ACX_ERR_DIGEST_LEN) << log();
        // Ids outside the six are refused before anything is logged.
        for (int kid : {0, -1, 100, 106, 108, 111, 201}) {
            SCOPED_TRACE(kid);
            EXPECT_EQ(zeb_acx_signHash(sel.get(), kid, sha1.data(), size(sha1), out), ZEB_ACX_ERR_DIGEST_ID);
            EXPECT_EQ(zeb_acx_p7signHash(sel.get(), out, kid, sha1.data(), size(sha1)), ZEB_ACX_ERR_DIGEST_ID);
        }
        EXPECT_EQ(zeb_acx_p7signHash(sel.get(), out, 103, sha1.data(), size(sha1)), ZEB_ACX_ERR_DIGEST_LEN);
        // A refused request leaves the record able to sign.
        EXPECT_NE(sel->certHandle, nullptr);
    }
    // Only the DIGEST_LEN refusal at the signHash call writes a start line, once per signer, five
    // in all.
    EXPECT_EQ(loggedCount("zeb_acx_sign start"), 5u);  // one per signer: the id checks log nothing
    EXPECT_TRUE(logged("zeb_acx_sign twcyt_signctx_signHash failed -260007 (-3031)")) << log();
}

TEST_F(SignTest, ResultsLargerThanTheirBufferAreRefused) {
    p11Tokens();
    // Adds a token holding a 6160-bit key: 770-byte signatures, which are 1028 base64 characters.
    p11BigToken();
    registerPkcs11("SoftHSM2", SOFTHSM2_MODULE);
    const std::string data = "a 6160-bit key signs 770 bytes";
    const Signer big = {"Big Key", "2468", false};
    Selected sel = select(big);
    ASSERT_NE(sel, nullptr);
    char out[ZEB_ACX_SIGN_OUT_SIZE];
    std::vector<unsigned char> md = digestOf("sha256", data);
    EXPECT_EQ(zeb_acx_sign(sel.get(), 103, bytes(data), size(data), out), ZEB_ACX_ERR_OUT_SMALL) << log();
    // Unlike the 344-character case, a null buffer is refused here too, because the size check
    // comes first.
    EXPECT_EQ(zeb_acx_sign(sel.get(), 103, bytes(data), size(data), nullptr), ZEB_ACX_ERR_OUT_SMALL);
    EXPECT_EQ(zeb_acx_signHash(sel.get(), 103, md.data(), size(md), out), ZEB_ACX_ERR_OUT_SMALL);

    // The same key makes a PKCS#7 of it when the buffer is large enough:
    // exactly large enough (no room for a terminator) works, one byte less
    // does not, nor does a negative size.
    std::string certB64 = sel->cert;
    std::vector<char> p7(8192);
    // PKCS#7 takes an explicit buffer size, so the same key works when 8192 characters are given.
    int n = zeb_acx_p7sign(sel.get(), 103, bytes(data), size(data), 0, p7.data(), size(p7));
    ASSERT_GT(n, 0) << log();
    std::string text;
    EXPECT_TRUE(cmsVerifies(certB64, std::string(p7.data(), n), data, false, &text)) << text;
    for (int room : {n, n - 1, -1}) {
        SCOPED_TRACE(room);
        // The record is selected again for each size tried, so no earlier failure carries over.
        sel = select(big);
        // One byte more than the size given, filled with '#', so a write past the end would show;
        // max keeps the -1 case at a one-byte buffer.
        std::vector<char> exact(static_cast<size_t>(std::max(room, 0)) + 1, '#');
        int rc = zeb_acx_p7sign(sel.get(), 103, bytes(data), size(data), 0, exact.data(), room);
        // Room n returns n. Room n − 1 or a negative room is refused.
        EXPECT_EQ(rc, room == n ? n : ZEB_ACX_ERR_OUT_SMALL);
        if (room == n) {
            EXPECT_EQ(exact[static_cast<size_t>(n)], '#');  // nothing written past it
        }
    }
}

TEST_F(SignTest, TokensThatRefuseToSignGiveTheEngineCode) {
    everyStore();
    const std::string data = "refused";
    char out[ZEB_ACX_P7HASH_OUT_SIZE];
    struct Case {
        Signer signer;
        const char *setUp;  // softskf arguments, or null
        int p7;
        const char *logLine;
    };
    // Wrong PIN on SoftHSM, a wrong PIN twice on the SKF RSA token, and the SKF device removed
    // after selection, each with the log line it must give.
    const Case cases[] = {
        {{"sign", "9999", false}, nullptr, 0, "zeb_acx_sign tutil_pkcs11_sign failed -1007 (-160187)"},
        {{"sign", "9999", false}, nullptr, 1, "] tutil_pkcs11_sign failed -1007 (-160187)"},
        {{"Erin SKF RSA", "00000000", false}, nullptr, 0, "zeb_acx_sign tutil_skf_sign failed -160151 (-1007)"},
        {{"Erin SKF RSA", "00000000", false}, nullptr, 1, "] tutil_skf_sign failed -160151 (-1007)"},
        {{"Dave SKF SM2", "12345678", true}, "absent USBKEY1", 0, "zeb_acx_sign tutil_skf_sign failed -160144 (-1007)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.signer.cn) + (c.p7 ? " p7" : " raw"));
        Selected sel = select(c.signer);
        ASSERT_NE(sel, nullptr);
        // The device is removed only after select, so selection succeeds and the failure comes
        // from signing.
        if (c.setUp) tool("softskf", c.setUp);
        int rc = c.p7 ? zeb_acx_p7sign(sel.get(), 102, bytes(data), size(data), 0, out, sizeof out)
                      : zeb_acx_sign(sel.get(), 102, bytes(data), size(data), out);
        EXPECT_EQ(rc, ZEB_ACX_ERR_SIGN);
        EXPECT_TRUE(logged(c.logLine)) << log();
        // A PIN must never appear in the log, whether it is right or wrong.
        EXPECT_FALSE(logged(c.signer.pin)) << "a PIN in the log";
    }
    // The erin tries are used up by now (two wrong PINs and one more): locked.
    tool("softskf", "present USBKEY1");
    Selected sel = select({"Erin SKF RSA", "00000000", false});
    // This third wrong PIN uses up the three tries.
    EXPECT_EQ(zeb_acx_sign(sel.get(), 102, bytes(data), size(data), out), ZEB_ACX_ERR_SIGN);
    zeb_acx_certinfo_setPin(sel.get(), "12345678");
    // Even the right PIN is refused now, and the log shows a code different from the one a wrong
    // PIN gives.
    EXPECT_EQ(zeb_acx_sign(sel.get(), 102, bytes(data), size(data), out), ZEB_ACX_ERR_SIGN);
    EXPECT_TRUE(logged("zeb_acx_sign tutil_skf_sign failed -160153 (-1007)")) << log();
}

TEST_F(SignTest, ArgumentsAndRecordsThatCannotSign) {
    importPfx("alice");
    Selected sel = select(kAlice);
    ASSERT_NE(sel, nullptr);
    const unsigned char d[] = "x";
    const unsigned char md[20] = {0};
    char out[ZEB_ACX_P7HASH_OUT_SIZE];
    struct Case {
        const char *what;
        int rc;
        int want;
    };
    // The calls run while the array is built, in order and all on the same record, before any
    // check below.
    const Case cases[] = {
        {"sign, no record", zeb_acx_sign(nullptr, 102, d, 1, out), ZEB_ACX_ERR_ARG},
        {"sign, no data", zeb_acx_sign(sel.get(), 102, nullptr, 1, out), ZEB_ACX_ERR_ARG},
        {"sign, empty data", zeb_acx_sign(sel.get(), 102, reinterpret_cast<const unsigned char *>(""), 0, out),
         ZEB_ACX_ERR_ARG},
        {"signHash, no out", zeb_acx_signHash(sel.get(), 102, md, 20, nullptr), ZEB_ACX_ERR_ARG},
        {"signHash, no digest", zeb_acx_signHash(sel.get(), 102, nullptr, 20, out), ZEB_ACX_ERR_ARG},
        {"p7sign, no out", zeb_acx_p7sign(sel.get(), 102, d, 1, 0, nullptr, 10), ZEB_ACX_ERR_ARG},
        {"p7sign, no record", zeb_acx_p7sign(nullptr, 102, d, 1, 0, out, 10), ZEB_ACX_ERR_ARG},
        {"p7signHash, no out", zeb_acx_p7signHash(sel.get(), nullptr, 102, md, 20), ZEB_ACX_ERR_ARG},
        {"p7signHash, no record", zeb_acx_p7signHash(nullptr, out, 102, md, 20), ZEB_ACX_ERR_ARG},
    };
    for (const Case &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
    // Length 0 with data "" means empty data after the NUL rule, and it is refused with this log
    // line.
    EXPECT_TRUE(logged("zeb_acx_sign end -1001, oridata len is 0")) << log();

    zeb_acx_certinfo empty{};
    // A store but no certificate handle.
    empty.store = &zeb_acx_keystore_csp;
    EXPECT_EQ(zeb_acx_sign(&empty, 102, d, 1, out), -10002);
    zeb_acx_certinfo unknown{};  // no key store
    // A duplicated handle with no store, so the refusal comes from the key-store kind; clear
    // releases the duplicate.
    unknown.certHandle = twcyt_cert_dup(sel->certHandle);
    EXPECT_EQ(zeb_acx_sign(&unknown, 102, d, 1, out), ZEB_ACX_ERR_KIND);
    zeb_acx_certinfo_clear(&unknown);
}

TEST_F(SignTest, EveryCallLogsItsStartAndItsEnd) {
    everyStore();
    const std::string data = "logged data";
    char out[ZEB_ACX_P7HASH_OUT_SIZE];
    Selected alice = select(kAlice);
    int n = zeb_acx_sign(alice.get(), 102, bytes(data), size(data), out);
    ASSERT_EQ(n, 344);
    Selected dave = select(kDave);
    int m = zeb_acx_p7sign(dave.get(), 102, bytes(data), size(data), 1, out, sizeof out);
    ASSERT_GT(m, 0);
    // These lines must appear in this order: each search starts where the previous match ended.
    const std::string lines[] = {
        "zeb_acx_sign start ... with cert C=CN, O=Sealdesk Test, OU=Signing, CN=Alice Store",
        "zeb_acx_sign origin data (11)\n",
        "zeb_acx_sign use CSP",
        "zeb_acx_sign sign data (344)\n",
        "zeb_acx_sign end 344",
        "zeb_acx_p7sign start ... with cert CN=Dave SKF SM2, O=Sealdesk Test",
        "zeb_acx_p7sign origin data (11)\n",
        "zeb_acx_p7sign use SKF of " + engine_test::skfDriver(),
        "zeb_acx_p7sign sign data (" + std::to_string(m) + ")\n",
        "zeb_acx_p7sign end " + std::to_string(m),
    };
    std::string all = log();
    size_t at = 0;
    for (const std::string &line : lines) {
        size_t found = all.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << all;
        // After a miss, the next line is searched from the same place, so one missing line does
        // not hide the rest.
        if (found != std::string::npos) at = found + line.size();
    }
    // The SKF PIN that select set must never be logged.
    EXPECT_FALSE(logged("12345678"));
    // What is signed and the signatures are never logged, only their lengths.
    EXPECT_FALSE(logged(data));
    // The first 40 characters of the last base64 message must not be in the log, since only
    // lengths are logged.
    EXPECT_FALSE(logged(std::string(out, 40)));
}

TEST_F(SignTest, StoreKeysOfTheBasicProvidersMoveToTheAesProviderForSha2) {
    importPfx("alice", "--provider 'Microsoft Enhanced Cryptographic Provider v1.0'");
    const std::string data = "SHA-2 on a basic provider";
    std::string listing;
    // Returns the first provider line of the store listing, or an empty string when there is none.
    auto provider = [&]() {
        run(quote(engine_test::bin("sealdesk_cert")) + " list", &listing);
        size_t at = listing.find("provider:");
        return at == std::string::npos ? std::string() : listing.substr(at, listing.find('\n', at) - at);
    };
    EXPECT_EQ(provider(), "provider:  Microsoft Enhanced Cryptographic Provider v1.0");
    Selected sel = select(kAlice);
    char out[ZEB_ACX_SIGN_OUT_SIZE];
    std::string text;
    // Id 102 (sha1 in kDigests) does not change the provider.
    int n = zeb_acx_sign(sel.get(), 102, bytes(data), size(data), out);
    ASSERT_GT(n, 0) << log();
    EXPECT_EQ(provider(), "provider:  Microsoft Enhanced Cryptographic Provider v1.0");
    // Id 103 (sha256) moves the key to the AES provider; the signature must still verify.
    n = zeb_acx_sign(sel.get(), 103, bytes(data), size(data), out);
    ASSERT_GT(n, 0) << log();
    EXPECT_TRUE(rawVerifies(sel.get(), false, "sha256", std::string(out, n), data, &text)) << text;
    EXPECT_EQ(provider(), "provider:  Microsoft Enhanced RSA and AES Cryptographic Provider");
}

TEST_F(SignTest, KeyAndDigestChecks) {
    importPfx("alice");
    importPfx("carol");
    Selected rsa = select(kAlice);
    Selected sm2 = select(kCarol);
    ASSERT_NE(rsa, nullptr);
    ASSERT_NE(sm2, nullptr);
    EXPECT_EQ(zeb_acx_selected_isRsa(rsa.get()), 1);
    EXPECT_EQ(zeb_acx_selected_isRsa(sm2.get()), 0);
    // A null record counts as not RSA.
    EXPECT_EQ(zeb_acx_selected_isRsa(nullptr), 0);
    struct Case {
        twcyt_certctx *cert;
        int kid;
        int mismatch;
    };
    // RSA certificates match 102 and 103 but not 110, SM2 certificates match only 110, and a null
    // certificate reports no mismatch.
    const Case cases[] = {
        {rsa->certHandle, 102, 0}, {rsa->certHandle, 103, 0}, {rsa->certHandle, 110, 1},
        {sm2->certHandle, 110, 0}, {sm2->certHandle, 102, 1}, {sm2->certHandle, 103, 1},
        {nullptr, 110, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(zeb_acx_cert_digestMismatch(c.cert, c.kid), c.mismatch) << c.kid;
    char out[ZEB_ACX_P7HASH_OUT_SIZE];
    const unsigned char d[] = "x";
    // The result is ignored; the call is only here to show that signing does not change the
    // record's key type.
    zeb_acx_p7sign(rsa.get(), 102, d, 1, 0, out, sizeof out);
    EXPECT_EQ(zeb_acx_selected_isRsa(rsa.get()), 1);  // signing leaves the record as it was
}

}  // namespace

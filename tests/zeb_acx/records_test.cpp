// Certificate records: filling them from discovery entries of every kind,
// moving and clearing them, finding certificates by DN, RDN and serial,
// and the PIN carried to the token.
#include "engine_fixture.h"
#include "zeb_acx_ui.h"

#include <cstring>
#include <memory>

namespace {

using engine_test::EngineTest;
using engine_test::Found;

// Registers the Sm2Curve environment with gtest once for the whole test binary; the constant
// exists only so that the registration runs during static initialization.
const auto *const kSm2Curve = ::testing::AddGlobalTestEnvironment(new engine_test::Sm2Curve);

// A candidate array of 128 zero-filled records, cleared when it goes.
struct Records {
    // calloc zeroes all ZEB_ACX_CERTINFO_MAX records, so any slot a call did not write still
    // compares equal to zero in isZero.
    Records() : r(static_cast<zeb_acx_certinfo *>(calloc(ZEB_ACX_CERTINFO_MAX, sizeof(zeb_acx_certinfo)))) {}
    // Clears every slot, written or not, before the memory is freed, so the references held by
    // filled records are released first.
    ~Records() {
        zeb_acx_certinfo_clearArray(ZEB_ACX_CERTINFO_MAX, r);
        free(r);
    }
    // Copying is deleted because two copies would clear and free the same array twice.
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    zeb_acx_certinfo &operator[](int i) { return r[i]; }
    zeb_acx_certinfo *r;
};

// Compares every byte against a value-initialized record, so a record counts as zero only when no
// field at all was written.
bool isZero(const zeb_acx_certinfo &rec) {
    static const zeb_acx_certinfo zero{};
    return memcmp(&rec, &zero, sizeof rec) == 0;
}

class RecordsTest : public EngineTest {
protected:
    // alice and carol in the store, dave (SM2) and erin (RSA) on the
    // software token, the SoftHSM2 tokens; all discovered.
    void everyKind() {
        importPfx("alice");
        importPfx("carol");
        skfToken({"dave", "erin"});
        registerSkf("softskf", engine_test::skfDriver());
        p11Tokens();
        registerPkcs11("SoftHSM2", SOFTHSM2_MODULE);
        int rc = 0;
        discover(nullptr, &rc);
        ASSERT_EQ(rc, 7) << log();
    }

    static std::string base64Of(const std::string &derFile) {
        std::string der = engine_test::readFile(derFile);
        // Base64 needs 4 characters for every started group of 3 bytes, plus one for the
        // terminator. Example: 5 DER bytes give 2 groups, so 8 characters plus 1, which is 9. A
        // failed encode (n <= 0) yields an empty string.
        std::string out((der.size() + 2) / 3 * 4 + 1, '\0');
        int n = tcore_base64_encode(out.data(), der.data(), static_cast<int>(der.size()), static_cast<int>(out.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
};

// For each kind, the record takes the store kind, the algorithm, the entry's path and both names
// from the certificate. Both validity times are 14 characters, and comparing them as strings puts
// notBefore first. Only the CSP kind does not need a PIN. After clear, every byte of the record is
// zero again.
TEST_F(RecordsTest, FillDescribesTheCertificateOfEveryKind) {
    everyKind();
    struct Case {
        const char *cn;
        const char *kind;
        const char *alg;
        const char *derFile;  // of the material; null: the token's
        const char *subject;
    };
    const Case cases[] = {
        {"Alice Store", "CSP", "RSA", "alice.der", "C=CN, O=Sealdesk Test, OU=Signing, CN=Alice Store"},
        {"Carol SM2", "CSP", "SM2", "carol.der", "CN=Carol SM2, O=Sealdesk Test"},
        {"Dave SKF SM2", "SKF", "SM2", "dave.der", "CN=Dave SKF SM2, O=Sealdesk Test"},
        {"Erin SKF RSA", "SKF", "RSA", "erin.der", "CN=Erin SKF RSA, O=Sealdesk Test"},
        {"sign", "PKCS11", "RSA", nullptr, "CN=sign, O=sealdesk test"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cn);
        zeb_acx_signcert *e = entry(c.cn);
        ASSERT_NE(e, nullptr);
        zeb_acx_certinfo rec{};
        ASSERT_EQ(zeb_acx_certinfo_fill(e, &rec), 0);
        ASSERT_NE(rec.store, nullptr);
        EXPECT_STREQ(rec.store->kind, c.kind);
        EXPECT_STREQ(rec.alg, c.alg);
        EXPECT_STREQ(rec.path, e->path);
        EXPECT_STREQ(rec.subjectDn, c.subject);
        EXPECT_STREQ(rec.subjectCn, c.cn);
        EXPECT_STREQ(rec.issuerDn, c.subject);  // self-signed
        EXPECT_STREQ(rec.issuerCn, c.cn);
        EXPECT_EQ(strlen(rec.notBefore), 14u);
        EXPECT_EQ(strlen(rec.notAfter), 14u);
        EXPECT_LT(strcmp(rec.notBefore, rec.notAfter), 0);
        // PKCS#11 certificates come from the token and not from a file, so their base64 text is
        // not compared.
        if (c.derFile) {
            EXPECT_EQ(rec.cert, base64Of(mat(c.derFile)));
        }
        EXPECT_NE(rec.certHandle, nullptr);
        EXPECT_EQ(rec.keyObject, e->object);  // one more reference to the entry's key
        EXPECT_EQ(rec.store->needsPin, std::string(c.kind) != "CSP");
        EXPECT_EQ(zeb_acx_certinfo_clear(&rec), 0);
        EXPECT_TRUE(isZero(rec));
    }
}

// Each refusal leaves the record all zero, so a failed fill holds nothing that needs clearing.
TEST_F(RecordsTest, FillRefusesWhatItCannotUse) {
    everyKind();
    zeb_acx_certinfo rec{};
    // An entry that promises SM2 for an RSA certificate.
    zeb_acx_signcert wrongAlg = *entry("Erin SKF RSA");
    snprintf(wrongAlg.alg, sizeof wrongAlg.alg, "SM2");
    EXPECT_EQ(zeb_acx_certinfo_fill(&wrongAlg, &rec), ZEB_ACX_ERR_KEY_ALG);
    EXPECT_TRUE(isZero(rec));
    // An entry without a key store.
    zeb_acx_signcert unknown = *entry("Alice Store");
    unknown.store = nullptr;
    EXPECT_EQ(zeb_acx_certinfo_fill(&unknown, &rec), ZEB_ACX_ERR_KIND);
    EXPECT_TRUE(isZero(rec));
    EXPECT_EQ(zeb_acx_certinfo_fill(nullptr, &rec), ZEB_ACX_ERR_ARG);
    EXPECT_EQ(zeb_acx_certinfo_fill(entry("Alice Store"), nullptr), ZEB_ACX_ERR_ARG);

    // A token whose certificate does not parse (the driver's answer is
    // untrusted): the bytes of the key record are damaged in place.
    struct Damage {
        const char *cn;
        const char *log;
        void (*damage)(void *key);
    };
    // The damage is applied to the live key object behind the list entry, so these entries stay
    // damaged for the rest of the test. One overwrites the second byte of the stored certificate,
    // one claims a length one past TUTIL_SKF_CERT_SIZE, and one shortens the PKCS#11 certificate
    // to 3 bytes.
    const Damage damages[] = {
        {"Dave SKF SM2", "parse certdata from SKF failed",
         [](void *k) { static_cast<tutil_skf_key *>(k)->cert[1] = 0x01; }},
        {"Erin SKF RSA", "parse certdata from SKF failed",
         [](void *k) { static_cast<tutil_skf_key *>(k)->certLen = TUTIL_SKF_CERT_SIZE + 1; }},
        {"sign", "parse certdata from PKCS11 failed",
         [](void *k) { static_cast<tutil_pkcs11_key *>(k)->certLen = 3; }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.cn);
        zeb_acx_signcert *e = entry(d.cn);
        ASSERT_NE(e, nullptr);
        d.damage(e->object);
        EXPECT_EQ(zeb_acx_certinfo_fill(e, &rec), ZEB_ACX_ERR_TOKEN_CERT);
        EXPECT_TRUE(isZero(rec));
        EXPECT_TRUE(logged(d.log)) << log();
    }
}

// fillArray writes record i from entry i and returns the count. A list longer than
// ZEB_ACX_CERTINFO_MAX is refused with ZEB_ACX_ERR_OUT_SMALL before any record is written, so in
// the 129 case every slot stays empty.
TEST_F(RecordsTest, FillArrayTakesAtMost128) {
    everyKind();
    Records recs;
    EXPECT_EQ(zeb_acx_certinfo_fillArray(recs.r, list_), 7);
    std::vector<std::string> cns, listed;
    for (int i = 0; i < 7; i++) cns.push_back(recs[i].subjectCn);
    for (const Found &f : entries()) listed.push_back(f.cn);
    EXPECT_EQ(cns, listed);  // record i from entry i
    EXPECT_TRUE(isZero(recs[7]));

    // 129 entries: nothing is written. 128: every record is written.
    for (int n : {129, 128}) {
        SCOPED_TRACE(n);
        tcore_list *many = tcore_list_new(nullptr);  // borrows the entries
        // Entries repeat every seven, so slot 127 holds entry 127 % 7 = 1, which is what the check
        // on more[127] expects.
        for (int i = 0; i < n; i++) tcore_list_append(many, tcore_list_get(list_, i % 7));
        Records more;
        EXPECT_EQ(zeb_acx_certinfo_fillArray(more.r, many), n > 128 ? ZEB_ACX_ERR_OUT_SMALL : n);
        EXPECT_STREQ(more[0].subjectCn, n > 128 ? "" : cns[0].c_str());
        EXPECT_STREQ(more[127].subjectCn, n > 128 ? "" : cns[127 % 7].c_str());
        tcore_list_free(many);
    }
    EXPECT_EQ(zeb_acx_certinfo_fillArray(nullptr, list_), ZEB_ACX_ERR_ARG);
}

// Follows the software token key's reference count. The entry's own reference shows as 0, and fill
// adds one. Select moves the record into a new one and zeroes the source without adding a
// reference. Freeing the list leaves the selected record as the only holder of the key.
TEST_F(RecordsTest, RecordsHoldTheirOwnReferences) {
    skfToken({"dave"});
    registerSkf("softskf", engine_test::skfDriver());
    int rc = 0;
    discover(nullptr, &rc);
    ASSERT_EQ(rc, 1);
    auto *key = static_cast<tutil_skf_key *>(entry("Dave SKF SM2")->object);
    EXPECT_EQ(key->refCount, 0);  // the entry's reference only

    zeb_acx_certinfo rec{};
    ASSERT_EQ(zeb_acx_certinfo_fill(entry("Dave SKF SM2"), &rec), 0);
    EXPECT_EQ(key->refCount, 1);
    zeb_acx_certinfo *sel = zeb_acx_certinfo_select(&rec);
    ASSERT_NE(sel, nullptr);
    EXPECT_TRUE(isZero(rec));
    EXPECT_EQ(sel->keyObject, key);
    EXPECT_EQ(key->refCount, 1);  // moved, not copied

    // The discovery list goes; the selected record keeps the key alive.
    tcore_list_free(list_);
    // Set to null once freed, so list_ no longer points at the freed list.
    list_ = nullptr;
    EXPECT_EQ(key->refCount, 0);
    EXPECT_STREQ(sel->subjectCn, "Dave SKF SM2");
    EXPECT_EQ(zeb_acx_certinfo_setPin(sel, "12345678"), 0);
    EXPECT_EQ(zeb_acx_certinfo_verifyPin(sel, nullptr), 0);
    zeb_acx_certinfo_freeSelected(sel);  // the last reference: the sanitizer build sees it freed

    // With null arguments, select returns null and freeSelected does nothing. clear and clearArray
    // refuse with ZEB_ACX_ERR_ARG, and clearArray also refuses a negative count.
    EXPECT_EQ(zeb_acx_certinfo_select(nullptr), nullptr);
    zeb_acx_certinfo_freeSelected(nullptr);
    EXPECT_EQ(zeb_acx_certinfo_clear(nullptr), ZEB_ACX_ERR_ARG);
    EXPECT_EQ(zeb_acx_certinfo_clearArray(1, nullptr), ZEB_ACX_ERR_ARG);
    Records recs;
    EXPECT_EQ(zeb_acx_certinfo_clearArray(-1, recs.r), ZEB_ACX_ERR_ARG);
}

// The CN is the value of the first attribute whose type is exactly upper-case CN. An unquoted
// value ends at a comma or a plus, keeping the space before the plus. A quoted value may hold
// commas and writes a quote inside it as two quotes. An empty, unclosed or 512-character value
// gives ZEB_ACX_ERR_NO_CN with an empty output.
TEST(DnGetCn, FirstCnValue) {
    struct Case {
        const char *dn;
        int rc;
        const char *cn;
    };
    // A 511-character value is returned whole and a 512-character one is refused, never cut.
    const std::string longCn = "CN=" + std::string(511, 'x');
    const std::string tooLongCn = "CN=" + std::string(512, 'x');
    const Case cases[] = {
        {"C=CN, O=Org, CN=Alice", 0, "Alice"},
        {"CN=Alice, O=Org", 0, "Alice"},
        {"CN=Alice + SN=Smith, O=Org", 0, "Alice "},
        {"CN=\"Smith, Alice\", O=Org", 0, "Smith, Alice"},
        {"CN=\"say \"\"hi\"\"\", O=Org", 0, "say \"hi\""},
        {"CN=first, CN=second", 0, "first"},
        {"O=Org, cn=lower", ZEB_ACX_ERR_NO_CN, ""},
        {"O=Org", ZEB_ACX_ERR_NO_CN, ""},
        {"CN=, O=Org", ZEB_ACX_ERR_NO_CN, ""},
        {"CN=\"unclosed, O=Org", ZEB_ACX_ERR_NO_CN, ""},
        {"CN=\"\"", ZEB_ACX_ERR_NO_CN, ""},
        {longCn.c_str(), 0, longCn.c_str() + 3},
        {tooLongCn.c_str(), ZEB_ACX_ERR_NO_CN, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dn);
        char out[ZEB_ACX_CERTINFO_TEXT];
        // The buffer is filled with 'z' so the checks show that success and failure both leave a
        // terminated string, with none of the old bytes.
        memset(out, 'z', sizeof out);
        EXPECT_EQ(zeb_acx_dn_getCn(c.dn, out), c.rc);
        EXPECT_STREQ(out, c.cn);
    }
    char out[ZEB_ACX_CERTINFO_TEXT];
    EXPECT_EQ(zeb_acx_dn_getCn(nullptr, out), ZEB_ACX_ERR_ARG);
    EXPECT_EQ(zeb_acx_dn_getCn("CN=x", nullptr), ZEB_ACX_ERR_ARG);
}

// A DN matches when it holds the same attributes as the subject in any order, compared with letter
// case; giving only some of them, such as the CN alone, does not match. A match is written from
// slot 0 and the count is returned.
TEST_F(RecordsTest, FindByDnMatchesAttributesInAnyOrder) {
    importPfx("alice");
    importPfx("long");
    importPfx("carol");
    int rc = 0;
    discover(nullptr, &rc);
    ASSERT_EQ(rc, 3);
    struct Case {
        const char *dn;
        int rc;
        const char *cn;
    };
    // 26 characters before the first OU, four OU values of 60 joined by three 5-character
    // separators, and the 17-character CN part make 298 bytes.
    const std::string longDn = "C=CN, O=Sealdesk Test, OU=" + std::string(60, 'L') + ", OU=" + std::string(60, 'L') +
                               ", OU=" + std::string(60, 'L') + ", OU=" + std::string(60, 'L') + ", CN=Long Subject";
    const Case cases[] = {
        {"C=CN, O=Sealdesk Test, OU=Signing, CN=Alice Store", 1, "Alice Store"},
        {"CN=Alice Store, OU=Signing, C=CN, O=Sealdesk Test", 1, "Alice Store"},
        {"O=Sealdesk Test, CN=Carol SM2", 1, "Carol SM2"},
        {"CN=Alice Store", ZEB_ACX_ERR_NOT_FOUND, ""},
        {"C=CN, O=Sealdesk Test, OU=Signing, CN=alice store", ZEB_ACX_ERR_NOT_FOUND, ""},
        // The store holds it and the record shows it, but a DN of 256
        // bytes or more never matches.
        {longDn.c_str(), ZEB_ACX_ERR_NOT_FOUND, ""},
        {"", ZEB_ACX_ERR_ARG, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dn);
        Records recs;
        EXPECT_EQ(zeb_acx_findCertByDn(recs.r, list_, c.dn), c.rc);
        EXPECT_STREQ(recs[0].subjectCn, c.cn);
        EXPECT_TRUE(isZero(recs[1]));
    }
    zeb_acx_certinfo longRec{};
    ASSERT_EQ(zeb_acx_certinfo_fill(entry("Long Subject"), &longRec), 0);
    EXPECT_EQ(std::string(longRec.subjectDn), longDn);
    zeb_acx_certinfo_clear(&longRec);
    Records recs;
    EXPECT_EQ(zeb_acx_findCertByDn(nullptr, list_, "CN=x"), ZEB_ACX_ERR_ARG);
    // A null list is reported as not found instead of as an argument error.
    EXPECT_EQ(zeb_acx_findCertByDn(recs.r, nullptr, "CN=x"), ZEB_ACX_ERR_NOT_FOUND);
}

// Keys and values are comma-separated lists paired by position. Each value must appear, with its
// letter case, inside the attribute named by its key, so "lice" matches inside the CN. Lists of
// different lengths give ZEB_ACX_ERR_RDN_COUNT.
TEST_F(RecordsTest, FindByRdnNeedsEveryPairToMatch) {
    importPfx("alice");
    importPfx("twin");
    importPfx("long");
    int rc = 0;
    discover(nullptr, &rc);
    ASSERT_EQ(rc, 3);
    struct Case {
        const char *keys;
        const char *values;
        int rc;
        std::vector<std::string> cns;  // in discovery order
    };
    const Case cases[] = {
        {"O", "Sealdesk", 2, {"Alice Store", "Twin"}},  // long's DN is too long to match
        {"CN,O", "Twin,Sealdesk Test", 1, {"Twin"}},
        {"O,CN", "Test,lice", 1, {"Alice Store"}},
        {"CN", "Long", ZEB_ACX_ERR_NOT_FOUND, {}},
        {"CN", "twin", ZEB_ACX_ERR_NOT_FOUND, {}},       // case-sensitive
        {"OU,CN", "Signing,Twin", ZEB_ACX_ERR_NOT_FOUND, {}},
        {"CN,O", "Twin", ZEB_ACX_ERR_RDN_COUNT, {}},
        {"CN", "a,b", ZEB_ACX_ERR_RDN_COUNT, {}},
        {"", "x", ZEB_ACX_ERR_ARG, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " = " + c.values);
        Records recs;
        EXPECT_EQ(zeb_acx_findCertByRdn(c.keys, list_, c.values, recs.r), c.rc);
        std::vector<std::string> cns;
        for (int i = 0; i < ZEB_ACX_CERTINFO_MAX && !isZero(recs[i]); i++) cns.push_back(recs[i].subjectCn);
        // Sorted so that the comparison does not depend on the order in which matches were
        // written.
        std::sort(cns.begin(), cns.end());
        EXPECT_EQ(cns, c.cns);
    }
}

// The serial is compared as hex text of the DER integer, with letter case ignored. The leading 00
// byte that DER adds when the top bit of 9F is set must therefore be given, and a dropped leading
// zero does not match. On success the result is the index of the matching entry.
TEST_F(RecordsTest, FindBySerialIgnoresLetterCaseButNotLeadingZeros) {
    importPfx("alice");  // serial 0A1B
    importPfx("carol");  // serial 9F0102, DER 00 9F 01 02
    int rc = 0;
    std::vector<Found> found = discover(nullptr, &rc);
    ASSERT_EQ(rc, 2);
    // The test does not fix the order in which the two store certificates are discovered, so the
    // expected index is taken from what was found.
    int alice = found[0].cn == "Alice Store" ? 0 : 1;
    struct Case {
        const char *sn;
        int index;  // -1: not found
    };
    const Case cases[] = {
        {"0A1B", alice}, {"0a1b", alice}, {"A1B", -1}, {"009F0102", 1 - alice}, {"009f0102", 1 - alice},
        {"9F0102", -1},  {"", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sn);
        zeb_acx_certinfo rec{};
        EXPECT_EQ(zeb_acx_findCertBySn(list_, c.sn, &rec), c.index < 0 ? ZEB_ACX_ERR_NOT_FOUND : c.index);
        EXPECT_STREQ(rec.subjectCn, c.index < 0 ? "" : found[c.index].cn.c_str());
        zeb_acx_certinfo_clear(&rec);
    }
    zeb_acx_certinfo rec{};
    EXPECT_EQ(zeb_acx_findCertBySn(nullptr, "0A1B", &rec), ZEB_ACX_ERR_NOT_FOUND);
    EXPECT_EQ(zeb_acx_findCertBySn(list_, nullptr, &rec), ZEB_ACX_ERR_ARG);
    EXPECT_EQ(zeb_acx_findCertBySn(list_, "0A1B", nullptr), ZEB_ACX_ERR_ARG);
}

// setPin copies at most 63 characters into the key's PIN, and null empties it. verifyPin reports
// the remaining tries in retry, which is -1 when an empty PIN is never sent to the token.
TEST_F(RecordsTest, PinReachesTheTokenAndItsTriesComeBack) {
    everyKind();
    zeb_acx_certinfo rec{};
    ASSERT_EQ(zeb_acx_certinfo_fill(entry("Dave SKF SM2"), &rec), 0);
    std::unique_ptr<zeb_acx_certinfo, void (*)(zeb_acx_certinfo *)> sel(zeb_acx_certinfo_select(&rec),
                                                                          zeb_acx_certinfo_freeSelected);
    auto *key = static_cast<tutil_skf_key *>(sel->keyObject);

    // A PIN of 70 characters keeps its first 63.
    const std::string seventy(70, '7');
    EXPECT_EQ(zeb_acx_certinfo_setPin(sel.get(), seventy.c_str()), 0);
    EXPECT_EQ(std::string(key->pin), seventy.substr(0, 63));
    EXPECT_EQ(zeb_acx_certinfo_setPin(sel.get(), nullptr), 0);
    EXPECT_STREQ(key->pin, "");

    // Three tries: two wrong PINs count down, the right one passes and
    // restores them, three wrong ones lock the application.
    int retry = 99;
    EXPECT_EQ(zeb_acx_certinfo_verifyPin(sel.get(), &retry), ZEB_ACX_ERR_PIN);  // empty PIN: not checked
    EXPECT_EQ(retry, -1);
    // The token starts with three tries, so two wrong PINs leave 2 and then 1.
    zeb_acx_certinfo_setPin(sel.get(), "00000000");
    EXPECT_EQ(zeb_acx_certinfo_verifyPin(sel.get(), &retry), ZEB_ACX_ERR_PIN);
    EXPECT_EQ(retry, 2);
    EXPECT_EQ(zeb_acx_certinfo_verifyPin(sel.get(), &retry), ZEB_ACX_ERR_PIN);
    EXPECT_EQ(retry, 1);
    zeb_acx_certinfo_setPin(sel.get(), "12345678");
    // A correct PIN restores the count, so the next three wrong ones report 2, 1 and 0 again.
    EXPECT_EQ(zeb_acx_certinfo_verifyPin(sel.get(), &retry), 0);
    zeb_acx_certinfo_setPin(sel.get(), "00000000");
    for (int left : {2, 1, 0}) {
        EXPECT_EQ(zeb_acx_certinfo_verifyPin(sel.get(), &retry), ZEB_ACX_ERR_PIN);
        EXPECT_EQ(retry, left);
    }
    // Once the count has reached 0, even the correct PIN is refused.
    zeb_acx_certinfo_setPin(sel.get(), "12345678");
    EXPECT_EQ(zeb_acx_certinfo_verifyPin(sel.get(), &retry), ZEB_ACX_ERR_PIN);  // locked
    EXPECT_EQ(retry, 0);
    EXPECT_TRUE(logged("tutil_skf_verifyPin fial -160153")) << log();
    EXPECT_TRUE(logged("tutil_skf_verifyPin fial -160151")) << log();
    EXPECT_FALSE(logged("00000000"));  // PINs never reach the log
    EXPECT_FALSE(logged("12345678"));

    // Store and PKCS#11 records: nothing to check now.
    for (const char *cn : {"Alice Store", "sign"}) {
        SCOPED_TRACE(cn);
        zeb_acx_certinfo other{};
        ASSERT_EQ(zeb_acx_certinfo_fill(entry(cn), &other), 0);
        EXPECT_EQ(zeb_acx_certinfo_setPin(&other, "4321"), 0);
        EXPECT_EQ(zeb_acx_certinfo_verifyPin(&other, &retry), 0);
        if (other.store->needsPin) {  // the token's key object holds it
            EXPECT_STREQ(static_cast<tutil_pkcs11_key *>(other.keyObject)->pin, "4321");
        }
        zeb_acx_certinfo_clear(&other);
    }
    EXPECT_EQ(zeb_acx_certinfo_setPin(nullptr, "1"), -10002);
    EXPECT_TRUE(logged("zeb_acx_certinfo_setPin arg certinfo is NULL")) << log();
    EXPECT_EQ(zeb_acx_certinfo_verifyPin(nullptr, &retry), ZEB_ACX_ERR_ARG);
}

// Answers PIN questions from a list and keeps the counts it was shown.
class PinUi : public zeb_acx_ui {
public:
    std::vector<std::string> pins;  // answered in turn; none left: cancelled
    std::vector<int> asked;         // remainingTries of every question, locked ones included

protected:
    // Only PIN questions are answered; every other question is cancelled.
    int askCertificate(const std::vector<std::string> &) override { return ZEB_ACX_UI_CANCELLED; }
    // Records every count it is shown, answers with the next PIN from the list and returns its
    // length. memcpy copies the terminator too. When the list runs out, it cancels.
    int askPin(int remainingTries, char *pin) override {
        asked.push_back(remainingTries);
        if (asked.size() > pins.size()) return ZEB_ACX_UI_CANCELLED;
        const std::string &p = pins[asked.size() - 1];
        memcpy(pin, p.c_str(), p.size() + 1);
        return static_cast<int>(p.size());
    }
    // A lock is recorded as a 0 in the same list, so the expected sequence shows the questions and
    // the lock together.
    void tellLocked() override { asked.push_back(0); }
    int askFile(std::string &, const std::string &) override { return ZEB_ACX_UI_CANCELLED; }
    void tell(const char *) override {}
    int askSiteConsent(const std::string &, unsigned, bool) override { return ZEB_ACX_UI_CANCELLED; }
};

// askPin asks first with -1, before any count is known, then with the token's remaining tries
// after each wrong PIN. It stops on a correct PIN, a cancel or a lock. A store key asks nothing,
// and a PKCS#11 key takes the first answer without checking it.
TEST_F(RecordsTest, AskPinAsksUntilTheTokenAcceptsOrTheUserStops) {
    everyKind();
    struct Case {
        const char *what;
        const char *cn;
        std::vector<std::string> pins;
        int want;
        std::vector<int> asked;
    };
    const Case cases[] = {
        // The token's count of tries goes on from case to case.
        {"store key: no question", "Alice Store", {}, 0, {}},
        {"cancelled after a wrong one", "Dave SKF SM2", {"00000000"}, ZEB_ACX_ERR_CANCELLED, {-1, 2}},
        {"wrong, then right", "Dave SKF SM2", {"00000000", "12345678"}, 0, {-1, 1}},
        {"right at once", "Dave SKF SM2", {"12345678"}, 0, {-1}},
        {"wrong until locked", "Dave SKF SM2", {"1", "2", "3", "12345678"}, ZEB_ACX_ERR_PIN, {-1, 2, 1, 0}},
        {"PKCS#11: the token checks it when it signs", "sign", {"4321"}, 0, {-1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zeb_acx_certinfo rec{};
        ASSERT_EQ(zeb_acx_certinfo_fill(entry(c.cn), &rec), 0);
        PinUi ui;
        ui.pins = c.pins;
        // Example, locked case: asked -1 and answered "1"; asked 2 and answered "2"; asked 1 and
        // answered "3". The count then reaches 0, tellLocked adds the final 0, and the fourth PIN
        // is never used.
        EXPECT_EQ(zeb_acx_certinfo_askPin(&rec, ui), c.want);
        EXPECT_EQ(ui.asked, c.asked);
        zeb_acx_certinfo_clear(&rec);
    }
    // The log records the cancel and the lock but never either PIN.
    EXPECT_TRUE(logged("PIN entry cancelled")) << log();
    EXPECT_TRUE(logged("the key is locked")) << log();
    EXPECT_FALSE(logged("12345678"));
    PinUi ui;
    EXPECT_EQ(zeb_acx_certinfo_askPin(nullptr, ui), ZEB_ACX_ERR_ARG);
}

}  // namespace

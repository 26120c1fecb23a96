// The software SKF token on its own: the softskf tool's checks and the
// driver's GM/T 0016 conventions, called directly through dlopen.
#include "skf_fixture.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tutil_skf_api.h"

using namespace skf_test;
using sealdesk_test::run;

namespace {

// The driver's functions, resolved by name.
struct Driver {
    // Handle from dlopen. It is non-null only after a successful load(), and the destructor closes
    // it.
    void *lib = nullptr;
// Declares one pointer member per listed SKF function, each typed from its SKF_<name>_t typedef
// and null until load() resolves it.
#define FN(name) SKF_##name##_t *name = nullptr;
    FN(EnumDev) FN(ConnectDev) FN(DisConnectDev) FN(EnumApplication) FN(OpenApplication)
    FN(CloseApplication) FN(VerifyPIN) FN(EnumContainer) FN(OpenContainer) FN(CloseContainer)
    FN(ExportCertificate) FN(ExportPublicKey) FN(DigestInit) FN(Digest) FN(RSASignData)
    FN(ECCSignData) FN(GetContainerType)
#undef FN
    bool load() {
        // RTLD_NOW makes unresolved symbols inside the driver fail here rather than at a later
        // call. RTLD_LOCAL keeps its symbols out of the global namespace.
        lib = dlopen(driverPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
// Each member is looked up by its exported SKF_ name. A missing symbol leaves only that member
// null, and the load fails only if EnumDev, RSASignData or GetContainerType is missing.
#define FN(name) name = reinterpret_cast<SKF_##name##_t *>(dlsym(lib, "SKF_" #name));
        FN(EnumDev) FN(ConnectDev) FN(DisConnectDev) FN(EnumApplication) FN(OpenApplication)
        FN(CloseApplication) FN(VerifyPIN) FN(EnumContainer) FN(OpenContainer)
        FN(CloseContainer) FN(ExportCertificate) FN(ExportPublicKey) FN(DigestInit) FN(Digest)
        FN(RSASignData) FN(ECCSignData) FN(GetContainerType)
#undef FN
        return EnumDev && RSASignData && GetContainerType;
    }
    // The library is closed only if dlopen succeeded. Every resolved pointer dangles afterwards,
    // so a Driver must outlive every call made through it.
    ~Driver() {
        if (lib) dlclose(lib);
    }
};

// Casts away const so literal names fit the char* parameters of the SKF prototypes. The literals
// behind them stay read-only.
char *name(const char *s) { return const_cast<char *>(s); }

// Fixture that loads the driver and builds the standard token before each test. dev_, app_ and
// con_ hold the handles that open() acquires.
class SoftSkfTest : public SkfTest {
protected:
    void SetUp() override {
        SkfTest::SetUp();
        // The message comes from dlerror(), which describes the last dynamic-loading failure.
        ASSERT_TRUE(drv_.load()) << dlerror();
        // The tests below expect this token to hold devices D1 and D2, application A1 with PIN
        // 1234, and containers R1 and S1.
        standardToken();
    }

    // Opens D1/A1/<con>; the PIN is verified when `pin` is given.
    void open(const char *con, const char *pin = nullptr) {
        // Every call asserts, so a failure returns from open() at once and leaves the later
        // handles at their previous values.
        ASSERT_EQ(drv_.ConnectDev(name("D1"), &dev_), SAR_OK);
        ASSERT_EQ(drv_.OpenApplication(dev_, name("A1"), &app_), SAR_OK);
        if (pin) {
            // The null last argument means the retry-count output of VerifyPIN is not requested.
            ASSERT_EQ(drv_.VerifyPIN(app_, USER_TYPE, name(pin), nullptr), SAR_OK);
        }
        ASSERT_EQ(drv_.OpenContainer(app_, name(con), &con_), SAR_OK);
    }

    // Only the device is disconnected here; the driver drops the application and container handles
    // with it, as HandlesDieWithTheirParents checks. A test that disconnects itself must null dev_
    // first.
    void TearDown() override {
        if (dev_) drv_.DisConnectDev(dev_);
        SkfTest::TearDown();
    }

    Driver drv_;
    // Stays null until open() runs. Tests that disconnect early reset it so TearDown does not
    // disconnect a second time.
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    HCONTAINER con_ = nullptr;
};

// Wraps raw bytes, embedded NULs included, so that byte buffers compare as strings in
// expectations.
std::string text(const unsigned char *p, size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

}  // namespace

// Runs softskf with bad arguments against a fresh D1/A1. Each case checks the exit status and a
// fragment of the message: 2 marks a malformed name or usage, 1 a refused operation.
TEST_F(SkfTest, ToolRefusesWhatItCannotStore) {
    tool("create-device D1");
    tool("create-app D1 A1 --pin 1234");
    // A P-256 key pair, which is neither RSA nor SM2, for the import that must be refused.
    std::string p256 = home() + "/p256";
    ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                  p256 + ".key -out " + p256 + ".crt -subj /CN=p256 -days 2 2>&1"),
              0);
    struct Case {
        std::string args;
        int rc;
        const char *says;
    } cases[] = {
        {"create-device D1", 1, "exists already"},
        {"create-device ../x", 2, "invalid device name"},
        {"create-device a/b", 2, "invalid device name"},
        {"create-app D9 A1 --pin 1", 1, "no device D9"},
        {"create-app D1 A2", 1, "PIN of 1-63 characters"},
        {"create-app D1 A2 --pin 1 --retries 0", 1, "--retries"},
        {"set-pin D1 A9 --pin 1", 1, "no application A9"},
        {"import D1 A1 C1 --p12 " + mat("rsa1.p12") + " --password wrong", 1, "wrong password"},
        {"import D1 A1 C1 --key " + mat("rsa1.key") + " --cert " + mat("rsa2.crt"), 1,
         "does not belong"},
        {"import D1 A1 C1 --key " + p256 + ".key --cert " + p256 + ".crt", 1,
         "neither RSA nor SM2"},
        {"import D1 A9 C1 --key " + mat("rsa1.key") + " --cert " + mat("rsa1.crt"), 1,
         "no application A9"},
        {"fault D1 export_cert=fail", 1, "only enum_apps"},
        {"fault D1 enum_apps=sometimes", 1, "unknown value"},
        {"absent D9", 1, "no device D9"},
        {"frobnicate", 2, "usage"},
    };
    // stderr is merged into out, so the expected text may come from either stream.
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(run(bin("softskf") + " " + c.args + " 2>&1", &out), c.rc) << c.args << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }
    // Nothing half-made was left behind.
    std::string out;
    // The listing must not contain the word container, so none of the refused imports into C1
    // created one.
    ASSERT_EQ(run(bin("softskf") + " list", &out), 0);
    EXPECT_EQ(out.find("container"), std::string::npos) << out;
}

// Checks on disk that the PIN 1234 does not appear in app.conf and that the signing key file of R1
// gives no permission bits to group or others.
TEST_F(SoftSkfTest, SecretsAreNotKeptInTheClearOrOpenToOthers) {
    std::string app = token_ + "/D1/A1";
    EXPECT_EQ(sealdesk_test::readFile(app + "/app.conf").find("1234"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((app + "/R1/sign_key.pem").c_str(), &st), 0);
    // 077 masks the group and other rwx bits, so any one of them being set fails the test.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// Checks the two-call convention: a null buffer asks for the size, and a buffer that is too small
// gets SAR_BUFFER_TOO_SMALL with the needed size written back.
TEST_F(SoftSkfTest, ListsAndBuffersFollowTheSizeProtocol) {
    ULONG size = 0;
    // With TRUE the call lists present devices as NUL-separated names followed by one more NUL:
    // 2+1+2+1+1 = 7 bytes.
    ASSERT_EQ(drv_.EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 7u);  // "D1\0D2\0\0"
    char small[4];
    size = sizeof small;
    EXPECT_EQ(drv_.EnumDev(TRUE, small, &size), SAR_BUFFER_TOO_SMALL);
    // The failed call still reports the full 7 bytes, so the caller can allocate and call again.
    EXPECT_EQ(size, 7u);
    char list[16];
    size = sizeof list;
    ASSERT_EQ(drv_.EnumDev(TRUE, list, &size), SAR_OK);
    EXPECT_EQ(text(reinterpret_cast<unsigned char *>(list), size), std::string("D1\0D2\0\0", 7));

    open("R1");
    ULONG type = 0;
    ASSERT_EQ(drv_.GetContainerType(con_, &type), SAR_OK);
    // R1 must report container type 1.
    EXPECT_EQ(type, 1u);
    ULONG certLen = 0;
    ASSERT_EQ(drv_.ExportCertificate(con_, TRUE, nullptr, &certLen), SAR_OK);
    std::vector<unsigned char> cert(certLen);
    // A buffer one byte short of the size just reported must be refused.
    ULONG shortLen = certLen - 1;
    EXPECT_EQ(drv_.ExportCertificate(con_, TRUE, cert.data(), &shortLen), SAR_BUFFER_TOO_SMALL);
    ASSERT_EQ(drv_.ExportCertificate(con_, TRUE, cert.data(), &certLen), SAR_OK);
    // FALSE asks for the encryption certificate, which R1 does not hold.
    EXPECT_EQ(drv_.ExportCertificate(con_, FALSE, cert.data(), &certLen), SAR_CERTNOTFOUNTERR);
}

// The public-key blobs carry the certificate's key, right-aligned.
TEST_F(SoftSkfTest, PublicKeyBlobsMatchTheCertificates) {
    // Each pass connects anew through open() and disconnects at the end, so no handle from the
    // previous container survives into the next pass.
    for (const char *con : {"R1", "S1"}) {
        SCOPED_TRACE(con);
        open(con);
        unsigned char der[4096];
        ULONG derLen = sizeof der;
        ASSERT_EQ(drv_.ExportCertificate(con_, TRUE, der, &derLen), SAR_OK);
        const unsigned char *p = der;
        // d2i_X509 advances p; der itself is not moved.
        X509 *cert = d2i_X509(nullptr, &p, derLen);
        ASSERT_TRUE(cert);
        // This is a get0 call: the key belongs to cert and is released by X509_free.
        EVP_PKEY *pub = X509_get0_pubkey(cert);
        unsigned char blob[1024];
        ULONG blobLen = sizeof blob;
        ASSERT_EQ(drv_.ExportPublicKey(con_, TRUE, blob, &blobLen), SAR_OK);
        // The RSA parameter names are the defaults. The S1 branch replaces them with the
        // coordinates of the EC point.
        const char *names[2] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E};
        const unsigned char *fields[2];
        int widths[2];
        if (std::string(con) == "R1") {
            ASSERT_EQ(blobLen, sizeof(RSAPUBLICKEYBLOB));
            auto *b = reinterpret_cast<RSAPUBLICKEYBLOB *>(blob);
            EXPECT_EQ(b->AlgID, SGD_RSA);
            EXPECT_EQ(b->BitLen, 2048u);
            fields[0] = b->Modulus, widths[0] = 256;
            // The exponent field is 4 bytes wide and is read as one big-endian number.
            fields[1] = b->PublicExponent, widths[1] = 4;
        } else {
            ASSERT_EQ(blobLen, sizeof(ECCPUBLICKEYBLOB));
            auto *b = reinterpret_cast<ECCPUBLICKEYBLOB *>(blob);
            EXPECT_EQ(b->BitLen, 256u);
            names[0] = OSSL_PKEY_PARAM_EC_PUB_X, names[1] = OSSL_PKEY_PARAM_EC_PUB_Y;
            fields[0] = b->XCoordinate, widths[0] = 64;
            fields[1] = b->YCoordinate, widths[1] = 64;
        }
        // BN_bin2bn reads each whole field big-endian, so leading zero bytes vanish. A 32-byte SM2
        // coordinate in a 64-byte field therefore equals the key's value only when it sits in the
        // last 32 bytes.
        for (int i = 0; i < 2; i++) {
            BIGNUM *want = nullptr;
            // get_bn_param allocates want, so both numbers are freed on every pass.
            ASSERT_EQ(EVP_PKEY_get_bn_param(pub, names[i], &want), 1);
            BIGNUM *got = BN_bin2bn(fields[i], widths[i], nullptr);
            EXPECT_EQ(BN_cmp(want, got), 0) << names[i];
            BN_free(want);
            BN_free(got);
        }
        X509_free(cert);
        // Nulling dev_ after disconnecting keeps TearDown from disconnecting this handle again
        // when the loop ends.
        drv_.DisConnectDev(dev_);
        dev_ = nullptr;
    }
}

// Hashes "abc" on the device with each supported algorithm and compares the result with OpenSSL's
// digest of the same 3 bytes.
TEST_F(SoftSkfTest, DigestsOnTheDevice) {
    open("R1");
    struct Case {
        ULONG alg;
        const EVP_MD *md;
    } cases[] = {{SGD_SM3, EVP_sm3()}, {SGD_SHA1, EVP_sha1()}, {SGD_SHA256, EVP_sha256()}};
    // The array also holds the terminating NUL, but only the 3 letters are hashed.
    unsigned char abc[] = "abc";
    for (const auto &c : cases) {
        HANDLE h = nullptr;
        // A null public key and an empty ID are passed. Matching the plain OpenSSL digest shows
        // the device hashes the input as given.
        ASSERT_EQ(drv_.DigestInit(dev_, c.alg, nullptr, nullptr, 0, &h), SAR_OK);
        unsigned char out[64], want[64];
        // 64 bytes hold any listed digest. n is in-out and on return carries the digest length.
        ULONG n = sizeof out;
        unsigned int wn = 0;
        ASSERT_EQ(drv_.Digest(h, abc, 3, out, &n), SAR_OK);
        ASSERT_EQ(EVP_Digest(abc, 3, want, &wn, c.md, nullptr), 1);
        EXPECT_EQ(text(out, n), text(want, wn)) << c.alg;
        // A finished digest handle is spent.
        EXPECT_EQ(drv_.Digest(h, abc, 3, out, &n), SAR_INVALIDHANDLEERR);
    }
    HANDLE h = nullptr;
    // 0x40 is not among the algorithm IDs above, and DigestInit refuses it as unsupported.
    EXPECT_EQ(drv_.DigestInit(dev_, 0x40, nullptr, nullptr, 0, &h), SAR_NOTSUPPORTYETERR);
}

// Closing an application invalidates its containers, and disconnecting a device invalidates its
// applications and containers. Stale or foreign pointers get SAR_INVALIDHANDLEERR.
TEST_F(SoftSkfTest, HandlesDieWithTheirParents) {
    open("R1", "1234");
    ULONG type = 0;
    // The application is closed while con_ is still open.
    ASSERT_EQ(drv_.CloseApplication(app_), SAR_OK);
    EXPECT_EQ(drv_.GetContainerType(con_, &type), SAR_INVALIDHANDLEERR);
    // Closing the same handle a second time is refused as well.
    EXPECT_EQ(drv_.CloseApplication(app_), SAR_INVALIDHANDLEERR);
    int local = 0;
    // The address of a local int was never issued by the driver and must be refused.
    EXPECT_EQ(drv_.GetContainerType(&local, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(drv_.OpenApplication(dev_, name("A9"), &app_), SAR_APPLICATION_NOT_EXISTS);
    ASSERT_EQ(drv_.OpenApplication(dev_, name("A1"), &app_), SAR_OK);
    ASSERT_EQ(drv_.OpenContainer(app_, name("R1"), &con_), SAR_OK);
    // This time the device is disconnected first, and app_ and con_ go with it.
    ASSERT_EQ(drv_.DisConnectDev(dev_), SAR_OK);
    EXPECT_EQ(drv_.GetContainerType(con_, &type), SAR_INVALIDHANDLEERR);
    // type doubles as the size out-parameter here; only the error code matters.
    EXPECT_EQ(drv_.EnumContainer(app_, nullptr, &type), SAR_INVALIDHANDLEERR);
    // The device is already disconnected, so clearing dev_ stops TearDown from disconnecting it
    // again.
    dev_ = nullptr;
}

// Checks that each key type refuses the other type's signing call and that input lengths are
// validated for RSA and SM2.
TEST_F(SoftSkfTest, SigningChecksKeyKindAndInput) {
    open("R1", "1234");
    ECCSIGNATUREBLOB blob;
    unsigned char in[64] = {1, 2, 3};
    // R1 holds an RSA key, so ECC signing is a key-usage error.
    EXPECT_EQ(drv_.ECCSignData(con_, in, 32, &blob), SAR_KEYUSAGEERR);
    unsigned char sig[512];
    ULONG sigLen = sizeof sig;
    // Zero-length input is refused as a parameter error.
    EXPECT_EQ(drv_.RSASignData(con_, in, 0, sig, &sigLen), SAR_INVALIDPARAMERR);
    unsigned char big[300] = {0};
    // A 2048-bit PKCS#1 v1.5 signature carries at most 256 - 11 = 245 bytes of input, so 246 bytes
    // is too long.
    EXPECT_EQ(drv_.RSASignData(con_, big, 246, sig, &sigLen), SAR_INDATALENERR);
    sigLen = 100;
    // A 100-byte buffer is too small, and the call writes back the 256 bytes that a 2048-bit
    // signature needs.
    EXPECT_EQ(drv_.RSASignData(con_, in, 20, sig, &sigLen), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(sigLen, 256u);

    // Octets of no digest's length are padded as they are: the raw PKCS#1
    // check of the openssl CLI recovers them.
    unsigned char raw[36];
    // Distinct byte values (0, 7, 14, …) make a truncated or altered recovery fail the comparison.
    for (int i = 0; i < 36; i++) raw[i] = static_cast<unsigned char>(i * 7);
    sigLen = sizeof sig;
    ASSERT_EQ(drv_.RSASignData(con_, raw, sizeof raw, sig, &sigLen), SAR_OK);
    std::string dir = home();
    sealdesk_test::writeFile(dir + "/raw", text(raw, sizeof raw));
    sealdesk_test::writeFile(dir + "/sig", text(sig, sigLen));
    std::string out;
    // pkeyutl -verify without a digest option checks the signature against the raw input. It
    // passes only if exactly these 36 bytes were padded and signed.
    EXPECT_EQ(run("openssl x509 -in " + mat("rsa1.crt") + " -pubkey -noout > " + dir +
                      "/pub.pem && openssl pkeyutl -verify -pubin -inkey " + dir +
                      "/pub.pem -in " + dir + "/raw -sigfile " + dir + "/sig 2>&1",
                  &out),
              0)
        << out;

    // open() reassigns dev_, app_ and con_ for the SM2 container.
    drv_.DisConnectDev(dev_);
    open("S1", "1234");
    // 33 bytes of input is refused, while 32 bytes succeeds below.
    EXPECT_EQ(drv_.ECCSignData(con_, in, 33, &blob), SAR_INDATALENERR);
    EXPECT_EQ(drv_.RSASignData(con_, in, 20, sig, &sigLen), SAR_KEYUSAGEERR);
    EXPECT_EQ(drv_.ECCSignData(con_, in, 32, &blob), SAR_OK);
    // r and s are right-aligned: the high halves of their fields stay zero.
    EXPECT_EQ(text(blob.r, 32), std::string(32, '\0'));
    EXPECT_EQ(text(blob.s, 32), std::string(32, '\0'));
}

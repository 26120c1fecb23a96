// The server credential as the request service asks about it: the
// HTTPS-or-plain question and the validity texts of Tii_GetServerValidDate.
#include "sealdesk_certgen.h"
#include "sealdesk_test.h"

#include "topl_p12.h"
#include "topl_servercred.h"
#include "zebctl_credential.h"
#include "zebctl_errors.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using sealdesk_test::run;

// Returns null when the bytes are not valid DER.
X509 *parse(const std::vector<uint8_t> &der) {
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// A PKCS#12 holding `key` and, when `other` is null, the certificate made
// from `certFields` for it; otherwise the certificate `other` (of another key).
std::string credential(EVP_PKEY *key, const sealdesk_test::CertFields &certFields, X509 *other = nullptr,
                       const char *password = TOPL_P12_PASSWORD) {
    // The certificate made from certFields is built only when no other certificate is given.
    X509 *own = other ? nullptr : parse(sealdesk_test::makeCert(key, certFields));
    STACK_OF(X509) *extra = nullptr;
    if (other) {
        extra = sk_X509_new_null();
        sk_X509_push(extra, other);
    }
    // When other is given, the bag holds the key and another key's certificate among the extra
    // certificates, but no certificate matching the key.
    PKCS12 *p12 = PKCS12_create(password, nullptr, key, own, extra, 0, 0, 0, 0, 0);
    unsigned char *out = nullptr;
    // On failure n is 0, and the result is an empty string.
    int n = p12 ? i2d_PKCS12(p12, &out) : 0;
    std::string bytes(reinterpret_cast<char *>(out), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(out);
    PKCS12_free(p12);
    // Frees only the stack; the other certificate stays owned by the caller, who frees it later.
    sk_X509_free(extra);
    X509_free(own);
    return bytes;
}

class Credential : public sealdesk_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // The old TZ is saved, or its absence noted, so TearDown can restore it exactly.
        const char *tz = getenv("TZ");
        oldTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        // Eight hours east of UTC, no daylight saving: local times differ
        // visibly from the certificate's UTC times.
        setenv("TZ", "CST-8", 1);
        // Without tzset, the C library's local-time calls would keep the old zone.
        tzset();
    }
    void TearDown() override {
        if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        ERR_clear_error();
        HomeTest::TearDown();
    }
    // Creates the credential directory first, then writes the bag where the credential code reads
    // it.
    void store(const std::string &p12) {
        std::filesystem::create_directories(std::filesystem::path(topl_servercred_dir()));
        sealdesk_test::writeFile(topl_servercred_p12Path(), p12);
    }
    std::string oldTz_;
    bool hadTz_ = false;
};

TEST_F(Credential, CheckPassesOnlyForALoadableMatchingCurrentCredential) {
    // No credential is stored yet.
    EXPECT_EQ(TiiServerCertCheck(), 0);  // none yet
    ASSERT_EQ(topl_servercred_ensure(), 1);
    EXPECT_EQ(TiiServerCertCheck(), 1);

    sealdesk_test::Pkey key = sealdesk_test::ecKey("P-256"), other = sealdesk_test::rsaKey();
    sealdesk_test::CertFields current, expired, notYet;
    // Offsets are in seconds: valid from three days ago until one day ago.
    expired.notBeforeOffset = -3 * 86400;
    expired.notAfterOffset = -86400;
    notYet.notBeforeOffset = 86400;
    X509 *otherCert = parse(sealdesk_test::makeCert(other.get()));
    struct Case {
        const char *what;
        std::string p12;
        int expected;
    } cases[] = {
        {"current", credential(key.get(), current), 1},
        {"RSA", credential(other.get(), current), 1},
        {"expired yesterday", credential(key.get(), expired), 0},
        {"valid from tomorrow", credential(key.get(), notYet), 0},
        {"key without its certificate", credential(key.get(), current, otherCert), 0},
        {"other password", credential(key.get(), current, nullptr, "975311"), 0},
        {"not PKCS#12", "garbage", 0},
    };
    // Each case overwrites the stored bag, so the check sees only that case's credential.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store(c.p12);
        EXPECT_EQ(TiiServerCertCheck(), c.expected);
    }
    X509_free(otherCert);
}

TEST_F(Credential, ValidityTextsAreLocalTime) {
    char from[TII_TIME_TEXT_SIZE], to[TII_TIME_TEXT_SIZE];
    // The 'x' fill shows that a failed call still empties from.
    memset(from, 'x', sizeof from);
    EXPECT_EQ(TiiServerValidDate(from, to), TII_ERR_NO_CREDENTIAL);
    EXPECT_STREQ(from, "");
    EXPECT_EQ(TiiServerValidDate(nullptr, to), TII_ERR_ARG);
    EXPECT_EQ(TiiServerValidDate(from, nullptr), TII_ERR_ARG);

    sealdesk_test::Pkey key = sealdesk_test::ecKey("P-256");
    sealdesk_test::CertFields certFields;
    // The UTC times become 2016-05-03 08:00:00 and 2017-01-01 04:05:09 at UTC+8, crossing into the
    // next year.
    certFields.notBefore = "20160503000000Z";  // 08:00 at UTC+8
    certFields.notAfter = "20161231200509Z";   // the next day there
    store(credential(key.get(), certFields));
    ASSERT_EQ(TiiServerValidDate(from, to), 0);
    EXPECT_STREQ(from, "2016-5-3 8:0:0");
    EXPECT_STREQ(to, "2017-1-1 4:5:9");

    // A key without its certificate: the credential loads, the validity
    // cannot be read.
    X509 *other = parse(sealdesk_test::makeCert(sealdesk_test::rsaKey().get()));
    // TII_ERR_VALIDITY is returned here, not TII_ERR_NO_CREDENTIAL, because the bag itself loads.
    store(credential(key.get(), certFields, other));
    EXPECT_EQ(TiiServerValidDate(from, to), TII_ERR_VALIDITY);
    X509_free(other);
}

// "notBefore=May  3 00:00:00 2016 GMT" -> the local-time text.
std::string localText(const std::string &line) {
    struct tm utc {};
    // Parses the text after '=' as a UTC date and time.
    const char *rest = strptime(line.substr(line.find('=') + 1).c_str(), "%b %d %H:%M:%S %Y", &utc);
    if (!rest) return "unparsable: " + line;
    // timegm reads the parsed fields as UTC; localtime_r then converts them in the fixture's UTC+8
    // zone.
    time_t t = timegm(&utc);
    struct tm local;
    localtime_r(&t, &local);
    char text[TII_TIME_TEXT_SIZE];
    TiiFormatTime(&local, text);
    return text;
}

TEST_F(Credential, ValidityTextsMatchTheCommandLineOnAMadeCredential) {
    ASSERT_EQ(topl_servercred_ensure(), 1);
    std::string out;
    // openssl x509 -dates prints the notBefore line and then the notAfter line, which the code
    // below splits at the first newline.
    ASSERT_EQ(run("openssl pkcs12 -in '" + topl_servercred_p12Path() +
                      "' -passin pass:975310 -nokeys -clcerts | openssl x509 -noout -dates",
                  &out),
              0);
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    char from[TII_TIME_TEXT_SIZE], to[TII_TIME_TEXT_SIZE];
    ASSERT_EQ(TiiServerValidDate(from, to), 0);
    EXPECT_EQ(from, localText(out.substr(0, nl)));
    EXPECT_EQ(to, localText(out.substr(nl + 1)));
}

// A broken-down time as the C library counts: years since 1900, month 0-11.
struct tm tmOf(int yearsSince1900, int month0, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = yearsSince1900;
    t.tm_mon = month0;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// The year is printed plus 1900 and the month plus 1, with no field zero-padded, for example
// "1970-1-1 0:10:5".
TEST(FormatTime, NumbersWithoutLeadingZeros) {
    struct Case {
        struct tm t;
        const char *text;
    } cases[] = {
        {tmOf(116, 4, 3, 8, 0, 0), "2016-5-3 8:0:0"},
        {tmOf(199, 11, 31, 23, 59, 59), "2099-12-31 23:59:59"},
        {tmOf(70, 0, 1, 0, 10, 5), "1970-1-1 0:10:5"},
    };
    char text[TII_TIME_TEXT_SIZE];
    for (const Case &c : cases) {
        memset(text, 'x', sizeof text);
        EXPECT_EQ(TiiFormatTime(&c.t, text), 0);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text[sizeof text - 1], '\0');  // the whole destination is zeroed first
    }
    // A null time or a null destination gives TII_ERR_ARG.
    EXPECT_EQ(TiiFormatTime(nullptr, text), TII_ERR_ARG);
    EXPECT_EQ(TiiFormatTime(&cases[0].t, nullptr), TII_ERR_ARG);
}

}  // namespace

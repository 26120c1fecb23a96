// libFuzzer target: certificate loading in every form the API takes and
// the certificate-information functions on whatever loads.
//
// The first input byte picks how the rest becomes certificate text:
//   0  the bytes as they are (DER when they start with 0x30)
//   1  base64 of the bytes (the API's usual form)
//   2  the bytes wrapped as PEM (base64 in 64-character lines)
//   3  the bytes as they are, as text (base64 and PEM parsing themselves)
// so that the fuzzer mutates DER structure while the text readers are still
// reached. The text goes through all three loaders (the X.509 helpers, the
// certificate-context loader, the ASN.1 certificate inspection) and the
// engine's information functions; whatever loads is asked for subject,
// issuer, serial, RDN values, key usage, validity and key kind, and a
// signature check runs with the remaining bytes as data and signature.
//
// Besides the sanitizers, the target fails when an answer disagrees with
// its own length or with what OpenSSL reads from the same certificate: the
// first value of each subject attribute must come back unchanged through
// the DN text and its parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "tasn1.h"
#include "tcore_strlist.h"
#include "topl_sm2.h"
#include "topl_x509.h"
#include "twcyt_cert.h"
#include "zeb_acx_verify.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail = std::string()) {
    fprintf(stderr, "fuzz_cert: %s %s\n", what, detail.c_str());
    abort();
}

std::string base64(const uint8_t *p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string pem(const uint8_t *p, size_t n) {
    std::string b = base64(p, n);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b.size(); i += 64) out += b.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

// Attributes the DN text names by a short key.
const struct {
    int nid;
    const char *key;
} kAttrs[] = {
    {NID_commonName, "CN"},         {NID_organizationalUnitName, "OU"},
    {NID_organizationName, "O"},    {NID_localityName, "L"},
    {NID_stateOrProvinceName, "S"}, {NID_countryName, "C"},
    {NID_pkcs9_emailAddress, "E"},  {NID_title, "T"},
    {NID_surname, "SN"},            {NID_serialNumber, "SERIALNUMBER"},
};

// The first subject value of `nid` as OpenSSL reads it, when it is a text
// value that the RDN functions can hand out whole: UTF-8 without NUL and
// shorter than the 256-byte field.
bool expectedRdn(const X509 *x, int nid, std::string *out) {
    const X509_NAME *name = X509_get_subject_name(x);
    int pos = X509_NAME_get_index_by_NID(name, nid, -1);
    if (pos < 0) return false;
    const ASN1_STRING *val = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, pos));
    switch (ASN1_STRING_type(val)) {
    case V_ASN1_UTF8STRING: case V_ASN1_PRINTABLESTRING: case V_ASN1_IA5STRING:
    case V_ASN1_BMPSTRING: case V_ASN1_UNIVERSALSTRING: case V_ASN1_T61STRING:
    case V_ASN1_VISIBLESTRING: case V_ASN1_NUMERICSTRING:
        break;
    default:
        return false;
    }
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, val);
    if (n < 0) return false;
    out->assign(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out->size() < 256 && out->find('\0') == std::string::npos;
}

// The certificate-context functions (the store's view of a certificate).
void probeContext(twcyt_certctx *c) {
    unsigned char sn[256];
    twcyt_cert_getSnData(c, sn, sizeof sn);
    twcyt_cert_getSnData(c, sn, 1);
    char dn[1024], issuer[512];
    int n = twcyt_cert_getDn(c, sizeof dn, dn);
    if (n > 0 && static_cast<size_t>(n) != strnlen(dn, sizeof dn) + 1) fail("subject DN length");
    twcyt_cert_getDn(c, 8, dn);  // too small for most
    n = twcyt_cert_getIssuerDn(c, issuer);
    if (n > 0 && static_cast<size_t>(n) != strnlen(issuer, sizeof issuer) + 1) fail("issuer DN length");
    char nb[64], na[64];
    if (twcyt_cert_getValidity(c, nb, na) == 0 && (strnlen(nb, 64) > 61 || strnlen(na, 64) > 61))
        fail("validity text too long");
    twcyt_cert_checkValidity(c);
    twcyt_cert_keyAlg(c);
    twcyt_cert_canSign(c);
    twcyt_cert_canEncrypt(c);
    char b64[4096];
    int len = twcyt_cert_toBase64(nullptr, c);
    int got = twcyt_cert_toBase64(b64, c);
    if (got >= 0 && (got != len || strnlen(b64, sizeof b64) != static_cast<size_t>(got))) fail("base64 length");
    twcyt_cert_rdnContains("CN", c, "a");

    tcore_strlist *items = nullptr;
    if (twcyt_cert_getDn(c, sizeof dn, dn) > 0) {
        twcyt_dn_split(dn, &items);
        if (twcyt_dn_equal(dn, dn) != 0) fail("a DN differs from itself", dn);
    }
    tcore_strlist_free(items);
}

// The engine's information functions, which take NUL-terminated text.
void probeEngine(const std::string &text, const X509 *reference) {
    char sn[ZEB_ACX_SN_OUT_SIZE], dn[ZEB_ACX_DN_OUT_SIZE], rdn[ZEB_ACX_RDN_OUT_SIZE];
    int n = zeb_acx_cert_getHexSn(text.c_str(), sn);
    if (n >= 0 && static_cast<size_t>(n) != strnlen(sn, sizeof sn)) fail("serial length");
    n = zeb_acx_cert_getSubjectDn(text.c_str(), dn);
    if (n >= 0 && static_cast<size_t>(n) != strnlen(dn, sizeof dn) + 1) fail("subject DN length");
    for (const auto &a : kAttrs) {
        n = zeb_acx_cert_getSubjectRdn(text.c_str(), a.key, rdn);
        if (n >= 0 && static_cast<size_t>(n) != strnlen(rdn, sizeof rdn)) fail("RDN length", a.key);
        std::string want;
        if (reference && expectedRdn(reference, a.nid, &want)) {
            std::string got = n > 0 ? std::string(rdn, static_cast<size_t>(n)) : std::string();
            if (got != want) fail("RDN value differs from the certificate's", std::string(a.key) + ": \"" + got + "\" vs \"" + want + "\"");
        }
    }
    zeb_acx_cert_getSubjectRdn(text.c_str(), "OID.2.5.4.3", rdn);
}

void probeX509(const X509 *x, const uint8_t *tail, size_t tailLen) {
    topl_x509cert_isRsa(x);
    topl_x509cert_isSm2(x);
    struct tm nb, na;
    topl_x509cert_getValidity(x, &nb, &na);
    topl_x509cert_checkValidity(x, 300);
    unsigned char usage[2];
    topl_x509cert_getKeyUsage(x, usage);
    // Half the remaining bytes as data, half as signature.
    size_t half = tailLen / 2;
    std::vector<unsigned char> data(tail, tail + half), sig(tail + half, tail + tailLen);
    int kid = 0;
    topl_x509cert_verify(x, nullptr, &kid, data.data(), static_cast<int>(data.size()), sig.data(),
                         static_cast<int>(sig.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    topl_sm2_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    const uint8_t *p = data + 1;
    const size_t n = size - 1;
    std::string text;
    switch (data[0] % 4) {
    case 0: case 3: text.assign(reinterpret_cast<const char *>(p), n); break;
    case 1: text = base64(p, n); break;
    case 2: text = pem(p, n); break;
    }
    // Exactly as long as the text: the loaders that take a length must not
    // read past it.
    std::vector<char> exact(text.begin(), text.end());
    const int len = static_cast<int>(exact.size());

    X509 *x = topl_x509cert_load(exact.data(), len);
    if (x) {
        // The bytes behind the certificate's DER (or the last few) for the
        // signature check.
        size_t tail = n > 64 ? 64 : n;
        probeX509(x, p + n - tail, tail);
    }

    // The RDN values are compared with OpenSSL's reading only when both
    // loaders took the same certificate from the text.
    bool same = false;
    twcyt_certctx *c = twcyt_cert_load(len, exact.data());
    if (c) {
        probeContext(c);
        if (x) {
            unsigned char *der = nullptr;
            int derLen = i2d_X509(x, &der);
            char b64[4096];
            int b64Len = twcyt_cert_toBase64(b64, c);
            same = derLen > 0 && b64Len > 0 && base64(der, static_cast<size_t>(derLen)) == std::string(b64, b64Len);
            OPENSSL_free(der);
        }
        twcyt_cert_free(c);
    }

    tasn1_cert_getPubKeyKid(exact.data(), len);
    tasn1_cert_getKeyUsageKind(exact.data(), len);

    // The engine reads the text up to its NUL, as a request value is.
    std::string asText(text.c_str());
    probeEngine(asText, same && asText.size() == text.size() ? x : nullptr);
    X509_free(x);
    return 0;
}

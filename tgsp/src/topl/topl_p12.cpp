#include "topl_p12.h"

#include "tcore_errors.h"
#include "tcore_log.h"
#include "topl_alg.h"
#include "topl_errors.h"
#include "topl_servercred.h"
#include "topl_sm2.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kPassword[] = TOPL_P12_PASSWORD;

// Safes nest through safe-contents bags; real files use one level. The
// bound keeps a crafted file from recursing without end.
constexpr int kMaxNesting = 8;

struct CertStackFree {
    void operator()(STACK_OF(X509) *s) const { sk_X509_pop_free(s, X509_free); }
};

// Reads a regular file of at most `limit` bytes. False when it is missing,
// unreadable, not a regular file or larger.
bool readSmallFile(const char *path, size_t limit, std::vector<unsigned char> *out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              static_cast<unsigned long long>(st.st_size) <= limit;
    if (ok) {
        out->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out->size()) {
            ssize_t n = read(fd, out->data() + got, out->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == out->size();
    }
    close(fd);
    return ok;
}

// True for a PKCS#8 key whose algorithm is an EC public key on the SM2 curve.
bool isSm2Pkcs8(const PKCS8_PRIV_KEY_INFO *p8) {
    const ASN1_OBJECT *alg = nullptr;
    const X509_ALGOR *algor = nullptr;
    if (PKCS8_pkey_get0(&alg, nullptr, nullptr, &algor, p8) != 1 || !algor) return false;
    if (OBJ_obj2nid(alg) != NID_X9_62_id_ecPublicKey) return false;
    int ptype = 0;
    const void *pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
    return ptype == V_ASN1_OBJECT && pval && OBJ_obj2nid(static_cast<const ASN1_OBJECT *>(pval)) == NID_sm2;
}

// A key object from a PKCS#8 key. The SM2 path gives a key on the
// library's own SM2 group, which the SM2 key-pair test and the SM2 code
// need; OpenSSL's generic conversion covers RSA and the other curves, which
// topl_sm2key_fromPkcs8 refuses by design.
EVP_PKEY *keyFromPkcs8(const PKCS8_PRIV_KEY_INFO *p8) {
    if (!p8) return nullptr;
    if (isSm2Pkcs8(p8)) {
        EVP_PKEY *key = nullptr;
        int rc = topl_sm2key_fromPkcs8(p8, &key);
        if (rc != 0) TCORE_LOG("topl_sm2key_fromPkcs8 failed %d", rc);
        return key;
    }
    EVP_PKEY *key = EVP_PKCS82PKEY(p8);
    if (!key) topl_opensslError();
    return key;
}

// A certificate bag's certificate carrying the bag's local key id and
// friendly name, or null for other certificate types.
X509 *certFromBag(const PKCS12_SAFEBAG *bag) {
    if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return nullptr;
    X509 *x = PKCS12_SAFEBAG_get1_cert(bag);
    if (!x) return nullptr;
    const ASN1_TYPE *id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (id && id->type == V_ASN1_OCTET_STRING)
        X509_keyid_set1(x, ASN1_STRING_get0_data(id->value.octet_string),
                        ASN1_STRING_length(id->value.octet_string));
    const ASN1_TYPE *name = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
    if (name && name->type == V_ASN1_BMPSTRING) {
        char *utf8 = OPENSSL_uni2utf8(ASN1_STRING_get0_data(name->value.bmpstring),
                                      ASN1_STRING_length(name->value.bmpstring));
        if (utf8) X509_alias_set1(x, reinterpret_cast<unsigned char *>(utf8), -1);
        OPENSSL_free(utf8);
    }
    return x;
}

// Walks one list of bags. False when a nested list cannot be walked.
bool walkBags(const STACK_OF(PKCS12_SAFEBAG) *bags, EVP_PKEY **key, STACK_OF(X509) *certs, int depth) {
    if (depth > kMaxNesting) return false;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
            if (!*key) *key = keyFromPkcs8(PKCS12_SAFEBAG_get0_p8inf(bag));
            break;
        case NID_pkcs8ShroudedKeyBag:
            if (!*key) {
                PKCS8_PRIV_KEY_INFO *p8 = PKCS12_decrypt_skey(bag, kPassword, -1);
                if (!p8) return false;
                *key = keyFromPkcs8(p8);
                PKCS8_PRIV_KEY_INFO_free(p8);  // clears the key octets
            }
            break;
        case NID_certBag:
            if (X509 *x = certFromBag(bag)) {
                if (!sk_X509_push(certs, x)) {
                    X509_free(x);
                    return false;
                }
            }
            break;
        case NID_safeContentsBag:
            if (!walkBags(PKCS12_SAFEBAG_get0_safes(bag), key, certs, depth + 1)) return false;
            break;
        default:
            break;
        }
    }
    return true;
}

// Unpacks the authenticated safes in order. False on any unpack failure.
bool walkSafes(PKCS12 *p12, EVP_PKEY **key, STACK_OF(X509) *certs) {
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    if (!safes) return false;
    bool ok = true;
    for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
        PKCS7 *p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG) *bags = nullptr;
        switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
            bags = PKCS12_unpack_p7data(p7);
            break;
        case NID_pkcs7_encrypted:
            bags = PKCS12_unpack_p7encdata(p7, kPassword, -1);
            break;
        default:
            continue;
        }
        ok = bags && walkBags(bags, key, certs, 0);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return ok;
}

bool certMatchesKey(X509 *cert, EVP_PKEY *key) {
    if (topl_x509cert_isSm2(cert)) return topl_sm2key_attachCert(cert, key) == 0;
    return X509_check_private_key(cert, key) == 1;
}

}  // namespace

PKCS12 *topl_p12_fromDer(const unsigned char *der, int len) {
    if (!der || len <= 0) return nullptr;
    BIO *bio = BIO_new_mem_buf(der, len);
    if (!bio) return nullptr;
    ERR_set_mark();
    PKCS12 *p12 = d2i_PKCS12_bio(bio, nullptr);
    ERR_pop_to_mark();  // bytes that are no PKCS#12 are an answer (null), not an incident
    BIO_free(bio);
    return p12;
}

PKCS12 *topl_p12_loadFile(const char *path) {
    if (!path) return nullptr;
    std::vector<unsigned char> der;
    if (!readSmallFile(path, TOPL_P12_MAX_BYTES, &der)) return nullptr;
    PKCS12 *p12 = topl_p12_fromDer(der.data(), static_cast<int>(der.size()));
    // The bytes hold the key, encrypted under a password everyone knows.
    OPENSSL_cleanse(der.data(), der.size());
    return p12;
}

PKCS12 *topl_p12_load(void) {
    std::string path = topl_servercred_p12Path();
    if (path.empty()) return nullptr;
    return topl_p12_loadFile(path.c_str());
}

int topl_p12_parse(PKCS12 *p12, EVP_PKEY **key, X509 **cert) {
    if (key) *key = nullptr;
    if (cert) *cert = nullptr;
    if (!p12 || !key || !cert) return TCORE_ERR_ARG;
    ERR_clear_error();  // an older caller's error must not be reported as this file's

    if (!PKCS12_mac_present(p12) || PKCS12_verify_mac(p12, kPassword, -1) != 1) {
        topl_opensslError();
        ERR_clear_error();
        return TOPL_ERR_P12;
    }
    std::unique_ptr<STACK_OF(X509), CertStackFree> certs(sk_X509_new_null());
    if (!certs) return TOPL_ERR_ALLOC;

    EVP_PKEY *k = nullptr;
    if (!walkSafes(p12, &k, certs.get())) {
        topl_opensslError();
        ERR_clear_error();
        EVP_PKEY_free(k);
        return TOPL_ERR_P12;
    }

    X509 *match = nullptr;
    while (X509 *x = sk_X509_pop(certs.get())) {
        if (!match && k) {
            ERR_set_mark();
            bool ok = certMatchesKey(x, k);
            ERR_pop_to_mark();  // a certificate that is not the key's is no incident
            if (ok) {
                match = x;
                continue;
            }
        }
        X509_free(x);
    }
    *key = k;
    *cert = match;
    return 0;
}

topl_keystore *topl_p12_toCredential(PKCS12 *p12) {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    int rc = topl_p12_parse(p12, &key, &cert);
    if (rc != 0) {
        TCORE_LOG("topl_p12_parse failed %d", rc);
        return nullptr;
    }
    if (cert) topl_x509cert_init(cert);
    topl_keystore *ks = topl_keystore_new();
    ks->pKey = key;
    ks->pCert = cert;
    return ks;
}

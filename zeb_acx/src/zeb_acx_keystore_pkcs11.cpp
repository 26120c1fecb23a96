// PKCS#11 token drivers as a key store: RSA signing certificates of every
// token, signed on the token, which checks the PIN when it signs.
#include "zeb_acx_certinfo.h"
#include "zeb_acx_keystore.h"
#include "zeb_acx_log.h"
#include "zeb_acx_provider.h"
#include "zeb_acx_signcert.h"

#include "tcore_list.h"
#include "topl_alg.h"
#include "tutil_pkcs11.h"

#include <cstring>
#include <strings.h>

namespace {

tutil_pkcs11_key *keyOf(void *object) { return static_cast<tutil_pkcs11_key *>(object); }

// DER of DigestInfo up to the digest octets (RFC 8017, 9.2 note 1; SM3 by
// its OID 1.2.156.10197.1.401).
struct DigestInfoPrefix {
    int kid;
    unsigned char der[19];
    int len;
};

const DigestInfoPrefix kPrefixes[] = {
    {TOPL_KID_MD5,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10},
     18},
    {TOPL_KID_SHA1, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}, 15},
    {TOPL_KID_SHA256,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
      0x20},
     19},
    {TOPL_KID_SHA384,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x30},
     19},
    {TOPL_KID_SHA512,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
      0x40},
     19},
    {TOPL_KID_SM3,
     {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20},
     18},
};

// DigestInfo of a ready digest into out (room for 19 + 64 octets). The
// token pads what it is given with CKM_RSA_PKCS; without the DigestInfo the
// signature would verify with no standard tool. Returns its length, or 0
// for an id without a prefix or a digest of another size than its id's.
int digestInfo(int kid, const unsigned char *digest, int len, unsigned char *out) {
    for (const DigestInfoPrefix &p : kPrefixes) {
        if (p.kid != kid) continue;
        if (len != zeb_acx_digestSize(kid)) return 0;
        memcpy(out, p.der, static_cast<size_t>(p.len));
        memcpy(out + p.len, digest, static_cast<size_t>(len));
        return p.len + len;
    }
    return 0;
}

// The digest a data signature of the adapter holds for a chosen id: it
// hashes 101-105 on the token as asked and everything else with SHA-1.
int dataDigest(int kid) { return kid >= TOPL_KID_MD5 && kid <= TOPL_KID_SHA384 ? kid : TOPL_KID_SHA1; }

int p11Sign(zeb_acx_signjob *job) {
    bool p7 = zeb_acx_op_isP7(job->op);
    zeb_acx_log_info(p7 ? "zeb_acx_p7sign use PKCS11 of %s" : "zeb_acx_sign use PKCS11 of %s", job->rec->path);
    tutil_pkcs11_key *key = keyOf(job->rec->keyObject);
    if (!key) {
        zeb_acx_log_error("zeb_acx_sign PKCS11 record without key");
        return ZEB_ACX_ERR_SIGN;
    }
    int rc;
    if (zeb_acx_op_isDigest(job->op)) {
        unsigned char info[19 + 64];
        int n = digestInfo(job->digestKid, job->in, job->len, info);
        if (n <= 0) {
            zeb_acx_log_error("zeb_acx_sign digest of %d bytes for digest %d", job->len, job->digestKid);
            return ZEB_ACX_ERR_DIGEST_LEN;
        }
        rc = tutil_pkcs11_sign(key, info, n, 1, job->digestKid, job->sig);
    } else {
        rc = tutil_pkcs11_sign(key, job->in, job->len, 0, job->digestKid, job->sig);
        job->digestKid = dataDigest(job->digestKid);
    }
    if (rc <= 0) {
        if (p7)
            zeb_acx_log_error("tutil_pkcs11_sign failed %d (%d)", ZEB_ACX_ERR_SIGN, rc);
        else
            zeb_acx_log_error("zeb_acx_sign tutil_pkcs11_sign failed %d (%d)", ZEB_ACX_ERR_SIGN, rc);
        return ZEB_ACX_ERR_SIGN;
    }
    return rc;
}

int p11Collect(const char *path, const char *filter, tcore_list **list) {
    return zeb_acx_getP11SignCert(filter, path, list);
}

// PKCS#11 drivers of the registry; searched without a filter or for RSA
// keys only.
void p11Discover(const char *filter, tcore_list **list) {
    if (filter && *filter && strcasecmp(filter, "RSA") != 0) return;
    zeb_acx_provider_slots paths;
    int n = zeb_acx_getAllPkcs11Providers(paths);
    for (int i = 0; i < n; i++) {
        int rc = zeb_acx_getP11SignCert(filter, paths[i], list);
        if (rc < 0) zeb_acx_log_error("find PKCS11 certs with %s failed %d, find continue", paths[i], rc);
    }
}

twcyt_certctx *p11LoadCert(void *object) {
    tutil_pkcs11_key *k = keyOf(object);
    if (!k || !k->cert || k->certLen <= 0) return nullptr;
    return twcyt_cert_load(k->certLen, reinterpret_cast<const char *>(k->cert));
}

void p11Release(void *object) { tutil_pkcs11_release(keyOf(object)); }

// The adapter checks the PIN when it logs in to sign.
int p11VerifyPin(void *, int *) { return 0; }

}  // namespace

const zeb_acx_keystore zeb_acx_keystore_pkcs11 = {
    "PKCS11", true, p11Discover, p11Collect, p11LoadCert, zeb_acx_tokenRetain<tutil_pkcs11_key>, p11Release,
    zeb_acx_tokenSetPin<tutil_pkcs11_key>, p11VerifyPin, p11Sign,
};

int zeb_acx_getP11SignCert(const char *filter, const char *path, tcore_list **list) {
    if (!path || !*path || strlen(path) >= ZEB_ACX_PATH_SIZE || !list) return ZEB_ACX_ERR_ARG;
    if (filter && strcasecmp(filter, "SM2") == 0) return ZEB_ACX_ERR_KEY_ALG;
    int id = tutil_pkcs11_load(path);
    if (id < 0) {
        zeb_acx_log_error("zeb_acx_getP11SignCert tutil_pkcs11_load fail");
        return ZEB_ACX_ERR_DRIVER_LOAD;
    }
    // Tokens sign with RSA keys only, and every entry says "RSA": without a
    // filter ask for RSA certificates, so no entry promises a key that
    // cannot sign.
    int kid = zeb_acx_filter_kid(filter);
    if (kid == 0) kid = TOPL_KID_RSA;
    tcore_list *keys = nullptr;
    int rc = tutil_pkcs11_findAllCerts(id, kid, &keys);
    if (rc < 0) {
        zeb_acx_log_error("zeb_acx_getP11SignCert tutil_pkcs11_findAllCerts fail %d(%d)", ZEB_ACX_ERR_NO_CERTS, rc);
        tcore_list_free(keys);
        return ZEB_ACX_ERR_NO_CERTS;
    }
    int appended = 0;
    for (int i = 0; i < tcore_list_count(keys); i++) {
        tutil_pkcs11_key *k = keyOf(tcore_list_get(keys, i));
        if (!k) continue;
        zeb_acx_tokenRetain<tutil_pkcs11_key>(k);
        zeb_acx_keystore_addEntry(list, &zeb_acx_keystore_pkcs11, path, "RSA", k);
        appended++;
    }
    tcore_list_free(keys);  // drops the adapter's own references
    return appended;
}

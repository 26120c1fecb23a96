// SKF token drivers as a key store: certificates of every container of
// every present device, signed on the device after the user's PIN.
#include "zeb_acx_certinfo.h"
#include "zeb_acx_keystore.h"
#include "zeb_acx_log.h"
#include "zeb_acx_provider.h"
#include "zeb_acx_signcert.h"

#include "tcore_list.h"
#include "topl_alg.h"
#include "tutil_skf.h"

#include <cstring>
#include <strings.h>

namespace {

tutil_skf_key *keyOf(void *object) { return static_cast<tutil_skf_key *>(object); }

const char *algOf(const tutil_skf_key *k) {
    if (k->conType == TUTIL_SKF_TYPE_SM2) return "SM2";
    if (k->conType == TUTIL_SKF_TYPE_RSA) return "RSA";
    return "";
}

// The digest an RSA data signature of the adapter holds for a chosen id:
// it digests 101-105 as asked and everything else with SHA-1.
int rsaDataDigest(int kid) { return kid >= TOPL_KID_MD5 && kid <= TOPL_KID_SHA384 ? kid : TOPL_KID_SHA1; }

int skfSign(zeb_acx_signjob *job) {
    bool p7 = zeb_acx_op_isP7(job->op);
    zeb_acx_log_info(p7 ? "zeb_acx_p7sign use SKF of %s" : "zeb_acx_sign use SKF of %s", job->rec->path);
    tutil_skf_key *key = keyOf(job->rec->keyObject);
    if (!key) {
        zeb_acx_log_error("zeb_acx_sign SKF record without key");
        return ZEB_ACX_ERR_SIGN;
    }
    int rc;
    if (zeb_acx_op_isDigest(job->op)) {
        // The device signs whatever octets it gets; a digest of another
        // size than its id would carry a digest the message does not name.
        if (job->len != zeb_acx_digestSize(job->digestKid)) {
            zeb_acx_log_error("zeb_acx_sign digest of %d bytes for digest %d", job->len, job->digestKid);
            return ZEB_ACX_ERR_DIGEST_LEN;
        }
        rc = tutil_skf_signHash(key, job->in, job->len, job->digestKid, job->sig);
    } else {
        rc = tutil_skf_sign(key, job->in, job->len, job->digestKid, job->sig);
        job->digestKid = key->conType == TUTIL_SKF_TYPE_SM2 ? TOPL_KID_SM3 : rsaDataDigest(job->digestKid);
    }
    if (rc <= 0) {
        if (p7)
            zeb_acx_log_error("tutil_skf_sign failed %d (%d)", rc, ZEB_ACX_ERR_SIGN);
        else
            zeb_acx_log_error("zeb_acx_sign tutil_skf_sign failed %d (%d)", rc, ZEB_ACX_ERR_SIGN);
        return ZEB_ACX_ERR_SIGN;
    }
    return rc;
}

int skfCollect(const char *path, const char *filter, tcore_list **list) {
    return zeb_acx_getSKFSignCert(path, filter, list);
}

// SKF drivers of the registry, then the HS driver unless it is one of them.
// Searched without a filter or for SM2 keys only.
void skfDiscover(const char *filter, tcore_list **list) {
    if (filter && *filter && strcasecmp(filter, "SM2") != 0) return;
    zeb_acx_provider_slots paths;
    int n = zeb_acx_getAllSkfProviders(paths);
    for (int i = 0; i < n; i++) {
        int rc = zeb_acx_getSKFSignCert(paths[i], filter, list);
        if (rc < 0) zeb_acx_log_error("find SKF certs with %s failed %d, find continue", paths[i], rc);
    }
    char hs[ZEB_ACX_PROVIDER_SIZE];
    int cause = 0;
    if (zeb_acx_getHsProviderPath(hs, &cause) < 0) {
        zeb_acx_log_error("zeb_acx_getAll360SkfProvidersByWow tcore_wreg_getValue failed %d (%d)",
                          ZEB_ACX_ERR_HS_PATH, cause);
        return;
    }
    // The same driver registered twice would list each certificate twice;
    // only the exact same text counts as the same driver.
    for (int i = 0; i < n; i++) {
        if (strcmp(paths[i], hs) == 0) return;
    }
    int rc = zeb_acx_getSKFSignCert(hs, filter, list);
    if (rc < 0) zeb_acx_log_error("find 360 SKF certs with %s failed %d, find continue", hs, rc);
}

twcyt_certctx *skfLoadCert(void *object) {
    tutil_skf_key *k = keyOf(object);
    if (!k || k->certLen <= 0 || k->certLen > TUTIL_SKF_CERT_SIZE) return nullptr;
    return twcyt_cert_load(k->certLen, reinterpret_cast<const char *>(k->cert));
}

void skfRelease(void *object) { tutil_skf_release(keyOf(object)); }

int skfVerifyPin(void *object, int *retry) { return tutil_skf_verifyPin(keyOf(object), retry); }

}  // namespace

const zeb_acx_keystore zeb_acx_keystore_skf = {
    "SKF", true, skfDiscover, skfCollect, skfLoadCert, zeb_acx_tokenRetain<tutil_skf_key>, skfRelease,
    zeb_acx_tokenSetPin<tutil_skf_key>, skfVerifyPin, skfSign,
};

int zeb_acx_getSKFSignCert(const char *path, const char *filter, tcore_list **list) {
    if (!path || !*path || strlen(path) >= ZEB_ACX_PATH_SIZE || !list) return ZEB_ACX_ERR_ARG;
    int id = tutil_skf_load(path);
    if (id < 0) {
        zeb_acx_log_error("zeb_acx_getSKFSignCert tutil_skf_load");
        return ZEB_ACX_ERR_DRIVER_LOAD;
    }
    tcore_list *keys = nullptr;
    int rc = tutil_skf_findAllCerts(id, &keys);
    if (rc < 0) {
        zeb_acx_log_error("zeb_acx_getSKFSignCert tutil_skf_findAllCerts fail %d", rc);
        tcore_list_free(keys);
        return ZEB_ACX_ERR_NO_CERTS;
    }
    int appended = 0;
    for (int i = 0; i < tcore_list_count(keys); i++) {
        tutil_skf_key *k = keyOf(tcore_list_get(keys, i));
        if (!k || zeb_acx_filter_skips(filter, algOf(k))) continue;
        zeb_acx_tokenRetain<tutil_skf_key>(k);
        zeb_acx_keystore_addEntry(list, &zeb_acx_keystore_skf, path, algOf(k), k);
        appended++;
    }
    tcore_list_free(keys);  // drops the adapter's own references
    return appended;
}

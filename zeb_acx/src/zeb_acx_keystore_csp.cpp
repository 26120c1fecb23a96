// The software certificate store as a key store: certificates of the
// current user's stores or of providers' key containers, signed through the
// provider that holds the private key.
#include "zeb_acx_certinfo.h"
#include "zeb_acx_keystore.h"
#include "zeb_acx_log.h"
#include "zeb_acx_signcert.h"

#include "tcore_base64.h"
#include "tcore_errors.h"
#include "tcore_list.h"
#include "tcore_log.h"
#include "topl_alg.h"
#include "twcyt_sign.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <cstring>

namespace {

// The store's name list as the search uses it, for the log.
const char *const kStoreNames = "MY:CORVINA";

const char *algOf(twcyt_certctx *c) {
    if (twcyt_cert_isSm2(c)) return "SM2";
    if (twcyt_cert_isRsa(c)) return "RSA";
    return "";
}

// Provider codes of a failed signing in the engine's terms. A digest of
// the wrong size can only be told apart when signing a digest.
int mapSignError(int rc, bool digest) {
    if (rc == TWCYT_ERR_NO_KEY_BOUND) return ZEB_ACX_ERR_NO_KEY;
    if (rc == TCORE_ERR_BUFFER_SMALL) return ZEB_ACX_ERR_OUT_SMALL;
    if (!digest) return rc == TWCYT_ERR_HASH_DATA ? ZEB_ACX_ERR_SIGN_CSP : ZEB_ACX_ERR_SIGN;
    if (rc == TWCYT_ERR_DIGEST_LEN) return ZEB_ACX_ERR_DIGEST_LEN;
    if (rc == TWCYT_ERR_SIGN) return ZEB_ACX_ERR_SIGN;
    return ZEB_ACX_ERR_SIGN_CSP;
}

void logSignError(zeb_acx_signop op, int rc, int mapped) {
    switch (op) {
    case ZEB_ACX_OP_P7SIGN:
        zeb_acx_log_error("zeb_acx_p7sign twcyt_signctx_sign failed %d (%d)", rc, mapped);
        break;
    case ZEB_ACX_OP_SIGN:
        TCORE_LOG("zeb_acx_sign twcyt_signctx_sign failed %d (%d)", rc, mapped);
        break;
    default:
        TCORE_LOG("zeb_acx_sign twcyt_signctx_signHash failed %d (%d)", rc, mapped);
        break;
    }
}

// The provider's SM2 signature, r || s with each half least significant
// byte first, as DER SEQUENCE { r, s } in out (room for 72 octets).
// Returns the DER length, or -1007 when the signature is not 64 octets.
int sm2ToDer(unsigned char *raw, int n, unsigned char *out) {
    if (n != 64) {
        zeb_acx_log_error("zeb_acx_sign SM2 signature of %d bytes", n);
        return ZEB_ACX_ERR_SIGN;
    }
    twcyt_reverseHalves(raw, n);
    ECDSA_SIG *es = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM *s = BN_bin2bn(raw + 32, 32, nullptr);
    int len = -1;
    if (es && r && s && ECDSA_SIG_set0(es, r, s) == 1) {
        r = s = nullptr;  // owned by es now
        if (i2d_ECDSA_SIG(es, nullptr) <= ZEB_ACX_SIG_MAX) len = i2d_ECDSA_SIG(es, &out);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    if (len <= 0) {
        topl_opensslError();
        return ZEB_ACX_ERR_SIGN;
    }
    return len;
}

int signWith(twcyt_signctx *ctx, zeb_acx_signjob *job) {
    twcyt_certctx *cert = job->rec->certHandle;
    int kid = job->digestKid;
    // The two plain Microsoft providers cannot hash SHA-2: move the key to
    // the AES provider, as the system's own tools do.
    if ((kid == TOPL_KID_SHA256 || kid == TOPL_KID_SHA512 || kid == TOPL_KID_SHA384) &&
        twcyt_cert_isMicrosoftProvider(cert)) {
        int rc = twcyt_cert_setProvider(cert);
        if (rc < 0) {
            zeb_acx_log_error("twcyt_cert_setProvider fail %d", rc);
            return rc;
        }
    }
    int rc = twcyt_signctx_setCert(ctx, cert);
    if (rc < 0) {
        zeb_acx_log_error("twcyt_signctx_setCert fail %d", rc);
        return ZEB_ACX_ERR_KEY_BIND;
    }
    ctx->digestKid = kid;

    bool digest = zeb_acx_op_isDigest(job->op);
    unsigned char raw[TWCYT_SIG_MAX];
    int n = digest ? twcyt_signctx_signHash(ctx, job->in, job->len, raw)
                   : twcyt_signctx_sign(ctx, job->in, job->len, raw);
    if (n <= 0) {
        int mapped = mapSignError(n, digest);
        logSignError(job->op, n, mapped);
        return mapped;
    }
    if (twcyt_cert_isSm2(cert)) return sm2ToDer(raw, n, job->sig);
    tcore_reverseBytes(n, raw);
    memcpy(job->sig, raw, static_cast<size_t>(n));
    return n;
}

int cspSign(zeb_acx_signjob *job) {
    zeb_acx_log_info(zeb_acx_op_isP7(job->op) ? "zeb_acx_p7sign use CSP" : "zeb_acx_sign use CSP");
    twcyt_signctx *ctx = twcyt_signctx_new();
    int rc = signWith(ctx, job);
    twcyt_signctx_free(ctx);
    return rc;
}

int cspCollect(const char *pattern, const char *filter, tcore_list **list) {
    return zeb_acx_getCSPSignCert(pattern, filter, list);
}

// The stores "MY" and "CORVINA", whatever the filter.
void cspDiscover(const char *filter, tcore_list **list) {
    int rc = zeb_acx_getCSPSignCert(nullptr, filter, list);
    if (rc < 0) zeb_acx_log_error("find CSP certs failed %d, find continue", rc);
}

twcyt_certctx *cspLoadCert(void *object) { return twcyt_cert_dup(static_cast<twcyt_certctx *>(object)); }
void cspRetain(void *object) { twcyt_cert_dup(static_cast<twcyt_certctx *>(object)); }
void cspRelease(void *object) { twcyt_cert_free(static_cast<twcyt_certctx *>(object)); }
void cspSetPin(void *, const char *) {}
int cspVerifyPin(void *, int *) { return 0; }

}  // namespace

const zeb_acx_keystore zeb_acx_keystore_csp = {
    "CSP", false, cspDiscover, cspCollect, cspLoadCert, cspRetain, cspRelease, cspSetPin, cspVerifyPin, cspSign,
};

int zeb_acx_getCSPSignCert(const char *pattern, const char *filter, tcore_list **list) {
    if (!list) return ZEB_ACX_ERR_ARG;
    // An unknown filter gives a negative id, which the search reads as "any".
    int kid = zeb_acx_filter_kid(filter);
    tcore_list *found = nullptr;
    if (pattern && *pattern) {
        int rc = twcyt_keycontainer_fuzzyFind(pattern, kid, &found);
        if (rc < 0) {
            zeb_acx_log_error("twcyt_keycontainer_fuzzyFind for %s failed %d", pattern, rc);
            tcore_list_free(found);
            return ZEB_ACX_ERR_CSP_SEARCH;
        }
    } else {
        twcyt_certstore_resetNames();
        int rc = twcyt_certstore_findAll(kid, &found);
        if (rc < 0) {
            zeb_acx_log_error("twcyt_certstore_findAll for %s failed %d", kStoreNames, rc);
            tcore_list_free(found);
            return ZEB_ACX_ERR_CSP_SEARCH;
        }
    }
    if (tcore_list_count(found) == 0) {
        tcore_list_free(found);
        return ZEB_ACX_ERR_NO_CERTS;
    }
    int appended = 0;
    for (int i = 0; i < tcore_list_count(found); i++) {
        auto *c = static_cast<twcyt_certctx *>(tcore_list_get(found, i));
        const char *alg = algOf(c);
        if (!c || zeb_acx_filter_skips(filter, alg)) continue;
        zeb_acx_keystore_addEntry(list, &zeb_acx_keystore_csp, "", alg, twcyt_cert_dup(c));
        appended++;
    }
    tcore_list_free(found);
    return appended;
}

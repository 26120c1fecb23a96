/*
 * Turns a selected certificate record and input bytes into base64 text. Each public entry point
 * checks its own arguments, packs them into a Request and calls run, which settles the data length
 * and calls signRecord. signRecord checks validity, has the record's key store sign through a
 * zeroed signjob, and for PKCS#7 wraps the signature with encodeP7 before encodeOut writes base64.
 * An SM2 certificate always replaces the requested digest with SM3.
 */
#include "zeb_acx_sign.h"

#include "tasn1_p7sign.h"
#include "tcore_base64.h"
#include "tcore_errors.h"
#include "tcore_log.h"
#include "tcore_wreg.h"
#include "topl_alg.h"
#include "topl_p7sign.h"
#include "topl_x509.h"
#include "zeb_acx_keystore.h"
#include "zeb_acx_log.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace cert = plat::cert;

namespace {

// One call of the four operations, as the common path sees it.
struct Request {
    zeb_acx_signop op;
    zeb_acx_certinfo *sel;
    int kid;                    // the session's digest (data) or the caller's digest id
    const unsigned char *in;
    int len;
    int detached;               // PKCS#7 of data only
    char *out;
    // Checked only for PKCS#7 results; raw signatures are always bounded by ZEB_ACX_SIGN_OUT_SIZE
    // instead.
    int outSize;
};

// An id is accepted when the library reports a positive digest size for it, so unknown ids are
// refused before anything is logged.
bool allowedDigest(int kid) { return zeb_acx_digestSize(kid) > 0; }

const char *opName(zeb_acx_signop op) { return zeb_acx_op_isP7(op) ? "zeb_acx_p7sign" : "zeb_acx_sign"; }

// The two date failures become the engine's codes; any other nonzero code passes through as the
// library gave it.
int checkValidity(twcyt_certctx *c) {
    int rc = twcyt_cert_checkValidity(c);
    if (rc == 0) return 0;
    zeb_acx_log_error("twcyt_cert_checkValidity fail %d", rc);
    if (rc == TWCYT_ERR_NOT_YET_VALID) return ZEB_ACX_ERR_NOT_YET_VALID;
    if (rc == TWCYT_ERR_EXPIRED) return ZEB_ACX_ERR_EXPIRED;
    return rc;
}

// Base64 of bytes into out (outSize bytes). The size is checked first so a
// result that does not fit is told apart from an encoder failure.
int encodeOut(const Request &r, const unsigned char *bytes, int n, int outSize) {
    // Four characters per started group of three bytes: 256 signature bytes need (258 / 3) * 4 =
    // 344. A text exactly as long as outSize passes.
    int needed = (n + 2) / 3 * 4;
    if (outSize < 0 || needed > outSize) {
        zeb_acx_log_error("%s result of %d base64 characters does not fit %d", opName(r.op), needed, outSize);
        return ZEB_ACX_ERR_OUT_SMALL;
    }
    // Null out comes only through zeb_acx_sign: the caller learns the length, but the key store
    // has already signed.
    if (!r.out) return needed;
    int rc = tcore_base64_encode(r.out, reinterpret_cast<const char *>(bytes), n, outSize);
    if (rc < 0) {
        zeb_acx_log_error("tcore_base64_encode failed %d", rc);
        return ZEB_ACX_ERR_B64_ENCODE;
    }
    // The signature itself is never logged, only its length.
    if (rc > 0) zeb_acx_log_info("%s sign data (%d)", opName(r.op), rc);
    return rc;
}

// SignedData of the signature; *der receives a new buffer (free()).
int encodeP7(const Request &r, const zeb_acx_signjob &job, int siglen, unsigned char **der) {
    twcyt_certctx *c = r.sel->certHandle;
    const std::vector<uint8_t> &certDer = cert::der(c);
    const char *certText = reinterpret_cast<const char *>(certDer.data());
    int ncert = static_cast<int>(certDer.size());
    // The digest operation always arrives with detached 1, so its message never embeds content.
    bool attached = r.op == ZEB_ACX_OP_P7SIGN && !r.detached;
    int rc;
    // zeb_acx_useQ7 reads the registry only when the first two tests hold; a digest operation with
    // SM2 falls to the library's detached encoder.
    if (r.op == ZEB_ACX_OP_P7SIGN && twcyt_cert_isSm2(c) && zeb_acx_useQ7()) {
        X509 *x = topl_x509cert_load(certText, ncert);
        rc = x ? topl_p7sign_encode(job.sig, siglen, x, attached ? r.in : nullptr, attached ? r.len : 0,
                                    job.digestKid, der)
               : TCORE_ERR_ARG;
        X509_free(x);
        if (rc < 0)
            zeb_acx_log_error(attached ? "topl_p7sign_encode attach failed %d (%d)"
                                       : "topl_p7sign_encode detach failed %d (%d)",
                              ZEB_ACX_ERR_P7_ENCODE, rc);
    } else if (attached) {
        rc = tasn1_p7sign_encode_attach(job.digestKid, r.in, r.len, certText, ncert, job.sig, siglen, der);
        if (rc < 0) zeb_acx_log_error("tasn1_p7sign_encode_attach failed %d (%d)", ZEB_ACX_ERR_P7_ENCODE, rc);
    } else {
        rc = tasn1_p7sign_encode_detach(job.digestKid, certText, ncert, job.sig, siglen, der);
        if (rc < 0) zeb_acx_log_error("tasn1_p7sign_encode_detach failed %d (%d)", ZEB_ACX_ERR_P7_ENCODE, rc);
    }
    return rc < 0 ? ZEB_ACX_ERR_P7_ENCODE : rc;
}

// Validity, digest choice, the key store's signature and the output.
int signRecord(const Request &r) {
    twcyt_certctx *c = r.sel->certHandle;
    if (!c) return TCORE_ERR_ARG;
    int rc = checkValidity(c);
    if (rc < 0) return rc;
    const zeb_acx_keystore *ks = r.sel->store;
    if (!ks) return ZEB_ACX_ERR_KIND;

    zeb_acx_signjob job;
    memset(&job, 0, sizeof job);
    job.op = r.op;
    job.rec = r.sel;
    job.in = r.in;
    job.len = r.len;
    // SM3 for every SM2 certificate whatever was asked; otherwise the request's id, so 103 stays
    // 103 for RSA.
    job.digestKid = twcyt_cert_isSm2(c) ? TOPL_KID_SM3 : r.kid;
    // A negative result is the store's own code, passed up unchanged; otherwise job.sig holds
    // siglen bytes.
    int siglen = ks->sign(&job);
    if (siglen < 0) return siglen;

    if (!zeb_acx_op_isP7(r.op)) return encodeOut(r, job.sig, siglen, ZEB_ACX_SIGN_OUT_SIZE);

    unsigned char *der = nullptr;
    rc = encodeP7(r, job, siglen, &der);
    // der is freed on every path; it stays null when encodeP7 failed before allocating.
    if (rc > 0) rc = encodeOut(r, der, rc, r.outSize);
    free(der);
    return rc;
}

// The common path of the four operations after their argument checks.
int run(Request r) {
    const char *name = opName(r.op);
    zeb_acx_log_info("%s start ... with cert %s", name, tcore_log_escape(r.sel->subjectDn, strlen(r.sel->subjectDn)).c_str());
    // A length of 0 or less means NUL-terminated input, digests included: "abc" with len -1 signs
    // 3 bytes, and input starting with NUL ends as ZEB_ACX_ERR_ARG without reaching a key store.
    if (r.len <= 0) r.len = static_cast<int>(strlen(reinterpret_cast<const char *>(r.in)));
    int rc;
    if (r.len == 0) {
        rc = ZEB_ACX_ERR_ARG;
        if (zeb_acx_op_isP7(r.op))
            zeb_acx_log_info("zeb_acx_p7sign end %d, oridata len is 0", rc);
        else
            TCORE_LOG("zeb_acx_sign end %d, oridata len is 0", rc);
    } else {
        // What is signed (a page's data, a file's contents) is never
        // logged, only how long it is.
        zeb_acx_log_info("%s origin data (%d)", name, r.len);
        rc = signRecord(r);
        zeb_acx_log_info("%s end %d", name, rc);
    }
    return rc;
}

}  // namespace

// out may be null here to learn the base64 length; the other three operations require it.
int zeb_acx_sign(zeb_acx_certinfo *selected, int hashAlg, const unsigned char *data, int len, char *out) {
    if (!selected || !data) return ZEB_ACX_ERR_ARG;
    return run({ZEB_ACX_OP_SIGN, selected, hashAlg, data, len, 0, out, ZEB_ACX_SIGN_OUT_SIZE});
}

int zeb_acx_signHash(zeb_acx_certinfo *selected, int kid, const unsigned char *digest, int len, char *out) {
    if (!selected || !digest || !out) return ZEB_ACX_ERR_ARG;
    if (!allowedDigest(kid)) return ZEB_ACX_ERR_DIGEST_ID;
    return run({ZEB_ACX_OP_SIGNHASH, selected, kid, digest, len, 0, out, ZEB_ACX_SIGN_OUT_SIZE});
}

int zeb_acx_p7sign(zeb_acx_certinfo *selected, int hashAlg, const unsigned char *data, int len, int detached,
                   char *out, int outSize) {
    if (!selected || !data || !out) return ZEB_ACX_ERR_ARG;
    return run({ZEB_ACX_OP_P7SIGN, selected, hashAlg, data, len, detached, out, outSize});
}

int zeb_acx_p7signHash(zeb_acx_certinfo *selected, char *out, int kid, const unsigned char *digest, int len) {
    if (!selected || !digest || !out) return ZEB_ACX_ERR_ARG;
    if (!allowedDigest(kid)) return ZEB_ACX_ERR_DIGEST_ID;
    // Detached is forced, and the bound is ZEB_ACX_P7HASH_OUT_SIZE whatever the caller's buffer.
    return run({ZEB_ACX_OP_P7SIGNHASH, selected, kid, digest, len, 1, out, ZEB_ACX_P7HASH_OUT_SIZE});
}

int zeb_acx_selected_isRsa(const zeb_acx_certinfo *selected) {
    return selected && selected->certHandle && twcyt_cert_isRsa(selected->certHandle);
}

int zeb_acx_cert_digestMismatch(twcyt_certctx *c, int kid) {
    if (!c) return 0;
    if (twcyt_cert_isSm2(c)) return kid != TOPL_KID_SM3;
    return twcyt_cert_isRsa(c) && kid == TOPL_KID_SM3;
}

int zeb_acx_useQ7(void) {
    unsigned char buf[8] = {0};
    // At most 8 bytes, so four UTF-16 units; a missing value leaves the switch off.
    int n = tcore_wreg_queryValue(buf, ZEB_ACX_P7FORMAT_KEY, sizeof buf, TCORE_HKEY_LOCAL_MACHINE, u"useQ7");
    if (n < 0) return 0;
    // UTF-16LE text up to its first zero unit, inside the bytes read.
    char16_t text[4] = {0};
    // Units are little-endian byte pairs and an odd trailing byte is ignored. The units '1' then
    // zero turn the switch on; '1' then '0' leave text[1] nonzero and it stays off.
    for (int i = 0; i + 1 < n && i / 2 < 4; i += 2) {
        char16_t unit = static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
        if (!unit) break;
        text[i / 2] = unit;
    }
    return text[0] == u'1' && text[1] == 0;
}

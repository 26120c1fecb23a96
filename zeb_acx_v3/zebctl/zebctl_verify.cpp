/*
 * Holds the API methods that need no private key. Each method takes its base64 fields from the
 * request list with TiiMethodField and rewrites them in place to the standard alphabet. It then
 * calls the zeb_acx engine and turns any engine result into URL-safe base64 in a session field.
 * Fixed-size fields are filled through publishText, and heap fields are filled through
 * publishHeap, which frees the old value first. Every method logs a start mark and an end mark
 * around its work, and the shared helpers certInfo and p7OriData carry the common steps.
 */
#include "zebctl_verify.h"

#include "tcore_base64.h"
#include "tcore_kvlist.h"
#include "tcore_mem.h"
#include "tcore_strlist.h"
#include "twcyt_sign.h"
#include "zeb_acx_log.h"
#include "zeb_acx_verify.h"
#include "zebctl_errors.h"
#include "zebctl_method.h"
#include "zebctl_session.h"
#include "zebctl_urlb64.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

// zeb_acx_p7_getCertData writes directly into the session's certData buffer, so the build stops if
// the two sizes ever differ.
static_assert(TII_CERTDATA_SIZE == ZEB_ACX_CERTDATA_SIZE, "certData is the engine's certificate buffer");

namespace {

// Releases a heap buffer of the method on every path.
struct FreeOnExit {
    // Owns one malloc-family buffer and frees it when the scope ends. A null pointer is allowed,
    // because free ignores it.
    explicit FreeOnExit(void *p) : p_(p) {}
    ~FreeOnExit() { free(p_); }
    // Copying is disabled, so two owners can never free the same buffer.
    FreeOnExit(const FreeOnExit &) = delete;
    FreeOnExit &operator=(const FreeOnExit &) = delete;
    void *p_;
};

// Stores the URL-safe base64 of `text` in a fixed result field. Returns 0,
// -1010, or -10003 when it does not fit (the field stays empty then).
int publishText(char *field, size_t size, const char *text) {
    char *encoded = nullptr;
    int rc = TiiUrlB64Encode(text, &encoded);
    if (rc < 0) return rc;
    // A negative code from TiiSessionSetText, such as one for an encoding that does not fit, is
    // passed on unchanged. The encoded copy is freed either way.
    rc = TiiSessionSetText(field, size, encoded);
    free(encoded);
    return rc < 0 ? rc : 0;
}

// Replaces a heap result with the URL-safe base64 of `text`. Returns 0 or
// -1010 (the previous result is gone either way).
int publishHeap(char **slot, const char *text) {
    // The old result is released before encoding. A failed encode therefore leaves the slot null,
    // not stale.
    free(*slot);
    *slot = nullptr;
    int rc = TiiUrlB64Encode(text, slot);
    return rc < 0 ? rc : 0;
}

// The common shape of the certificate-information methods: check the
// field, convert it, empty the result field, read the attribute into a
// buffer of `bufSize` bytes with `read` (which returns > 0 on success), and
// publish it.
int certInfo(const char *method, const char *engineCall, char *certData, size_t bufSize,
             const std::function<int(const char *, char *)> &read, char *field, size_t fieldSize) {
    // The field is cleared before any check, so every early return below leaves it empty.
    memset(field, 0, fieldSize);
    if (!certData) {
        zeb_acx_log_error("%s certData is missing or empty", method);
        return TII_ERR_ARG;
    }
    TiiUrlToB64(certData);
    // The buffer size comes from the engine's output-size constant for the attribute. The read
    // writes into this zero-filled string, and c_str() later reads it up to the first NUL.
    std::string buf(bufSize, '\0');
    int rc = read(certData, buf.data());
    if (rc <= 0) {
        if (rc == 0) rc = TII_ERR_ARG;  // the engine never hands out an empty success
        zeb_acx_log_error("%s %s failed %d (%d)", method, engineCall, rc, rc);
        return rc;
    }
    return publishText(field, fieldSize, buf.c_str());
}

// The content of a PKCS#7 message into *slot as URL-safe base64: whole for
// Tii_P7_GetB64OriData (binary content comes back as it was signed), up to
// its first NUL for Tii_P7_GetOriData, whose pages read it as text.
int p7OriData(const char *method, tcore_list *fields, char **slot) {
    char *p7Data = TiiMethodField(fields, "p7Data");
    if (!p7Data) {
        zeb_acx_log_error("%s p7Data is missing or empty", method);
        return TII_ERR_ARG;
    }
    TiiUrlToB64(p7Data);
    int len = zeb_acx_p7_getOriDataLen(p7Data);
    if (len <= 0) {
        // A message without content answers success without a result.
        if (len < 0 || strcmp(method, "Tii_P7_GetOriData") == 0)
            zeb_acx_log_error("%s zeb_acx_p7_getOriDataLen failed %d (%d)", method, len, len);
        free(*slot);
        *slot = nullptr;
        return len < 0 ? len : 0;
    }
    // The extra zeroed byte terminates the content, so the text variant can pass it on as a C
    // string.
    auto *content = static_cast<unsigned char *>(tcore_zalloc(static_cast<size_t>(len) + 1));
    FreeOnExit release(content);
    int rc = zeb_acx_p7_getOriData(p7Data, content, len);
    if (rc < 0) {
        zeb_acx_log_error("%s zeb_acx_p7_getOriData failed %d (%d)", method, rc, rc);
        return rc;
    }
    // publishHeap encodes only up to the first NUL. The other branch passes the full length, so
    // embedded NUL bytes survive.
    if (strcmp(method, "Tii_P7_GetOriData") == 0) return publishHeap(slot, reinterpret_cast<const char *>(content));
    free(*slot);
    *slot = nullptr;
    rc = TiiUrlB64EncodeBytes(content, len, slot);
    return rc < 0 ? rc : 0;
}

}  // namespace

int Tii_Verify(TiiSession &, tcore_list *fields) {
    TiiMethodLogMark("Tii_Verify", "start");
    char *oriData = TiiMethodField(fields, "oriData");
    char *certData = TiiMethodField(fields, "certData");
    char *signData = TiiMethodField(fields, "signData");
    if (!oriData || !certData || !signData) {
        zeb_acx_log_error("Tii_Verify oriData, certData or signData is missing or empty");
        TiiMethodLogMark("Tii_Verify", "end");
        return TII_ERR_ARG;
    }
    char *data = nullptr;
    int rc = TiiUrlB64Decode(oriData, &data);
    // Set up right after decoding so the buffer is freed on every return. When decoding failed,
    // data is null and the free does nothing.
    FreeOnExit releaseData(data);
    // The decoded byte count is kept, so the engine checks every byte, including any after a NUL.
    int ndata = rc;  // every decoded byte: data that differs after a NUL is other data
    if (rc >= 0) {
        TiiUrlToB64(certData);
        TiiUrlToB64(signData);
        int len = static_cast<int>(strlen(signData));
        // signData is decoded here directly rather than through TiiUrlB64Decode, because the
        // signature is binary and its length must come from the decoder's return value.
        int room = len / 4 * 3;
        auto *sig = static_cast<unsigned char *>(tcore_zalloc(static_cast<size_t>(room) + 1));
        FreeOnExit releaseSig(sig);
        int nsig = tcore_base64_decode(sig, signData, len, room);
        if (nsig < 0) {
            zeb_acx_log_error("Tii_Verify signData is not base64 %d", nsig);
            rc = TII_ERR_URLB64_DECODE;
        } else {
            rc = zeb_acx_verify(certData, static_cast<int>(strlen(certData)),
                                reinterpret_cast<unsigned char *>(data), ndata, sig, nsig);
            if (rc < 0) zeb_acx_log_error("dmx_vs_Verify failed %d ", rc);
            // Any positive engine result collapses to 0, so callers see only 0 or a negative code.
            rc = rc < 0 ? rc : 0;
        }
    }
    TiiMethodLogMark("Tii_Verify", "end");
    return rc;
}

int Tii_P7_Verify(TiiSession &, tcore_list *fields) {
    TiiMethodLogMark("Tii_P7_Verify", "start");
    const char *isDetached = TiiMethodField(fields, "isDetached");
    char *oriData = TiiMethodField(fields, "oriData");
    char *p7Data = TiiMethodField(fields, "p7Data");
    if (!isDetached || !oriData || !p7Data) {
        zeb_acx_log_error("Tii_P7_Verify isDetached, oriData or p7Data is missing or empty");
        TiiMethodLogMark("Tii_P7_Verify", "end");
        return TII_ERR_ARG;
    }
    char *data = nullptr;
    int rc = TiiUrlB64Decode(oriData, &data);
    FreeOnExit releaseData(data);
    int ncontent = rc;  // every decoded byte, NUL included
    if (rc >= 0) {
        TiiUrlToB64(p7Data);
        int np7 = static_cast<int>(strlen(p7Data));
        auto content = reinterpret_cast<const unsigned char *>(data);
        // Only the exact text "1" selects detached verification. Any other non-empty value, such
        // as "0" or "true", goes to the attached check.
        if (strcmp(isDetached, "1") == 0) {
            rc = zeb_acx_p7verifyDetached(p7Data, np7, content, ncontent);
            if (rc < 0) zeb_acx_log_error("dmx_vs_pkcs7DetachVerify failed %d ", rc);
        } else {
            rc = zeb_acx_p7verify(p7Data, np7, content, ncontent);
            if (rc < 0) zeb_acx_log_error("dmx_vs_pkcs7Verify failed %d ", rc);
        }
        rc = rc < 0 ? rc : 0;
    }
    TiiMethodLogMark("Tii_P7_Verify", "end");
    return rc;
}

int Tii_GetCertSubject(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_GetCertSubject", "start");
    int rc = certInfo("Tii_GetCertSubject", "zeb_acx_cert_getSubjectDn", TiiMethodField(fields, "certData"),
                      ZEB_ACX_DN_OUT_SIZE, zeb_acx_cert_getSubjectDn, s.certDn, sizeof s.certDn);
    TiiMethodLogMark("Tii_GetCertSubject", "end");
    return rc;
}

int Tii_GetSerialNumber(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_GetSerialNumber", "start");
    int rc = certInfo("Tii_GetSerialNumber", "zeb_acx_cert_getHexSn", TiiMethodField(fields, "certData"),
                      ZEB_ACX_SN_OUT_SIZE, zeb_acx_cert_getHexSn, s.certSn, sizeof s.certSn);
    TiiMethodLogMark("Tii_GetSerialNumber", "end");
    return rc;
}

int Tii_GetCertSubjectInfo(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_GetCertSubjectInfo", "start");
    int rc;
    const char *rdnName = TiiMethodField(fields, "rdnName");
    char *certData = TiiMethodField(fields, "certData");
    if (!rdnName) {
        // certInfo is not reached on this path, so the stale result is cleared here to keep the
        // rule that a failure leaves the field empty.
        memset(s.certRdn, 0, sizeof s.certRdn);
        zeb_acx_log_error("Tii_GetCertSubjectInfo rdnName is missing or empty");
        rc = TII_ERR_ARG;
    } else {
        // The lambda captures rdnName so that the three-argument engine call fits certInfo's
        // two-argument read.
        auto read = [rdnName](const char *cert, char *out) { return zeb_acx_cert_getSubjectRdn(cert, rdnName, out); };
        rc = certInfo("Tii_GetCertSubjectInfo", "zeb_acx_cert_getSubjectRdn", certData, ZEB_ACX_RDN_OUT_SIZE, read,
                      s.certRdn, sizeof s.certRdn);
    }
    TiiMethodLogMark("Tii_GetCertSubjectInfo", "end");
    return rc;
}

int Tii_P7_GetCert(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_P7_GetCert", "start");
    // The buffer is cleared first, so both failure paths leave it empty.
    memset(s.certData, 0, sizeof s.certData);
    int rc;
    char *p7Data = TiiMethodField(fields, "p7Data");
    if (!p7Data) {
        zeb_acx_log_error("Tii_P7_GetCert p7Data is missing or empty");
        rc = TII_ERR_ARG;
    } else {
        TiiUrlToB64(p7Data);
        // The engine writes standard base64 straight into the session buffer. Its size is tied to
        // the engine's by the static_assert above.
        rc = zeb_acx_p7_getCertData(p7Data, s.certData);
        if (rc < 0) {
            zeb_acx_log_error("Tii_P7_GetCert zeb_acx_p7_getCertData failed %d (%d)", rc, rc);
        } else {
            // The buffer is converted to the URL-safe alphabet in place. Any non-negative engine
            // return is then reported as 0.
            TiiB64ToUrl(s.certData);
            rc = 0;
        }
    }
    TiiMethodLogMark("Tii_P7_GetCert", "end");
    return rc;
}

int Tii_P7_GetOriData(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_P7_GetOriData", "start");
    int rc = p7OriData("Tii_P7_GetOriData", fields, &s.p7oriData);
    TiiMethodLogMark("Tii_P7_GetOriData", "end");
    return rc;
}

int Tii_P7_GetB64OriData(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_P7_GetB64OriData", "start");
    int rc = p7OriData("Tii_P7_GetB64OriData", fields, &s.p7B64oriData);
    TiiMethodLogMark("Tii_P7_GetB64OriData", "end");
    return rc;
}

int Tii_ListCSP(TiiSession &s, tcore_list *) {
    // The previous list is dropped before the provider call, so a failure leaves cspList null.
    free(s.cspList);
    s.cspList = nullptr;
    TiiMethodLogMark("Tii_ListCSP", "start");
    tcore_strlist *providers = nullptr;
    int rc = TiiProviderCall(s, [&] { return twcyt_csp_enumProviders(&providers); });
    if (rc < 0) {
        zeb_acx_log_error("Tii_ListCSP twcyt_csp_enumProviders failed %d", rc);
    } else {
        // Every name, however many there are: the text grows as needed.
        std::string text;
        // Each name is followed by "$". For example, the providers "A" and "B" give "A$B$", and an
        // empty list gives an empty string, which is then encoded.
        for (int i = 0; i < tcore_strlist_count(providers); i++) {
            text += tcore_strlist_get(providers, i);
            text += '$';
        }
        rc = publishHeap(&s.cspList, text.c_str());
    }
    // The provider list is released on both the success path and the failure path.
    tcore_strlist_free(providers);
    TiiMethodLogMark("Tii_ListCSP", "end");
    return rc;
}

/*
 * Implements the signing API methods. Each entry point reads its fields, decodes its input
 * (URL-safe base64 data, a file's bytes, a file's digest, or a base64 digest) and hands it to Sign
 * or SignHash. These pick a certificate if the session has none, check it, ask for its PIN, call
 * the provider and publish the result as URL-safe base64 in the session's signData. Both clear
 * signData and signCert on entry and again on any failure, so a failed call never leaves an
 * earlier signature behind.
 */
#include "zebctl_sign.h"

#include "tcore_base64.h"
#include "tcore_file.h"
#include "tcore_list.h"
#include "twcyt_cert.h"
#include "zeb_acx_hash.h"
#include "zeb_acx_log.h"
#include "zeb_acx_sign.h"
#include "zeb_acx_signcert.h"
#include "zeb_acx_ui.h"
#include "zebctl_errors.h"
#include "zebctl_logtext.h"
#include "zebctl_hash.h"
#include "zebctl_method.h"
#include "zebctl_select.h"
#include "zebctl_session.h"
#include "zebctl_urlb64.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace {

// Lets buffers from malloc, calloc or the decoders be freed on every early return.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using Heap = std::unique_ptr<T, FreeDeleter>;

// Only the signature results are reset; the other result fields and the selection stay as they
// are.
void clearSignResults(TiiSession &s) {
    free(s.signData);
    s.signData = nullptr;
    s.signDataLen = 0;
    memset(s.signCert, 0, sizeof s.signCert);
    s.signCertLen = 0;
}

// signData = the engine's base64 text in the URL-safe alphabet (the
// dispatcher publishes signCert).
int publish(TiiSession &s, char *b64, int len) {
    // The engine's text is rewritten in place, and then len bytes are copied with a NUL added. len
    // is the provider call's positive result. Returns 0, which becomes the caller's success code.
    TiiB64ToUrl(b64);
    auto *copy = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!copy) abort();
    memcpy(copy, b64, static_cast<size_t>(len));
    copy[len] = '\0';
    s.signData = copy;
    s.signDataLen = len;
    return 0;
}

// Attached PKCS#7 carries the data inside the signature, so the buffer grows with len: its base64
// size plus 8192 for the rest of the structure. For example, len 3000 gives 1000*4+8192 = 12192.
// The sum is taken in long long; a result above INT_MAX gives -1.
int signatureBufferSize(int mode, int len) {
    if (mode == TII_SIGN_RAW) return ZEB_ACX_SIGN_OUT_SIZE;
    if (mode == TII_SIGN_P7_DETACHED) return ZEB_ACX_P7HASH_OUT_SIZE;
    long long size = (static_cast<long long>(len) + 2) / 3 * 4 + 8192;
    return size > INT_MAX ? -1 : static_cast<int>(size);
}

}  // namespace

int Sign(TiiSession &s, const unsigned char *data, int len, const char *keyAlg, int mode) {
    zeb_acx_log_info("------------Sign start-------------------\n");
    clearSignResults(s);
    int rc = 0;
    // With no selection, the user chooses among the signing certificates that match keyAlg (null
    // matches every algorithm). A chosen certificate stays selected for later calls.
    if (!s.selectedCert()) {
        TiiCertList l;
        rc = zeb_acx_getAllSignCerts(keyAlg, &l.list);
        if (rc >= 0) rc = TiiChooseAmong(s, l.list);
    }
    zeb_acx_certinfo *sel = s.selectedCert();
    // This also checks a certificate selected by an earlier call. Names are compared
    // case-insensitively, and any name other than RSA or SM2 passes unchecked.
    if (rc >= 0 && keyAlg) {
        if ((strcasecmp(keyAlg, "RSA") == 0 && !zeb_acx_selected_isRsa(sel)) ||
            (strcasecmp(keyAlg, "SM2") == 0 && !twcyt_cert_isSm2(sel->certHandle)))
            rc = TII_ERR_KEY_ALG;
    }
    // The PIN is asked only once the certificate is known and suits the key algorithm.
    if (rc >= 0) rc = zeb_acx_certinfo_askPin(sel, s.ui());
    if (rc >= 0) {
        int size = signatureBufferSize(mode, len);
        // A size that does not fit an int is reported as an output buffer too small, before
        // anything is allocated.
        if (size < 0) {
            rc = ZEB_ACX_ERR_OUT_SMALL;
        } else {
            // One byte more than the engine is told about, zeroed, so the text is NUL-terminated
            // even if the engine fills every byte.
            Heap<char> out(static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1)));
            if (!out) abort();
            rc = TiiProviderCall(s, [&] {
                // Raw signing is given no size: its buffer is ZEB_ACX_SIGN_OUT_SIZE by
                // signatureBufferSize. A positive result is the text's length.
                if (mode == TII_SIGN_RAW) return zeb_acx_sign(sel, s.hashAlg, data, len, out.get());
                return zeb_acx_p7sign(sel, s.hashAlg, data, len, mode == TII_SIGN_P7_DETACHED, out.get(), size);
            });
            if (rc < 0) {
                zeb_acx_log_error("zeb_acx_sign failed %d (%d)", rc, rc);
            } else {
                rc = publish(s, out.get(), rc);
            }
        }
    }
    // Clears anything written before a later step failed, such as a certificate chosen whose PIN
    // was then refused.
    if (rc < 0) clearSignResults(s);
    zeb_acx_log_info("------------Sign end-------------------\n");
    return rc;
}

int SignHash(TiiSession &s, const char *b64Digest, int len, const char *hexSn, int kid, const char *provName,
             int mode) {
    zeb_acx_log_info("------------SignHash start-------------------\n");
    clearSignResults(s);
    // Here the certificate is chosen by hex serial number and provider name, not by key algorithm.
    int rc = SelectCertForDigest(s, hexSn, provName);
    zeb_acx_certinfo *sel = s.selectedCert();
    // The digest is checked before the PIN is asked: a PIN typed for a
    // signature that cannot be made would be asked for nothing.
    if (rc >= 0 && zeb_acx_cert_digestMismatch(sel->certHandle, kid)) {
        zeb_acx_log_error("digest %d does not suit the certificate's key", kid);
        rc = TII_ERR_ALG_KEY_MISMATCH;
    }
    Heap<unsigned char> digest;
    int ndigest = 0;
    if (rc >= 0) {
        // Base64 yields 3 bytes per 4 characters. For example, 44 characters give room 33, enough
        // for a 32-byte SHA-256 digest. The len > 0 guard makes empty text a decode error; a
        // decode giving 0 bytes fails too.
        int room = len / 4 * 3;
        digest.reset(static_cast<unsigned char *>(calloc(static_cast<size_t>(room) + 1, 1)));
        if (!digest) abort();
        ndigest = len > 0 ? tcore_base64_decode(digest.get(), b64Digest, len, room) : -1;
        if (ndigest <= 0) {
            zeb_acx_log_error("SignHash the digest is not base64 %d", ndigest);
            rc = TII_ERR_URLB64_DECODE;
        }
    }
    if (rc >= 0) rc = zeb_acx_certinfo_askPin(sel, s.ui());
    if (rc >= 0) {
        // One zeroed stack buffer of the P7 size serves both modes, so the published text is
        // always terminated.
        char out[ZEB_ACX_P7HASH_OUT_SIZE + 1] = {};
        rc = TiiProviderCall(s, [&] {
            if (mode == TII_SIGN_RAW) return zeb_acx_signHash(sel, kid, digest.get(), ndigest, out);
            return zeb_acx_p7signHash(sel, out, kid, digest.get(), ndigest);
        });
        if (rc < 0) zeb_acx_log_error("zeb_acx_sign failed %d (%d)", ZEB_ACX_ERR_SIGN, rc);
        else rc = publish(s, out, rc);
    }
    if (rc < 0) clearSignResults(s);
    zeb_acx_log_info("------------SignHash end-------------------\n");
    return rc;
}

namespace {

// "ALL" in any case means no filtering and no key-algorithm check in Sign.
const char *keyAlgOf(const char *algType) { return strcasecmp(algType, "ALL") == 0 ? nullptr : algType; }

// Tii_Sign and Tii_P7_Sign: decode oriData and sign it whole.
int signData(TiiSession &s, const char *method, tcore_list *fields, bool p7) {
    TiiMethodLogMark(method, "start");
    char *oriData = TiiMethodField(fields, "oriData");
    const char *algType = TiiMethodField(fields, "algType");
    // Non-P7 methods have no isDetached; the empty text lets the null check below pass. A null
    // field means missing or empty.
    const char *isDetached = p7 ? TiiMethodField(fields, "isDetached") : "";
    int rc;
    if (!oriData || !algType || !isDetached) {
        zeb_acx_log_error("%s a required field is missing or empty", method);
        rc = TII_ERR_ARG;
    } else {
        char *raw = nullptr;
        int len = TiiUrlB64Decode(oriData, &raw);
        Heap<char> data(raw);
        if (len < 0) {
            rc = len;
        } else {
            // Only the exact text "1" means detached here; signFile instead accepts any non-zero
            // decimal.
            int mode = !p7 ? TII_SIGN_RAW : strcmp(isDetached, "1") == 0 ? TII_SIGN_P7_DETACHED : TII_SIGN_P7_ATTACHED;
            rc = Sign(s, reinterpret_cast<unsigned char *>(data.get()), len, keyAlgOf(algType), mode);
            if (rc < 0) {
                if (p7) zeb_acx_log_error("Tii_P7_Sign Sign failed %d ", rc);
                else zeb_acx_log_error("Tii_Sign Sign failed %d (%d)", rc, rc);
            } else {
                rc = 0;
            }
        }
    }
    TiiMethodLogMark(method, "end");
    return rc;
}

// Decimal as atoi reads it, clamped; only "is it 0" matters here.
bool nonZeroDecimal(const char *text) {
    // errno is cleared so ERANGE can only come from this call. An overflowing number counts as
    // non-zero, while text with no digits, such as "abc", reads as 0 and means attached.
    errno = 0;
    long v = strtol(text, nullptr, 10);
    return v != 0 || errno == ERANGE;
}

// Tii_FileSign and Tii_P7_FileSign: sign the file's bytes.
int signFile(TiiSession &s, const char *method, tcore_list *fields, bool p7) {
    TiiMethodLogMark(method, "start");
    char *filePath = TiiMethodField(fields, "filePath");
    const char *isDetached = p7 ? TiiMethodField(fields, "isDetached") : "";
    int rc;
    if (!filePath || !isDetached) {
        zeb_acx_log_error("%s a required field is missing or empty", method);
        rc = TII_ERR_ARG;
    } else {
        char *rawPath = nullptr;
        rc = TiiDecodePath(filePath, true, &rawPath);
        Heap<char> path(rawPath);
        if (rc >= 0) {
            unsigned char *raw = nullptr;
            // An empty file and a failed read are both reported as TII_ERR_FILE_EMPTY. Only the
            // path's length is logged.
            int size = tcore_file_load(path.get(), &raw);
            Heap<unsigned char> content(raw);
            if (size <= 0) {
                rc = TII_ERR_FILE_EMPTY;
                zeb_acx_log_error("read file filePath%s failed %d (%d)", TiiLogValueLength(path.get()).c_str(), size, rc);
            } else {
                int mode = !p7 ? TII_SIGN_RAW : nonZeroDecimal(isDetached) ? TII_SIGN_P7_DETACHED : TII_SIGN_P7_ATTACHED;
                // File signing passes no key algorithm, so whatever certificate is selected or
                // chosen is used.
                rc = Sign(s, content.get(), size, nullptr, mode);
                if (rc < 0) zeb_acx_log_error("%s Sign failed %d (%d)", method, rc, rc);
                else rc = 0;
            }
        }
    }
    TiiMethodLogMark(method, "end");
    return rc;
}

// The file-hash-signing methods: sign the file's digest bytes. With a digest
// name (the Ex variants) the named digest when it is recognised.
int signFileHash(TiiSession &s, const char *method, const char *failLine, tcore_list *fields, bool named, bool p7) {
    TiiMethodLogMark(method, "start");
    char *filePath = TiiMethodField(fields, "filePath");
    int rc;
    if (!filePath) {
        zeb_acx_log_error("%s filePath is missing or empty", method);
        rc = TII_ERR_ARG;
    } else {
        // The digest defaults to the session's algorithm. The Ex variants replace it only when the
        // name is recognised (a positive id); an unknown name silently keeps the session's.
        int kid = s.hashAlg;
        if (named) {
            const char *algType = TiiMethodField(fields, "algType");
            int named = algType ? zeb_acx_setSignHashAlg(algType) : -1;
            if (named > 0) kid = named;
        }
        char *rawPath = nullptr;
        rc = TiiDecodePath(filePath, true, &rawPath);
        Heap<char> path(rawPath);
        if (rc >= 0) {
            unsigned char digest[ZEB_ACX_HASH_OUT_SIZE];
            // A 0-byte digest becomes TII_ERR_FILE_EMPTY, while a negative engine code is returned
            // as it is.
            int n = TiiProviderCall(s, [&] { return zeb_acx_hash_file(path.get(), digest, kid, 0); });
            if (n <= 0) {
                rc = n < 0 ? n : TII_ERR_FILE_EMPTY;
                zeb_acx_log_error("hash file filePath%s failed %d (%d)", TiiLogValueLength(path.get()).c_str(), n, rc);
            } else {
                // The digest bytes are the data that Sign signs; the P7 variants always produce an
                // attached signature here.
                rc = Sign(s, digest, n, nullptr, p7 ? TII_SIGN_P7_ATTACHED : TII_SIGN_RAW);
                if (rc < 0) zeb_acx_log_error("%s Sign failed %d (%d)", failLine, rc, rc);
                else rc = 0;
            }
        }
    }
    TiiMethodLogMark(method, "end");
    return rc;
}

// Tii_Sign_Hash and Tii_P7_Sign_Hash.
int signHashMethod(TiiSession &s, const char *method, const char *failLine, tcore_list *fields, int mode) {
    TiiMethodLogMark(method, "start");
    char *oriData = TiiMethodField(fields, "oriData");
    const char *algType = TiiMethodField(fields, "algType");
    const char *sn = TiiMethodField(fields, "SN");
    const char *provName = TiiMethodField(fields, "provName");
    int rc;
    if (!oriData || !algType) {
        zeb_acx_log_error("%s oriData or algType is missing or empty", method);
        rc = TII_ERR_ARG;
    } else {
        // An unknown code's negative result is returned as the method's error.
        int kid = TiiDigestIdOfCode(algType);
        if (kid < 0) {
            zeb_acx_log_error("%s unknown algType %s", method, TiiLogWord(algType).c_str());
            rc = kid;
        } else {
            char *raw = nullptr;
            int len = TiiUrlB64Decode(oriData, &raw);
            Heap<char> text(raw);
            if (len < 0) {
                rc = len;
            } else if (static_cast<size_t>(len) != strlen(text.get())) {
                rc = TII_ERR_URLB64_DECODE;  // base64 text has no NUL in it
                zeb_acx_log_error("%s the digest is not base64", method);
            } else {
                rc = SignHash(s, text.get(), len, sn, kid, provName, mode);
                if (rc < 0) zeb_acx_log_error("%s failed %d (%d)", failLine, rc, rc);
                else rc = 0;
            }
        }
    }
    TiiMethodLogMark(method, "end");
    return rc;
}

}  // namespace

int Tii_Sign(TiiSession &s, tcore_list *fields) { return signData(s, "Tii_Sign", fields, false); }
int Tii_P7_Sign(TiiSession &s, tcore_list *fields) { return signData(s, "Tii_P7_Sign", fields, true); }
int Tii_FileSign(TiiSession &s, tcore_list *fields) { return signFile(s, "Tii_FileSign", fields, false); }
int Tii_P7_FileSign(TiiSession &s, tcore_list *fields) { return signFile(s, "Tii_P7_FileSign", fields, true); }

int Tii_FileHashSign(TiiSession &s, tcore_list *fields) {
    return signFileHash(s, "Tii_FileHashSign", "Tii_FileHashSign", fields, false, false);
}
int Tii_FileHashSignEx(TiiSession &s, tcore_list *fields) {
    return signFileHash(s, "Tii_FileHashSignEx", "Tii_FileHashSignEx", fields, true, false);
}
int Tii_P7_FileHashSign(TiiSession &s, tcore_list *fields) {
    return signFileHash(s, "Tii_P7_FileHashSign", "Tii_P7_FileHashSign", fields, false, true);
}
int Tii_P7_FileHashSignEx(TiiSession &s, tcore_list *fields) {
    // The Ex variant logs its Sign failure under the non-Ex method's name.
    return signFileHash(s, "Tii_P7_FileHashSignEx", "Tii_P7_FileHashSign", fields, true, true);
}

int Tii_Sign_Hash(TiiSession &s, tcore_list *fields) {
    return signHashMethod(s, "Tii_Sign_Hash", "Tii_Sign_Hash SignHash", fields, TII_SIGN_RAW);
}
int Tii_P7_Sign_Hash(TiiSession &s, tcore_list *fields) {
    // SignHash only tells raw from PKCS#7, so passing the detached mode just selects the P7 path.
    return signHashMethod(s, "Tii_P7_Sign_Hash", "Tii_Sign Sign", fields, TII_SIGN_P7_DETACHED);
}

/*
 * Carries out the hash API methods. Each reads its fields and decodes the base64 file path or
 * data. It then runs the engine's digest through TiiProviderCall, so a provider failure is
 * recorded in the session. The digest is left in the session's hashData in URL-safe form. File
 * methods share hashFile and data methods share hashData. The Ex variants choose the digest per
 * call, while Tii_InitEx and Tii_SetSignHash change the session's hashAlg that the plain variants
 * use. hashData is zeroed before each digest and again on failure, so a failed call leaves neither
 * an earlier nor a partial result.
 */
#include "zebctl_hash.h"

#include "tcore_codepage.h"
#include "tcore_kvlist.h"
#include "topl_alg.h"
#include "zeb_acx_hash.h"
#include "zeb_acx_log.h"
#include "zebctl_errors.h"
#include "zebctl_logtext.h"
#include "zebctl_method.h"
#include "zebctl_session.h"
#include "zebctl_urlb64.h"

#include <cstdlib>
#include <cstring>

// The engine writes the digest into hashData without being told the buffer's size, so the two
// sizes must match or the engine would write past it.
static_assert(TII_HASHDATA_SIZE == ZEB_ACX_HASH_OUT_SIZE, "hashData is the engine's digest buffer");

namespace {

void logEndErr(const char *method, int rc) {
    zeb_acx_log_info("------------%s end err=%d-------------------\n", method, rc);
}

// Hashes a file into hashData. Returns 0 or the failure's code.
int hashFile(TiiSession &s, char *filePathField, bool convert, int kid) {
    char *path = nullptr;
    int rc = TiiDecodePath(filePathField, convert, &path);
    if (rc < 0) return rc;
    memset(s.hashData, 0, sizeof s.hashData);
    rc = TiiProviderCall(s, [&] {
        return zeb_acx_hash_file(path, reinterpret_cast<unsigned char *>(s.hashData), kid, 1);
    });
    free(path);
    if (rc < 0) {
        memset(s.hashData, 0, sizeof s.hashData);
        zeb_acx_log_error("Tii_CreatHash zeb_acx_hash_file failed %d (%d)", rc, rc);
        return rc;
    }
    // Turns the engine's base64 digest into its URL-safe form in place; only a successful digest
    // reaches this step.
    TiiB64ToUrl(s.hashData);
    return 0;
}

// Hashes the whole decoded data, NUL bytes included, into hashData: binary
// data that differs after a NUL must not hash alike. Returns 0 or the
// failure's code.
int hashData(TiiSession &s, char *oriDataField, int kid) {
    char *data = nullptr;
    // len is the decoded byte count, not a string length, and is what the engine hashes: four
    // decoded bytes "a\0bc" hash as four bytes, not one.
    int len = TiiUrlB64Decode(oriDataField, &data);
    if (len < 0) return len;
    memset(s.hashData, 0, sizeof s.hashData);
    int rc = TiiProviderCall(s, [&] {
        return zeb_acx_hash(reinterpret_cast<unsigned char *>(data), len, kid, s.hashData);
    });
    free(data);
    if (rc < 0) {
        memset(s.hashData, 0, sizeof s.hashData);
        zeb_acx_log_error("Tii_CreateHashData zeb_acx_hash failed %d (%d)", rc, rc);
        return rc;
    }
    TiiB64ToUrl(s.hashData);
    return 0;
}

}  // namespace

int TiiDecodePath(char *field, bool convert, char **path) {
    char *decoded = nullptr;
    int rc = TiiUrlB64Decode(field, &decoded);
    if (rc < 0) return rc;
    // Example: decoding gives the 3 bytes "a\0b" and strlen gives 1, so the path is refused rather
    // than cut to "a".
    if (static_cast<size_t>(rc) != strlen(decoded)) {
        // A NUL inside would name another file than the page sent.
        free(decoded);
        return TII_ERR_TEXT_CONVERT;
    }
    if (!convert) {
        *path = decoded;
        return 0;
    }
    char *converted = nullptr;
    rc = tcore_utf8ToAnsi(decoded, static_cast<int>(strlen(decoded)), &converted);
    free(decoded);
    // The decoded text is freed whatever happens; a conversion that reports success but yields no
    // text fails too, and any partial output is freed.
    if (rc < 0 || !converted) {
        free(converted);
        return TII_ERR_TEXT_CONVERT;
    }
    *path = converted;
    return 0;
}

int TiiDigestIdOfCode(const char *code) {
    // Ids of the codes 0 to 5, in code order.
    static const int ids[] = {TOPL_KID_SHA1, TOPL_KID_SHA256, TOPL_KID_MD5,
                              TOPL_KID_SHA384, TOPL_KID_SHA512, TOPL_KID_SM3};
    if (!code) return TII_ERR_ARG;
    int v = TiiLeadingInt(code);
    // The code is read as TiiLeadingInt reads it and then looked up by position: "3" gives
    // TOPL_KID_SHA384 and "abc" reads as 0 and gives TOPL_KID_SHA1, while "7" or "-1" fall outside
    // ids and give TII_ERR_ALG.
    if (v < 0 || v >= static_cast<int>(sizeof ids / sizeof ids[0])) return TII_ERR_ALG;
    return ids[v];
}

int Tii_CreatHash(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_CreatHash", "start");
    int rc;
    char *filePath = TiiMethodField(fields, "filePath");
    if (!filePath) {
        zeb_acx_log_error("Tii_CreatHash filePath is missing or empty");
        rc = TII_ERR_ARG;
    } else {
        // Uses the path bytes unconverted and the session's digest, which Tii_InitEx or
        // Tii_SetSignHash set.
        rc = hashFile(s, filePath, false, s.hashAlg);
    }
    zeb_acx_log_info("------------Tii_CreatHash end  err=%d-------------------\n", rc);
    return rc;
}

int Tii_CreatHashEx(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_CreatHashEx", "start");
    int rc;
    char *filePath = TiiMethodField(fields, "filePath");
    const char *algType = TiiMethodField(fields, "algType");
    if (!filePath || !algType) {
        zeb_acx_log_error("Tii_CreatHashEx filePath or algType is missing or empty");
        rc = TII_ERR_ARG;
    } else {
        // A name that gives 0 or less falls back to the session's digest instead of failing the
        // call; this method never assigns s.hashAlg.
        int kid = zeb_acx_setSignHashAlg(algType);
        rc = hashFile(s, filePath, true, kid > 0 ? kid : s.hashAlg);
    }
    logEndErr("Tii_CreatHashEx", rc);
    return rc;
}

int Tii_CreateHashData(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_CreateHashData", "start");
    int rc;
    char *oriData = TiiMethodField(fields, "oriData");
    if (!oriData) {
        zeb_acx_log_error("Tii_CreateHashData oriData is missing or empty");
        rc = TII_ERR_ARG;
    } else {
        rc = hashData(s, oriData, s.hashAlg);
    }
    logEndErr("Tii_CreateHashData", rc);
    return rc;
}

int Tii_CreateHashDataEx(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_CreateHashDataEx", "start");
    int rc;
    char *oriData = TiiMethodField(fields, "oriData");
    const char *algType = TiiMethodField(fields, "algType");
    if (!oriData || !algType) {
        zeb_acx_log_error("Tii_CreateHashDataEx oriData or algType is missing or empty");
        rc = TII_ERR_ARG;
    } else {
        // Here algType is a numeric code rather than a name, and an unknown code fails the call
        // instead of falling back.
        int kid = TiiDigestIdOfCode(algType);
        if (kid < 0) {
            zeb_acx_log_error("Tii_CreateHashDataEx unknown algType %s", TiiLogWord(algType).c_str());
            rc = kid;
        } else {
            rc = hashData(s, oriData, kid);
        }
    }
    logEndErr("Tii_CreateHashDataEx", rc);
    return rc;
}

int Tii_InitEx(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_InitEX", "start");
    // The results are cleared before anything else, so even an unknown algType leaves the session
    // cleared; the method always returns 0.
    s.clearResults();
    const char *algType = TiiMethodField(fields, "algType");
    // With no algType the call asks for "SHA1" by name rather than keeping the current digest.
    int kid = zeb_acx_setSignHashAlg(algType ? algType : "SHA1");
    if (kid > 0) s.hashAlg = kid;  // an unknown name keeps the digest as it was
    TiiMethodLogMark("Tii_InitEX", "end");
    return 0;
}

int Tii_SetSignHash(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_SetSignHash", "start");
    int rc;
    const char *algType = TiiMethodField(fields, "algType");
    if (!algType) {
        zeb_acx_log_error("Tii_SetSignHash algType is missing or empty");
        rc = TII_ERR_ARG;
    } else {
        zeb_acx_log_info("------------Tii_SetSignHash algType=%s-------------------\n", TiiLogWord(algType).c_str());
        int kid = zeb_acx_setSignHashAlg(algType);
        // Only a positive id is stored; any other result becomes the method's return code and
        // leaves s.hashAlg unchanged.
        if (kid > 0) {
            s.hashAlg = kid;
            rc = 0;
        } else {
            zeb_acx_log_error("Tii_SetSignHash zeb_acx_setSignHashAlg failed %d", kid);
            rc = kid;
        }
    }
    TiiMethodLogMark("Tii_SetSignHash", "end");
    return rc;
}

/*
 * Turns one parsed request into a method call and its JSON items. CreateResponse reads the field
 * "method" and finds its row in g_tiiMethods by a case-insensitive scan. It asks TiiSiteConsent
 * for what the row's flags need, then runs the method through runRow, which ends or keeps the
 * certificate selection around it. The result is stored as the session's last error unless the row
 * keeps it, and on success the row's items are appended, read back from the session. The simple
 * methods of the table (init, clean, digest choice, error readers, log switch) live here too.
 */
#include "zebctl_dispatch.h"

#include "tcore_codepage.h"
#include "tcore_kvlist.h"
#include "zeb_acx_log.h"
#include "zebctl_answer.h"
#include "zebctl_credential.h"
#include "zebctl_errors.h"
#include "zebctl_logtext.h"
#include "zebctl_filepath.h"
#include "zebctl_method.h"
#include "zebctl_hash.h"
#include "zebctl_select.h"
#include "zebctl_sign.h"
#include "zebctl_session.h"
#include "zebctl_site.h"
#include "zebctl_urlb64.h"
#include "zebctl_verify.h"
#include "zeb_acx_ui.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>

namespace {

// The flags of the rows that choose or use a private key.
constexpr unsigned kSelects = TII_ROW_USES_KEYS | TII_ROW_SELECTS;
// Signing rows: the key use makes a site need certificate permission, and runRow publishes
// signCert and then ends the selection after the call.
constexpr unsigned kSigns = TII_ROW_USES_KEYS | TII_ROW_SIGNS;
// Signing a file by its path needs both permissions: sitePermission gives CERTS and FILES for
// these rows.
constexpr unsigned kSignsFile = kSigns | TII_ROW_READS_FILES;
// Rows that choose and sign in one call: runRow ends the previous selection before the method and,
// because the row signs, ends the new one after it.
constexpr unsigned kSelectsAndSigns = kSigns | TII_ROW_SELECTS;

}  // namespace

// Rows in match order.
const TiiMethodRow g_tiiMethods[TII_METHOD_COUNT] = {
    {"Tii_Init", Tii_Init, {}},
    {"Tii_InitEx", Tii_InitEx, {}},
    {"Tii_Clean", Tii_Clean, {}},
    {"Tii_SelectCertByDn", Tii_SelectCertByDn, {TII_ITEM_SIGNCERT}, kSelects},
    {"Tii_SelectCertBySn", Tii_SelectCertBySn, {TII_ITEM_SIGNCERT}, kSelects},
    {"Tii_SelectCertByRdn", Tii_SelectCertByRdn, {TII_ITEM_SIGNCERT}, kSelects},
    {"Tii_SelectCertByCspProvider", Tii_SelectCertByCspProvider, {TII_ITEM_SIGNCERT}, kSelects},
    {"Tii_SetAlgType", Tii_SetAlgType, {}},
    {"Tii_SetSignHash", Tii_SetSignHash, {}},
    {"Tii_CreatHash", Tii_CreatHash, {TII_ITEM_HASHDATA}, TII_ROW_READS_FILES},
    {"Tii_CreatHashEx", Tii_CreatHashEx, {TII_ITEM_HASHDATA}, TII_ROW_READS_FILES},
    {"Tii_CreateHashData", Tii_CreateHashData, {TII_ITEM_HASHDATA}},
    {"Tii_CreateHashDataEx", Tii_CreateHashDataEx, {TII_ITEM_HASHDATA}},
    {"Tii_Sign", Tii_Sign, {TII_ITEM_SIGNDATA, TII_ITEM_SIGNCERT}, kSigns},
    {"Tii_P7_Sign", Tii_P7_Sign, {TII_ITEM_SIGNDATA, TII_ITEM_SIGNCERT}, kSigns},
    {"Tii_Verify", Tii_Verify, {}},
    {"Tii_P7_Verify", Tii_P7_Verify, {}},
    {"Tii_FileSign", Tii_FileSign, {TII_ITEM_SIGNDATA, TII_ITEM_SIGNCERT}, kSignsFile},
    {"Tii_FileHashSign", Tii_FileHashSign, {TII_ITEM_SIGNDATA, TII_ITEM_SIGNCERT}, kSignsFile},
    {"Tii_FileHashSignEx", Tii_FileHashSignEx, {TII_ITEM_SIGNDATA, TII_ITEM_SIGNCERT}, kSignsFile},
    {"Tii_P7_FileSign", Tii_P7_FileSign, {TII_ITEM_SIGNDATA, TII_ITEM_SIGNCERT}, kSignsFile},
    {"Tii_P7_FileHashSign", Tii_P7_FileHashSign, {TII_ITEM_SIGNDATA, TII_ITEM_SIGNCERT}, kSignsFile},
    {"Tii_P7_FileHashSignEx", Tii_P7_FileHashSignEx, {TII_ITEM_SIGNDATA, TII_ITEM_SIGNCERT}, kSignsFile},
    {"Tii_Sign_Hash", Tii_Sign_Hash, {TII_ITEM_SIGNDATA, TII_ITEM_SIGNCERT}, kSelectsAndSigns},
    {"Tii_P7_Sign_Hash", Tii_P7_Sign_Hash, {TII_ITEM_SIGNDATA, TII_ITEM_SIGNCERT}, kSelectsAndSigns},
    {"Tii_GetCertSubject", Tii_GetCertSubject, {TII_ITEM_CERTDN}},
    {"Tii_GetSerialNumber", Tii_GetSerialNumber, {TII_ITEM_CERTSN}},
    {"Tii_GetCertSubjectInfo", Tii_GetCertSubjectInfo, {TII_ITEM_CERTRDN}},
    {"Tii_P7_GetCert", Tii_P7_GetCert, {TII_ITEM_CERTDATA}},
    {"Tii_P7_GetOriData", Tii_P7_GetOriData, {TII_ITEM_P7ORIDATA}},
    {"Tii_P7_GetB64OriData", Tii_P7_GetB64OriData, {TII_ITEM_P7B64ORIDATA}},
    {"Tii_GetLastError", Tii_GetLastError, {TII_ITEM_ERRCODE}},
    {"Tii_GetCspLastError", Tii_GetCspLastError, {TII_ITEM_CSPERRCODE}, TII_ROW_KEEPS_LAST_ERROR},
    {"Tii_SetLog", Tii_SetLog, {}},
    {"Tii_UnSetLog", Tii_UnSetLog, {}},
    {"Tii_ListCSP", Tii_ListCSP, {TII_ITEM_CSPLIST}},
    {"Tii_GetServerValidDate", Tii_GetServerValidDate, {TII_ITEM_VALIDFROM, TII_ITEM_VALIDTO}},
    {"Tii_GetUUID", Tii_GetUUID, {TII_ITEM_UUID}},
    {"Tii_GetVersion", Tii_GetVersion, {TII_ITEM_VERSION}},
    {"Tii_GetFilePath", Tii_GetFilePath, {TII_ITEM_FILEPATH}, TII_ROW_READS_FILES},
};

namespace {

// ASCII-only, whatever the locale says.
bool equalsIgnoreCase(const char *a, const char *b) {
    // Walks both strings together until they differ or both end. "tii_init" matches "Tii_Init",
    // while "Tii_Init" against "Tii_InitEx" meets its terminator against 'E' and fails, so a
    // prefix never matches. Bytes outside A-Z are compared unchanged.
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

struct ItemValue {
    // The JSON key: the session member's name, spelt out by the macro below.
    const char *name;
    const char *value;  // null: not written
};

ItemValue itemValue(const TiiSession &s, TiiItem item) {
// Each entry of TII_RESULT_ITEMS becomes a case returning the stringified member name and that
// member's text, so the key sent is the member's own name.
#define TII_ITEM_CASE(id, member) \
    case TII_ITEM_##id: return {#member, s.member};
    switch (item) {
        TII_RESULT_ITEMS(TII_ITEM_CASE)
    case TII_ITEM_NONE: break;
    }
#undef TII_ITEM_CASE
    // TII_ITEM_NONE, the value of unused item slots (a row written with {} has two), yields no
    // name and is skipped by appendItems.
    return {nullptr, nullptr};
}

void appendItems(const TiiSession &s, tcore_datanode *jsondata, const TiiMethodRow &row) {
    // Both slots are visited in order; a row with one item has TII_ITEM_NONE in the second.
    for (TiiItem item : row.items) {
        ItemValue v = itemValue(s, item);
        if (!v.name || !v.value) continue;
        // TiiAppendItem escapes every value for JSON: a file name may hold
        // quotes, backslashes and control characters.
        TiiAppendItem(jsondata, v.name, v.value);
    }
}

// What a web site needs the user's permission for to run the row's method
// (ZEB_ACX_UI_SITE_* bits; 0: nothing).
unsigned sitePermission(const TiiMethodRow &row) {
    // Example: a kSignsFile row gives CERTS|FILES, Tii_CreatHash (files only) gives FILES, and a
    // row without flags gives 0.
    unsigned what = 0;
    if (row.flags & TII_ROW_USES_KEYS) what |= ZEB_ACX_UI_SITE_CERTS;
    if (row.flags & TII_ROW_READS_FILES) what |= ZEB_ACX_UI_SITE_FILES;
    return what;
}

// The method with the selection's lifetime around it (see the header).
int runRow(TiiSession &s, const TiiMethodRow &row, tcore_list *fields) {
    // Rows that neither select nor sign run bare, and their result goes back unchanged.
    if (!(row.flags & (TII_ROW_SELECTS | TII_ROW_SIGNS))) return row.run(s, fields);
    // The earlier choice ends first, so a selecting call that fails leaves no certificate selected
    // rather than the previous one.
    if (row.flags & TII_ROW_SELECTS) s.releaseSelection();
    int rc = row.run(s, fields);
    // After success, signCert is published from the selection; a publishing failure becomes the
    // call's result and so also ends the selection on the next line.
    if (rc >= 0) rc = TiiPublishSignCert(s);
    // Trace: Tii_SelectCertByDn succeeding keeps its selection for later signing; Tii_Sign
    // succeeding publishes and then ends it; any failure ends it.
    if (rc < 0 || (row.flags & TII_ROW_SIGNS)) s.releaseSelection();
    return rc;
}

}  // namespace

// Null and unknown names both give null; the scan runs in table order and returns the first
// case-insensitive match.
const TiiMethodRow *TiiFindMethod(const char *method) {
    if (!method) return nullptr;
    for (const TiiMethodRow &row : g_tiiMethods) {
        if (equalsIgnoreCase(row.name, method)) return &row;
    }
    return nullptr;
}

int CreateResponse(TiiSession &s, tcore_datanode *jsondata, tcore_list *fields) {
    // OpenSSL's error queue outlives a request. Checks that decide by the
    // queued error (the RSA padding retry) must see this request's errors
    // only, not what an earlier request or the transport left behind.
    ERR_clear_error();
    zeb_acx_log_info("----------CreateResponse start-------------\n");
    const char *method = tcore_kvlist_get(fields, "method");
    // A missing field and an unknown name below both set -2036 and append nothing.
    if (!method) {
        s.lastError_ = TII_ERR_NO_METHOD;
    } else {
        zeb_acx_log_info("----------CreateResponse method=%s-------------\n", TiiLogWord(method).c_str());
        const TiiMethodRow *row = TiiFindMethod(method);
        if (!row) {
            s.lastError_ = TII_ERR_NO_METHOD;
        } else if (TiiSiteConsent(s, sitePermission(*row), row->name) < 0) {
            s.lastError_ = TII_ERR_SITE_REFUSED;
        } else {
            int rc = runRow(s, *row, fields);
            // For Tii_GetCspLastError, the only row flagged so, the earlier last error stays
            // untouched.
            if (!(row->flags & TII_ROW_KEEPS_LAST_ERROR)) s.lastError_ = rc;
            // Items go out only on success; a failing method's answer carries no items from the
            // session.
            if (rc >= 0) appendItems(s, jsondata, *row);
        }
    }
    zeb_acx_log_info("----------CreateResponse end-------------\n");
    // The result is the stored last error, not rc: for a row that keeps the last error, this is
    // the earlier call's code.
    return s.lastError_;
}

int Tii_Init(TiiSession &s, tcore_list *) {
    TiiMethodLogMark("Tii_Init", "start");
    s.clearResults();
    // Unlike Tii_Clean, Tii_Init also puts the digest back to SHA-1.
    s.hashAlg = TII_ALG_SHA1;
    TiiMethodLogMark("Tii_Init", "end");
    return 0;
}

int Tii_Clean(TiiSession &s, tcore_list *) {
    TiiMethodLogMark("Tii_Clean", "start");
    s.clearResults();
    TiiMethodLogMark("Tii_Clean", "end");
    return 0;
}

int Tii_SetAlgType(TiiSession &s, tcore_list *fields) {
    TiiMethodLogMark("Tii_SetAlgType", "start");
    int rc = 0;
    // Null stands for a missing or empty field; both are answered -1001.
    const char *algType = TiiMethodField(fields, "algType");
    if (!algType) {
        zeb_acx_log_error("Tii_SetAlgType algType is missing or empty\n");
        rc = TII_ERR_ARG;
    } else {
        zeb_acx_log_info("------------Tii_SetAlgType algType=%s-------------------\n", TiiLogWord(algType).c_str());
        // A negative id means an unknown code: -2035 is returned and hashAlg keeps its earlier
        // value.
        int kid = TiiDigestIdOfCode(algType);
        if (kid < 0) {
            // The leading number of the text is logged, not the text itself.
            zeb_acx_log_error("Tii_SetAlgType unknown algType %d\n", TiiLeadingInt(algType));
            rc = TII_ERR_ALG;
        } else {
            s.hashAlg = kid;
        }
    }
    TiiMethodLogMark("Tii_SetAlgType", "end");
    return rc;
}

// Its result 0 becomes the last error: reading the error clears it.
int Tii_GetLastError(TiiSession &s, tcore_list *) {
    snprintf(s.errCode, sizeof s.errCode, "%d", s.lastError());
    return 0;
}

// The provider's error as it was recorded when the provider call failed
// (TiiProviderCall), not the thread's error now: since then the socket
// calls of this request and of any in between have overwritten that.
int Tii_GetCspLastError(TiiSession &s, tcore_list *) {
    // Because this row keeps the last error, reading the provider error leaves Tii_GetLastError's
    // answer for a later call.
    snprintf(s.cspErrcode, sizeof s.cspErrcode, "%d", s.cspError);
    return 0;
}

int Tii_GetUUID(TiiSession &, tcore_list *) { return 0; }

int Tii_GetVersion(TiiSession &, tcore_list *) { return 0; }

int Tii_SetLog(TiiSession &, tcore_list *fields) {
    char *filePath = TiiMethodField(fields, "filePath");
    const char *fileSize = TiiMethodField(fields, "fileSize");
    // Both fields are required; either one missing or empty gives -1001 before anything is
    // decoded.
    if (!filePath || !fileSize) return TII_ERR_ARG;

    char *utf8Path = nullptr;
    // A decoding failure returns its own code unchanged.
    int rc = TiiUrlB64Decode(filePath, &utf8Path);
    if (rc < 0) return rc;
    char *path = nullptr;
    // The decoded UTF-8 path is converted to the system code page; the UTF-8 copy is freed before
    // the result is checked, on both outcomes.
    rc = tcore_utf8ToAnsi(utf8Path, static_cast<int>(strlen(utf8Path)), &path);
    free(utf8Path);
    // A conversion that reports success without producing a path counts as a failure too, giving
    // -1008.
    if (rc < 0 || !path) {
        free(path);
        return TII_ERR_TEXT_CONVERT;
    }

    // Clamped to ±2047 so the value times 1024 fits an int: "5000" gives 2047 and then 2096128;
    // "-9999" gives -2047 and then -2096128.
    int megabytes = TiiLeadingInt(fileSize);
    if (megabytes > TII_SETLOG_MAX_MB) megabytes = TII_SETLOG_MAX_MB;
    if (megabytes < -TII_SETLOG_MAX_MB) megabytes = -TII_SETLOG_MAX_MB;
    rc = zeb_acx_log_initRequested(path, megabytes * 1024);  // only inside <user>/log/
    free(path);
    return rc;
}

int Tii_UnSetLog(TiiSession &, tcore_list *) {
    return zeb_acx_log_close();
}

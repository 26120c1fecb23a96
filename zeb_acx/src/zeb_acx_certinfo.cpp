/*
 * Builds and releases certificate records from discovery entries, searches a discovery list by
 * subject DN, RDN values or serial number, and runs PIN entry for the selected record's key.
 * zeb_acx_certinfo_fill is the one path that loads a certificate and takes a key reference.
 * zeb_acx_certinfo_clear gives both back and zeroes the record, and fill, the array builder and
 * the searches reset records through it. The searches fill a heap working record per entry and
 * move a match by raw copy, then zero the working record so the references go with the copy.
 * zeb_acx_certinfo_select moves a record to the heap the same way, and askPin loops setPin and
 * verifyPin on that heap record.
 */
#include "zeb_acx_certinfo.h"

#include "tcore_base64.h"
#include "tcore_codepage.h"
#include "tcore_errors.h"
#include "tcore_list.h"
#include "tcore_log.h"
#include "tcore_mem.h"
#include "tcore_strlist.h"
#include "zeb_acx_keystore.h"
#include "zeb_acx_log.h"
#include "zeb_acx_ui.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// DNs are matched only when they fit this buffer with their terminator.
const int kMatchDnSize = 256;
// Serial numbers are read into this many bytes.
const int kSerialSize = 128;

// An empty entry algorithm allows both algorithms; otherwise the names compare without case, so an
// entry "rsa" allows "RSA".
bool algAllows(const char *entryAlg, const char *alg) { return !*entryAlg || strcasecmp(entryAlg, alg) == 0; }

// The descriptive fields of a record whose certificate handle is set.
// Failures leave a field empty: the record can still sign.
void describe(zeb_acx_certinfo *rec) {
    twcyt_certctx *c = rec->certHandle;
    // A length of 0 or less counts as failure. Zeroing then leaves no partial text, and
    // zeb_acx_dn_getCn on the empty DN finds no "CN=" and leaves the CN zeroed.
    if (twcyt_cert_getDn(c, sizeof rec->subjectDn, rec->subjectDn) <= 0) memset(rec->subjectDn, 0, sizeof rec->subjectDn);
    zeb_acx_dn_getCn(rec->subjectDn, rec->subjectCn);
    if (twcyt_cert_getIssuerDn(c, rec->issuerDn) <= 0) memset(rec->issuerDn, 0, sizeof rec->issuerDn);
    zeb_acx_dn_getCn(rec->issuerDn, rec->issuerCn);
    // Only a negative result counts as failure here. Both bounds are zeroed together, so a record
    // never shows one bound without the other.
    if (twcyt_cert_getValidity(c, rec->notBefore, rec->notAfter) < 0) {
        memset(rec->notBefore, 0, sizeof rec->notBefore);
        memset(rec->notAfter, 0, sizeof rec->notAfter);
    }
    if (twcyt_cert_toBase64(rec->cert, c) <= 0) memset(rec->cert, 0, sizeof rec->cert);
}

// Fills a working record from every entry in turn and moves those whose
// subject DN (below 256 bytes) satisfies `match` into records, at most 128.
template <typename Match>
int collectMatches(zeb_acx_certinfo *records, tcore_list *list, Match match) {
    // Zero-filled, so the first fill's clear finds no references to give back.
    auto *work = static_cast<zeb_acx_certinfo *>(tcore_zalloc(sizeof(zeb_acx_certinfo)));
    int written = 0;
    // Stops after ZEB_ACX_CERTINFO_MAX writes, and later entries are not filled: 200 matching
    // entries give 128 records.
    for (int i = 0; i < tcore_list_count(list) && written < ZEB_ACX_CERTINFO_MAX; i++) {
        zeb_acx_certinfo_fill(static_cast<zeb_acx_signcert *>(tcore_list_get(list, i)), work);
        char dn[kMatchDnSize];
        // The DN is read again into a 256-byte buffer rather than taken from subjectDn, so the
        // 256-byte limit applies to matching only.
        if (work->certHandle && twcyt_cert_getDn(work->certHandle, sizeof dn, dn) > 0 && match(work, dn)) {
            // The raw copy carries certHandle and keyObject. Zeroing work afterwards keeps the
            // next fill's clear from releasing what records now owns.
            memcpy(&records[written++], work, sizeof *work);
            memset(work, 0, sizeof *work);
        } else {
            // Gives back this entry's references now, because work is released with plain free
            // after the loop and would otherwise take them along.
            zeb_acx_certinfo_clear(work);
        }
    }
    free(work);
    // No match, an empty list included, gives NOT_FOUND rather than 0.
    return written > 0 ? written : ZEB_ACX_ERR_NOT_FOUND;
}

// Upper-case hexadecimal of the certificate's serial, most significant
// byte first, into hex (2 * kSerialSize + 1 bytes). False when unreadable.
bool serialHex(twcyt_certctx *c, char *hex) {
    unsigned char sn[kSerialSize];
    int n = twcyt_cert_getSnData(c, sn, sizeof sn);
    if (n <= 0) return false;
    // Reversing the bytes gives the most-significant-first order that the hex text uses.
    tcore_reverseBytes(n, sn);
    // 2 * 128 + 1 = 257 bytes hold 128 serial bytes as 256 digits plus the terminator.
    return tcore_bytesToHexString(2 * kSerialSize + 1, hex, n, sn) > 0;
}

}  // namespace

int zeb_acx_certinfo_clear(zeb_acx_certinfo *rec) {
    if (!rec) return ZEB_ACX_ERR_ARG;
    twcyt_cert_free(rec->certHandle);
    // The key reference can only be given back through its store, so both must be set.
    if (rec->keyObject && rec->store) rec->store->release(rec->keyObject);
    // Comes last, because it erases the handles the two calls above need.
    memset(rec, 0, sizeof *rec);
    return 0;
}

int zeb_acx_certinfo_clearArray(int count, zeb_acx_certinfo *records) {
    if (!records || count < 0) return ZEB_ACX_ERR_ARG;
    for (int i = 0; i < count; i++) zeb_acx_certinfo_clear(&records[i]);
    return 0;
}

int zeb_acx_certinfo_fill(const zeb_acx_signcert *entry, zeb_acx_certinfo *rec) {
    if (!entry || !rec) return ZEB_ACX_ERR_ARG;
    // Clearing first lets a record be refilled without keeping old references, and it leaves rec
    // empty on every failure below.
    zeb_acx_certinfo_clear(rec);
    const zeb_acx_keystore *ks = entry->store;
    if (!ks) return ZEB_ACX_ERR_KIND;
    if (!entry->object) return ZEB_ACX_ERR_ARG;
    // A new context that the record owns from here; clear frees it.
    rec->certHandle = ks->loadCert(entry->object);
    if (!rec->certHandle) {
        // A store entry holds a certificate context already; only a token's
        // bytes can fail to parse.
        if (ks == &zeb_acx_keystore_csp) return ZEB_ACX_ERR_ARG;
        zeb_acx_log_error("parse certdata from %s failed", ks->kind);
        return ZEB_ACX_ERR_TOKEN_CERT;
    }
    // store is set before the key reference is taken, so any later clear can give it back. The
    // entry keeps its own reference, and the record and the entry each give theirs back.
    rec->store = ks;
    ks->retain(entry->object);
    rec->keyObject = entry->object;

    const char *alg = nullptr;
    // RSA is tried first. Example: entry alg "SM2" with an RSA certificate makes isRsa true but
    // algAllows false, and isSm2 false, so alg stays null.
    if (twcyt_cert_isRsa(rec->certHandle) && algAllows(entry->alg, "RSA"))
        alg = "RSA";
    else if (twcyt_cert_isSm2(rec->certHandle) && algAllows(entry->alg, "SM2"))
        alg = "SM2";
    if (!alg) {
        // Gives back the certificate and the key reference taken above.
        zeb_acx_certinfo_clear(rec);
        return ZEB_ACX_ERR_KEY_ALG;
    }
    snprintf(rec->alg, sizeof rec->alg, "%s", alg);
    snprintf(rec->path, sizeof rec->path, "%s", entry->path);
    // Runs last, and its failures only empty fields; the fill still succeeds.
    describe(rec);
    return 0;
}

int zeb_acx_certinfo_fillArray(zeb_acx_certinfo *records, tcore_list *list) {
    if (!records) return ZEB_ACX_ERR_ARG;
    int count = tcore_list_count(list);
    // Checked before any write, so an oversized list leaves records untouched.
    if (count > ZEB_ACX_CERTINFO_MAX) return ZEB_ACX_ERR_OUT_SMALL;
    // Fill results are ignored, and a failed entry leaves a cleared record at its index.
    for (int i = 0; i < count; i++)
        zeb_acx_certinfo_fill(static_cast<zeb_acx_signcert *>(tcore_list_get(list, i)), &records[i]);
    // The count of entries, not of successful fills.
    return count;
}

zeb_acx_certinfo *zeb_acx_certinfo_select(zeb_acx_certinfo *rec) {
    if (!rec) return nullptr;
    auto *selected = static_cast<zeb_acx_certinfo *>(tcore_zalloc(sizeof(zeb_acx_certinfo)));
    memcpy(selected, rec, sizeof *rec);
    // Zeroing the source keeps a later clear of it from releasing the references the heap record
    // now holds.
    memset(rec, 0, sizeof *rec);
    return selected;
}

void zeb_acx_certinfo_freeSelected(zeb_acx_certinfo *selected) {
    if (!selected) return;
    zeb_acx_certinfo_clear(selected);
    free(selected);
}

int zeb_acx_dn_getCn(const char *dn, char *out) {
    if (!dn || !out) return ZEB_ACX_ERR_ARG;
    // Zeroed first, so every failure leaves an empty string, and a success stays terminated
    // because cn holds at most 511 characters.
    memset(out, 0, ZEB_ACX_CERTINFO_TEXT);
    const char *p = strstr(dn, "CN=");
    if (!p) return ZEB_ACX_ERR_NO_CN;
    p += 3;
    char cn[ZEB_ACX_CERTINFO_TEXT] = {0};
    size_t n = 0;
    if (*p == '"') {
        // A quoted value ends at a lone quote; "" inside stands for one.
        for (p++;; p++) {
            if (!*p) return ZEB_ACX_ERR_NO_CN;
            // Example: CN="a""b",O=x. The first quote of "" is followed by another, so it is
            // skipped and one quote is kept. The quote before ',' ends the value, giving a"b.
            if (*p == '"' && p[1] != '"') break;
            if (*p == '"') p++;
            // Keeps one byte for the terminator: at most 511 characters.
            if (n + 1 >= sizeof cn) return ZEB_ACX_ERR_NO_CN;
            cn[n++] = *p;
        }
    } else {
        // An unquoted value ends at ',' or '+' or at the end of the text: "CN=Alice+SN=1" gives
        // "Alice".
        n = strcspn(p, ",+");
        if (n + 1 > sizeof cn) return ZEB_ACX_ERR_NO_CN;
        memcpy(cn, p, n);
    }
    // "CN=,O=x" gives an empty value.
    if (n == 0) return ZEB_ACX_ERR_NO_CN;
    memcpy(out, cn, n);
    return 0;
}

int zeb_acx_findCertByDn(zeb_acx_certinfo *records, tcore_list *list, const char *dn) {
    if (!records || !dn || !*dn) return ZEB_ACX_ERR_ARG;
    // The record is not consulted; twcyt_dn_compare decides on the subject read by collectMatches.
    return collectMatches(records, list, [dn](zeb_acx_certinfo *, const char *subject) {
        return twcyt_dn_compare(subject, dn) == 0;
    });
}

int zeb_acx_findCertByRdn(const char *keys, tcore_list *list, const char *values, zeb_acx_certinfo *records) {
    if (!keys || !*keys || !values || !*values || !records) return ZEB_ACX_ERR_ARG;
    char *keyText = nullptr;
    // Only the keys are converted from the ANSI code page to UTF-8; values are copied as given. A
    // conversion failure returns before anything else is allocated.
    int rc = tcore_ansiToUtf8(keys, &keyText);
    if (rc < 0) {
        zeb_acx_log_error("zeb_acx_findCertByRdn tcore_ansiToUtf8 failed %d", rc);
        return rc;
    }
    char *valueText = tcore_strdup(values);
    tcore_strlist *k = tcore_strlist_splitComma(keyText);
    tcore_strlist *v = tcore_strlist_splitComma(valueText);
    int n = tcore_strlist_count(k);
    // Keys "CN,O" with values "Alice" count 2 against 1, and no entry is examined.
    if (n != tcore_strlist_count(v)) {
        rc = ZEB_ACX_ERR_RDN_COUNT;
    } else {
        rc = collectMatches(records, list, [k, v, n](zeb_acx_certinfo *rec, const char *) {
            for (int i = 0; i < n; i++) {
                // Every pair must answer exactly 1; any other answer, an error included, rejects
                // the record.
                if (twcyt_cert_rdnContains(tcore_strlist_get(k, i), rec->certHandle, tcore_strlist_get(v, i)) != 1)
                    return false;
            }
            return true;
        });
    }
    // Reached from both branches, so the lists and strings are freed whatever rc holds.
    tcore_strlist_free(k);
    tcore_strlist_free(v);
    free(keyText);
    free(valueText);
    return rc;
}

int zeb_acx_findCertBySn(tcore_list *list, const char *hexSn, zeb_acx_certinfo *rec) {
    if (!hexSn || !rec) return ZEB_ACX_ERR_ARG;
    for (int i = 0; i < tcore_list_count(list); i++) {
        auto *entry = static_cast<zeb_acx_signcert *>(tcore_list_get(list, i));
        // A context per entry, freed whatever the outcome; only the matching entry is loaded again
        // by the fill.
        twcyt_certctx *c = zeb_acx_signcert_getCert(entry);
        char hex[2 * kSerialSize + 1];
        // The hex compares without case, so "00a1" matches "00A1". An entry without a certificate
        // or a readable serial never matches.
        bool match = c && serialHex(c, hex) && strcasecmp(hex, hexSn) == 0;
        twcyt_cert_free(c);
        if (match) {
            // The fill's result is ignored: a matching entry that fails to fill still returns its
            // index with rec cleared.
            zeb_acx_certinfo_fill(entry, rec);
            return i;
        }
    }
    return ZEB_ACX_ERR_NOT_FOUND;
}

int zeb_acx_certinfo_setPin(zeb_acx_certinfo *selected, const char *pin) {
    if (!selected) {
        TCORE_LOG("%s arg %s is NULL", "zeb_acx_certinfo_setPin", "certinfo");
        return TCORE_ERR_ARG;
    }
    // A record without store or key object takes no PIN and still returns 0.
    if (selected->store && selected->keyObject) selected->store->setPin(selected->keyObject, pin);
    return 0;
}

int zeb_acx_certinfo_verifyPin(zeb_acx_certinfo *selected, int *retry) {
    // Set before the argument check, so the caller sees -1 whenever the store reports no tries.
    if (retry) *retry = -1;
    if (!selected) return ZEB_ACX_ERR_ARG;
    if (!selected->store || !selected->keyObject) return 0;
    int rc = selected->store->verifyPin(selected->keyObject, retry);
    // Every negative store code becomes ZEB_ACX_ERR_PIN after logging; other results pass through.
    if (rc < 0) {
        zeb_acx_log_error("tutil_skf_verifyPin fial %d", rc);
        return ZEB_ACX_ERR_PIN;
    }
    return rc;
}

int zeb_acx_certinfo_askPin(zeb_acx_certinfo *selected, zeb_acx_ui &ui) {
    if (!selected) return ZEB_ACX_ERR_ARG;
    // Kinds without needsPin skip the prompt.
    if (!selected->store || !selected->store->needsPin) return 0;
    // The first prompt shows ZEB_ACX_UI_FIRST_TRY; later ones show the tries the token reported.
    int tries = ZEB_ACX_UI_FIRST_TRY;
    for (;;) {
        char pin[ZEB_ACX_UI_PIN_SIZE];
        int n = ui.enterPin(tries, pin);
        // A failed entry after the token reported 0 tries means locked rather than cancelled.
        if (n < 0) {
            OPENSSL_cleanse(pin, sizeof pin);
            if (tries == 0) {
                zeb_acx_log_error("the key is locked");
                return ZEB_ACX_ERR_PIN;
            }
            zeb_acx_log_info("PIN entry cancelled");
            return ZEB_ACX_ERR_CANCELLED;
        }
        int rc = zeb_acx_certinfo_setPin(selected, pin);
        // Wiped as soon as setPin has put it into the key object.
        OPENSSL_cleanse(pin, sizeof pin);
        if (rc < 0) return rc;
        int retry = -1;
        rc = zeb_acx_certinfo_verifyPin(selected, &retry);
        if (rc == 0) return 0;
        // A token that cannot say how many tries are left cannot be asked
        // again sensibly: the user would be shown a first prompt forever.
        if (retry < 0) return rc;
        // A token reporting 2 tries left gives a prompt showing 2. After 0, a failed entry ends in
        // ZEB_ACX_ERR_PIN.
        tries = retry;
    }
}

/*
 * Chooses the session's signing certificate. The Tii_ API methods read their fields from a request
 * list, decode oidval or provName with TiiUrlB64Decode where they take one, and turn an algType of
 * "ALL" (any case) into the empty string, meaning any key. Each SelectCert* function gets an
 * engine certificate list owned by a TiiCertList and narrows it by DN, attribute, serial number or
 * provider into a TiiCandidates array. TiiChooseCandidate then selects a lone usable record
 * directly, or shows a dialog of the usable ones, and TiiSelectRecord makes the result the
 * session's selection. TiiPublishSignCert later copies that record's certificate into signCert.
 * Lists and candidate arrays are released by their owners' destructors on every return path.
 */
#include "zebctl_select.h"

#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "zeb_acx_keystore.h"
#include "zeb_acx_log.h"
#include "zeb_acx_signcert.h"
#include "zeb_acx_ui.h"
#include "zebctl_errors.h"
#include "zebctl_logtext.h"
#include "zebctl_method.h"
#include "zebctl_urlb64.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

// Ties the size of the session's signCert buffer to a record's base64 certificate field, which
// TiiPublishSignCert copies into that buffer.
static_assert(TII_SIGNCERT_SIZE == ZEB_ACX_CERTINFO_B64, "signCert holds a record's certificate");

TiiCertList::~TiiCertList() { tcore_list_free(list); }

TiiCandidates::TiiCandidates(int n)
    : recs_(static_cast<size_t>(n < 0 ? 0 : n < ZEB_ACX_CERTINFO_MAX ? n : ZEB_ACX_CERTINFO_MAX)) {}

int TiiFillCandidates(TiiCandidates &c, tcore_list *list) {
    int total = tcore_list_count(list);
    if (total <= 0) return 0;
    // The array's size is the cap. TiiChooseAmong sizes it from this same list, so a cut happens
    // only above ZEB_ACX_CERTINFO_MAX: with a maximum of 10, a list of 12 fills 10 records and
    // logs the other 2.
    int n = total < c.size() ? total : c.size();
    if (total > n) zeb_acx_log_error("%d signing certificates, only the first %d are offered", total, n);
    for (int i = 0; i < n; i++)
        zeb_acx_certinfo_fill(static_cast<const zeb_acx_signcert *>(tcore_list_get(list, i)), &c[i]);
    return n;
}

std::string TiiCertDialogLine(int index, const zeb_acx_certinfo &rec) {
    bool noCn = !rec.subjectCn[0] && !rec.issuerCn[0];
    std::string line = std::to_string(index) + ":" + rec.alg + ":" + (noCn ? rec.subjectDn : rec.subjectCn) + ":" +
                       (noCn ? rec.issuerDn : rec.issuerCn);
    // 510 characters, not bytes: never cut a UTF-8 sequence in two.
    size_t chars = 0;
    for (size_t i = 0; i < line.size(); i++) {
        // chars counts only lead bytes, since continuation bytes match 10xxxxxx. The
        // post-increment compares the count from before this byte, so the cut falls at the first
        // byte of the 511th character: 600 ASCII characters keep 510, and a two-byte character is
        // never split.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && chars++ == 510) {
            line.resize(i);
            break;
        }
    }
    return line;
}

void TiiSelectRecord(TiiSession &s, zeb_acx_certinfo *rec) {
    s.select(zeb_acx_certinfo_select(rec), zeb_acx_certinfo_freeSelected);
}

namespace {

// A record the fill left empty (its certificate could not be read) is
// never offered: it could not sign.
bool filled(const zeb_acx_certinfo &rec) { return rec.store && rec.certHandle; }

}  // namespace

// Line text carries the candidate's own index, not its place in the dialog.
int TiiSelectCertDialog(TiiSession &s, TiiCandidates &c, int n) {
    std::vector<std::string> lines;
    // With filled candidates 0 and 2, lines read "0:..." and "2:..." and index is {0,2}, so a
    // choice of 1 selects c[2].
    std::vector<int> index;  // dialog line -> candidate
    for (int i = 0; i < n; i++) {
        if (!filled(c[i])) continue;
        lines.push_back(TiiCertDialogLine(i, c[i]));
        index.push_back(i);
    }
    int chosen = s.ui().chooseCertificate(lines);
    // A negative answer, or one past the last line, counts as a cancel. With no filled candidate,
    // index is empty and every answer lands here.
    if (chosen < 0 || static_cast<size_t>(chosen) >= index.size()) return TII_ERR_SELECT_CANCELLED;
    TiiSelectRecord(s, &c[index[static_cast<size_t>(chosen)]]);
    return 0;
}

int TiiChooseCandidate(TiiSession &s, TiiCandidates &c, int n) {
    int only = -1, count = 0;
    for (int i = 0; i < n; i++) {
        if (filled(c[i])) {
            only = i;
            count++;
        }
    }
    // Exactly one usable record is selected without asking the user. Zero or several go to the
    // dialog, where zero always ends as TII_ERR_SELECT_CANCELLED.
    if (count == 1) {
        TiiSelectRecord(s, &c[only]);
        return 0;
    }
    return TiiSelectCertDialog(s, c, n);
}

int TiiChooseAmong(TiiSession &s, tcore_list *list) {
    TiiCandidates c(tcore_list_count(list));
    int n = TiiFillCandidates(c, list);
    // An empty list, where TiiFillCandidates gives 0, is reported as not found rather than as a
    // cancel.
    return n > 0 ? TiiChooseCandidate(s, c, n) : ZEB_ACX_ERR_NOT_FOUND;
}

int TiiPublishSignCert(TiiSession &s) {
    zeb_acx_certinfo *sel = s.selectedCert();
    if (!sel) return TII_ERR_ARG;
    // Buffer and length are cleared first, so a failed copy leaves signCert empty with signCertLen
    // 0, not holding the previous certificate.
    memset(s.signCert, 0, sizeof s.signCert);
    s.signCertLen = 0;
    int rc = TiiSessionSetText(s.signCert, sizeof s.signCert, sel->cert);
    if (rc < 0) return rc;
    TiiB64ToUrl(s.signCert);
    // The length TiiSessionSetText reported becomes signCertLen.
    s.signCertLen = rc;
    return 0;
}

namespace {

int allCerts(const char *algType, TiiCertList &l) {
    // An empty algType, which is what callers pass for "ALL", becomes nullptr, so the engine
    // applies no algorithm filter.
    int rc = zeb_acx_getAllSignCerts(algType && *algType ? algType : nullptr, &l.list);
    if (rc < 1) {
        zeb_acx_log_error("zeb_acx_getAllSignCerts failed %d (%d)", rc, rc);
        // A count of 0 becomes ZEB_ACX_ERR_NOT_FOUND. Negative engine codes pass through
        // unchanged, and a positive return is the number of certificates found.
        return rc < 0 ? rc : ZEB_ACX_ERR_NOT_FOUND;
    }
    return rc;
}

// The store's certificates of the providers matching provName, when they
// have any; otherwise every signing certificate.
int digestCerts(const char *provName, TiiCertList &l) {
    int rc = 0;
    if (provName) {
        rc = zeb_acx_keystore_csp.collect(provName, nullptr, &l.list);
        if (rc < 0 && rc != ZEB_ACX_ERR_NO_CERTS)
            zeb_acx_log_error("find CSP (%s)certs failed %d, find continue", TiiLogWord(provName).c_str(), rc);
    }
    // Reached with rc 0 when provName is null, or when collect succeeded but found nothing. Either
    // way the whole store is fetched instead.
    if (rc >= 0 && tcore_list_count(l.list) <= 0) {
        tcore_list_free(l.list);
        l.list = nullptr;
        rc = zeb_acx_getAllSignCerts(nullptr, &l.list);
        if (rc < 0) zeb_acx_log_error("find All (NULL)certs failed %d, find continue", rc);
    } else if (rc == ZEB_ACX_ERR_NO_CERTS) {
        // ZEB_ACX_ERR_NO_CERTS from collect is handled like an empty result. Any other negative
        // code from collect is returned as it is, with no fallback.
        rc = zeb_acx_getAllSignCerts(nullptr, &l.list);
        if (rc < 0) zeb_acx_log_error("find All (NULL)certs failed %d, find continue", rc);
    }
    return rc;
}

// Matches "all", "All" and so on. Callers then replace algType with "".
bool isAll(const char *algType) { return algType && strcasecmp(algType, "ALL") == 0; }

}  // namespace

int TiiIsDnOidName(const char *name) {
    static const char *const kNames[] = {"DN", "CN", "OU", "O", "U", "C"};
    if (!name) return 0;
    for (const char *n : kNames) {
        // Case-sensitive, unlike SelectCertByDn's test for "DN", so Tii_SelectCertByDn rejects
        // "dn" with TII_ERR_OID_NAME.
        if (strcmp(name, n) == 0) return 1;
    }
    return 0;
}

int SelectCertFromAll(TiiSession &s, const char *algType) {
    TiiCertList l;
    int rc = allCerts(algType, l);
    if (rc < 0) return rc;
    return TiiChooseAmong(s, l.list);
}

int SelectCertByDn(TiiSession &s, const char *key, const char *value, const char *algType) {
    if (!key || !*key || !value || !*value) return TII_ERR_ARG;
    TiiCertList l;
    int rc = allCerts(algType, l);
    if (rc < 0) return rc;
    // Room for at most the list's count, capped at ZEB_ACX_CERTINFO_MAX, records. n is the number
    // the search wrote into c.
    TiiCandidates c(tcore_list_count(l.list));
    // Only key "DN" (any case) matches the whole subject DN. Every other key goes to the attribute
    // search, which takes its arguments in a different order.
    int n = strcasecmp(key, "DN") == 0 ? zeb_acx_findCertByDn(c.data(), l.list, value)
                                        : zeb_acx_findCertByRdn(key, l.list, value, c.data());
    if (n < 1) {
        zeb_acx_log_error("zeb_acx_findCertByDn for %s=%s failed %d (%d)", TiiLogWord(key).c_str(), TiiLogValueLength(value).c_str(), n, n);
        return n < 0 ? n : ZEB_ACX_ERR_NOT_FOUND;
    }
    return TiiChooseCandidate(s, c, n);
}

int SelectCertBySn(TiiSession &s, const char *hexSn, const char *algType) {
    if (!hexSn || !*hexSn) return TII_ERR_ARG;
    TiiCertList l;
    int rc = allCerts(algType, l);
    if (rc < 0) return rc;
    zeb_acx_certinfo rec{};
    // A negative result means no match or an engine error. On success the record is handed to the
    // session, not cleared here.
    rc = zeb_acx_findCertBySn(l.list, hexSn, &rec);
    if (rc < 0) {
        zeb_acx_log_error("zeb_acx_findCertBySn for %s failed %d (%d)", TiiLogValueLength(hexSn).c_str(), rc, rc);
        zeb_acx_certinfo_clear(&rec);
        return rc;
    }
    TiiSelectRecord(s, &rec);
    return 0;
}

int SelectCertByProvider(TiiSession &s, const char *pattern) {
    if (!pattern || !*pattern) return TII_ERR_ARG;
    TiiCertList l;
    int rc = zeb_acx_keystore_csp.collect(pattern, nullptr, &l.list);
    if (rc < 1) {
        zeb_acx_log_error("zeb_acx_getAllSignCerts failed %d (%d)", rc, rc);
        return rc < 0 ? rc : ZEB_ACX_ERR_NOT_FOUND;
    }
    TiiCandidates c(tcore_list_count(l.list));
    int n = zeb_acx_certinfo_fillArray(c.data(), l.list);
    if (n < 1) {
        zeb_acx_log_error("find cert from %s failed %d (%d)", TiiLogWord(pattern).c_str(), n, n);
        return n < 0 ? n : ZEB_ACX_ERR_NOT_FOUND;
    }
    return TiiChooseCandidate(s, c, n);
}

int SelectCertForDigest(TiiSession &s, const char *hexSn, const char *provName) {
    TiiCertList l;
    int rc = digestCerts(provName, l);
    if (rc < 0) return rc;
    // Without a serial number the choice works as in SelectCertFromAll, over whichever list
    // digestCerts produced. An empty fallback list yields ZEB_ACX_ERR_NOT_FOUND.
    if (!hexSn) return TiiChooseAmong(s, l.list);
    zeb_acx_certinfo rec{};
    rc = zeb_acx_findCertBySn(l.list, hexSn, &rec);
    if (rc < 0) zeb_acx_log_error("zeb_acx_findCertBySn for %s failed %d", TiiLogValueLength(hexSn).c_str(), rc);
    else TiiSelectRecord(s, &rec);
    zeb_acx_certinfo_clear(&rec);
    // Any non-negative result from the serial search is reported as 0.
    return rc < 0 ? rc : 0;
}

int Tii_SelectCertByDn(TiiSession &s, tcore_list *fields) {
    // oidName and oidval come straight from the key-value list, so empty strings pass the check
    // below. Their emptiness picks the branch further down.
    char *oidName = tcore_kvlist_get(fields, "oidName");
    char *oidval = tcore_kvlist_get(fields, "oidval");
    const char *algType = TiiMethodField(fields, "algType");
    if (!oidName || !oidval || !algType) {
        zeb_acx_log_error("Tii_SelectCertByDn oidName, oidval or algType is missing");
        return TII_ERR_ARG;
    }
    zeb_acx_log_info("------------Tii_SelectCertByDn start-------------------\n");
    if (isAll(algType)) algType = "";
    char *value = nullptr;
    int rc = TiiUrlB64Decode(oidval, &value);
    if (rc < 0) {
        zeb_acx_log_info("------------Tii_SelectCertByDn end-------------------\n");
        return rc;
    }
    zeb_acx_log_info("------------Tii_SelectCertByDn oidName=%s,oidValue=%s,algType=%s-------------------\n",
                     TiiLogWord(oidName).c_str(), TiiLogValueLength(value).c_str(), TiiLogWord(algType).c_str());
    // oidName "CN" with a decoded value searches by attribute, and "DN" searches by whole DN.
    if (TiiIsDnOidName(oidName)) {
        rc = SelectCertByDn(s, oidName, value, algType);
        if (rc < 0) zeb_acx_log_error("Tii_SelectCertByDn SelectCertByDn failed %d (%d)", rc, rc);
        else rc = 0;
    } else if (*oidName || *value) {
        rc = TII_ERR_OID_NAME;
        zeb_acx_log_error("Tii_SelectCertByDn [strDN(%s)] failed (%d)", TiiLogWord(oidName).c_str(), rc);
    } else {
        rc = SelectCertFromAll(s, algType);
        if (rc < 0) zeb_acx_log_error("Tii_SelectCertByDn SelectCertFromAll failed %d (%d)", rc, rc);
        else rc = 0;
    }
    zeb_acx_log_info("------------Tii_SelectCertByDn end-------------------\n");
    free(value);
    return rc;
}

int Tii_SelectCertByRdn(TiiSession &s, tcore_list *fields) {
    const char *oidName = TiiMethodField(fields, "oidName");
    char *oidval = TiiMethodField(fields, "oidval");
    const char *algType = TiiMethodField(fields, "algType");
    if (!oidName || !oidval || !algType) {
        zeb_acx_log_error("Tii_SelectCertByRdn oidName, oidval or algType is missing or empty");
        return TII_ERR_ARG;
    }
    zeb_acx_log_info("------------Tii_SelectCertByRdn start-------------------\n");
    if (isAll(algType)) algType = "";
    char *value = nullptr;
    int rc = TiiUrlB64Decode(oidval, &value);
    if (rc < 0) {
        zeb_acx_log_info("------------Tii_SelectCertByRdn end-------------------\n");
        return rc;
    }
    zeb_acx_log_info("------------Tii_SelectCertByRdn oidName=%s,oidval=%s,algType=%s-------------------\n",
                     TiiLogWord(oidName).c_str(), TiiLogValueLength(value).c_str(), TiiLogWord(algType).c_str());
    // Any oidName goes through here. SelectCertByDn itself rejects an empty name or an empty
    // decoded value with TII_ERR_ARG.
    rc = SelectCertByDn(s, oidName, value, algType);
    if (rc < 0) zeb_acx_log_error("Tii_SelectCertByRdn SelectCertByRdn failed %d (%d)", rc, rc);
    else rc = 0;
    zeb_acx_log_info("------------Tii_SelectCertByRdn end-------------------\n");
    free(value);
    return rc;
}

int Tii_SelectCertBySn(TiiSession &s, tcore_list *fields) {
    const char *sn = TiiMethodField(fields, "SN");
    const char *algType = TiiMethodField(fields, "algType");
    if (!sn || !algType) {
        zeb_acx_log_error("Tii_SelectCertBySn SN or algType is missing or empty");
        return TII_ERR_ARG;
    }
    zeb_acx_log_info("------------Tii_SelectCertBySn start-------------------\n");
    if (isAll(algType)) algType = "";
    zeb_acx_log_info("------------Tii_SelectCertBySn strHexSn=%s,algType=%s-------------------\n", TiiLogValueLength(sn).c_str(),
                     TiiLogWord(algType).c_str());
    // SN is passed as hex text, not base64-decoded like the values of the DN methods.
    int rc = SelectCertBySn(s, sn, algType);
    if (rc < 0) zeb_acx_log_error("Tii_SelectCertBySn SelectCertBySn failed %d", rc);
    else rc = 0;
    zeb_acx_log_info("------------Tii_SelectCertBySn end-------------------\n");
    return rc;
}

int Tii_SelectCertByCspProvider(TiiSession &s, tcore_list *fields) {
    char *provName = TiiMethodField(fields, "provName");
    if (!provName) {
        zeb_acx_log_error("Tii_SelectCertByCspProvider provName is missing or empty");
        return TII_ERR_ARG;
    }
    zeb_acx_log_info("------------Tii_SelectCertByCspProvider begin-------------------\n");
    char *name = nullptr;
    int rc = TiiUrlB64Decode(provName, &name);
    if (rc >= 0) {
        zeb_acx_log_info("------------Tii_SelectCertByCspProvider provName=%s-------------------\n", TiiLogWord(name).c_str());
        // The decoded name is the pattern matched against provider names, and an empty decoded
        // name gives TII_ERR_ARG.
        rc = SelectCertByProvider(s, name);
        if (rc < 0) zeb_acx_log_error("Tii_SelectCertByCspProvider SelectCertByProvider failed %d (%d)", rc, rc);
        else rc = 0;
    }
    free(name);
    zeb_acx_log_info("------------Tii_SelectCertByCspProvider end-------------------\n");
    return rc;
}

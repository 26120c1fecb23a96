#include "zeb_acx_signcert.h"

#include "tcore_list.h"
#include "topl_alg.h"
#include "zeb_acx_keystore.h"
#include "zeb_acx_log.h"
#include "zeb_acx_provider.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <vector>

namespace cert = plat::cert;

namespace {

bool filterIs(const char *filter, const char *alg) { return filter && strcasecmp(filter, alg) == 0; }
bool filterEmpty(const char *filter) { return !filter || !*filter; }

// SKF drivers of the registry, then the HS driver unless it is one of them.
void collectSkf(const char *filter, tcore_list **list) {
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

void collectPkcs11(const char *filter, tcore_list **list) {
    zeb_acx_provider_slots paths;
    int n = zeb_acx_getAllPkcs11Providers(paths);
    for (int i = 0; i < n; i++) {
        int rc = zeb_acx_getP11SignCert(filter, paths[i], list);
        if (rc < 0) zeb_acx_log_error("find PKCS11 certs with %s failed %d, find continue", paths[i], rc);
    }
}

// Key of the duplicate search: a hash of the issuer's encoding and the
// serial number, the two things the system's comparison looks at.
size_t identityHash(twcyt_certctx *c) {
    std::vector<uint8_t> issuer = cert::issuerName(c);
    std::vector<uint8_t> serial = cert::serialLittleEndian(c);
    std::string key(issuer.begin(), issuer.end());
    key.push_back('\0');
    key.append(serial.begin(), serial.end());
    return std::hash<std::string_view>()(key);
}

}  // namespace

int zeb_acx_filter_kid(const char *filter) {
    if (filterEmpty(filter)) return 0;
    if (filterIs(filter, "RSA")) return TOPL_KID_RSA;
    if (filterIs(filter, "SM2")) return TOPL_KID_SM2;
    return ZEB_ACX_ERR_FILTER;
}

int zeb_acx_getAllSignCerts(const char *filter, tcore_list **list) {
    if (!list) return ZEB_ACX_ERR_ARG;
    *list = nullptr;
    if (filterEmpty(filter) || filterIs(filter, "SM2")) collectSkf(filter, list);
    int rc = zeb_acx_getCSPSignCert(nullptr, filter, list);
    if (rc < 0) zeb_acx_log_error("find CSP certs failed %d, find continue", rc);
    if (filterEmpty(filter) || filterIs(filter, "RSA")) collectPkcs11(filter, list);
    if (!*list) return ZEB_ACX_ERR_NOT_FOUND;
    return zeb_acx_signcert_dedupe(*list);
}

int zeb_acx_getSignCertsOfKind(const char *filter, const char *kind, const char *where, tcore_list **list) {
    const zeb_acx_keystore *ks = zeb_acx_keystore_find(kind);
    if (!ks) return ZEB_ACX_ERR_KIND;
    return ks->collect(where, filter, list);
}

twcyt_certctx *zeb_acx_signcert_getCert(const zeb_acx_signcert *entry) {
    if (!entry) return nullptr;
    const zeb_acx_keystore *ks = zeb_acx_keystore_find(entry->kind);
    return ks ? ks->loadCert(entry->object) : nullptr;
}

int zeb_acx_signcert_same(const zeb_acx_signcert *a, const zeb_acx_signcert *b) {
    if (!a || !b) return ZEB_ACX_ERR_ARG;
    if (!zeb_acx_keystore_find(a->kind) || !zeb_acx_keystore_find(b->kind)) return ZEB_ACX_ERR_KIND;
    twcyt_certctx *ca = zeb_acx_signcert_getCert(a);
    twcyt_certctx *cb = zeb_acx_signcert_getCert(b);
    int rc = ZEB_ACX_ERR_ARG;
    if (ca && cb) rc = cert::sameIssuerAndSerial(ca, cb) ? 0 : 1;
    twcyt_cert_free(ca);
    twcyt_cert_free(cb);
    return rc;
}

// Each entry's certificate is made once and kept while the list is walked;
// an entry is compared in full only with earlier survivors of the same
// hash, so n entries cost n certificate loads instead of n * n.
int zeb_acx_signcert_dedupe(tcore_list *list) {
    int count = tcore_list_count(list);
    if (count == 0) return ZEB_ACX_ERR_ARG;
    std::unordered_multimap<size_t, twcyt_certctx *> survivors;
    std::vector<void *> doomed;
    survivors.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        void *item = tcore_list_get(list, i);
        twcyt_certctx *c = zeb_acx_signcert_getCert(static_cast<zeb_acx_signcert *>(item));
        if (!c) continue;  // cannot be compared: different from every other
        size_t h = identityHash(c);
        bool seen = false;
        auto range = survivors.equal_range(h);
        for (auto it = range.first; it != range.second && !seen; ++it)
            seen = cert::sameIssuerAndSerial(it->second, c);
        if (seen) {
            doomed.push_back(item);
            twcyt_cert_free(c);
        } else {
            survivors.emplace(h, c);
        }
    }
    for (auto &s : survivors) twcyt_cert_free(s.second);
    for (void *item : doomed) tcore_list_remove(item, list);
    return tcore_list_count(list);
}

void zeb_acx_signcert_free(void *p) {
    auto *entry = static_cast<zeb_acx_signcert *>(p);
    if (!entry) return;
    const zeb_acx_keystore *ks = zeb_acx_keystore_find(entry->kind);
    if (ks && entry->object) ks->release(entry->object);
    free(entry);
}

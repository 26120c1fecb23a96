#include "zeb_acx_signcert.h"

#include "tcore_list.h"
#include "topl_alg.h"
#include "zeb_acx_keystore.h"
#include "zeb_acx_log.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <vector>

namespace cert = plat::cert;

namespace {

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
    if (!filter || !*filter) return 0;
    if (strcasecmp(filter, "RSA") == 0) return TOPL_KID_RSA;
    if (strcasecmp(filter, "SM2") == 0) return TOPL_KID_SM2;
    return ZEB_ACX_ERR_FILTER;
}

int zeb_acx_getAllSignCerts(const char *filter, tcore_list **list) {
    if (!list) return ZEB_ACX_ERR_ARG;
    *list = nullptr;
    for (const zeb_acx_keystore *ks : zeb_acx_keystores) ks->discover(filter, list);
    if (!*list) return ZEB_ACX_ERR_NOT_FOUND;
    return zeb_acx_signcert_dedupe(*list);
}

int zeb_acx_getSignCertsOfKind(const char *filter, const char *kind, const char *where, tcore_list **list) {
    const zeb_acx_keystore *ks = zeb_acx_keystore_find(kind);
    if (!ks) return ZEB_ACX_ERR_KIND;
    return ks->collect(where, filter, list);
}

twcyt_certctx *zeb_acx_signcert_getCert(const zeb_acx_signcert *entry) {
    if (!entry || !entry->store) return nullptr;
    return entry->store->loadCert(entry->object);
}

int zeb_acx_signcert_same(const zeb_acx_signcert *a, const zeb_acx_signcert *b) {
    if (!a || !b) return ZEB_ACX_ERR_ARG;
    if (!a->store || !b->store) return ZEB_ACX_ERR_KIND;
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
    if (entry->store && entry->object) entry->store->release(entry->object);
    free(entry);
}

/*
 * Holds the table of key-store kinds in discovery order, with the small helpers the kinds share:
 * lookup by kind name, appending discovery entries, digest sizes and the algorithm filter.
 */
#include "zeb_acx_keystore.h"

#include "tcore_list.h"
#include "tcore_mem.h"
#include "topl_alg.h"
#include "zeb_acx_signcert.h"

#include <cstdio>
#include <strings.h>

// The order is discovery's search order: SKF, the store, PKCS#11.
const zeb_acx_keystore *const zeb_acx_keystores[ZEB_ACX_KEYSTORE_COUNT] = {
    &zeb_acx_keystore_skf, &zeb_acx_keystore_csp, &zeb_acx_keystore_pkcs11};

const zeb_acx_keystore *zeb_acx_keystore_find(const char *kind) {
    if (!kind) return nullptr;
    for (const zeb_acx_keystore *ks : zeb_acx_keystores) {
        if (strcasecmp(kind, ks->kind) == 0) return ks;
    }
    return nullptr;
}

void zeb_acx_keystore_addEntry(tcore_list **list, const zeb_acx_keystore *store, const char *path, const char *alg,
                               void *object) {
    auto *e = static_cast<zeb_acx_signcert *>(tcore_zalloc(sizeof(zeb_acx_signcert)));
    e->store = store;
    // A null path or alg is stored as empty; longer text is cut to the field size.
    snprintf(e->path, sizeof e->path, "%s", path ? path : "");
    snprintf(e->alg, sizeof e->alg, "%s", alg ? alg : "");
    e->object = object;
    // Created on the first entry, with zeb_acx_signcert_free as its element free function.
    if (!*list) *list = tcore_list_new(zeb_acx_signcert_free);
    tcore_list_append(*list, e);
}

// TOPL_KID_MD5SHA1 reports size 0; every other id is asked of topl_alg_digestSize.
int zeb_acx_digestSize(int kid) { return kid == TOPL_KID_MD5SHA1 ? 0 : topl_alg_digestSize(kid); }

int zeb_acx_filter_skips(const char *filter, const char *alg) {
    // A null or empty filter or alg never skips; filter "sm2" with alg "RSA" gives 1.
    if (!filter || !*filter || !alg || !*alg) return 0;
    return strcasecmp(filter, alg) != 0;
}

#include "zeb_acx_keystore.h"

#include "tcore_list.h"
#include "tcore_mem.h"
#include "topl_alg.h"
#include "zeb_acx_signcert.h"

#include <cstdio>
#include <strings.h>

const zeb_acx_keystore *zeb_acx_keystore_find(const char *kind) {
    if (!kind) return nullptr;
    static const zeb_acx_keystore *const kAll[] = {&zeb_acx_keystore_csp, &zeb_acx_keystore_skf,
                                                   &zeb_acx_keystore_pkcs11};
    for (const zeb_acx_keystore *ks : kAll) {
        if (strcasecmp(kind, ks->kind) == 0) return ks;
    }
    return nullptr;
}

void zeb_acx_keystore_addEntry(tcore_list **list, const char *kind, const char *path, const char *alg,
                               void *object) {
    auto *e = static_cast<zeb_acx_signcert *>(tcore_zalloc(sizeof(zeb_acx_signcert)));
    snprintf(e->kind, sizeof e->kind, "%s", kind ? kind : "");
    snprintf(e->path, sizeof e->path, "%s", path ? path : "");
    snprintf(e->alg, sizeof e->alg, "%s", alg ? alg : "");
    e->object = object;
    if (!*list) *list = tcore_list_new(zeb_acx_signcert_free);
    tcore_list_append(*list, e);
}

int zeb_acx_digestSize(int kid) {
    switch (kid) {
    case TOPL_KID_MD5: return 16;
    case TOPL_KID_SHA1: return 20;
    case TOPL_KID_SHA256: return 32;
    case TOPL_KID_SHA512: return 64;
    case TOPL_KID_SHA384: return 48;
    case TOPL_KID_SM3: return 32;
    default: return 0;
    }
}

int zeb_acx_filter_skips(const char *filter, const char *alg) {
    if (!filter || !*filter || !alg || !*alg) return 0;
    return strcasecmp(filter, alg) != 0;
}

/*
 * Reads driver paths for SKF and PKCS#11 token drivers from the local machine's registry, plus one
 * fixed SKF driver key. Each kind is described by a ProviderKind: the subkey names under its base
 * key are the provider names, and each provider's path is a named value under base\name.
 * allProviders chains the two reads and packs the found paths into the front of the slots. Every
 * failure is logged through the kind's format with its own code first, then the registry reader's
 * code.
 */
#include "zeb_acx_provider.h"

#include "tcore_errors.h"
#include "tcore_list.h"
#include "tcore_wreg.h"
#include "zeb_acx_log.h"

#include <cstdio>
#include <cstring>

namespace {

// One kind of registered driver: where its providers live, the value that
// names the driver, and the codes and log texts of its readers.
struct ProviderKind {
    const char *baseKey;
    const char *valueName;
    int namesError;
    int pathError;
    // Both formats take two ints: the kind's error code, then the code the registry reader gave.
    const char *namesLog;
    const char *pathLog;
};

const ProviderKind kSkf = {
    ZEB_ACX_SKF_PROVIDER_KEY, "SKFImagePath", ZEB_ACX_ERR_SKF_NAMES, ZEB_ACX_ERR_SKF_PATH,
    "zeb_acx_getSkfProviderNamesByWow tcore_wreg_getKeys failed %d (%d)",
    "zeb_acx_getSkfProviderByWow tcore_wreg_getValue failed %d (%d)",
};

const ProviderKind kPkcs11 = {
    ZEB_ACX_P11_PROVIDER_KEY, "P11ImagePath", ZEB_ACX_ERR_P11_NAMES, ZEB_ACX_ERR_P11_PATH,
    "zeb_acx_getPkcs11ProviderNamesByWow tcore_wreg_getKeys failed %d(%d)",
    "zeb_acx_getPkcs11ProviderByWow tcore_wreg_getValue failed %d (%d)",
};

int providerNames(const ProviderKind &kind, zeb_acx_provider_slots names) {
    if (!names) return kind.namesError;
    // Zeroing every slot first is what terminates each name, since the copy below leaves out the
    // NUL.
    memset(names, 0, sizeof(zeb_acx_provider_slots));
    tcore_list *keys = nullptr;
    int rc = tcore_wreg_getKeys(kind.baseKey, &keys);
    if (rc < 0) {
        zeb_acx_log_error(kind.namesLog, kind.namesError, rc);
        tcore_list_free(keys);
        return kind.namesError;
    }
    int n = 0;
    // Names beyond ZEB_ACX_PROVIDER_MAX are dropped without error; skipped names leave no gap, so
    // n counts the filled slots from slot 0.
    for (int i = 0; i < tcore_list_count(keys) && n < ZEB_ACX_PROVIDER_MAX; i++) {
        const char *name = static_cast<const char *>(tcore_list_get(keys, i));
        // The registry reader already refuses names over 255 characters;
        // checked again because a slot must end in its NUL.
        if (!name || strlen(name) >= ZEB_ACX_PROVIDER_SIZE) continue;
        memcpy(names[n], name, strlen(name));
        n++;
    }
    tcore_list_free(keys);
    return n;
}

int providerPath(const ProviderKind &kind, const char *name, char *out) {
    if (!name || !*name || !out) return ZEB_ACX_ERR_ARG;
    memset(out, 0, ZEB_ACX_PROVIDER_SIZE);
    // A key path that does not fit is refused: cut short it could name
    // another provider's key.
    char subKey[ZEB_ACX_PROVIDER_SIZE];
    int len = snprintf(subKey, sizeof subKey, "%s\\%s", kind.baseKey, name);
    if (len < 0 || len >= static_cast<int>(sizeof subKey)) {
        zeb_acx_log_error(kind.pathLog, kind.pathError, TCORE_ERR_BUFFER_SMALL);
        return kind.pathError;
    }
    int rc = tcore_wreg_getValue(kind.valueName, subKey, TCORE_HKEY_LOCAL_MACHINE, out);
    if (rc < 0) {
        zeb_acx_log_error(kind.pathLog, kind.pathError, rc);
        // On every failure out is left empty, whatever the reader wrote into it.
        memset(out, 0, ZEB_ACX_PROVIDER_SIZE);
        return kind.pathError;
    }
    return rc;
}

int allProviders(const ProviderKind &kind, zeb_acx_provider_slots paths) {
    zeb_acx_provider_slots names;
    int n = providerNames(kind, names);
    if (n < 0) return n;
    // paths is not checked here; each public wrapper checks it before calling.
    memset(paths, 0, sizeof(zeb_acx_provider_slots));
    int stored = 0;
    for (int i = 0; i < n; i++) {
        // Only a result above 0 advances stored, so a failed or empty read leaves its slot for the
        // next name; providerPath clears that slot first. Example: names A, B, C with B failing
        // give A's and C's paths in slots 0 and 1, and 2 is returned.
        if (providerPath(kind, names[i], paths[stored]) > 0) stored++;
    }
    return stored;
}

}  // namespace

int zeb_acx_getSkfProviderNamesByWow(zeb_acx_provider_slots names) { return providerNames(kSkf, names); }

int zeb_acx_getSkfProviderByWow(const char *name, char *out) { return providerPath(kSkf, name, out); }

int zeb_acx_getAllSkfProviders(zeb_acx_provider_slots paths) {
    if (!paths) return ZEB_ACX_ERR_SKF_NAMES;
    return allProviders(kSkf, paths);
}

int zeb_acx_getPkcs11ProviderNamesByWow(zeb_acx_provider_slots names) { return providerNames(kPkcs11, names); }

int zeb_acx_getPkcs11ProviderByWow(const char *name, char *out) { return providerPath(kPkcs11, name, out); }

int zeb_acx_getAllPkcs11Providers(zeb_acx_provider_slots paths) {
    if (!paths) return ZEB_ACX_ERR_P11_NAMES;
    return allProviders(kPkcs11, paths);
}

int zeb_acx_getHsProviderPath(char *out, int *cause) {
    // cause ends as 0 on success, TCORE_ERR_ARG for a null out, or the reader's code when the read
    // fails; each failure returns ZEB_ACX_ERR_HS_PATH.
    if (cause) *cause = 0;
    if (!out) {
        if (cause) *cause = TCORE_ERR_ARG;
        return ZEB_ACX_ERR_HS_PATH;
    }
    memset(out, 0, ZEB_ACX_PROVIDER_SIZE);
    int rc = tcore_wreg_getValue("SKFImagePath", ZEB_ACX_HS_PROVIDER_KEY, TCORE_HKEY_LOCAL_MACHINE, out);
    if (rc < 0) {
        memset(out, 0, ZEB_ACX_PROVIDER_SIZE);
        if (cause) *cause = rc;
        return ZEB_ACX_ERR_HS_PATH;
    }
    return rc;
}

// The same read, with the cause dropped.
int zeb_acx_getAll360SkfProvidersByWow(char *out) { return zeb_acx_getHsProviderPath(out, nullptr); }
